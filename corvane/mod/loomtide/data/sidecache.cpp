// corvane.mod.loomtide.data.sidecache: results of the platform's SQL queries,
// kept as one feather file per query text under INFO_PATH/extra_store.h5.
// An entry is fetched once and never refreshed.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// A query's text is turned into a file name, and the frame stored under that name is answered
// without asking the platform. `read` derives the name and tries `read_entry`; on a miss it calls
// the endpoint found through `lt_api`, hands a non-empty answer to `write_entry` and returns it.
// The constructor just works out the folder's path and `__enter__` creates the folder, so a read
// that has to write needs the `with` block entered first, or a folder that already exists. The
// pointers below are filled at module load and shared by all calls.
PyObject* os_path_join;
PyObject* os_makedirs;
PyObject* os_open;
PyObject* os_replace;
PyObject* os_unlink;
PyObject* os_getpid;
PyObject* os_close;
PyObject* b64encode;
PyObject* md5;
PyObject* token_hex;
PyObject* read_feather;
PyObject* write_feather;
PyObject* builtin_open;
PyObject* arrow_file;
PyObject* setting;
PyObject* module_dict;  // lt_api is read from the module at each miss
PyObject* tmp_flags;
PyObject* tmp_mode;

PyObject* N_path;
PyObject* N_INFO_PATH;
PyObject* N_encode;
PyObject* N_decode;
PyObject* N_hexdigest;
PyObject* N_sidecache;
PyObject* N_lt_api;
PyObject* N_sql;
PyObject* N_empty;
PyObject* N_close;
PyObject* N_exist_ok;
PyObject* S_folder;
PyObject* S_utf8;
PyObject* S_r;
PyObject* S_wb;
PyObject* S_tmp_name;

// --- entry files ---------------------------------------------------------------------

inline py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
template <typename... A>
inline py::object call(PyObject* fn, A... a) { return cv::call_fn(fn, a...); }

// Runs `step`, a call made only for its effect, while an error is on its
// way: the step's own failure is dropped and the first error kept.
template <class Step>
void while_failing(Step step) {
    // The pending error is taken out first because Python code must not be called while one is
    // set. Fetching hands over its three references and restoring gives them back, so nothing is
    // released here.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    py::object r = py::reinterpret_steal<py::object>(step());
    if (!r) PyErr_Clear();
    PyErr_Restore(t, v, tb);
}

// Closes `f`, keeping an error that is already on its way.
void close_keeping_error(PyObject* f) {
    auto close = [f] { return PyObject_CallMethodNoArgs(f, N_close); };
    if (PyErr_Occurred()) {
        while_failing(close);
        return;
    }
    cv::own(close());
}

// The entry's frame, or nothing (no error set) when the file is missing.
// The file is opened as pyarrow's own file, which the reader reads without
// going through Python-level reads.
py::object read_entry(PyObject* file) {
    PyObject* f = PyObject_CallFunctionObjArgs(arrow_file, file, S_r, nullptr);
    if (!f) {
        // A missing file is the one failure that counts as a miss. Others, such as a refused
        // permission, are raised, so the entry is not silently fetched again.
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object handle = cv::own(f);
    // Empty when the read failed; its error waits through the close.
    py::object frame = py::reinterpret_steal<py::object>(PyObject_CallOneArg(read_feather, f));
    // The close comes before the look at `frame` so that the handle is released on both outcomes.
    // After a failed read the error is still set here, which is what `close_keeping_error` tests
    // for.
    close_keeping_error(f);
    if (!frame) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return frame;
}

// Writes under a fresh name in the folder and renames into place, so a
// reader never meets a half-written entry.
void write_entry(PyObject* folder, PyObject* key, PyObject* file, PyObject* frame) {
    py::object pid = cv::own(PyObject_CallNoArgs(os_getpid));
    py::object salt = call(token_hex, py::int_(4).ptr());
    // For key "ab12", process 4711 and salt "9f03c1de" the name is ".ab12.4711.9f03c1de.tmp". It
    // lies in the entry's own folder, so the later rename stays within one file system.
    py::object name = cv::own(PyUnicode_Format(S_tmp_name, py::make_tuple(cv::borrow(key), pid, salt).ptr()));
    py::object tmp = call(os_path_join, folder, name.ptr());
    // This open stands before the `try`: if it fails, no temporary file of this call exists and
    // there is nothing to unlink.
    py::object fd = cv::own(PyObject_CallFunctionObjArgs(os_open, tmp.ptr(), tmp_flags, tmp_mode, nullptr));
    try {
        PyObject* f = PyObject_CallFunctionObjArgs(builtin_open, fd.ptr(), S_wb, nullptr);
        if (!f) {
            // Once `io.open` succeeds, closing the file object closes the descriptor too. When it
            // fails nobody owns the descriptor, so it is closed by hand.
            while_failing([&] { return PyObject_CallOneArg(os_close, fd.ptr()); });
            throw py::error_already_set();
        }
        py::object handle = cv::own(f);
        py::object done =
            py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(write_feather, frame, f, nullptr));
        // Closing flushes the buffered bytes, so it must come before the rename; otherwise an
        // incomplete file could appear under the final name.
        close_keeping_error(f);
        if (!done) throw py::error_already_set();
        // `os.replace` overwrites an existing entry. When two processes miss the same query at
        // once, both write their own temporary file and the later rename wins.
        cv::own(PyObject_CallFunctionObjArgs(os_replace, tmp.ptr(), file, nullptr));
    } catch (py::error_already_set&) {
        while_failing([&] { return PyObject_CallOneArg(os_unlink, tmp.ptr()); });
        throw;
    }
}

bool is_empty_frame(PyObject* frame) {
    // An answer without an `empty` attribute, or whose `empty` is not a real bool, counts as not
    // empty and is therefore written.
    PyObject* empty = PyObject_GetAttr(frame, N_empty);
    if (!empty) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object e = cv::own(empty);
    return PyBool_Check(empty) && cv::truthy(empty);
}

// --- SideCache -----------------------------------------------------------------------

PyObject* SideCache_init(PyObject* self, const cv::Args&) {
    // INFO_PATH is read once, at construction, so a later change of the setting does not move an
    // existing object. Despite its suffix, "extra_store.h5" is used as a folder.
    py::object info = getattr(setting, N_INFO_PATH);
    cv::chk(PyObject_SetAttr(self, N_path, call(os_path_join, info.ptr(), S_folder).ptr()));
    Py_RETURN_NONE;
}

PyObject* SideCache_enter(PyObject* self, PyObject*) {
    CV_TRY
    py::object path = getattr(self, N_path);
    PyObject* argv[] = {path.ptr(), Py_True};
    static PyObject* kwnames = cv::chk(PyTuple_Pack(1, N_exist_ok));
    // One positional argument is passed; the second slot of `argv` is the value of `exist_ok`, so
    // an existing folder is no error.
    cv::own(PyObject_Vectorcall(os_makedirs, argv, 1, kwnames));
    return Py_NewRef(self);
    CV_CATCH(nullptr)
}

// None is false, so an exception raised inside the `with` block goes on to the caller.
PyObject* SideCache_exit(PyObject*, const cv::Args&) { Py_RETURN_NONE; }

PyObject* SideCache_read(PyObject* self, const cv::Args& a) {
    PyObject* sql = a[0];
    py::object text = cv::own(PyObject_CallMethodOneArg(sql, N_encode, S_utf8));
    py::object b64 = call(b64encode, text.ptr());
    // The digest is taken over the base64 text, not over the query itself. Changing any step of
    // this chain gives existing queries new names, and their stored files would no longer be
    // found.
    py::object key = cv::own(PyObject_CallMethodNoArgs(call(md5, b64.ptr()).ptr(), N_hexdigest));
    py::object folder = getattr(self, N_path);
    py::object file = call(os_path_join, folder.ptr(), key.ptr());

    py::object frame = read_entry(file.ptr());
    if (frame) return frame.release().ptr();

    PyObject* api = PyDict_GetItemWithError(module_dict, N_lt_api);
    if (!api) {
        // The dictionary lookup returns null without an error for an absent key, so the NameError
        // a Python global would give is set by hand.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, N_lt_api);
        throw py::error_already_set();
    }
    // The lookup gave a borrowed reference. It is held here because the request runs Python code
    // that could rebind `lt_api` in the module.
    py::object client = cv::borrow(api);
    py::object endpoint = getattr(client.ptr(), N_sidecache);
    py::object b64_text = cv::own(PyObject_CallMethodNoArgs(b64.ptr(), N_decode));
    PyObject* argv[] = {b64_text.ptr()};
    static PyObject* kwnames_sql = cv::chk(PyTuple_Pack(1, N_sql));
    // No positional arguments: the single slot is passed as `sql`, and it carries the base64 text,
    // not the plain query.
    frame = cv::own(PyObject_Vectorcall(endpoint.ptr(), argv, 0, kwnames_sql));
    // An empty answer is handed back but not kept: the next read asks again.
    if (!is_empty_frame(frame.ptr())) write_entry(folder.ptr(), key.ptr(), file.ptr(), frame.ptr());
    return frame.release().ptr();
}

using cv::keep;

}  // namespace

CV_MODULE(sidecache, m) {
    N_path = cv::intern("path");
    N_INFO_PATH = cv::intern("INFO_PATH");
    N_encode = cv::intern("encode");
    N_decode = cv::intern("decode");
    N_hexdigest = cv::intern("hexdigest");
    N_sidecache = cv::intern("sidecache");
    N_lt_api = cv::intern("lt_api");
    N_sql = cv::intern("sql");
    N_empty = cv::intern("empty");
    N_close = cv::intern("close");
    N_exist_ok = cv::intern("exist_ok");
    S_folder = cv::intern("extra_store.h5");
    S_utf8 = cv::intern("utf-8");
    S_r = cv::intern("r");
    S_wb = cv::intern("wb");
    S_tmp_name = cv::intern(".%s.%d.%s.tmp");

    py::module_ os = py::module_::import("os");
    py::module_ base64 = py::module_::import("base64");
    py::module_ hashlib = py::module_::import("hashlib");
    py::module_ feather = py::module_::import("pyarrow.feather");
    py::module_ setting_mod = py::module_::import("corvane.mod.loomtide.setting");
    py::object api = cv::import_from("corvane.mod.loomtide.utils.hubcall", "lt_api");
    m.attr("os") = os;
    m.attr("base64") = base64;
    m.attr("hashlib") = hashlib;
    m.attr("feather") = feather;
    m.attr("setting") = setting_mod;
    m.attr("lt_api") = api;

    os_path_join = keep(os.attr("path").attr("join"));
    os_makedirs = keep(os.attr("makedirs"));
    os_open = keep(os.attr("open"));
    os_replace = keep(os.attr("replace"));
    os_unlink = keep(os.attr("unlink"));
    os_getpid = keep(os.attr("getpid"));
    os_close = keep(os.attr("close"));
    b64encode = keep(base64.attr("b64encode"));
    md5 = keep(hashlib.attr("md5"));
    token_hex = keep(cv::import_from("secrets", "token_hex"));
    read_feather = keep(feather.attr("read_feather"));
    write_feather = keep(feather.attr("write_feather"));
    builtin_open = keep(cv::import_from("io", "open"));
    arrow_file = keep(cv::import_from("pyarrow", "OSFile"));
    setting = keep(setting_mod);
    module_dict = keep(cv::borrow(PyModule_GetDict(m.ptr())));
    // O_EXCL makes the open fail if the temporary name already exists, so two writers can't share
    // one file. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    long flags = PyLong_AsLong(os.attr("O_WRONLY").ptr()) | PyLong_AsLong(os.attr("O_CREAT").ptr()) |
                 PyLong_AsLong(os.attr("O_EXCL").ptr()) | PyLong_AsLong(os.attr("O_CLOEXEC").ptr());
    tmp_flags = cv::chk(PyLong_FromLong(flags));
    // The process's umask still applies to these bits: with umask 022 the entry ends up as 0644,
    // readable by other users.
    tmp_mode = cv::chk(PyLong_FromLong(0666));

    py::object cls = cv::ClassDef("SideCache")
                         .doc("\n    根据sql获取数据，将pg里面的基本信息存储为hdf文件\n    ")
                         .def<SideCache_init>("__init__", "($self)")
                         .method_noargs("__enter__", SideCache_enter, nullptr, "($self)")
                         .def<SideCache_exit>("__exit__", "($self, exc_type, exc_val, exc_tb)")
                         .def<SideCache_read>("read", "($self, sql)")
                         .build(m);
    m.attr("SideCache") = cls;
}
