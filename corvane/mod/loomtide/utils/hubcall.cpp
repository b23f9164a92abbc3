// corvane.mod.loomtide.utils.hubcall: the one client of the platform HTTP API.
//
// Endpoints are methods named like the endpoint, called with keyword
// arguments; each call posts the pickled arguments with a bearer token and
// decodes the reply (outer pickle of bytes, zlib, then MessagePack or a data
// pickle). Replies come from the network, so both pickle layers are read by
// unpicklers that resolve only an exact list of reconstruction callables.
#include "cv/cv.hpp"

#include <string>

namespace py = pybind11;

namespace {

// --- imported at load ----------------------------------------------------------------
PyObject* APIException;
PyObject* RefusedPickle;  // APIException and pickle.UnpicklingError at once
PyObject* UnpicklerBase;
PyObject* BytesIO;
PyObject* pickle_dumps;
PyObject* msgpack_unpackb;
PyObject* ReadTimeout;
PyObject* partial;
PyObject* b64encode;
PyObject* ttl_cache;
PyObject* setting;
PyObject* os_path_join;
PyObject* os_path_exists;
PyObject* os_path_dirname;
PyObject* os_remove;
PyObject* os_replace;
PyObject* os_unlink;
PyObject* os_fchmod;
PyObject* tempfile_mkstemp;
PyObject* parse_url;
PyObject* Session;
PyObject* HTTPAdapter;
PyObject* Thread;
PyObject* Event;
PyObject* socket_shutdown;  // socket.socket.shutdown, also for TLS sockets
PyObject* shut_rdwr;
// Seconds the watch thread sleeps between repeated cuts; load_names sets it to 0.05.
PyObject* float_cut_interval;
// Piece size for reading a body, 1 << 16 = 65536 bytes; the reply cap is checked after each piece.
PyObject* int_chunk;
PyObject* zlib_decompressobj;
PyObject* zlib_error;
PyObject* ip_address;
PyObject* builtin_open;
PyObject* version;
PyObject* ZoneInfo;
// Each call gets its own session whose connection pools list the connections
// they open, so that the watch below can cut them when the call's time is up.
PyObject* PoolBase[2];  // urllib3's HTTP and HTTPS connection pools
// Index 0 is http and index 1 is https, the same order as PoolBase and the template argument of
// WatchedPool_new_conn.
PyObject* WatchedPool[2];

PyObject* ByteUnpickler;   // outer layer: a bytes value only
PyObject* ReplyUnpickler;  // data layer: plain values, numpy, pandas, dates
// An exact tuple as value marks an entry that is not imported yet; ReplyUnpickler_find_class
// replaces it with the object on first use.
PyObject* allowed;         // (module, name) -> resolved object, or (module, name) to import
// The same object as APIClient._get_token, kept here so that login and logout can empty its cache.
PyObject* get_token_cached;

// Python integers made once at load, since status codes and retry counts are compared as Python
// objects.
PyObject* int_200;
PyObject* int_0;
PyObject* int_1;
PyObject* int_mode_owner;

// The N_ globals hold interned attribute, method and setting names. They are null until load_names
// has run, so nothing may use them before that.
PyObject* N_encoding;
PyObject* N_base_url;
PyObject* N_request_methods;
PyObject* N__request;
PyObject* N__compose_url;
PyObject* N__handle_response;
PyObject* N__get_token;
PyObject* N__token_file;
PyObject* N__notice_file;
PyObject* N__refresh_token;
PyObject* N_status_code;
PyObject* N_content;
PyObject* N_json;
PyObject* N_upper;
PyObject* N_update;
PyObject* N_decode;
PyObject* N_load;
PyObject* N_get;
PyObject* N_write;
PyObject* N_close;
PyObject* N_read;
PyObject* N_cache_clear;
PyObject* N_scheme;
PyObject* N_host;
PyObject* N_strip;
PyObject* N__new_conn;
PyObject* N__cv_watched;
PyObject* N_poolmanager;
PyObject* N_pools;
PyObject* N_keys;
PyObject* N_sock;
PyObject* N_wait;
PyObject* N_set;
PyObject* N_join;
PyObject* N_start;
PyObject* N_mount;
PyObject* N_pool_classes_by_scheme;
PyObject* N_is_redirect;
PyObject* N_headers;
PyObject* N_raw;
PyObject* N_tell;
PyObject* N_iter_content;
PyObject* N__content;
PyObject* N_decompress;
PyObject* N_eof;
PyObject* N_PLATFORM_MAX_REPLY_BYTES;
PyObject* N_lower;
PyObject* N_is_loopback;
PyObject* N_ROOT_PATH;
PyObject* N_LOGIN_TIMEOUT;
PyObject* N_request;
PyObject* N__unpickle;

// The S_ globals hold interned strings used as values: dict keys, header names, file names and
// arguments.
PyObject* S_POST;
PyObject* S_meta;
PyObject* S_code;
PyObject* S_data;
PyObject* S_message;
PyObject* S_token;
PyObject* S_notice;
PyObject* S_passport;
PyObject* S_action;
PyObject* S_login;
PyObject* S_refresh;
PyObject* S_auth;
// Same text as S_notice but a different role: this one is the file name under ROOT_PATH, the other
// a key of the reply's data.
PyObject* S_notice_file;
PyObject* S_serialize_type;
PyObject* S_zero;
PyObject* S_sdk_version;
PyObject* S_authorization;
PyObject* S_https;
PyObject* S_http;
PyObject* S_localhost;
PyObject* S_brackets;
PyObject* S_content_length;
PyObject* S_http_prefix;
PyObject* S_https_prefix;
PyObject* S_latin1;
PyObject* S_w;
PyObject* S_r;

// Messages holding a % placeholder have to go through a formatting step before they are raised;
// the others are raised as they stand.
const char* const MSG_UNSUPPORTED = "该方法(%s)暂不支持.";
const char* const MSG_NOT_LOGGED_IN = "账号未登录, 请先登录!";
const char* const MSG_AUTH_FAILED = "账号认证失败, 请重新登录!";
const char* const MSG_PLAIN_HTTP = "登录与令牌刷新只能通过https进行(本机地址除外).";
const char* const MSG_PLAIN_HTTP_CALL = "带令牌的平台请求只能通过https进行(本机地址除外).";
const char* const MSG_BAD_ADDRESS = "平台地址含有反斜杠、空白或控制字符, 不予连接: %r";
const char* const MSG_REDIRECT = "平台回复了重定向(%s), 不予跟随: 凭据与令牌只发往设定的平台地址.";
const char* const MSG_TOO_LARGE = "平台回复超过大小上限 PLATFORM_MAX_REPLY_BYTES (%s 字节).";

// These helpers take raw pointers and hold no reference to their arguments. Nested uses such as
// getattr(getattr(a, x).ptr(), y) work because a C++ temporary lives until the end of the full
// expression.
inline py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
inline py::object call_method(PyObject* o, PyObject* name) { return cv::own(PyObject_CallMethodNoArgs(o, name)); }
inline py::object call_method(PyObject* o, PyObject* name, PyObject* arg) {
    return cv::own(PyObject_CallMethodOneArg(o, name, arg));
}
template <typename... A>
inline py::object call(PyObject* fn, A... a) { return cv::call_fn(fn, a...); }

// The message may be any Python object, not just text: login passes the reply's data here
// unchanged. PyErr_SetObject takes its own reference, so a borrowed pointer is enough.
[[noreturn]] void raise_api(PyObject* message) {
    PyErr_SetObject(APIException, message);
    throw py::error_already_set();
}
[[noreturn]] void raise_api(const char* message) { raise_api(py::str(message).ptr()); }

// The message with its one %-placeholder filled in.
py::object format(const char* message, PyObject* value) {
    // Wrapping the value in a one-element tuple matters when the value is itself a tuple: the %
    // operator would otherwise spread its items over the placeholders.
    py::object one = cv::own(PyTuple_Pack(1, value));
    return cv::own(PyUnicode_Format(py::str(message).ptr(), one.ptr()));
}

[[noreturn]] void refuse(const char* what) {
    PyErr_SetString(RefusedPickle, what);
    throw py::error_already_set();
}

// o.<name>, or nothing when o has no such attribute.
py::object getattr_opt(PyObject* o, PyObject* name) {
    // Only AttributeError counts as absence; another error raised by a property goes on to the
    // caller. The empty object returned for absence tests false, which is what callers check.
    PyObject* v = PyObject_GetAttr(o, name);
    if (v) return cv::own(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Clean-up after a failure or at the end of a call: an error it raises is
// dropped, so that the one already on its way (or none) is what the caller sees.
template <class F>
void ignoring_errors(F&& fn) {
    // Only Python errors are dropped. Other C++ exceptions, including the forced unwinding of a
    // thread that is being ended, pass through.
    try {
        fn();
    } catch (py::error_already_set&) {
    }
}

// --- restricted unpicklers -----------------------------------------------------------

// Protocols below 3 write bytes as _codecs.encode(text, "latin1"); this stands
// in for that function and builds nothing else.
PyObject* guarded_encode(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // Exact str is demanded, so a subclass cannot bring its own behaviour. PyUnicode_Compare can
    // fail with an error set, hence the PyErr_Occurred test before the refusal is written. As a
    // plain C callback this must return null with an error set, not throw.
    if (nargs != 2 || !PyUnicode_CheckExact(args[0]) || !PyUnicode_CheckExact(args[1]) ||
        PyUnicode_Compare(args[1], S_latin1) != 0) {
        if (!PyErr_Occurred()) PyErr_SetString(RefusedPickle, "only latin1 text may be encoded to bytes");
        return nullptr;
    }
    // Maps each character to the byte of the same value, so U+00E9 becomes 0xE9; a character above
    // U+00FF raises UnicodeEncodeError.
    return PyUnicode_AsLatin1String(args[0]);
}

// Time-zone aware values pickle as getattr(ZoneInfo, "_unpickle"); that one
// attribute is all this getattr hands out.
PyObject* guarded_getattr(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The object is compared by identity with the ZoneInfo class kept at load, so an instance or a
    // subclass is refused. The null test covers the time before that global is filled.
    if (nargs == 2 && ZoneInfo && args[0] == ZoneInfo && PyUnicode_CheckExact(args[1]) &&
        PyUnicode_Compare(args[1], N__unpickle) == 0)
        return PyObject_GetAttr(args[0], args[1]);
    if (!PyErr_Occurred()) PyErr_SetString(RefusedPickle, "getattr is only allowed for ZoneInfo._unpickle");
    return nullptr;
}

// METH_FASTCALL functions are stored as PyCFunction; the cast goes through
// void (*)(void), which the compiler takes as matching any function type.
PyMethodDef guarded_encode_def = {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(guarded_encode)),
                                  METH_FASTCALL, nullptr};
// Both definitions need static storage: a Python function object keeps a pointer to its
// PyMethodDef, not a copy.
PyMethodDef guarded_getattr_def = {"getattr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(guarded_getattr)),
                                   METH_FASTCALL, nullptr};

// Names the rejected global in the message. It never returns, which is why the find_class
// functions that end in it need no return statement after it.
[[noreturn]] void refuse_global(PyObject* module, PyObject* name) {
    py::object msg = cv::own(PyUnicode_FromFormat("global '%S.%S' is forbidden", module, name));
    PyErr_SetObject(RefusedPickle, msg.ptr());
    throw py::error_already_set();
}

PyObject* ByteUnpickler_find_class(PyObject*, const cv::Args& a) {
    if (PyUnicode_Check(a[0]) && PyUnicode_Check(a[1]) && PyUnicode_CompareWithASCIIString(a[0], "_codecs") == 0 &&
        PyUnicode_CompareWithASCIIString(a[1], "encode") == 0)
        return PyCFunction_New(&guarded_encode_def, nullptr);
    refuse_global(a[0], a[1]);
}

// Looks up the exact (module, name) pair. Protocol 4 streams may also give dotted names that walk
// into attributes; no key in the table has a dotted name, so those are refused like other unknown
// pairs.
PyObject* ReplyUnpickler_find_class(PyObject*, const cv::Args& a) {
    py::object key = cv::own(PyTuple_Pack(2, a[0], a[1]));
    // The result is a borrowed reference, and null has two meanings: with an error set the lookup
    // itself failed, without one the pair is not listed.
    PyObject* entry = PyDict_GetItemWithError(allowed, key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        refuse_global(a[0], a[1]);
    }
    if (!PyTuple_CheckExact(entry)) return Py_NewRef(entry);
    // First use: import the module the entry names and keep the object.
    py::object target = cv::borrow(entry);
    // PyImport_Import returns the named submodule itself, so "pandas._libs.internals" yields that
    // module and not the pandas package. Importing this late also means that pyarrow, for one, is
    // not needed until a reply carries Arrow data.
    py::object mod = cv::own(PyImport_Import(PyTuple_GET_ITEM(target.ptr(), 0)));
    py::object obj = getattr(mod.ptr(), PyTuple_GET_ITEM(target.ptr(), 1));
    // Stored under the stream's own pair, so an old numpy name is remembered separately from the
    // current one. This drops the table's reference to the entry tuple, and target keeps that
    // tuple alive until the end.
    cv::chk(PyDict_SetItem(allowed, key.ptr(), obj.ptr()));
    return obj.release().ptr();
}

// One row of the table below. The first two fields are what the stream says. For example,
// numpy.core.multiarray with _reconstruct is imported from numpy._core.multiarray; just the module
// is redirected, the name stays the same.
struct Allowed {
    const char* module;
    const char* name;
    const char* real_module;  // where it lives now, when the stream uses an older name
};

// Reconstruction callables of the plain values and the data types replies
// carry, as numpy and pandas write them (and as older numpy named them).
const Allowed ALLOWED[] = {
    {"builtins", "set", nullptr},
    {"builtins", "frozenset", nullptr},
    {"builtins", "bytearray", nullptr},
    {"builtins", "slice", nullptr},
    {"__builtin__", "set", "builtins"},
    {"__builtin__", "frozenset", "builtins"},
    {"__builtin__", "bytearray", "builtins"},
    {"__builtin__", "slice", "builtins"},
    {"datetime", "date", nullptr},
    {"datetime", "datetime", nullptr},
    {"datetime", "time", nullptr},
    {"datetime", "timedelta", nullptr},
    {"datetime", "timezone", nullptr},
    {"zoneinfo", "ZoneInfo", nullptr},
    {"numpy", "dtype", nullptr},
    {"numpy", "ndarray", nullptr},
    {"numpy._core.multiarray", "_reconstruct", nullptr},
    {"numpy._core.multiarray", "scalar", nullptr},
    {"numpy._core.numeric", "_frombuffer", nullptr},
    {"numpy.core.multiarray", "_reconstruct", "numpy._core.multiarray"},
    {"numpy.core.multiarray", "scalar", "numpy._core.multiarray"},
    {"numpy.core.numeric", "_frombuffer", "numpy._core.numeric"},
    {"pandas", "DataFrame", nullptr},
    {"pandas", "Series", nullptr},
    {"pandas", "Index", nullptr},
    {"pandas", "RangeIndex", nullptr},
    {"pandas", "DatetimeIndex", nullptr},
    {"pandas", "TimedeltaIndex", nullptr},
    {"pandas", "PeriodIndex", nullptr},
    {"pandas", "MultiIndex", nullptr},
    {"pandas", "CategoricalIndex", nullptr},
    {"pandas", "Categorical", nullptr},
    {"pandas", "CategoricalDtype", nullptr},
    {"pandas", "DatetimeTZDtype", nullptr},
    {"pandas", "PeriodDtype", nullptr},
    {"pandas", "StringDtype", nullptr},
    {"pandas", "BooleanDtype", nullptr},
    {"pandas", "Int8Dtype", nullptr},
    {"pandas", "Int16Dtype", nullptr},
    {"pandas", "Int32Dtype", nullptr},
    {"pandas", "Int64Dtype", nullptr},
    {"pandas", "UInt8Dtype", nullptr},
    {"pandas", "UInt16Dtype", nullptr},
    {"pandas", "UInt32Dtype", nullptr},
    {"pandas", "UInt64Dtype", nullptr},
    {"pandas", "Float32Dtype", nullptr},
    {"pandas", "Float64Dtype", nullptr},
    {"pandas", "Timestamp", nullptr},
    {"pandas", "Timedelta", nullptr},
    {"pandas", "Period", nullptr},
    {"pandas.arrays", "ArrowStringArray", nullptr},
    {"pandas.arrays", "StringArray", nullptr},
    {"pandas.arrays", "DatetimeArray", nullptr},
    {"pandas.arrays", "TimedeltaArray", nullptr},
    {"pandas.arrays", "PeriodArray", nullptr},
    {"pandas.arrays", "IntegerArray", nullptr},
    {"pandas.arrays", "FloatingArray", nullptr},
    {"pandas.arrays", "BooleanArray", nullptr},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", nullptr},
    {"pandas._libs.internals", "_unpickle_block", nullptr},
    {"pandas._libs.tslibs.nattype", "_nat_unpickle", nullptr},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle", nullptr},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", nullptr},
    {"pandas.core.indexes.base", "_new_Index", nullptr},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", nullptr},
    {"pandas.core.internals.managers", "BlockManager", nullptr},
    {"pandas.core.internals.managers", "SingleBlockManager", nullptr},
    // Frequencies of date indexes and periods.
    {"pandas._libs.tslibs.offsets", "Day", nullptr},
    {"pandas._libs.tslibs.offsets", "Hour", nullptr},
    {"pandas._libs.tslibs.offsets", "Minute", nullptr},
    {"pandas._libs.tslibs.offsets", "Second", nullptr},
    {"pandas._libs.tslibs.offsets", "Milli", nullptr},
    {"pandas._libs.tslibs.offsets", "Micro", nullptr},
    {"pandas._libs.tslibs.offsets", "Nano", nullptr},
    {"pandas._libs.tslibs.offsets", "BusinessDay", nullptr},
    {"pandas._libs.tslibs.offsets", "Week", nullptr},
    {"pandas._libs.tslibs.offsets", "MonthEnd", nullptr},
    {"pandas._libs.tslibs.offsets", "MonthBegin", nullptr},
    {"pandas._libs.tslibs.offsets", "BusinessMonthEnd", nullptr},
    {"pandas._libs.tslibs.offsets", "BusinessMonthBegin", nullptr},
    {"pandas._libs.tslibs.offsets", "QuarterEnd", nullptr},
    {"pandas._libs.tslibs.offsets", "QuarterBegin", nullptr},
    {"pandas._libs.tslibs.offsets", "YearEnd", nullptr},
    {"pandas._libs.tslibs.offsets", "YearBegin", nullptr},
    // String columns backed by Arrow arrays.
    {"pyarrow.lib", "_restore_array", nullptr},
    {"pyarrow.lib", "py_buffer", nullptr},
    {"pyarrow.lib", "type_for_alias", nullptr},
};

// Turns the rows into a dict from (module, name) to a pair still to be imported, then adds the
// guarded functions as finished objects. Nothing from the rows is imported here.
py::object build_allowed(py::module_& m) {
    py::dict table;
    for (const Allowed& a : ALLOWED) {
        py::tuple key = py::make_tuple(a.module, a.name);
        // A null real_module means that the stream's module is also the one to import, so
        // ("datetime", "date") maps to itself.
        table[key] = py::make_tuple(a.real_module ? a.real_module : a.module, a.name);
    }
    // Finished function objects are not tuples, so find_class returns them directly without an
    // import. Under these keys the real encode and getattr are out of reach of a reply.
    py::object enc = cv::own(PyCFunction_NewEx(&guarded_encode_def, nullptr, m.attr("__name__").ptr()));
    py::object ga = cv::own(PyCFunction_NewEx(&guarded_getattr_def, nullptr, m.attr("__name__").ptr()));
    table[py::make_tuple("_codecs", "encode")] = enc;
    table[py::make_tuple("builtins", "getattr")] = ga;
    // Streams of protocol 2 and below use the Python 2 module name __builtin__, so the guard is
    // needed under both names.
    table[py::make_tuple("__builtin__", "getattr")] = ga;
    return table;
}

// The common outer layer, PROTO [FRAME] BINBYTES* [memo] STOP, read in place:
// the value is a view of the body, not a copy. Sets `off` and `len`.
bool outer_in_place(PyObject* content, Py_ssize_t* off, Py_ssize_t* len) {
    // Returns false for each layout it does not fully recognise, leaving off and len untouched,
    // and load_outer then uses the real unpickler. Example: b"hi" in protocol 3 is 80 03 'C' 02
    // 'h' 'i' 'q' 00 '.', nine bytes. Reading 'C' gives size 2 and i = 4, then j = 6, BINPUT moves
    // j to 8, and '.' is there: off = 4, len = 2.
    if (!PyBytes_CheckExact(content)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(content));
    const Py_ssize_t n = PyBytes_GET_SIZE(content);
    // Reads a little-endian number from its highest byte down, so the bytes 01 02 give 0x0201 =
    // 513. It checks no bounds; callers make sure that at + width stays within n.
    auto le = [&](Py_ssize_t at, int width) {
        unsigned long long v = 0;
        for (int k = width - 1; k >= 0; --k) v = (v << 8) | p[at + k];
        return v;
    };
    Py_ssize_t i = 0;
    // At least four bytes are needed to read the header and the two bytes after it. Protocols
    // below 3 have no opcode for bytes and go to the unpickler.
    if (n < 4 || p[0] != 0x80 || p[1] < 3 || p[1] > 5) return false;  // PROTO 3..5
    i = 2;
    // One opcode byte plus an eight-byte length, so i moves from 2 to 11. It may now lie past the
    // end, which the next test catches.
    if (p[i] == 0x95) i += 9;  // FRAME
    // Covers the opcode and the one-byte length of SHORT_BINBYTES; the wider forms check their own
    // length fields.
    if (i + 2 > n) return false;
    unsigned long long size;
    switch (p[i]) {
        case 'C':  // SHORT_BINBYTES
            size = p[i + 1];
            i += 2;
            break;
        case 'B':  // BINBYTES
            if (i + 5 > n) return false;
            size = le(i + 1, 4);
            i += 5;
            break;
        case 0x8e:  // BINBYTES8
            if (i + 9 > n) return false;
            size = le(i + 1, 8);
            i += 9;
            break;
        default:
            return false;
    }
    // Compared while still unsigned: an eight-byte length can exceed Py_ssize_t and would turn
    // negative if cast first. Since i never exceeds n here, the difference is not negative, and
    // after this test the cast below is exact.
    if (size > static_cast<unsigned long long>(n - i)) return false;
    Py_ssize_t j = i + static_cast<Py_ssize_t>(size);
    // The pickler writes large values outside a frame and opens a new one after them. These skips
    // may carry j past the end, so each later read tests j < n first.
    if (j < n && p[j] == 0x95) j += 9;  // a frame after a large value
    if (j < n && p[j] == 0x94)
        j += 1;  // MEMOIZE
    else if (j < n && p[j] == 'q')
        j += 2;  // BINPUT
    else if (j < n && p[j] == 'r')
        j += 5;  // LONG_BINPUT
    // The value has to be the whole result, so STOP must follow directly. Bytes after STOP are
    // ignored, as pickle.load also ignores them.
    if (j >= n || p[j] != '.') return false;
    *off = i;
    *len = static_cast<Py_ssize_t>(size);
    return true;
}

// The outer layer: one bytes value, nothing else.
py::object load_outer(PyObject* content) {
    // Returns a view into content in the common case and a bytes object otherwise; inflate takes
    // either. The view holds a reference to content, so it stays valid after the caller lets go of
    // its own.
    Py_ssize_t off, len;
    if (outer_in_place(content, &off, &len)) {
        py::object view = cv::own(PyMemoryView_FromObject(content));
        py::object part = cv::own(PySequence_GetSlice(view.ptr(), off, off + len));
        return part;
    }
    // Reached for older protocols and unusual layouts, at the cost of a copy of the value.
    py::object file = call(BytesIO, content);
    py::object unpickler = call(ByteUnpickler, file.ptr());
    py::object value = call_method(unpickler.ptr(), N_load);
    // A stream can build numbers, lists or dicts without naming a global, so find_class alone does
    // not ensure the result is bytes.
    if (!PyBytes_CheckExact(value.ptr())) refuse("the reply does not hold a bytes value");
    return value;
}

// Rebuilds the data layer with an unpickler that can only reach what the allowed table lists. A
// pair outside it raises RefusedPickle, which handlers for APIException and for UnpicklingError
// both catch.
py::object load_data(PyObject* data) {
    py::object file = call(BytesIO, data);
    py::object unpickler = call(ReplyUnpickler, file.ptr());
    return call_method(unpickler.ptr(), N_load);
}

// A buffer that starts with a pickle PROTO opcode (0x80, an empty MessagePack
// map) and goes on is never one MessagePack document, so the MessagePack
// attempt, which would fail after copying the rest of the buffer into its
// error, is skipped.
bool cannot_be_msgpack(PyObject* data) {
    // The length test keeps the one-byte document 0x80, an empty map, on the MessagePack path. The
    // macros demand a real bytes object, which inflate provides.
    return PyBytes_GET_SIZE(data) > 1 && static_cast<unsigned char>(PyBytes_AS_STRING(data)[0]) == 0x80;
}

[[noreturn]] void raise_too_large(PyObject* cap) {
    raise_api(format(MSG_TOO_LARGE, cap).ptr());
}

// The largest reply body accepted, on the wire and after each decompression.
py::object reply_cap() {
    // Read from the settings on each use, so a changed value applies from the next check on.
    // PyNumber_Index turns away a float, since the cap is compared as a whole number of bytes.
    py::object cap = getattr(setting, N_PLATFORM_MAX_REPLY_BYTES);
    return cv::own(PyNumber_Index(cap.ptr()));
}

// zlib, stopping one byte past the reply cap rather than inflating a bomb.
py::object inflate(PyObject* packed) {
    // With a cap of 100, up to 101 bytes are asked for: getting 101 proves the reply is too large,
    // while exactly 100 is still accepted. Asking for only 100 could not tell the two cases apart.
    py::object cap = reply_cap();
    py::object past = cv::add(cap.ptr(), int_1);
    py::object d = cv::own(PyObject_CallNoArgs(zlib_decompressobj));
    py::object data = cv::own(PyObject_CallMethodObjArgs(d.ptr(), N_decompress, packed, past.ptr(), nullptr));
    py::object size = cv::own(PyLong_FromSsize_t(PyBytes_GET_SIZE(data.ptr())));
    // Tested before eof, because a stream stopped at the limit has not reached its end either and
    // would be reported as truncated.
    if (cv::gt(size.ptr(), cap.ptr())) raise_too_large(cap.ptr());
    // Within the cap but without an end marker, the input ran out early. A decompressobj does not
    // raise for that, unlike zlib.decompress, so the error is raised here.
    if (!cv::truthy(getattr(d.ptr(), N_eof).ptr())) {
        PyErr_SetString(zlib_error, "Error -5 while decompressing data: incomplete or truncated stream");
        throw py::error_already_set();
    }
    return data;
}

// Undoes the layers in order: outer pickle, zlib, then MessagePack or the data pickle. MessagePack
// is tried first unless the first byte rules it out.
py::object decode_reply(PyObject* content) {
    py::object outer = load_outer(content);
    py::object data = inflate(outer.ptr());
    if (!cannot_be_msgpack(data.ptr())) {
        py::dict kw;
        kw["raw"] = py::bool_(false);
        // Failure here is an expected outcome: pickles of protocol 0 and 1 do not start with 0x80,
        // so they can get this far and are then read by load_data.
        PyObject* res = PyObject_Call(msgpack_unpackb, py::make_tuple(data).ptr(), kw.ptr());
        if (res) return cv::own(res);
        // Errors outside Exception, such as KeyboardInterrupt, are not a sign of another format
        // and must reach the caller.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return load_data(data.ptr());
}

// --- settings and files --------------------------------------------------------------

py::object setting_attr(PyObject* name) { return getattr(setting, name); }

// The file is closed however the read ends; an error closing it is raised
// in place of the read's.
py::object read_text(PyObject* path) {
    // Opened without naming an encoding, just as write_private opens its files, so reading and
    // writing use the same platform default.
    py::object f = call(builtin_open, path, S_r);
    py::object text;
    try {
        text = call_method(f.ptr(), N_read);
    } catch (py::error_already_set&) {
        call_method(f.ptr(), N_close);
        throw;
    }
    call_method(f.ptr(), N_close);
    return text;
}

// The file is closed however the write ends; a failed write is what is
// raised, even when closing fails too.
void write_text_to(py::object f, PyObject* text) {
    // This function takes over the open file and closes it on both paths, so callers must not use
    // f afterwards.
    try {
        call_method(f.ptr(), N_write, text);
    } catch (py::error_already_set&) {
        ignoring_errors([&] { call_method(f.ptr(), N_close); });
        throw;
    }
    // Outside the try on purpose: closing flushes the buffer, so an error here means that the text
    // did not reach the file and has to be raised.
    call_method(f.ptr(), N_close);
}

// The token and notice files: written to a fresh owner-only file beside the
// target and renamed into place, so nothing is ever written through a link
// planted at the path nor into a file that others can read.
void write_private(PyObject* path, PyObject* text, const char* prefix) {
    // The temporary file goes into the target's own folder because os.replace cannot move a file
    // across file systems. A bare file name has an empty dirname, for which the current directory
    // is used.
    py::object folder = call(os_path_dirname, path);
    py::dict kw;
    kw["prefix"] = py::str(prefix);
    kw["dir"] = cv::truthy(folder.ptr()) ? folder : py::str(".");
    // mkstemp returns an open descriptor and the path; both are needed, the first for writing and
    // the second for renaming.
    py::object made = cv::own(PyObject_Call(tempfile_mkstemp, py::tuple().ptr(), kw.ptr()));
    py::object fd = made[py::int_(0)];
    py::object tmp = made[py::int_(1)];
    try {
        // The mode is set to 0600 on the descriptor before any text is written, so the content
        // never sits in a file with wider permissions.
        cv::own(PyObject_CallFunctionObjArgs(os_fchmod, fd.ptr(), int_mode_owner, nullptr));
        // Opening by descriptor hands it to the file object, and write_text_to closes that. The
        // text is therefore flushed completely before the rename.
        write_text_to(call(builtin_open, fd.ptr(), S_w), text);
        // The rename is the last step and swaps the file in one go on POSIX: a reader sees the old
        // content or the new one, never a part.
        cv::own(PyObject_CallFunctionObjArgs(os_replace, tmp.ptr(), path, nullptr));
    } catch (py::error_already_set&) {
        // Each failure happens before the rename has succeeded, so the temporary file is the one
        // to remove; the target has not been touched.
        ignoring_errors([&] { call(os_unlink, tmp.ptr()); });
        throw;
    }
}

// Writes the notice of a login or refresh reply when it carries one.
void keep_notice(PyObject* self, PyObject* data) {
    // A missing key and an explicit null both give None and leave the notice file as it was.
    py::object notice = call_method(data, N_get, S_notice);
    if (notice.is_none()) return;
    py::object path = getattr(self, N__notice_file);
    write_private(path.ptr(), notice.ptr(), ".notice.");
}

// Credentials and tokens travel only over https, or plain http to this host.
// The host checked is the one the HTTP library will connect to: the address is
// read by its own parser, after refusing what parsers read differently.
void require_secure(PyObject* url, const char* plain_message) {
    // Returning means the address is accepted; each other outcome is an exception. The caller
    // picks plain_message, so that logins and ordinary calls can word the refusal differently.
    if (!PyUnicode_Check(url)) {
        PyErr_Format(PyExc_TypeError, "the platform address must be text, not %.100s", Py_TYPE(url)->tp_name);
        throw py::error_already_set();
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(url);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(url, i);
        // The address is put into the message with %r, so a line break in it appears escaped
        // instead of splitting the text.
        if (c == '\\' || Py_UNICODE_ISSPACE(c) || !Py_UNICODE_ISPRINTABLE(c)) raise_api(format(MSG_BAD_ADDRESS, url).ptr());
    }
    py::object parts = call(parse_url, url);
    py::object scheme_value = getattr(parts.ptr(), N_scheme);
    py::object host = getattr(parts.ptr(), N_host);
    // An address without a scheme or host meets none of the accepting returns and ends at the
    // refusal below.
    if (!scheme_value.is_none() && !host.is_none() && cv::truthy(host.ptr())) {
        py::object scheme = call_method(scheme_value.ptr(), N_lower);
        if (cv::eq(scheme.ptr(), S_https)) return;
        if (cv::eq(scheme.ptr(), S_http)) {
            // Accepted by name alone, without a lookup. Other host names are not resolved either:
            // only a literal loopback address passes below.
            if (cv::eq(host.ptr(), S_localhost)) return;
            py::object bare = call_method(host.ptr(), N_strip, S_brackets);  // [::1]
            PyObject* ip = PyObject_CallOneArg(ip_address, bare.ptr());
            if (ip) {
                py::object addr = cv::own(ip);
                if (cv::truthy(getattr(addr.ptr(), N_is_loopback).ptr())) return;
            } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
            } else {
                throw py::error_already_set();
            }
        }
    }
    raise_api(plain_message);
}

// --- sending -------------------------------------------------------------------------

template <int K>
PyObject* WatchedPool_new_conn(PyObject* self, const cv::Args&) {
    // Calls the base class's function with self passed explicitly; looking the method up on self
    // would find this override again and recurse.
    py::object conn = call_method(PoolBase[K], N__new_conn, self);
    py::object watched = getattr_opt(self, N__cv_watched);
    if (!watched) {
        // Created with the first connection, because the pool's constructor is not overridden. A
        // pool without the attribute has therefore opened nothing, which is how cut_connections
        // reads it.
        watched = cv::own(PyList_New(0));
        cv::chk(PyObject_SetAttr(self, N__cv_watched, watched.ptr()));
    }
    // Listed before the pool receives it, so the watch thread can already find the connection
    // while it is still being set up.
    cv::chk(PyList_Append(watched.ptr(), conn.ptr()));
    return conn.release().ptr();
}

// Shuts down every socket the session's pools opened.
void cut_connections(PyObject* adapter) {
    // Runs on the watch thread while the calling thread may still be adding pools or connections.
    // That is why the keys, and below them the connections, are copied into lists before looping.
    py::object pools = getattr(getattr(adapter, N_poolmanager).ptr(), N_pools);
    py::object keys = cv::own(PySequence_List(call_method(pools.ptr(), N_keys).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        py::object key = cv::borrow(PyList_GET_ITEM(keys.ptr(), i));
        py::object pool = call_method(pools.ptr(), N_get, key.ptr());
        // The pool may have been dropped from the container since the keys were copied.
        if (pool.is_none()) continue;
        py::object list = getattr_opt(pool.ptr(), N__cv_watched);
        if (!list) continue;
        py::object conns = cv::own(PySequence_List(list.ptr()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(conns.ptr()); ++j) {
            py::object conn = cv::borrow(PyList_GET_ITEM(conns.ptr(), j));
            py::object sock = getattr(conn.ptr(), N_sock);
            // No socket means not connected yet or closed already. If it connects later, the next
            // round of the watch loop finds it.
            if (sock.is_none()) continue;
            try {
                // A shutdown wakes a read blocked in the other thread but leaves closing the
                // socket to its owner. Calling the plain socket class's method skips SSLSocket's
                // own shutdown, which would drop the TLS state while that thread is using it.
                call(socket_shutdown, sock.ptr(), shut_rdwr);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;  // else already closed
            }
        }
    }
}

// The watch thread: state is [done event, adapter, seconds, expired]. Only
// Python errors are caught here: a daemon thread ended at interpreter exit
// unwinds through this frame, and that unwinding must not be stopped.
PyObject* watch_call(PyObject* state, PyObject*) {
    try {
    // The state list arrives as the function's self. The three items are held by references of
    // their own for as long as the thread runs.
    py::object done_event = cv::borrow(PyList_GET_ITEM(state, 0));
    PyObject* done = done_event.ptr();
    py::object adapter = cv::borrow(PyList_GET_ITEM(state, 1));
    py::object seconds = cv::borrow(PyList_GET_ITEM(state, 2));
    // wait returns true when the event was set, meaning the call ended in time, and false when the
    // seconds ran out.
    if (cv::truthy(call_method(done, N_wait, seconds.ptr()).ptr())) Py_RETURN_NONE;
    // Marked before the first cut, so that by the time the caller sees its connection break, the
    // reason is already recorded. PyList_SetItem takes over the reference, hence Py_NewRef.
    cv::chk(PyList_SetItem(state, 3, Py_NewRef(Py_True)));
    // Connections opened after the first cut are cut as they come, until the
    // call has given up.
    do cut_connections(adapter.ptr());
    while (!cv::truthy(call_method(done, N_wait, float_cut_interval).ptr()));
    Py_RETURN_NONE;
    } catch (py::error_already_set& e) {
        // Puts the error back as the current Python error, so the thread reports it as it would
        // one raised by a Python function.
        e.restore();
        return nullptr;
    }
}

// Takes no arguments; the state reaches watch_call through the function object, which also keeps
// the list alive.
PyMethodDef watch_call_def = {"_watch_call", watch_call, METH_NOARGS, nullptr};

// Reads the body of a streamed reply into `content`, bounded by the cap on the
// wire and once decoded.
void read_body(PyObject* response) {
    py::object cap = reply_cap();
    // The running total is a C integer, so a cap beyond long long raises OverflowError here. As -1
    // is also a possible value, only an error that is actually set counts as failure.
    const long long limit = PyLong_AsLongLong(cap.ptr());
    if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object headers = getattr(response, N_headers);
    py::object length = call_method(headers.ptr(), N_get, S_content_length);
    // An honest Content-Length above the cap ends the call before any of the body is read. A
    // missing or smaller one proves nothing, so the loop below still counts.
    if (!length.is_none()) {
        PyObject* n = PyLong_FromUnicodeObject(length.ptr(), 10);
        if (n) {
            py::object declared = cv::own(n);
            if (cv::gt(declared.ptr(), cap.ptr())) raise_too_large(cap.ptr());
        } else if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();  // the library judges a malformed length
        } else {
            throw py::error_already_set();
        }
    }
    py::object raw = getattr(response, N_raw);
    py::object chunks = cv::own(PyList_New(0));
    long long total = 0;
    py::object parts = call_method(response, N_iter_content, int_chunk);
    for (;;) {
        PyObject* chunk = PyIter_Next(parts.ptr());
        if (!chunk) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object c = cv::own(chunk);
        // Two counts are kept: total is the size after content decoding, and raw.tell() gives the
        // bytes taken from the wire. A gzip body can be small on the wire and large once decoded,
        // so each is held to the cap.
        total += PyBytes_Check(chunk) ? PyBytes_GET_SIZE(chunk) : 0;
        py::object wire = call_method(raw.ptr(), N_tell);
        // Tested before the piece is kept, so what is collected never exceeds the cap; a body of
        // exactly the cap is accepted.
        if (total > limit || cv::gt(wire.ptr(), cap.ptr())) raise_too_large(cap.ptr());
        cv::chk(PyList_Append(chunks.ptr(), c.ptr()));
    }
    // Joining no pieces gives empty bytes, so a reply without a body still has a content value.
    py::object body = call_method(py::bytes().ptr(), N_join, chunks.ptr());
    // requests returns _content from its content property once it is set, so content and json()
    // work later without touching the stream, even after the response is closed.
    cv::chk(PyObject_SetAttr(response, N__content, body.ptr()));
}

// One HTTP exchange: the address checked, no redirect followed (it would carry
// the credentials or the token elsewhere), the body read within the cap, and
// the whole exchange, connection to last byte, bounded by `timeout` seconds.
// Returns the response with its `content` read.
py::object exchange(PyObject* verb, PyObject* url, py::dict kw, PyObject* timeout, const char* plain_message) {
    // Comes before anything is created or sent, so a refused address costs no connection and
    // leaves nothing to clean up.
    require_secure(url, plain_message);
    // A new session and adapter for each exchange mean that the watch can only cut connections
    // belonging to this call.
    py::object session = cv::own(PyObject_CallNoArgs(Session));
    py::object adapter = cv::own(PyObject_CallNoArgs(HTTPAdapter));
    py::dict classes;
    classes["http"] = py::handle(WatchedPool[0]);
    classes["https"] = py::handle(WatchedPool[1]);
    // Must be in place before the first request, since the pool manager picks the class when it
    // creates a pool.
    cv::chk(PyObject_SetAttr(getattr(adapter.ptr(), N_poolmanager).ptr(), N_pool_classes_by_scheme, classes.ptr()));
    // Mounting under both prefixes replaces the session's default adapters, whose pools are not
    // watched.
    cv::own(PyObject_CallMethodObjArgs(session.ptr(), N_mount, S_http_prefix, adapter.ptr(), nullptr));
    cv::own(PyObject_CallMethodObjArgs(session.ptr(), N_mount, S_https_prefix, adapter.ptr(), nullptr));
    // kw refers to the caller's own dict, so these three entries appear there too.
    // APIClient._request reuses its dict for a retry, where they are set to the same values again.
    kw["timeout"] = py::handle(timeout);
    kw["allow_redirects"] = py::bool_(false);
    // Without streaming, requests would read the whole body itself before the cap could be applied
    // by read_body.
    kw["stream"] = py::bool_(true);

    // A time-out that is one number bounds the whole call; others (a pair, or
    // None) are the library's own.
    py::object state;
    py::object watcher;
    // Converts 10 to 10.0 and starts a watch. A pair or None raises TypeError, which is cleared,
    // and the call runs without one.
    PyObject* as_float = PyNumber_Float(timeout);
    if (as_float) {
        py::object seconds = cv::own(as_float);
        py::object done = cv::own(PyObject_CallNoArgs(Event));
        // PyList_SET_ITEM takes over references: done and seconds are released into the list,
        // while the adapter and False need new references because they are used elsewhere too.
        state = cv::own(PyList_New(4));
        PyList_SET_ITEM(state.ptr(), 0, done.release().ptr());
        PyList_SET_ITEM(state.ptr(), 1, Py_NewRef(adapter.ptr()));
        PyList_SET_ITEM(state.ptr(), 2, seconds.release().ptr());
        PyList_SET_ITEM(state.ptr(), 3, Py_NewRef(Py_False));
        py::object target = cv::own(PyCFunction_New(&watch_call_def, state.ptr()));
        py::dict tkw;
        tkw["target"] = target;
        // A daemon thread does not keep the interpreter from exiting while it waits.
        tkw["daemon"] = py::bool_(true);
        watcher = cv::own(PyObject_Call(Thread, py::tuple().ptr(), tkw.ptr()));
        // Started before the request, so time spent connecting counts towards the limit.
        call_method(watcher.ptr(), N_start);
    } else {
        PyErr_Clear();
    }
    // Ends the exchange on each path and tells whether its time had run out. The expired flag is
    // read after the thread is joined, so it can no longer change. The response is null when the
    // request itself failed.
    auto finish = [&](PyObject* response) {
        if (response) ignoring_errors([&] { call_method(response, N_close); });
        ignoring_errors([&] { call_method(session.ptr(), N_close); });
        if (!state) return false;
        py::object done = cv::borrow(PyList_GET_ITEM(state.ptr(), 0));
        ignoring_errors([&] { call_method(done.ptr(), N_set); });
        ignoring_errors([&] { call_method(watcher.ptr(), N_join); });
        return PyList_GET_ITEM(state.ptr(), 3) == Py_True;
    };
    py::object response;
    try {
        py::object args = cv::own(PyTuple_Pack(2, verb, url));
        response = cv::own(PyObject_Call(getattr(session.ptr(), N_request).ptr(), args.ptr(), kw.ptr()));
        // Looked at before the body is read; the status goes into the message.
        if (cv::truthy(getattr(response.ptr(), N_is_redirect).ptr())) {
            py::object status = getattr(response.ptr(), N_status_code);
            raise_api(format(MSG_REDIRECT, status.ptr()).ptr());
        }
        read_body(response.ptr());
    } catch (...) {
        // A cut connection shows up here as some connection or read error. If the watch caused it,
        // it is replaced by ReadTimeout, the one error that _request retries; otherwise the
        // original goes on.
        if (finish(response.ptr())) {
            PyErr_Format(ReadTimeout, "the platform did not answer within %R seconds", timeout);
            throw py::error_already_set();
        }
        throw;
    }
    // Needed on success too: a socket that was shut down can look like the normal end of a body,
    // so a reply finished after the limit is not returned as complete.
    if (finish(response.ptr())) {
        PyErr_Format(ReadTimeout, "the platform did not answer within %R seconds", timeout);
        throw py::error_already_set();
    }
    return response;
}

// POST {passport, action} as JSON to the login address; the parsed reply.
py::object post_login(PyObject* self, PyObject* passport, PyObject* action) {
    // Used by both login and token refresh, which differ only in passport and action. Callers
    // judge success by the code in the reply's meta part.
    py::object url = call_method(self, N__compose_url, S_login);
    py::dict body;
    body[py::handle(S_passport)] = py::handle(passport);
    body[py::handle(S_action)] = py::handle(action);
    py::dict kw;
    kw["json"] = body;
    py::object timeout = setting_attr(N_LOGIN_TIMEOUT);
    py::object reply = exchange(S_POST, url.ptr(), kw, timeout.ptr(), MSG_PLAIN_HTTP);
    return call_method(reply.ptr(), N_json);
}

// Like o[key] in Python, so a dict without the key raises KeyError.
inline py::object item(PyObject* o, PyObject* key) { return cv::own(PyObject_GetItem(o, key)); }

// --- APIClient -----------------------------------------------------------------------

PyObject* APIClient_init(PyObject* self, const cv::Args& a) {
    cv::chk(PyObject_SetAttr(self, N_encoding, a[0]));
    // An absent or empty argument falls back to the class attribute; storing the result on the
    // instance then hides that attribute for this client.
    py::object base_url = cv::truthy(a[1]) ? cv::borrow(a[1]) : getattr(self, N_base_url);
    cv::chk(PyObject_SetAttr(self, N_base_url, base_url.ptr()));

    py::object root = setting_attr(N_ROOT_PATH);
    py::object token_file = call(os_path_join, root.ptr(), S_auth);
    cv::chk(PyObject_SetAttr(self, N__token_file, token_file.ptr()));
    // The file is read once, at construction. Without it the token is None, which get_token
    // reports as not logged in; a login made by another process is seen only by clients created
    // afterwards.
    py::object token = cv::truthy(call(os_path_exists, token_file.ptr()).ptr()) ? read_text(token_file.ptr())
                                                                                 : cv::borrow(Py_None);
    cv::chk(PyObject_SetAttr(self, N__refresh_token, token.ptr()));
    py::object notice_file = call(os_path_join, root.ptr(), S_notice_file);
    cv::chk(PyObject_SetAttr(self, N__notice_file, notice_file.ptr()));
    Py_RETURN_NONE;
}

// Python calls this only after normal lookup has failed, so real attributes and methods win over
// endpoint names. For run_api it returns partial(self._request, _method="POST",
// _path="api/sdk_run_api", _timeout=30), and the caller's keyword arguments are added on the call.
PyObject* APIClient_getattr(PyObject* self, const cv::Args& a) {
    PyObject* func = a[0];
    py::object table = getattr(self, N_request_methods);
    PyObject* entry = PyObject_GetItem(table.ptr(), func);
    if (!entry) {
        // Only a missing key means an unknown endpoint; other lookup errors go on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        py::object msg = cv::own(PyUnicode_Format(py::str(MSG_UNSUPPORTED).ptr(), func));
        raise_api(msg.ptr());
    }
    py::object bound_entry = cv::own(entry);
    py::object request = getattr(self, N__request);
    // The entry is copied so that the shared table stays untouched. Keywords given on the call
    // override those in a partial, so a caller can pass its own _timeout.
    py::dict kw;
    cv::chk(PyDict_Update(kw.ptr(), bound_entry.ptr()));
    return PyObject_Call(partial, py::make_tuple(request).ptr(), kw.ptr());
}

// Plain joining of text: endpoint paths have no leading slash, so the base address has to end with
// one.
PyObject* APIClient_compose_url(PyObject* self, const cv::Args& a) {
    py::object base = getattr(self, N_base_url);
    return PyNumber_Add(base.ptr(), a[0]);
}

// For a status other than 200 the body is taken as error text in the client's encoding and becomes
// the exception message. Only a 200 body goes through the decoding layers.
PyObject* APIClient_handle_response(PyObject* self, const cv::Args& a) {
    PyObject* response = a[0];
    py::object status = getattr(response, N_status_code);
    py::object content = getattr(response, N_content);
    if (cv::ne(status.ptr(), int_200)) {
        py::object encoding = getattr(self, N_encoding);
        raise_api(call_method(content.ptr(), N_decode, encoding.ptr()).ptr());
    }
    return decode_reply(content.ptr()).release().ptr();
}

// Sends one endpoint call. Names listed in the signature, all with a leading underscore, steer the
// request; the remaining keywords are the endpoint's arguments and form the pickled body.
PyObject* APIClient_request(PyObject* self, const cv::Args& a) {
    PyObject* kwargs = a.extra();
    static PyObject* empty_headers = cv::chk(PyDict_New());  // the default `{}`; never changed
    PyObject* method = a[0];
    PyObject* path = a[1];
    PyObject* extra_headers = cv::opt(a[2], empty_headers);
    PyObject* timeout = a[3];

    py::object url = call_method(self, N__compose_url, path);
    // Checked first: a token is never fetched for an address it may not go to.
    require_secure(url.ptr(), MSG_PLAIN_HTTP_CALL);
    // Goes through the shared cache, so most calls cost no extra exchange; an expired or cleared
    // entry triggers a refresh request first.
    py::object token = call_method(self, N__get_token);
    py::dict headers;
    headers[py::handle(S_serialize_type)] = py::handle(S_zero);
    headers[py::handle(S_sdk_version)] = py::handle(version);
    headers[py::handle(S_authorization)] = py::str("Bearer {}").attr("format")(token);
    // Applied last, so extra headers replace the defaults of the same name.
    call_method(headers.ptr(), N_update, extra_headers);
    // Pickled once; a retry sends the same bytes, headers and token again.
    py::object body = call(pickle_dumps, kwargs);
    py::object verb = call_method(method, N_upper);

    py::dict send_kw;
    send_kw["headers"] = headers;
    send_kw["data"] = body;
    py::object retry = cv::borrow(a[4]);
    // retry counts the extra attempts. With the default of 1, a time-out on the first attempt
    // lowers it to 0, the loop ends, and the last attempt runs below, so two attempts of up to 10
    // seconds each. With 0 only the last attempt runs.
    while (cv::gt(retry.ptr(), int_0)) {
        py::object r;
        try {
            r = exchange(verb.ptr(), url.ptr(), send_kw, timeout, MSG_PLAIN_HTTP_CALL);
        } catch (py::error_already_set& e) {
            // Other errors are raised at once. The platform may already have acted on a request
            // whose reply came too late, so an endpoint can receive the same arguments twice.
            if (!e.matches(ReadTimeout)) throw;
            retry = cv::sub(retry.ptr(), int_1);
            continue;
        }
        return call_method(self, N__handle_response, r.ptr()).release().ptr();
    }
    // The last attempt has no handler, so its time-out reaches the caller.
    py::object r = exchange(verb.ptr(), url.ptr(), send_kw, timeout, MSG_PLAIN_HTTP_CALL);
    return call_method(self, N__handle_response, r.ptr()).release().ptr();
}

// Sends the kept token for a fresh one; wrapped in the one-entry token cache,
// which hands it the client as `self`.
PyObject* get_token(PyObject*, const cv::Args& a) {
    PyObject* self = a[0];
    py::object kept = getattr(self, N__refresh_token);
    // The cache does not store a call that raises, so the next request tries again, for instance
    // after a login.
    if (kept.is_none()) raise_api(MSG_NOT_LOGGED_IN);
    py::object reply = post_login(self, kept.ptr(), S_refresh);
    py::object meta = item(reply.ptr(), S_meta);
    if (!cv::eq(item(meta.ptr(), S_code).ptr(), int_200)) raise_api(MSG_AUTH_FAILED);
    py::object data = item(reply.ptr(), S_data);
    py::object token = item(data.ptr(), S_token);
    // The new token takes the place of the kept one in memory and is what the next refresh sends.
    // The token file is not rewritten here.
    cv::chk(PyObject_SetAttr(self, N__refresh_token, token.ptr()));
    keep_notice(self, data.ptr());
    return token.release().ptr();
}

// Filled in at load, with the binder made from its text signature.
PyMethodDef get_token_def = {"_get_token", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};

// The cache holds one entry shared by all clients, so clearing it makes each of them refresh on
// its next call.
void forget_cached_token() { call_method(get_token_cached, N_cache_clear); }

// Exchanges the user name and password for a token, then updates memory, the cache and the files
// in that order. If writing a file fails, the error is raised but this process already holds the
// new token.
PyObject* APIClient_login(PyObject* self, const cv::Args& a) {
    py::object pair = cv::own(PyTuple_Pack(2, a[0], a[1]));
    // The pair is pickled and then base64-encoded, and decode turns the resulting bytes into text,
    // since JSON cannot carry bytes.
    py::object passport = call_method(call(b64encode, call(pickle_dumps, pair.ptr()).ptr()).ptr(), N_decode);
    py::object reply = post_login(self, passport.ptr(), S_login);
    py::object meta = item(reply.ptr(), S_meta);
    py::object code = item(meta.ptr(), S_code);
    py::object data = item(reply.ptr(), S_data);
    // On failure the data part is the preferred message; when it is empty or null, the message in
    // meta is used.
    if (!cv::eq(code.ptr(), int_200)) {
        if (cv::truthy(data.ptr())) raise_api(data.ptr());
        raise_api(item(meta.ptr(), S_message).ptr());
    }
    py::object token = item(data.ptr(), S_token);
    cv::chk(PyObject_SetAttr(self, N__refresh_token, token.ptr()));
    // A token refreshed from the previous login must not outlive this one.
    forget_cached_token();
    write_private(getattr(self, N__token_file).ptr(), token.ptr(), ".auth.");
    keep_notice(self, data.ptr());
    Py_RETURN_TRUE;
}

// Removes the token file, the token in memory and the cached one; the notice file stays. Further
// calls on this client then fail with the not-logged-in message until the next login.
PyObject* APIClient_logout(PyObject* self, PyObject*) {
    CV_TRY
    py::object token_file = getattr(self, N__token_file);
    // The check lets logout be called again without an error once the file is gone.
    if (cv::truthy(call(os_path_exists, token_file.ptr()).ptr())) call(os_remove, token_file.ptr());
    // Logged out means logged out here too, not only for later processes.
    cv::chk(PyObject_SetAttr(self, N__refresh_token, Py_None));
    forget_cached_token();
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// The keys match parameter names of _request, since the dict is passed to it as keywords. A
// timeout of 0 means none is given, and the default of 10 seconds in _request applies.
py::dict endpoint(const char* path, int timeout = 0) {
    py::dict e;
    e["_method"] = py::str("POST");
    e["_path"] = py::str(path);
    if (timeout) e["_timeout"] = py::int_(timeout);
    return e;
}

// Each key becomes a callable name on the client through __getattr__, so a new endpoint needs only
// a line here.
py::dict endpoint_table() {
    py::dict t;
    t["api_usage"] = endpoint("api/sdk_api_usage");
    t["instruments"] = endpoint("api/sdk_instruments");
    t["trading_dates"] = endpoint("api/sdk_trading_dates");
    t["sidecache"] = endpoint("api/sdk_sidecache");
    t["quarry_request"] = endpoint("api/sdk_quarry_request");
    t["data_array"] = endpoint("api/sdk_data_array");
    t["all_api"] = endpoint("api/sdk_all_api", 30);
    t["run_api"] = endpoint("api/sdk_run_api", 30);
    t["trade_api"] = endpoint("api/sdk_trade_api", 30);
    t["upload_file"] = endpoint("api/sdk_upload_file", 30);
    t["download_file"] = endpoint("api/sdk_download_file", 30);
    t["get_fundamentals"] = endpoint("api/sdk_get_fundamentals", 60);
    return t;
}

// --- load ----------------------------------------------------------------------------

using cv::keep;

// Has to run before the rest of the load, as the guarded functions and the client read these
// globals. The objects are never released and last as long as the process.
void load_names() {
    N_encoding = cv::intern("encoding");
    N_base_url = cv::intern("base_url");
    N_request_methods = cv::intern("request_methods");
    N__request = cv::intern("_request");
    N__compose_url = cv::intern("_compose_url");
    N__handle_response = cv::intern("_handle_response");
    N__get_token = cv::intern("_get_token");
    N__token_file = cv::intern("_token_file");
    N__notice_file = cv::intern("_notice_file");
    N__refresh_token = cv::intern("_refresh_token");
    N_status_code = cv::intern("status_code");
    N_content = cv::intern("content");
    N_json = cv::intern("json");
    N_upper = cv::intern("upper");
    N_update = cv::intern("update");
    N_decode = cv::intern("decode");
    N_load = cv::intern("load");
    N_get = cv::intern("get");
    N_write = cv::intern("write");
    N_close = cv::intern("close");
    N_read = cv::intern("read");
    N_cache_clear = cv::intern("cache_clear");
    N_scheme = cv::intern("scheme");
    N_host = cv::intern("host");
    N_strip = cv::intern("strip");
    N__new_conn = cv::intern("_new_conn");
    N__cv_watched = cv::intern("_cv_watched");
    N_poolmanager = cv::intern("poolmanager");
    N_pools = cv::intern("pools");
    N_keys = cv::intern("keys");
    N_sock = cv::intern("sock");
    N_wait = cv::intern("wait");
    N_set = cv::intern("set");
    N_join = cv::intern("join");
    N_start = cv::intern("start");
    N_mount = cv::intern("mount");
    N_pool_classes_by_scheme = cv::intern("pool_classes_by_scheme");
    N_is_redirect = cv::intern("is_redirect");
    N_headers = cv::intern("headers");
    N_raw = cv::intern("raw");
    N_tell = cv::intern("tell");
    N_iter_content = cv::intern("iter_content");
    N__content = cv::intern("_content");
    N_decompress = cv::intern("decompress");
    N_eof = cv::intern("eof");
    N_PLATFORM_MAX_REPLY_BYTES = cv::intern("PLATFORM_MAX_REPLY_BYTES");
    N_lower = cv::intern("lower");
    N_is_loopback = cv::intern("is_loopback");
    N_ROOT_PATH = cv::intern("ROOT_PATH");
    N_LOGIN_TIMEOUT = cv::intern("LOGIN_TIMEOUT");
    N_request = cv::intern("request");
    N__unpickle = cv::intern("_unpickle");
    S_POST = cv::intern("POST");
    S_meta = cv::intern("meta");
    S_code = cv::intern("code");
    S_data = cv::intern("data");
    S_message = cv::intern("message");
    S_token = cv::intern("token");
    S_notice = cv::intern("notice");
    S_passport = cv::intern("passport");
    S_action = cv::intern("action");
    S_login = cv::intern("login");
    S_refresh = cv::intern("refresh");
    S_auth = cv::intern("auth");
    S_notice_file = cv::intern("notice");
    S_serialize_type = cv::intern("serialize-type");
    S_zero = cv::intern("0");
    S_sdk_version = cv::intern("x-consumer-sdk-version");
    S_authorization = cv::intern("Authorization");
    S_https = cv::intern("https");
    S_http = cv::intern("http");
    S_localhost = cv::intern("localhost");
    S_brackets = cv::intern("[]");
    S_content_length = cv::intern("Content-Length");
    S_http_prefix = cv::intern("http://");
    S_https_prefix = cv::intern("https://");
    S_latin1 = cv::intern("latin1");
    S_w = cv::intern("w");
    S_r = cv::intern("r");
    int_200 = cv::chk(PyLong_FromLong(200));
    int_0 = cv::chk(PyLong_FromLong(0));
    int_1 = cv::chk(PyLong_FromLong(1));
    // Octal: read and write for the owner, nothing for others.
    int_mode_owner = cv::chk(PyLong_FromLong(0600));
    int_chunk = cv::chk(PyLong_FromLong(1 << 16));
    float_cut_interval = cv::chk(PyFloat_FromDouble(0.05));
}

}  // namespace

// The order matters: names first, then imports, then the classes built on them, and last the
// client instance, whose constructor already uses the settings and file helpers.
CV_MODULE(hubcall, m) {
    load_names();
    py::module_ os = py::module_::import("os");
    py::module_ os_path = py::module_::import("os.path");
    os_path_join = keep(os_path.attr("join"));
    os_path_exists = keep(os_path.attr("exists"));
    os_path_dirname = keep(os_path.attr("dirname"));
    os_remove = keep(os.attr("remove"));
    os_replace = keep(os.attr("replace"));
    os_unlink = keep(os.attr("unlink"));
    os_fchmod = keep(os.attr("fchmod"));
    tempfile_mkstemp = keep(cv::import_from("tempfile", "mkstemp"));
    parse_url = keep(cv::import_from("urllib3.util", "parse_url"));
    Session = keep(cv::import_from("requests", "Session"));
    HTTPAdapter = keep(cv::import_from("requests.adapters", "HTTPAdapter"));
    Thread = keep(cv::import_from("threading", "Thread"));
    Event = keep(cv::import_from("threading", "Event"));
    // Taken from the class, not an instance, so the socket is passed as the first argument when it
    // is called.
    socket_shutdown = keep(py::module_::import("socket").attr("socket").attr("shutdown"));
    shut_rdwr = keep(cv::import_from("socket", "SHUT_RDWR"));
    ip_address = keep(cv::import_from("ipaddress", "ip_address"));
    builtin_open = keep(cv::import_from("io", "open"));
    BytesIO = keep(cv::import_from("io", "BytesIO"));
    pickle_dumps = keep(cv::import_from("pickle", "dumps"));
    UnpicklerBase = keep(cv::import_from("pickle", "Unpickler"));
    zlib_decompressobj = keep(cv::import_from("zlib", "decompressobj"));
    zlib_error = keep(cv::import_from("zlib", "error"));
    msgpack_unpackb = keep(cv::import_from("msgpack", "unpackb"));
    partial = keep(cv::import_from("functools", "partial"));
    b64encode = keep(cv::import_from("base64", "b64encode"));
    ttl_cache = keep(cv::import_from("cachetools.func", "ttl_cache"));
    ReadTimeout = keep(cv::import_from("requests.exceptions", "ReadTimeout"));
    setting = keep(py::module_::import("corvane.mod.loomtide.setting"));
    APIException = keep(cv::import_from("corvane.utils.exception", "APIException"));
    version = keep(cv::import_from("corvane", "__version__"));
    ZoneInfo = keep(cv::import_from("zoneinfo", "ZoneInfo"));

    PoolBase[0] = keep(cv::import_from("urllib3", "HTTPConnectionPool"));
    PoolBase[1] = keep(cv::import_from("urllib3", "HTTPSConnectionPool"));
    WatchedPool[0] = keep(cv::ClassDef("_WatchedHTTPConnectionPool")
                              .base(PoolBase[0])
                              // Bound as before, under the bare name and without self.
                              .method("_new_conn", cv::bound<WatchedPool_new_conn<0>>("_new_conn", "()"), nullptr,
                                      "($self)")
                              .build(m));
    WatchedPool[1] = keep(cv::ClassDef("_WatchedHTTPSConnectionPool")
                              .base(PoolBase[1])
                              .method("_new_conn", cv::bound<WatchedPool_new_conn<1>>("_new_conn", "()"), nullptr,
                                      "($self)")
                              .build(m));

    py::object unpickling_error = cv::import_from("pickle", "UnpicklingError");
    // Deriving from both lets a handler for either exception catch a refused reply.
    RefusedPickle = keep(cv::ClassDef("_RefusedPickle").base(APIException).base(unpickling_error).build(m));
    allowed = keep(build_allowed(m));
    ByteUnpickler = keep(cv::ClassDef("_ByteUnpickler")
                             .base(UnpicklerBase)
                             .def<ByteUnpickler_find_class>("find_class", "($self, module_name, global_name)")
                             .build(m));
    ReplyUnpickler = keep(cv::ClassDef("_ReplyUnpickler")
                              .base(UnpicklerBase)
                              .def<ReplyUnpickler_find_class>("find_class", "($self, module_name, global_name)")
                              .build(m));

    // Filled in before the function object is made from it on the lines below.
    get_token_def.ml_meth =
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cv::bound<get_token>("_get_token", "(self)")));
    get_token_def.ml_doc = cv::signed_doc("_get_token", "(self)", nullptr);
    py::object raw_get_token = cv::own(PyCFunction_NewEx(&get_token_def, nullptr, m.attr("__name__").ptr()));
    py::dict cache_kw;
    // The client is part of the cache key, so with one entry a second client pushes out the first
    // one's token. After 7200 seconds, two hours, the next call refreshes it.
    cache_kw["maxsize"] = py::int_(1);
    cache_kw["ttl"] = py::int_(7200);
    py::object decorator = cv::own(PyObject_Call(ttl_cache, py::tuple().ptr(), cache_kw.ptr()));
    py::object cached = decorator(raw_get_token);
    get_token_cached = keep(cached);

    // Read once at load; changing the variable later has no effect on this process. The setting is
    // used only when the variable is unset.
    py::object env_url = py::module_::import("os").attr("environ").attr("get")("CORVANE_URL");
    py::object base_url = env_url.is_none() ? py::getattr(cv::borrow(setting), "PLATFORM_URL") : env_url;

    py::object cls =
        cv::ClassDef("APIClient")
            .attr("base_url", base_url)
            .attr("request_methods", endpoint_table())
            .def<APIClient_init>("__init__", "($self, encoding='utf-8', base_url=None)")
            .def<APIClient_getattr>("__getattr__", "($self, func)")
            .def<APIClient_request>(
                "_request", "($self, _method='POST', _path='', _headers={}, _timeout=10, _timeout_retry=1, **kwargs)")
            .def<APIClient_compose_url>("_compose_url", "($self, path)")
            .def<APIClient_handle_response>("_handle_response", "($self, response)")
            .attr("_get_token", cached)
            .def<APIClient_login>("login", "($self, username, password)")
            .method_noargs("logout", APIClient_logout, nullptr, "($self)")
            .build(m);
    m.attr("APIClient") = cls;
    m.attr("_RefusedPickle") = cv::borrow(RefusedPickle);
    m.attr("_ByteUnpickler") = cv::borrow(ByteUnpickler);
    m.attr("_ReplyUnpickler") = cv::borrow(ReplyUnpickler);
    m.attr("__version__") = cv::borrow(version);
    m.attr("APIException") = cv::borrow(APIException);
    // The shared client is created on import, so the token file is read at that moment, and a
    // login through it serves each user of lt_api in the process.
    m.attr("lt_api") = cls();
}
