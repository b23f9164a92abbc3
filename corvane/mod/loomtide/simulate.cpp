// corvane.mod.loomtide.simulate: the markets the system can simulate. For
// each market `SimulateService` knows the framework account its capital goes
// to, the data bundle a run reads and the mods it enables; it turns a partial
// run configuration into a complete one, tells trading days of its market and
// passes calls through to the framework's run entry, kept as `main`.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// Borrowed, not owned: the module keeps its own dictionary alive, so the pointer is good as long
// as the module object is.
PyObject* M_dict;  // module globals: `main` is looked up there at each call
// Filled once when the module initialises and then used without null checks, so nothing here may
// run before that block has finished.
PyObject *Timedelta, *deep_update, *parse_config, *backtest_path, *deepcopy, *POST_SETTLEMENT;
PyObject *N_stock_market, *N_time_delta, *N_start_time, *N_end_time, *N_map_frequncy, *N_market_accounts,
    *N_market_mod_config, *S_MINUTE, *N_main, *N_minutes, *N_days, *N_base, *N_accounts, *S_STOCK, *S_FUND,
    *S_FUTURES, *S_STKFUS, *N_get_all_trade_days, *S_studydesk;

// --- market configurations -----------------------------------------------------------

py::object own(PyObject* o) { return cv::own(o); }
// PyDict_SetItemString takes its own reference to the value, so callers can pass the pointer of a
// temporary that dies at the end of the statement.
void put(PyObject* d, const char* key, PyObject* value) { cv::chk(PyDict_SetItemString(d, key, value)); }
py::object dict() { return own(PyDict_New()); }
py::object field(PyObject* self, PyObject* name) { return own(cv::get_field_new(self, name)); }

// {"enabled": True, ...}: one mod's options.
py::object mod_options(bool daily_collect_trade_unset = false, PyObject* daily_last_event = nullptr) {
    // With the defaults the result is {"enabled": True, "daily_collect_trade": False}. Passing
    // true for the first parameter leaves the second key out altogether, which is not the same as
    // setting it to True: a merge then has no value to write for it.
    py::object d = dict();
    put(d.ptr(), "enabled", Py_True);
    if (!daily_collect_trade_unset) put(d.ptr(), "daily_collect_trade", Py_False);
    if (daily_last_event) put(d.ptr(), "daily_last_event", daily_last_event);
    return d;
}

py::object enabled(bool on) {
    py::object d = dict();
    put(d.ptr(), "enabled", on ? Py_True : Py_False);
    return d;
}

// The base section of a market: its data bundle's path, asked of the paths module.
py::object base_section(const char* bundle) {
    // The paths function takes one argument, a list of path parts: for "tick" it receives
    // ["ltengine", "tick"].
    py::object parts = own(Py_BuildValue("[ss]", "ltengine", bundle));
    py::object path = own(PyObject_CallOneArg(backtest_path, parts.ptr()));
    py::object base = dict();
    put(base.ptr(), "data_bundle_path", path.ptr());
    return base;
}

// Both keys are present in each market's entry, and their shape mirrors the run configuration they
// are later merged into.
py::object fragment(py::object base, py::object mod) {
    py::object d = dict();
    put(d.ptr(), "base", base.ptr());
    put(d.ptr(), "mod", mod.ptr());
    return d;
}

// A market that trades through one "<name>_paper" mod.
py::object paper_market(const char* bundle, const char* paper_mod, PyObject* daily_last_event = nullptr) {
    // For forex the mod section becomes {"loomtide": {"enabled": True, "daily_collect_trade":
    // False, "daily_last_event": POST_SETTLEMENT}, "forex_paper": {"enabled": True}}; the other
    // markets built here have no "daily_last_event" key.
    py::object base = base_section(bundle);
    py::object mod = dict();
    put(mod.ptr(), "loomtide", mod_options(false, daily_last_event).ptr());
    put(mod.ptr(), paper_mod, enabled(true).ptr());
    return fragment(base, mod);
}

// --- SimulateService -----------------------------------------------------------------

PyObject* SimulateService_init(PyObject* self, const cv::Args& a) {
    cv::chk(cv::set_field(self, N_stock_market, a[0]));
    // Only an exact "MINUTE" selects the minute step, giving Timedelta(minutes=1). Any other
    // value, "DAILY" and "TICK" included, falls through to Timedelta(days=1) without an error.
    const bool minute = cv::chk(PyObject_RichCompareBool(a[1], S_MINUTE, Py_EQ)) == 1;
    py::object one = own(PyLong_FromLong(1));
    py::object kw = own(PyDict_New());
    cv::chk(PyDict_SetItem(kw.ptr(), minute ? N_minutes : N_days, one.ptr()));
    // An empty positional tuple, not Python's None: PyObject_Call insists on a tuple even when all
    // arguments are keywords.
    py::object none = own(PyTuple_New(0));
    py::object delta = own(PyObject_Call(Timedelta, none.ptr(), kw.ptr()));
    cv::chk(cv::set_field(self, N_time_delta, delta.ptr()));
    cv::chk(cv::set_field(self, N_start_time, a[2]));
    cv::chk(cv::set_field(self, N_end_time, a[3]));

    py::object freq = dict();
    put(freq.ptr(), "DAILY", py::str("1d").ptr());
    put(freq.ptr(), "MINUTE", py::str("1m").ptr());
    put(freq.ptr(), "TICK", py::str("tick").ptr());
    cv::chk(cv::set_field(self, N_map_frequncy, freq.ptr()));

    py::object accounts = dict();
    // Left is the market, right the account that receives its capital. Several markets share the
    // stock account, so "futures" and "tick" both fund "stock". A new market needs a row here and
    // an entry in the mod table below, since gen_mod_config looks it up in both.
    const char* const account_rows[][2] = {{"stock", "stock"}, {"futures", "stock"}, {"stkfus", "stock"},
                                          {"metal", "metal"}, {"forex", "forex"},    {"tick", "stock"},
                                          {"fund", "fund"}};
    for (const auto& row : account_rows) put(accounts.ptr(), row[0], py::str(row[1]).ptr());
    cv::chk(cv::set_field(self, N_market_accounts, accounts.ptr()));

    // Built anew for each service. Each entry asks the paths module for its bundle, so a failure
    // there surfaces in the constructor even for a market the caller never runs.
    py::object mods = dict();
    put(mods.ptr(), "stock", paper_market("stock", "stock_paper").ptr());
    put(mods.ptr(), "futures", paper_market("stock", "stock_paper").ptr());
    put(mods.ptr(), "stkfus", paper_market("stock", "stock_paper").ptr());
    put(mods.ptr(), "metal", paper_market("metal", "metal_paper").ptr());
    put(mods.ptr(), "forex", paper_market("forex", "forex_paper", POST_SETTLEMENT).ptr());
    {
        // Tick data does not fit paper_market: its base section also sets the frequency and
        // matching type, it enables "tick" in place of a paper mod, and it switches "memory" off
        // explicitly.
        py::object base = base_section("tick");
        put(base.ptr(), "frequency", py::str("tick").ptr());
        put(base.ptr(), "matching_type", py::str("last").ptr());
        py::object mod = dict();
        put(mod.ptr(), "loomtide", mod_options(true).ptr());
        put(mod.ptr(), "tick", enabled(true).ptr());
        put(mod.ptr(), "memory", enabled(false).ptr());
        put(mods.ptr(), "tick", fragment(base, mod).ptr());
    }
    put(mods.ptr(), "fund", paper_market("fund", "fund_paper").ptr());
    cv::chk(cv::set_field(self, N_market_mod_config, mods.ptr()));
    Py_RETURN_NONE;
}

// The keywords beyond the three go to parse_config unchanged.
PyObject* SimulateService_gen_mod_config(PyObject* self, const cv::Args& a) {
    PyObject *base_config = a[0], *market = a[1], *capital = a[2];

    py::object accounts_table = field(self, N_market_accounts);
    // An unknown market raises KeyError here, before base_config has been touched.
    py::object account = own(PyObject_GetItem(accounts_table.ptr(), market));

    py::object accounts = dict();
    cv::chk(PyDict_SetItem(accounts.ptr(), account.ptr(), capital));
    py::object base = dict();
    cv::chk(PyDict_SetItem(base.ptr(), N_accounts, accounts.ptr()));
    py::object merge = dict();
    cv::chk(PyDict_SetItem(merge.ptr(), N_base, base.ptr()));
    // The return value is dropped and base_config is what gets parsed later, so this relies on
    // deep_update changing its second argument in place. For market "futures" and capital 1000000
    // the merged piece is {"base": {"accounts": {"stock": 1000000}}}. The caller's dictionary is
    // therefore modified.
    own(PyObject_CallFunctionObjArgs(deep_update, merge.ptr(), base_config, nullptr));

    // A copy of the market's fragment is merged, so the caller's configuration
    // never shares dictionaries with the service's table.
    py::object table = field(self, N_market_mod_config);
    py::object entry = own(PyObject_GetItem(table.ptr(), market));
    py::object copied = own(PyObject_CallOneArg(deepcopy, entry.ptr()));
    own(PyObject_CallFunctionObjArgs(deep_update, copied.ptr(), base_config, nullptr));

    // By now base_config has received both merges; it goes in as the sole positional argument.
    py::object pargs = own(PyTuple_Pack(1, base_config));
    return PyObject_Call(parse_config, pargs.ptr(), a.extra());
}

PyObject* SimulateService_is_trading_day(PyObject* self, const cv::Args& a) {
    PyObject* run_date = a[0];
    // Imported here, not with this module: the research module makes the
    // platform client and the data source when it is first imported.
    py::object fromlist = own(Py_BuildValue("(O)", N_get_all_trade_days));
    // The non-empty fromlist makes the import return the studydesk module itself; without it the
    // top package `corvane` would come back and the attribute lookup below would miss. Level 0
    // means an absolute import, which is why null globals are acceptable.
    py::object research = own(PyImport_ImportModuleLevelObject(S_studydesk, nullptr, nullptr, fromlist.ptr(), 0));
    py::object calendar = own(PyObject_GetAttr(research.ptr(), N_get_all_trade_days));
    // The futures markets trade on the stock exchanges' calendar here.
    py::object table = dict();
    // All four keys hold the same function, not its result, so the calendar is fetched only after
    // the market has been found. A market outside these four raises KeyError.
    for (PyObject* key : {S_STOCK, S_FUND, S_FUTURES, S_STKFUS}) cv::chk(PyDict_SetItem(table.ptr(), key, calendar.ptr()));
    py::object market = field(self, N_stock_market);
    py::object row = own(PyObject_GetItem(table.ptr(), market.ptr()));
    py::object days = own(PyObject_CallNoArgs(row.ptr()));
    // Membership follows Python's `in`, so run_date must compare equal to an element of the
    // calendar. A failed comparison yields -1, which has to be caught before the conversion, where
    // it would read as True.
    return PyBool_FromLong(cv::chk(PySequence_Contains(days.ptr(), run_date)));
}

// A pass-through, not bound: the arguments reach the run entry as given.
PyObject* SimulateService_main(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CV_TRY
    PyObject* entry = PyDict_GetItemWithError(M_dict, N_main);
    // A missing key returns null with no exception set, while a failed lookup sets one; the check
    // keeps the original error in the second case.
    if (!entry) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "the run entry 'main' is gone");
        return nullptr;
    }
    // The dictionary lookup gives a borrowed reference. Holding one of our own keeps the entry
    // alive should `main` be rebound while the call is running.
    py::object keep = cv::borrow(entry);
    return PyObject_Vectorcall(entry, args, nargs, kwnames);
    CV_CATCH(nullptr)
}

using cv::keep;

}  // namespace

CV_MODULE(simulate, m) {
    // Must be set before SimulateService_main can be called, as that function reads the run entry
    // through it.
    M_dict = m.attr("__dict__").ptr();
    Timedelta = keep(cv::import_from("pandas", "Timedelta"));
    deepcopy = keep(cv::import_from("copy", "deepcopy"));
    deep_update = keep(cv::import_from("ltengine.utils.dict_func", "deep_update"));
    parse_config = keep(cv::import_from("ltengine.utils.config", "parse_config"));
    backtest_path = keep(cv::import_from("corvane.mod.loomtide.utils.paths", "backtest_path"));
    POST_SETTLEMENT = keep(cv::import_from("ltengine.events", "EVENT").attr("POST_SETTLEMENT"));
    N_stock_market = cv::intern("stock_market");
    N_time_delta = cv::intern("time_delta");
    N_start_time = cv::intern("start_time");
    N_end_time = cv::intern("end_time");
    N_map_frequncy = cv::intern("map_frequncy");
    N_market_accounts = cv::intern("market_accounts");
    N_market_mod_config = cv::intern("market_mod_config");
    S_MINUTE = cv::intern("MINUTE");
    N_main = cv::intern("main");
    N_minutes = cv::intern("minutes");
    N_days = cv::intern("days");
    N_base = cv::intern("base");
    N_accounts = cv::intern("accounts");
    S_STOCK = cv::intern("STOCK");
    S_FUND = cv::intern("FUND");
    S_FUTURES = cv::intern("FUTURES");
    S_STKFUS = cv::intern("STKFUS");
    N_get_all_trade_days = cv::intern("get_all_trade_days");
    S_studydesk = cv::intern("corvane.mod.loomtide.research.studydesk");

    // Stored under the same name that N_main holds. Rebinding this module attribute from Python
    // redirects later calls of SimulateService.main.
    m.attr("main") = py::module_::import("ltengine.main");
    // The signature strings fix the argument indexes used above: a[0] is the first parameter after
    // $self, so reordering parameters means renumbering the reads. The **kwargs of gen_mod_config
    // arrive through a.extra().
    m.attr("SimulateService") =
        cv::ClassDef("SimulateService")
            .def<SimulateService_init>("__init__", "($self, stock_market, frequency, start_time, end_time)")
            .def<SimulateService_gen_mod_config>("gen_mod_config",
                                                 "($self, base_config, stock_market, capital_base, **kwargs)")
            .def<SimulateService_is_trading_day>("_is_trading_day", "($self, run_date)")
            .method("main", SimulateService_main, nullptr, "($self, /, *args, **kwargs)")
            .build(m);
}
