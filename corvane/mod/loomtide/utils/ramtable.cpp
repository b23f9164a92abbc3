// corvane.mod.loomtide.utils.ramtable: local per-symbol columnar tables.
//
// One bcolz table per (table name, symbol) under DATA_PATH/<name>/<symbol>,
// each guarded by the lock file "<symbol>.lock" beside it: shared for
// readers, exclusive for writers, across processes. A lock covers the one
// library call that opens, creates, appends and flushes, or removes.
#include "cv/cv.hpp"

#include <vector>

namespace py = pybind11;

namespace {

// Borrowed nowhere and null until the module body at the end of the file fills them; every
// function below assumes that has happened. They are looked up once, so replacing os.path.join or
// bcolz.open after import does not change what this code calls.
PyObject* FileLock;
PyObject* bcolz_open;
PyObject* bcolz_carray;
PyObject* bcolz_ctable;
PyObject* np_dtype;
PyObject* os_path_join;
PyObject* os_path_exists;
PyObject* os_path_isabs;
PyObject* os_listdir;
PyObject* rmtree;
PyObject* os_sep;
PyObject* os_altsep;

// Python strings built once by load_names. N_ marks attribute, dict key and keyword names, S_
// marks values that are compared, joined or passed as arguments.
PyObject* N_name;
PyObject* N_path;
PyObject* N_dtype;
PyObject* N_index;
PyObject* N_fields;
PyObject* N_index_col;
PyObject* N_single;
PyObject* N_name_config;
PyObject* N_CACHE_PATH;
PyObject* N__instance;
PyObject* N__init;
PyObject* N___enter__;
PyObject* N___exit__;
PyObject* N_append;
PyObject* N_flush;
PyObject* N_share;
PyObject* N_rootdir;
PyObject* N_mode;
PyObject* S_lock_suffix;
PyObject* S_trade_date;
PyObject* S_r;
PyObject* S_a;
PyObject* S_dot;
PyObject* S_dotdot;
PyObject* S_slash;
PyObject* S_nul;
PyObject* S_not_supported;

inline py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { cv::chk(PyObject_SetAttr(o, name, v)); }
template <typename... A>
inline py::object call(PyObject* fn, A... a) { return cv::call_fn(fn, a...); }

// Builds the lock object without taking it. The lock path is the table path plus a suffix, so
// /data/daily/AAA is guarded by /data/daily/AAA.lock. That file sits beside the table folder, not
// in it, and so is not part of what delete removes.
py::object make_lock(PyObject* rootdir, PyObject* share) {
    py::object path = cv::own(PyNumber_Add(rootdir, S_lock_suffix));
    PyObject* argv[] = {path.ptr(), share};
    static PyObject* kwnames = cv::chk(PyTuple_Pack(1, N_share));
    // The count 1 covers only the positional path; share follows it in argv and is matched to its
    // keyword through kwnames, which is built on the first call and then reused.
    return cv::own(PyObject_Vectorcall(FileLock, argv, 1, kwnames));
}

// Runs `body` inside `with lock:`, with the statement's rules: the lock is
// left whatever happens, and the error passes unless __exit__ swallows it.
template <class Body>
py::object with_lock(py::object lock, Body body) {
    // As in Python's with statement, __exit__ comes from the type and before __enter__ runs. A
    // lock object without __exit__ therefore fails before anything is held, and the function is
    // unbound, so lock is passed as its first argument below.
    py::object exit = getattr(reinterpret_cast<PyObject*>(Py_TYPE(lock.ptr())), N___exit__);
    // Outside the try on purpose of the with rules: if __enter__ raises, the lock was not taken
    // and __exit__ must not run.
    cv::own(PyObject_CallMethodNoArgs(lock.ptr(), N___enter__));
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        // The value or traceback of a Python error can be a null handle, while __exit__ expects
        // three real objects, so None stands in for a null.
        auto or_none = [](py::handle h) { return h ? h : py::handle(Py_None); };
        py::object swallowed = exit(lock, or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        // When __exit__ returns something true the error ends here. The body produced no result in
        // that case, so the caller gets None instead of a table.
        if (cv::truthy(swallowed.ptr())) return py::none();
        throw;
    }
    // Reached only when the body succeeded. If this call raises, the error goes to the caller and
    // result is dropped.
    exit(lock, py::none(), py::none(), py::none());
    return result;
}

// A symbol names one folder inside the table folder: nothing that could
// reach beside or above it gets near the disk.
void check_symbol(PyObject* symbol) {
    // The type test comes first because the length macro and the comparisons below need a real
    // str.
    if (!PyUnicode_Check(symbol)) {
        PyErr_Format(PyExc_TypeError, "symbol must be str, not %.200s", Py_TYPE(symbol)->tp_name);
        throw py::error_already_set();
    }
    // os.path.join(path, "") gives "path/", and "." also means the table folder itself, so either
    // would make delete remove every symbol of the table; ".." would reach the folder above it. A
    // dot inside a name, as in "AAA.B", is fine.
    bool bad = PyUnicode_GET_LENGTH(symbol) == 0 || PyUnicode_Compare(symbol, S_dot) == 0 ||
               PyUnicode_Compare(symbol, S_dotdot) == 0;
    // The slash is refused on every platform, beside the platform's own separators. os.altsep is
    // None on POSIX, which is why the loop skips None.
    PyObject* parts[] = {S_slash, S_nul, os_sep, os_altsep};
    for (PyObject* p : parts)
        if (!bad && p != Py_None && cv::chk(PyUnicode_Contains(symbol, p))) bad = true;
    // os.path.join throws away its first part when the second is absolute, so such a symbol would
    // ignore the table folder altogether.
    if (!bad && cv::truthy(call(os_path_isabs, symbol).ptr())) bad = true;
    if (bad) {
        PyErr_Format(PyExc_ValueError, "symbol %R is not a plain name", symbol);
        throw py::error_already_set();
    }
}

// --- module functions ----------------------------------------------------------------

PyObject* lock(PyObject*, const cv::Args& a) {
    // release hands the reference to Python. The lock is not entered here; the caller does that
    // with its own with statement.
    return make_lock(a[0], a[1]).release().ptr();
}

// Common path of the module function attach and the method of the same name: take the shared lock,
// call bcolz.open(rootdir, mode, **kwargs), leave the lock and return the table.
py::object attach_at(PyObject* rootdir, PyObject* mode, PyObject* kwargs) {
    return with_lock(make_lock(rootdir, Py_True), [&] {
        py::object args = cv::own(PyTuple_Pack(2, rootdir, mode));
        return cv::own(PyObject_Call(bcolz_open, args.ptr(), kwargs));
    });
}

// attach(rootdir, mode='r', **kwargs)
PyObject* attach(PyObject*, const cv::Args& a) {
    return attach_at(a[0], a[1], a.extra()).release().ptr();
}

// --- RamTable ------------------------------------------------------------------------

PyObject* RamTable_new(PyObject*, const cv::Args& a) {
    // __new__ is a static method, so the class arrives as an ordinary first argument. The function
    // keeps one instance per table name in the class attribute _instance: a second
    // RamTable("daily") returns the first object. A subclass that does not define its own
    // _instance shares the same dict.
    PyObject* cls = a[0];
    PyObject* name = a[1];
    py::object instances = getattr(cls, N__instance);
    int has = cv::chk(PySequence_Contains(instances.ptr(), name));
    if (!has) {
        // Guards the cast to PyTypeObject below, since Python code can call __new__ with any
        // object as cls.
        if (!PyType_Check(cls)) {
            PyErr_SetString(PyExc_TypeError, "RamTable.__new__(X): X is not a type object");
            return nullptr;
        }
        // name is left out of the arguments because object.__new__ refuses extra ones when a class
        // overrides __new__.
        py::tuple empty;
        py::object bare =
            cv::own(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), empty.ptr(), nullptr));
        // Setup lives in _init because Python would run an __init__ again on each RamTable(name)
        // call, even for a cached instance. The value _init returns is what gets cached, so it has
        // to return the object. If it raises, nothing is stored and the next call tries again.
        py::object made = cv::own(PyObject_CallMethodOneArg(bare.ptr(), N__init, name));
        cv::chk(PyObject_SetItem(instances.ptr(), name, made.ptr()));
    }
    return PyObject_GetItem(instances.ptr(), name);
}

// Turns one name_config entry into the instance's attributes. For "daily" that gives path
// CACHE_PATH/daily, index "trade_date", index_col 0, dtype float64 and single True.
void fill_from_schema(PyObject* self, PyObject* name) {
    // Looked up before any attribute is set, so an unknown name leaves the object untouched. The
    // KeyError it raises is reworded in RamTable_init.
    py::object config = cv::own(PyObject_GetItem(getattr(self, N_name_config).ptr(), name));
    setattr(self, N_name, name);
    py::object cache_path = getattr(self, N_CACHE_PATH);
    setattr(self, N_path, call(os_path_join, cache_path.ptr(), name).ptr());
    py::object fields = cv::own(PyObject_GetItem(config.ptr(), N_fields));
    setattr(self, N_fields, fields.ptr());
    // A schema without an "index" key falls back to trade_date.
    py::object index = config.attr("get")(py::handle(N_index), py::handle(S_trade_date));
    setattr(self, N_index, index.ptr());
    // list.index raises ValueError when the index column is not among the fields, so a schema has
    // to list its own index. That error is not reworded.
    py::object col = fields.attr("index")(index);
    setattr(self, N_index_col, col.ptr());
    // Without a "dtype" key spec is None, and numpy reads dtype(None) as float64. A list of (name,
    // type) pairs gives a record type instead.
    py::object spec = config.attr("get")(py::handle(N_dtype));
    setattr(self, N_dtype, call(np_dtype, spec.ptr()).ptr());
    // True means one plain element type, stored as a carray; a list means named columns, stored as
    // a ctable. RamTable_create makes its choice from this flag.
    setattr(self, N_single, PyList_Check(spec.ptr()) ? Py_False : Py_True);
}

PyObject* RamTable_init(PyObject* self, const cv::Args& a) {
    PyObject* name = a[0];
    try {
        fill_from_schema(self, name);
    } catch (py::error_already_set& e) {
        // Only KeyError gets the new message, for example "name (weekly) is not support."; other
        // errors keep their type and text.
        if (!e.matches(PyExc_KeyError)) throw;
        py::object msg = cv::own(PyUnicode_Format(S_not_supported, name));
        PyErr_SetObject(PyExc_KeyError, msg.ptr());
        throw py::error_already_set();
    }
    // Returns a new reference to self, which RamTable_new stores in the cache.
    return Py_NewRef(self);
}

// Only joins the strings and does not touch the disk. The methods that open, write or remove a
// table call check_symbol before they use the result.
py::object shm_path(PyObject* self, PyObject* symbol) {
    py::object path = getattr(self, N_path);
    return call(os_path_join, path.ptr(), symbol);
}

PyObject* RamTable_shm_path(PyObject* self, const cv::Args& a) {
    PyObject* symbol = a[0];
    return shm_path(self, symbol).release().ptr();
}

PyObject* RamTable_attach(PyObject* self, const cv::Args& a) {
    // Runs before the path and the lock are built, so a refused symbol raises without any file
    // work.
    check_symbol(a[0]);
    py::object path = shm_path(self, a[0]);
    py::dict none;
    return attach_at(path.ptr(), a[1], none.ptr()).release().ptr();
}

PyObject* RamTable_create(PyObject* self, const cv::Args& a) {
    check_symbol(a[0]);
    py::object path = shm_path(self, a[0]);
    PyObject* data = a[1];
    // Read before the lock is taken, to keep the time under the exclusive lock down to the bcolz
    // call.
    const bool single = cv::truthy(getattr(self, N_single).ptr());
    return with_lock(make_lock(path.ptr(), Py_False),
                     [&] {
                         // Passing rootdir makes bcolz keep the data on disk in that folder rather
                         // than in memory. The new table object is returned to the caller.
                         PyObject* argv[] = {data, path.ptr()};
                         static PyObject* kwnames = cv::chk(PyTuple_Pack(1, N_rootdir));
                         return cv::own(PyObject_Vectorcall(single ? bcolz_carray : bcolz_ctable, argv, 1, kwnames));
                     })
        .release()
        .ptr();
}

PyObject* RamTable_append(PyObject* self, const cv::Args& a) {
    check_symbol(a[0]);
    py::object path = shm_path(self, a[0]);
    PyObject* data = a[1];
    return with_lock(make_lock(path.ptr(), Py_False),
                     [&] {
                         // Both values go by keyword, hence the positional count of 0 below. Mode
                         // "a" opens the existing data for adding rows; "r" would refuse the
                         // append.
                         PyObject* argv[] = {path.ptr(), S_a};
                         static PyObject* kwnames = cv::chk(PyTuple_Pack(2, N_rootdir, N_mode));
                         py::object table = cv::own(PyObject_Vectorcall(bcolz_open, argv, 0, kwnames));
                         cv::own(PyObject_CallMethodOneArg(table.ptr(), N_append, data));
                         // bcolz holds an incomplete last chunk in memory, so the flush must
                         // happen before the lock is left; otherwise the next reader could open
                         // the table without the newest rows.
                         cv::own(PyObject_CallMethodNoArgs(table.ptr(), N_flush));
                         return table;
                     })
        .release()
        .ptr();
}

PyObject* RamTable_delete(PyObject* self, const cv::Args& a) {
    check_symbol(a[0]);
    py::object path = shm_path(self, a[0]);
    const bool force = cv::truthy(a[1]);
    return with_lock(make_lock(path.ptr(), Py_False),
                     [&]() -> py::object {
                         // Tested under the exclusive lock, so another process using the same lock
                         // cannot remove the folder between this test and rmtree. With force a
                         // missing table returns False; without it rmtree raises. A real removal
                         // returns None.
                         if (force && !cv::truthy(call(os_path_exists, path.ptr()).ptr()))
                             return py::bool_(false);
                         call(rmtree, path.ptr());
                         return py::none();
                     })
        .release()
        .ptr();
}

// Returns the plain os.listdir result for the table folder: no lock, no filter and no fixed order.
// An exception is caught within the function, as it is registered directly as a C callback.
PyObject* RamTable_list(PyObject* self, PyObject*) {
    CV_TRY
    py::object path = getattr(self, N_path);
    return call(os_listdir, path.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

// --- schemas -------------------------------------------------------------------------

struct Schema {
    // The pointers in a Schema refer to string literals, so nothing here is owned or freed.
    const char* name;
    const char* index;  // nullptr: keyed by trade_date, no "index" key
    // Order matters: a field's position is its column number, and index_col is taken from it.
    // Plain arrays store no column names, so inserting a field in the middle changes the meaning
    // of tables already on disk.
    std::vector<const char*> fields;
    std::vector<std::pair<const char*, const char*>> dtype;  // empty: no "dtype" key
};

std::vector<Schema> schemas() {
    const std::vector<const char*> daily = {
        "trade_date", "open",          "high",     "low",    "close",      "volume",     "is_paused", "high_limit", "low_limit",
        "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover",  "is_st"};
    // Copies the daily list without its last entry, is_st, giving 16 fields instead of 17. A field
    // added at the end of daily would be the one dropped, and is_st would then stay in.
    const std::vector<const char*> daily_fund(daily.begin(), daily.end() - 1);
    const std::vector<const char*> repo = {"trade_date", "open",       "high",  "low",        "close",
                                           "volume",     "quote_rate", "factor", "prev_close", "turnover"};
    const std::vector<const char*> forex = {"trade_date", "open", "high", "low", "close"};
    const std::vector<const char*> industry = {
        "date",           "industryid1",    "industryid2",    "industryid3",    "s_industryid1", "s_industryid2",
        "s_industryid3",  "c_industryid",   "c_industryid2",  "ci_industryid1", "ci_industryid2", "ci_industryid3",
        "gi_industryid1", "gi_industryid2", "gi_industryid3", "gi_industryid4"};
    // Gives date a float and the other 15 fields text of up to 21 characters. The loop starts at 1
    // because date is already in. numpy uses 4 bytes per character, so a record takes 8 + 15 * 84
    // = 1268 bytes.
    std::vector<std::pair<const char*, const char*>> industry_dtype = {{"date", "float"}};
    for (size_t i = 1; i < industry.size(); ++i) industry_dtype.push_back({industry[i], "<U21"});
    // The text widths are fixed per row and longer text is cut to fit by numpy. They also set the
    // uncompressed row size: "<U70000" takes 280000 bytes whatever the length of the text.
    return {
        {"daily", nullptr, daily, {}},
        {"minute", nullptr,
         {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"},
         {}},
        {"daily_fund", nullptr, daily_fund, {}},
        {"daily_futures", nullptr,
         {"trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover", "change",
          "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
          "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
          "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"},
         {}},
        {"minute_futures", nullptr,
         {"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size", "deal_cnt",
          "open_interest"},
         {}},
        {"daily_repo", nullptr, repo, {}},
        {"minute_repo", nullptr, repo, {}},
        {"daily_option", "date",
         {"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
          "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"},
         {}},
        {"minute_option", nullptr,
         {"trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote", "volume",
          "volume_num", "turnover"},
         {}},
        {"daily_metal", nullptr,
         {"trade_date", "open", "high", "low", "close", "weighted_avg_price", "volume", "turnover", "change",
          "change_rate"},
         {}},
        {"minute_metal", nullptr, {"trade_date", "open", "high", "low", "close", "volume", "turnover"}, {}},
        {"daily_forex", nullptr, forex, {}},
        {"minute_forex", nullptr, forex, {}},
        {"fund_net_value", "date",
         {"date", "unit_net_value", "acc_net_value", "pre_net_value", "fund_unit_income",
          "seven_day_annual_rate_return", "size"},
         {}},
        {"fund_ota_fee", "date",
         {"date", "fee_type_code", "fee_mode_code", "exchange_code", "fee_order", "value_downlimit", "value_uplimit",
          "holding_down_limit", "holding_up_limit", "fee_rate", "fee_per"},
         {}},
        {"fund_ota_quota", "date",
         {"date", "quota_obj", "quota_type", "sale_organ", "first_low_amount", "append_low_amount", "include_fee",
          "first_low_share", "is_latest", "append_low_share", "high_amount", "high_share", "exchange"},
         {}},
        {"fund_ota_status", "date", {"date", "trade_type", "status_type", "charge_mode", "money"}, {}},
        {"index_stocks", "date", {"date", "stock_symbols"}, {{"date", "float"}, {"stock_symbols", "<U70000"}}},
        {"symbol_industry", "date", industry, industry_dtype},
        {"concept_stocks", "date", {"date", "stock_symbols"}, {{"date", "float"}, {"stock_symbols", "<U20000"}}},
        {"industry_stocks", "date", {"date", "stock_symbols"}, {{"date", "float"}, {"stock_symbols", "<U6000"}}},
        // The record type names the second member stock_symbols, unlike the field list.
        {"index_weight", "date", {"date", "symbol_weight"}, {{"date", "float"}, {"stock_symbols", "<U65000"}}},
        {"mtss", "date",
         {"date", "fin_value", "fin_buy_value", "fin_refund_value", "sec_value", "sec_sell_value",
          "sec_refund_value", "fin_sec_value", "fin_margin", "cost"},
         {}},
        {"money_flow", "date",
         {"date", "act_buy_xl", "pas_buy_xl", "act_buy_l", "pas_buy_l", "act_buy_m", "pas_buy_m", "act_sell_xl",
          "pas_sell_xl", "act_sell_l", "pas_sell_l", "act_sell_m", "pas_sell_m", "buy_l", "sell_l", "dde_l",
          "net_flow_rate", "l_net_value"},
         {}},
    };
}

// Builds the Python dict that fill_from_schema reads. Each schema gets its own dict and lists, so
// changing daily_repo at run time leaves minute_repo alone, although both start from the same
// field list.
py::dict name_config() {
    py::dict config;
    for (const Schema& s : schemas()) {
        py::dict schema;
        // The key is left out rather than set to an empty list, because any list would turn single
        // off and select a ctable.
        if (!s.dtype.empty()) {
            py::list pairs;
            // numpy needs each field description to be a tuple; a list of lists is not accepted as
            // a record type.
            for (const auto& p : s.dtype) pairs.append(py::make_tuple(p.first, p.second));
            schema["dtype"] = pairs;
        }
        if (s.index) schema["index"] = py::str(s.index);
        py::list fields;
        for (const char* f : s.fields) fields.append(py::str(f));
        schema["fields"] = fields;
        // The schema name is both the lookup key and the name of the folder under CACHE_PATH, so
        // renaming one makes its existing tables unreachable under the new name.
        config[py::str(s.name)] = schema;
    }
    return config;
}

using cv::keep;

void load_names() {
    N_name = cv::intern("name");
    N_path = cv::intern("path");
    N_dtype = cv::intern("dtype");
    N_index = cv::intern("index");
    N_fields = cv::intern("fields");
    N_index_col = cv::intern("index_col");
    N_single = cv::intern("single");
    N_name_config = cv::intern("name_config");
    N_CACHE_PATH = cv::intern("CACHE_PATH");
    N__instance = cv::intern("_instance");
    N__init = cv::intern("_init");
    N___enter__ = cv::intern("__enter__");
    N___exit__ = cv::intern("__exit__");
    N_append = cv::intern("append");
    N_flush = cv::intern("flush");
    N_share = cv::intern("share");
    N_rootdir = cv::intern("rootdir");
    N_mode = cv::intern("mode");
    S_lock_suffix = cv::intern(".lock");
    S_trade_date = cv::intern("trade_date");
    S_r = cv::intern("r");
    S_a = cv::intern("a");
    S_dot = cv::intern(".");
    S_dotdot = cv::intern("..");
    S_slash = cv::intern("/");
    // Built with an explicit length because a C string ends at the first NUL and would give an
    // empty str. Every str contains the empty one, so check_symbol would then refuse all symbols.
    S_nul = cv::chk(PyUnicode_FromStringAndSize("\0", 1));
    S_not_supported = cv::intern("name (%s) is not support.");
}

}  // namespace

CV_MODULE(ramtable, m) {
    // Comes first, since building the class and all later calls rely on these strings.
    load_names();
    py::module_ os = py::module_::import("os");
    py::module_ shutil = py::module_::import("shutil");
    py::module_ bcolz = py::module_::import("bcolz");
    py::module_ np = py::module_::import("numpy");
    py::module_ filelock = py::module_::import("corvane.mod.loomtide.utils.filelock");
    py::module_ setting = py::module_::import("corvane.mod.loomtide.setting");
    // Makes the imported modules visible as attributes of this one. The functions above do not
    // read them back; they use the pointers saved below.
    m.attr("os") = os;
    m.attr("shutil") = shutil;
    m.attr("bcolz") = bcolz;
    m.attr("np") = np;
    m.attr("filelock") = filelock;
    m.attr("setting") = setting;

    FileLock = keep(filelock.attr("FileLock"));
    bcolz_open = keep(bcolz.attr("open"));
    bcolz_carray = keep(bcolz.attr("carray"));
    bcolz_ctable = keep(bcolz.attr("ctable"));
    np_dtype = keep(np.attr("dtype"));
    os_path_join = keep(os.attr("path").attr("join"));
    os_path_exists = keep(os.attr("path").attr("exists"));
    os_path_isabs = keep(os.attr("path").attr("isabs"));
    os_listdir = keep(os.attr("listdir"));
    rmtree = keep(shutil.attr("rmtree"));
    os_sep = keep(os.attr("sep"));
    os_altsep = keep(os.attr("altsep"));

    // The signature text sets the argument order and defaults, and the functions read arguments by
    // position: a[0] is rootdir and a[1] is share. Changing the order here means changing those
    // indexes too.
    cv::def_function<lock>(m, "lock", "(rootdir, share=False)");
    cv::def_function<attach>(m, "attach", "(rootdir, mode='r', **kwargs)");

    // The slots are the seven attributes fill_from_schema sets, so a new instance attribute has to
    // be added to both. CACHE_PATH copies DATA_PATH at import, and each instance works out its
    // path once in _init, so a later change to the setting does not move existing instances.
    py::object cls = cv::ClassDef("RamTable")
                         .signature("(name)")
                         .slots({"name", "path", "dtype", "index", "fields", "index_col", "single"})
                         .attr("_instance", py::dict())
                         .attr("CACHE_PATH", setting.attr("DATA_PATH"))
                         .attr("name_config", name_config())
                         .def_staticmethod<RamTable_new>("__new__", "(cls, name)")
                         .def<RamTable_shm_path>("shm_path", "($self, symbol)")
                         .def<RamTable_attach>("attach", "($self, symbol, mode='r')")
                         .def<RamTable_create>("create", "($self, symbol, data)")
                         .def<RamTable_append>("append", "($self, symbol, data)")
                         .def<RamTable_delete>("delete", "($self, symbol, force=False)")
                         .method_noargs("list", RamTable_list, nullptr, "($self)")
                         .def<RamTable_init>("_init", "($self, name)")
                         .build(m);
    m.attr("RamTable") = cls;
}
