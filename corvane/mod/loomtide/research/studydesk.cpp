// corvane.mod.loomtide.research.studydesk: the research API that user
// scripts call directly: prices and candles, securities, calendars,
// fundamentals queries, user files, push messages and file transfers.
//
// Every function reads the module's own names (default_data_proxy, lt_api,
// QuickFeed, get_all_securities, pd_Panel, ...) when it runs, so a name
// rebound on the module, or a function calling a sibling, goes through what
// the module holds now (the argument-checked functions included).
#include "cv/cv.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// --- names and imports, set at load --------------------------------------------------

PyObject* g_mod_dict = nullptr;   // the module's namespace
// The pointers from here on are filled at load and never released. Unlike names read through
// glob(), they do not follow a later rebinding on the module.
PyObject* g_Timestamp = nullptr;  // pandas.Timestamp
PyObject* g_DataFrame = nullptr;  // pandas.DataFrame
PyObject* g_key_re = nullptr;     // compiled "[a-z,A-Z]*\d+"
PyObject* g_open = nullptr;       // io.open
PyObject* g_os = nullptr;         // os
PyObject* g_ast = nullptr;        // ast
PyObject* g_tempfile = nullptr;   // tempfile
// get_price() checks against this set, so rebinding MULTI_STEP_FIELDS on the module does not
// change which fields it allows.
PyObject* g_multi = nullptr;      // MULTI_STEP_FIELDS
// get_all_symbol_filter() uses this set to tell a type name such as stock from a security code.
PyObject* g_type_names = nullptr; // frozenset of the research type names
PyObject* g_research_type = nullptr;  // {instrument type of the data: research type name}

// --- helpers -------------------------------------------------------------------

// A module name as it is bound now.
py::object glob(const char* name) { return cv::module_global(g_mod_dict, name); }

// Looked up on each call, so replacing default_data_proxy on the module redirects all the
// functions that use it.
py::object proxy() { return glob("default_data_proxy"); }

// pandas.Timestamp accepts text, dates and Timestamps alike, so callers can pass any of them,
// including a value converted before.
py::object ts(py::handle v) { return cv::own(PyObject_CallOneArg(g_Timestamp, v.ptr())); }

py::object ts_now() { return py::handle(g_Timestamp).attr("now")(); }

bool truthy(py::handle v) { return cv::truthy(v.ptr()); }

Py_ssize_t as_index(py::handle v) {
    // Naming OverflowError makes an oversized number raise; with a null there it would be clipped
    // silently. Since -1 is also a legal result, the pending error decides whether the conversion
    // failed.
    Py_ssize_t i = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}

py::object slice_of(py::handle seq, py::handle lo, py::handle hi) {
    // None is a valid bound and leaves that end open, as in get_price(), which cuts off the last
    // character with None and -1.
    py::object s = cv::own(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    return cv::own(PyObject_GetItem(seq.ptr(), s.ptr()));
}

py::object slice_of(py::handle seq, Py_ssize_t lo, Py_ssize_t hi) {
    return slice_of(seq, py::int_(lo), py::int_(hi));
}

py::object searchsorted(py::handle days, py::handle v, const char* side) {
    // For a value present in the ascending calendar, left gives its own index and right the index
    // after it; for an absent value both give the place where it would be inserted.
    return days.attr("searchsorted")(v, py::arg("side") = side);
}

// The trading day before the run's trading day, or before now outside a
// run, at midnight: the default day of the listing and contract look-ups.
py::object default_day() {
    py::object env = glob("Environment").attr("_env");
    // `_env` is None outside a run, and only then does the clock decide the day.
    py::object moment = env.is_none() ? ts_now() : ts(env.attr("trading_dt"));
    return proxy().attr("previous_execution_day")(moment).attr("normalize")();
}

// The research type name of an instrument type text of the data (the
// framework writes CS, INDX, Future ...); a name without one stays itself.
py::object research_type(py::handle t) {
    // The lookup returns a borrowed reference, or null both for a missing key and for an error
    // such as an unhashable type, so the pending error is examined before falling back to the text
    // itself.
    PyObject* v = PyDict_GetItemWithError(g_research_type, t.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return cv::borrow(v ? v : t.ptr());
}

bool type_is(py::handle instrument_type, py::handle wanted) {
    // The text of the data is compared first, then its research name: an instrument of type CS
    // matches both CS and stock. The second step adds nothing for a type without an entry in the
    // map.
    if (cv::chk(PyObject_RichCompareBool(instrument_type.ptr(), wanted.ptr(), Py_EQ))) return true;
    return cv::chk(PyObject_RichCompareBool(research_type(instrument_type).ptr(), wanted.ptr(), Py_EQ)) != 0;
}

// Raises `type` with `text` (UTF-8, a str.format template) filled with `args`.
template <typename... A>
[[noreturn]] void fail(PyObject* type, const char* text, A&&... args) {
    // The template is filled by Python's str.format, so {!r} shows a value with its quotes and a
    // brace inside an argument is not read as a placeholder.
    py::object msg = py::str(text).attr("format")(std::forward<A>(args)...);
    PyErr_SetObject(type, msg.ptr());
    throw py::error_already_set();
}

// Whether the data source's instrument mapping lacks `code`.
bool unknown_code(py::handle feed, py::handle code) {
    py::object mapping = cv::own(PyObject_GetAttrString(feed.ptr(), "_instruments_dict"));
    // A code stored with the value None counts as missing too, since get() gives None in both
    // cases.
    return mapping.attr("get")(code).is_none();
}

// The definition of a module function bound from its text signature.
template <cv::BoundFn F>
PyMethodDef bound_def(const char* name, const char* sig, const char* doc) {
    // The flags must agree with the function that cv::bound returns: the interpreter uses them to
    // choose the calling convention, and the cast hides any mismatch from the compiler.
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cv::bound<F>(name, sig))),
            METH_FASTCALL | METH_KEYWORDS, cv::signed_doc(name, sig, doc)};
}

// --- security information ---------------------------------------------------------

PyObject* get_all_securities(PyObject*, const cv::Args& a) {
    py::object ty = cv::borrow(a[0]);
    py::object date = cv::borrow(a[1]);
    // A date left out means the day from default_day(). Whatever its source, the date is then cut
    // to midnight, so a time of day does not affect the comparison with the listing dates.
    if (date.is_none()) date = default_day();
    date = ts(date).attr("normalize")();
    py::object p = proxy();
    py::list rows;
    for (py::handle inst : p.attr("_data_source").attr("get_all_instruments")()) {
        // An empty or missing type keeps every instrument.
        if (truthy(ty) && !type_is(inst.attr("type"), ty)) continue;
        rows.append(inst.attr("show_valid_fields")());
    }
    if (rows.empty()) {
        // No instrument of the type: an empty listing, not a failure of the
        // table construction.
        py::object empty = py::handle(g_DataFrame)(py::arg("columns") = py::make_tuple("symbol", "start_date", "end_date"));
        return empty.attr("set_index")("symbol").release().ptr();
    }
    py::object table = py::handle(g_DataFrame)(rows).attr("set_index")("symbol");
    py::object start = table["start_date"];
    py::object end = table["end_date"];
    // An instrument is kept when its start date is on or before the day and its end date on or
    // after it, so both the first and the last day count as listed.
    py::object keep = cv::own(PyNumber_And(cv::own(PyObject_RichCompare(start.ptr(), date.ptr(), Py_LE)).ptr(),
                                           cv::own(PyObject_RichCompare(end.ptr(), date.ptr(), Py_GE)).ptr()));
    return cv::own(PyObject_GetItem(table.ptr(), keep.ptr())).release().ptr();
}

PyObject* normalize_symbol(PyObject*, const cv::Args& a) {
    py::handle symbol = a[0];
    py::object ty = cv::borrow(a[1]);
    // No digit: no match object, and reading its text fails.
    py::object key = py::handle(g_key_re).attr("search")(symbol).attr("group")();
    py::object df = proxy().attr("_data_source").attr("instruments_df");
    // Types and ids are taken out as two parallel lists: entry i of both belongs to the same
    // instrument.
    py::list types = df["type"].attr("tolist")();
    py::list ids = df["order_book_id"].attr("tolist")();
    py::list kept;
    static const char* skipped[] = {"index", "futures", "ota"};
    for (size_t i = 0; i < ids.size(); ++i) {
        py::handle t = types[i];
        bool keep;
        if (ty.is_none()) {
            // Without a requested type, indexes, futures and ota entries are left out. The test
            // uses the research name, so INDX is recognised as index.
            py::object rt = research_type(t);
            keep = true;
            for (const char* s : skipped)
                if (PyUnicode_Check(rt.ptr()) && PyUnicode_CompareWithASCIIString(rt.ptr(), s) == 0) keep = false;
        } else {
            keep = type_is(t, ty);
        }
        if (keep) kept.append(ids[i]);
    }
    // Sorting settles which code is returned when several contain the key: the smallest in text
    // order, whatever the order of the table.
    cv::chk(PyList_Sort(kept.ptr()));
    // The match is a case-sensitive substring test. For 600000.SH the pattern finds 600000, which
    // matches an id such as 600000.XSHG; sh600000 keeps its letters in the key and so does not
    // match that id. With no match the symbol comes back unchanged.
    for (py::handle id : kept)
        if (cv::chk(PySequence_Contains(id.ptr(), key.ptr()))) return py::object(cv::borrow(id.ptr())).release().ptr();
    return Py_NewRef(symbol.ptr());
}

PyObject* get_security_info(PyObject*, const cv::Args& a) {
    return proxy().attr("instruments")(py::handle(a[0])).release().ptr();
}

// --- prices and candles -------------------------------------------------------------

PyObject* get_all_symbol_filter(PyObject*, const cv::Args& a) {
    py::object date = cv::borrow(a[0]);
    py::object symbol_type = cv::borrow(a[1]);
    // A list, or anything else that is not text, is taken as the caller's own selection and passes
    // through untouched.
    if (PyList_Check(symbol_type.ptr()) || !PyUnicode_Check(symbol_type.ptr())) return symbol_type.release().ptr();
    py::object t = symbol_type.attr("lower")().attr("strip")();
    // Text that is not a type name is treated as a code and returned exactly as given, not in its
    // lowered and stripped form. Stock with capitals or spaces around it still counts as the type.
    if (!cv::chk(PySet_Contains(g_type_names, t.ptr()))) return symbol_type.release().ptr();
    py::object now = ts_now();
    // A date at or after the present moment is replaced by the previous execution day; an earlier
    // date is passed on as it was given.
    if (cv::chk(PyObject_RichCompareBool(ts(date).ptr(), now.ptr(), Py_GE)))
        date = proxy().attr("previous_execution_day")(now).attr("strftime")("%Y%m%d");
    py::object securities = glob("get_all_securities");
    // fund stands for four types that are fetched one after another. The set drops a code that
    // occurs in more than one listing, and sorting gives the result a fixed order.
    if (PyUnicode_CompareWithASCIIString(t.ptr(), "fund") == 0) {
        py::list codes;
        for (const char* k : {"etf", "lof", "fja", "fjb"}) {
            py::object index = securities(k, date).attr("index");
            for (py::handle c : index) codes.append(c);
        }
        py::object unique = cv::own(PySet_New(codes.ptr()));
        py::object distinct = cv::own(PySequence_List(unique.ptr()));
        cv::chk(PyList_Sort(distinct.ptr()));
        return distinct.release().ptr();
    }
    return cv::own(PySequence_List(securities(t, date).attr("index").ptr())).release().ptr();
}

PyObject* get_price(PyObject*, const cv::Args& a) {
    py::object start_date = cv::borrow(a[1]);
    py::object end_date = cv::borrow(a[2]);
    py::object fre_step = cv::borrow(a[3]);
    py::object fields = cv::borrow(a[4]);
    py::object skip_paused = cv::borrow(a[5]);
    py::object fq = cv::borrow(a[6]);
    py::object bar_count = cv::borrow(a[7]);
    py::object is_panel = cv::borrow(a[8]);

    // From here `securities` is one code or a list: a type name such as stock has been expanded to
    // its listing on the end date.
    py::object securities = glob("get_all_symbol_filter")(end_date, py::handle(a[0]));

    py::object end;
    try {
        py::object text = fre_step;
        Py_ssize_t len = cv::chk(static_cast<int>(PyObject_Length(text.ptr())));
        // The frequency is a number followed by a one-letter unit: 15m splits into 15 and m. A
        // bare d leaves an empty number, whose conversion raises and ends in the None result
        // below.
        py::object step = cv::own(PyNumber_Long(slice_of(text, py::none(), py::int_(-1)).ptr()));
        py::object unit = cv::own(PySequence_GetItem(text.ptr(), len - 1));
        // Timestamp.value is the time as whole nanoseconds since 1970, the form in which both
        // window bounds are handed to the feed.
        end = ts(end_date).attr("value");
        bool known = false;
        for (const char* u : {"d", "m", "t"})
            if (PyUnicode_Check(unit.ptr()) && PyUnicode_CompareWithASCIIString(unit.ptr(), u) == 0) known = true;
        if (!known) Py_RETURN_NONE;
        // A step of more than one unit needs an explicit field list that lies within
        // MULTI_STEP_FIELDS; 5m with open and close passes, while 5m without fields is logged and
        // gives None.
        if (cv::chk(PyObject_RichCompareBool(step.ptr(), py::int_(1).ptr(), Py_GT))) {
            bool allowed = !fields.is_none();
            if (allowed) {
                py::object wanted = cv::own(PySet_New(fields.ptr()));
                allowed = truthy(wanted.attr("issubset")(py::handle(g_multi)));
            }
            if (!allowed) {
                py::object names = cv::own(PySequence_List(g_multi));
                py::object text = py::str("当step大于1时,只允许取{}其中字段.").attr("format")(py::str(names));
                glob("log").attr("info")(text);
                Py_RETURN_NONE;
            }
        }
    } catch (py::error_already_set&) {
        Py_RETURN_NONE;  // an unreadable frequency or end date: no bars
    }

    py::object start = start_date;
    if (truthy(start_date)) {
        // A start date and a bar count would both fix the beginning of the window, so with a start
        // date only a count of 0 is accepted.
        if (!cv::chk(PyObject_RichCompareBool(bar_count.ptr(), py::int_(0).ptr(), Py_EQ))) {
            py::object text = py::str("开始日期 {0} 和bar_count {1} 同时设置").attr("format")(start_date, bar_count);
            PyErr_SetObject(PyExc_Exception, text.ptr());
            return nullptr;
        }
        start = ts(start_date).attr("value");
    }

    // Fetches the bars of one code with a new QuickFeed. It uses the bounds computed above, and it
    // either returns data or throws, so a single missing code ends a call for a whole list.
    auto window = [&](py::handle code) {
        py::object feed = glob("QuickFeed")();
        try {
            return feed.attr("history_window")(code, end, bar_count, fre_step, fields, skip_paused, fq, start);
        } catch (py::error_already_set& e) {
            // The data source fails reading the type of no instrument: a
            // code the data does not hold is said by name instead.
            if (!e.matches(PyExc_AttributeError) || !unknown_code(feed, code)) throw;
        }
        py::object found = py::none();
        // normalize_symbol's pattern backtracks over a long text: one far
        // longer than any code gets no suggestion rather than a long wait.
        if (PyUnicode_Check(code.ptr()) && PyUnicode_GET_LENGTH(code.ptr()) > 64)
            fail(PyExc_ValueError, "get_price(): 数据中没有代码 {!r}", code);
        try {
            found = glob("normalize_symbol")(code);
        } catch (py::error_already_set& e) {
            // Only ordinary exceptions are dropped; KeyboardInterrupt and SystemExit do not derive
            // from Exception and go on to the caller.
            if (!e.matches(PyExc_Exception)) throw;  // no digit, not a text: nothing to suggest
        }
        // normalize_symbol() returns its input when it finds nothing, so an equal result is no
        // suggestion. The found code is also looked up in this feed before it is offered.
        if (PyUnicode_Check(found.ptr()) && !cv::chk(PyObject_RichCompareBool(found.ptr(), code.ptr(), Py_EQ)) &&
            !unknown_code(feed, found))
            fail(PyExc_ValueError, "get_price(): 数据中没有代码 {!r}; normalize_symbol 找到的代码是 {!r}", code, found);
        fail(PyExc_ValueError, "get_price(): 数据中没有代码 {!r}", code);
    };
    // A single code returns the feed's result directly, and is_panel has no effect on it.
    if (PyUnicode_Check(securities.ptr())) return window(securities).release().ptr();
    if (PyList_Check(securities.ptr())) {
        py::dict out;
        // A code listed twice is fetched twice but keeps one entry in the dict.
        for (py::handle code : securities) out[code] = window(code);
        if (!truthy(is_panel)) return out.release().ptr();
        py::object panel = glob("pd_Panel").attr("from_dict")(out, py::arg("orient") = "minor");
        // Codes can have bars at different times, so the combined table may hold more rows than
        // were asked for; it is cut to the last bar_count along the second axis, with a count of 5
        // giving the slice -5 to the end. A count of 0 skips this, because a slice starting at -0
        // would not select a tail.
        if (truthy(bar_count)) {
            py::object all = cv::own(PySlice_New(nullptr, nullptr, nullptr));
            py::object last = cv::own(PySlice_New(cv::own(PyNumber_Negative(bar_count.ptr())).ptr(), nullptr, nullptr));
            panel = panel.attr("iloc")[py::make_tuple(all, last)];
        }
        return panel.release().ptr();
    }
    Py_RETURN_NONE;
}

PyObject* get_candle_stick(PyObject*, const cv::Args& a) {
    py::object end_date = cv::borrow(a[1]);
    // The end time is cut to the minute by writing 00 for the seconds: 10:31:45 is sent as
    // 10:31:00, and a date without a time as midnight.
    py::object reply = glob("lt_api").attr("all_api")(
        py::arg("api_name") = "get_candle_stick", py::arg("securities") = py::handle(a[0]),
        py::arg("end_date") = ts(end_date).attr("strftime")("%Y%m%d %H:%M:00"),
        py::arg("fre_step") = py::handle(a[2]), py::arg("fields") = py::handle(a[3]),
        py::arg("skip_paused") = py::handle(a[4]), py::arg("fq") = py::handle(a[5]),
        py::arg("bar_count") = py::handle(a[6]));
    if (truthy(a[7])) return glob("pd_Panel")(reply).release().ptr();
    return reply.release().ptr();
}

// --- calendars and contracts ----------------------------------------------------------

PyObject* get_all_trade_days(PyObject*, const cv::Args&) {
    return py::object(proxy().attr("all_execution_days")).release().ptr();
}

PyObject* get_trade_days(PyObject*, const cv::Args& a) {
    py::object start = cv::borrow(a[0]);
    py::object end = cv::borrow(a[1]);
    py::object count = cv::borrow(a[2]);
    // Missing bounds are left unconverted so that the tests below can still tell which ones were
    // given.
    if (truthy(start)) start = ts(start);
    if (truthy(end)) end = ts(end);
    py::object p = proxy();
    // The three forms are tried in this order, so with both dates present the count is ignored.
    if (truthy(start) && truthy(end)) {
        // Entries on or after the start and on or before the end: one range
        // of the ascending calendar, found by binary search.
        py::object days = p.attr("all_execution_days");
        Py_ssize_t lo = as_index(searchsorted(days, start, "left"));
        Py_ssize_t hi = as_index(searchsorted(days, end, "right"));
        // A start after the end can put lo above hi; raising the upper bound to lo then gives an
        // empty range.
        return slice_of(days, lo, std::max(lo, hi)).release().ptr();
    }
    if (truthy(end) && truthy(count)) {
        end = p.attr("ensure_execution_day")(end, -1);
        py::object days = p.attr("all_execution_days");
        Py_ssize_t i = as_index(searchsorted(days, end, "right"));
        // `i` is the position just after the end day, so count days back from it include that day:
        // with i at 10 and a count of 3 the slice is 7 to 10.
        py::object lo = cv::own(PyNumber_Subtract(py::int_(i).ptr(), count.ptr()));
        // A count larger than the available history is cut to the start of the calendar; a
        // negative lower bound would be read as counting from the calendar's end.
        if (cv::chk(PyObject_RichCompareBool(lo.ptr(), py::int_(0).ptr(), Py_LT))) lo = py::int_(0);
        return slice_of(days, lo, py::int_(i)).release().ptr();
    }
    if (truthy(start) && truthy(count)) {
        start = p.attr("ensure_execution_day")(start, 1);
        py::object days = p.attr("all_execution_days");
        // The position after the day, less one, is the day itself when it is in the calendar. With
        // the day at index 1 the search gives 2 and i becomes 1, so a count of 2 takes entries 1
        // and 2.
        Py_ssize_t i = as_index(searchsorted(days, start, "right")) - 1;
        // A start before the first calendar entry gives -1, which a slice would read as the last
        // entry.
        if (i < 0) i = 0;
        py::object hi = cv::own(PyNumber_Add(py::int_(i).ptr(), count.ptr()));
        return slice_of(days, py::int_(i), hi).release().ptr();
    }
    Py_RETURN_NONE;
}

PyObject* get_last_trade_day(PyObject*, const cv::Args& a) {
    py::object n = cv::borrow(a[1]);
    py::object match_n = cv::borrow(a[2]);
    try {
        // An empty date means today by the clock, also inside a run; unlike the listing look-ups,
        // this function does not use default_day().
        py::object day = truthy(a[0]) ? ts(a[0]) : ts(py::str("now"));
        day = day.attr("normalize")();
        // match_n follows n unless it is given, and an explicit 0 is kept because the test is for
        // None.
        return proxy().attr("ensure_execution_day")(day, n, match_n.is_none() ? n : match_n).release().ptr();
    } catch (py::error_already_set& e) {
        // An IndexError becomes None; all other errors reach the caller.
        if (!e.matches(PyExc_IndexError)) throw;
        Py_RETURN_NONE;
    }
}

PyObject* get_future_code(PyObject*, const cv::Args& a) {
    py::object date = cv::borrow(a[1]);
    if (date.is_none()) date = default_day();
    date = ts(date).attr("normalize")();
    return proxy().attr("get_future_contracts")(py::handle(a[0]), ts(date)).release().ptr();
}

// --- platform-backed functions --------------------------------------------------------

PyObject* query(PyObject*, const cv::Args& a) {
    py::object cls = glob("StrQuery");
    // The positional arguments are handed on as they arrived. The class is read from the module at
    // call time, so a replaced StrQuery is used here and in the type test of run_query().
    return PyObject_Vectorcall(cls.ptr(), a.rest(), static_cast<size_t>(a.nrest()), nullptr);
}

PyObject* get_fundamentals(PyObject*, const cv::Args& a) {
    // str() renders a query object and returns plain text unchanged, so both forms are sent as one
    // text.
    py::object text = cv::own(PyObject_Str(a[0]));
    return glob("lt_api")
        .attr("get_fundamentals")(py::arg("query_object") = text, py::arg("date") = py::handle(a[1]),
                                  py::arg("statDate") = py::handle(a[2]), py::arg("latest") = py::handle(a[3]))
        .release()
        .ptr();
}

[[noreturn]] void refuse_query(const char* why) {
    // [[noreturn]] lets callers use this as the end of a branch, as check_query_code() does in its
    // catch block.
    fail(PyExc_ValueError, "run_query() 只接受一个查询表达式: {}", why);
}

// The code sent to the platform must stay one assignment of one call of
// run_query on one argument, whatever the query's text holds. A text given
// as such must also be one line without statement separators (a query
// object's values sit in quoted literals, where they are harmless).
void check_query_code(py::handle text, py::handle code, bool plain_text) {
    py::object t = cv::borrow(text.ptr());
    // This looks at the raw text, so a semicolon inside a literal is refused as well when the
    // caller passes plain text. Query objects skip the test and are judged by the parsed code
    // alone.
    if (plain_text)
        for (const char* bad : {"\n", "\r", ";"})
            if (cv::chk(PySequence_Contains(t.ptr(), py::str(bad).ptr()))) refuse_query("换行或分号");
    py::object tree;
    try {
        // The code is only parsed, not run. ast.parse raises SyntaxError for malformed code, and
        // ValueError is accepted too because some inputs, such as a null character, raise it in
        // some Python versions.
        tree = py::handle(g_ast).attr("parse")(code);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
        refuse_query("无法解析");
    }
    py::handle ast = g_ast;
    py::list body = tree.attr("body");
    // The statement type is tested before its parts are read, since other kinds of statement have
    // no targets or value.
    bool ok = body.size() == 1 && py::isinstance(body[0], ast.attr("Assign"));
    if (ok) {
        py::object stmt = body[0];
        py::list targets = stmt.attr("targets");
        py::object value = stmt.attr("value");
        // The text could close the bracket early, so the shape of the whole is checked. The text
        // a), f(b turns the value into a tuple, x)(y makes the called object a call and not a
        // name, and a, b gives two arguments; all three are refused.
        ok = targets.size() == 1 && py::isinstance(targets[0], ast.attr("Name")) &&
             py::isinstance(value, ast.attr("Call")) && py::isinstance(value.attr("func"), ast.attr("Name")) &&
             py::len(value.attr("args")) == 1 && py::len(value.attr("keywords")) == 0;
    }
    if (!ok) refuse_query("不止一个表达式");
}

PyObject* run_query(PyObject*, const cv::Args& a) {
    py::handle q = a[0];
    py::object text;
    // Query objects are rendered here, which is also where a bad limit or offset raises, before
    // anything is sent.
    if (cv::chk(PyObject_IsInstance(q.ptr(), glob("StrQuery").ptr()))) {
        text = cv::own(PyObject_Str(q.ptr()));
    } else if (PyUnicode_Check(q.ptr())) {
        text = cv::borrow(q.ptr());
    } else {
        fail(PyExc_TypeError, "run_query() 需要查询对象或查询文本, 而不是 {}", Py_TYPE(q.ptr())->tp_name);
    }
    // str.format scans only the template, so braces inside the query text stay as they are.
    py::object code = py::str("df = run_query({})").attr("format")(text);
    check_query_code(text, code, PyUnicode_Check(q.ptr()));
    // `name` must be the variable assigned in the code above, so the two occurrences of df have to
    // change together.
    return glob("lt_api").attr("run_api")(py::arg("code") = code, py::arg("name") = "df").release().ptr();
}

PyObject* notify_push(PyObject*, const cv::Args& a) {
    return glob("lt_api")
        .attr("all_api")(py::arg("api_name") = "notify_push", py::arg("content") = py::handle(a[0]),
                         py::arg("channel") = py::handle(a[1]),
                         // The text signature writes its default escaped: not a literal the binder gives.
                         py::arg("subject") = a[2] ? cv::borrow(a[2]) : py::object(py::str("Corvane消息提醒")),
                         py::arg("email_list") = py::handle(a[3]), py::arg("uids") = py::handle(a[4]),
                         py::arg("topic_ids") = py::handle(a[5]), py::arg("group_id") = py::handle(a[6]))
        .release()
        .ptr();
}

PyObject* get_api_usage(PyObject*, const cv::Args&) {
    py::object reply = glob("lt_api").attr("api_usage")();
    return py::handle(g_DataFrame)(reply).release().ptr();
}

// --- files -------------------------------------------------------------------------------

py::object ospath(const char* fn) { return py::handle(g_os).attr("path").attr(fn); }

// A file's own name: not empty, not a folder's reference to itself or its parent.
void check_name(py::handle name, const char* func) {
    // The comparison needs a str, so callers establish the type first or pass the base name of a
    // text path.
    for (const char* bad : {"", ".", ".."})
        if (PyUnicode_CompareWithASCIIString(name.ptr(), bad) == 0) {
            fail(PyExc_ValueError, "{}(): 文件名无效: {!r}", func, name);
        }
}

// A relative path that stays below its folder: text, a valid last name, not
// absolute and without "..". Local paths and the platform's remote names alike.
void check_relative(py::handle path, const char* func) {
    if (!PyUnicode_Check(path.ptr())) {
        fail(PyExc_TypeError, "{}(): path 须为文本, 而不是 {}", func, Py_TYPE(path.ptr())->tp_name);
    }
    // A null character is reported here with the path in the message, before any path function or
    // the platform receives it.
    if (PyUnicode_FindChar(path.ptr(), 0, 0, PyUnicode_GET_LENGTH(path.ptr()), 1) >= 0) {
        fail(PyExc_ValueError, "{}(): 文件名无效: {!r}", func, path);
    }
    // Backslashes count as separators on every system, so a\..\b is split into its parts and
    // refused like a/../b. A trailing slash leaves an empty last part, which check_name() refuses.
    py::object parts = path.attr("replace")("\\", "/").attr("split")("/");
    check_name(parts[py::int_(-1)], func);
    // `..` is compared with whole parts, so a name such as a..b is accepted.
    if (truthy(ospath("isabs")(path)) || cv::chk(PySequence_Contains(parts.ptr(), py::str("..").ptr()))) {
        fail(PyExc_ValueError, "{}(): 路径须在用户目录之内: {!r}", func, path);
    }
}

// The real path of `path` under the user's folder; a path that names
// somewhere else (absolute, through "..", through a link leading out) is refused.
py::object user_file(py::handle path, const char* func) {
    check_relative(path, func);
    py::object get_user_path = glob("get_user_path");
    py::object target = get_user_path(path);
    // Both sides are resolved, because the user folder may itself be reached through a link;
    // comparing a resolved path with an unresolved base would refuse valid files.
    py::object real_base = ospath("realpath")(get_user_path(""));
    py::object real = ospath("realpath")(target);
    // commonpath compares whole components. For /home/u and /home/u2/x it gives /home and not the
    // base, where a test on the leading text would take the second path as lying inside the first.
    py::object common = ospath("commonpath")(py::make_tuple(real_base, real));
    if (!cv::chk(PyObject_RichCompareBool(common.ptr(), real_base.ptr(), Py_EQ)) ||
        cv::chk(PyObject_RichCompareBool(real.ptr(), real_base.ptr(), Py_EQ))) {
        fail(PyExc_ValueError, "{}(): 路径须在用户目录之内: {!r}", func, path);
    }
    // Callers open this resolved path, the one that was compared, and not the path as given.
    return real;
}

// Runs `body(f)` on an open file and closes it on every path.
template <typename Body>
py::object with_file(py::object f, Body body) {
    py::object result;
    try {
        result = body(f);
    } catch (py::error_already_set& e) {
        try {
            // An error while closing is dropped here so that the first error, the cause of the
            // failure, is the one reported.
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    // On the normal path a closing error does propagate. Buffered data may be written only at this
    // point, so download_file() depends on it before it renames the file.
    f.attr("close")();
    return result;
}

template <typename Body>
py::object with_open(py::handle path, const char* mode, Body body) {
    return with_file(py::handle(g_open)(path, mode), body);
}

PyObject* write_file(PyObject*, const cv::Args& a) {
    py::object content = cv::borrow(a[1]);
    if (PyUnicode_Check(content.ptr())) {
        // Encoding comes before opening, since mode wb empties the file at once: text that cannot
        // be encoded, such as a lone surrogate, fails while the old content is still there.
        content = cv::own(PyUnicode_AsEncodedString(content.ptr(), "utf-8", "strict"));
    } else if (!PyObject_CheckBuffer(content.ptr())) {
        // Checked before the file is opened: a bad content leaves it as it was.
        fail(PyExc_TypeError, "write_file() content 须为文本或字节, 而不是 {}", Py_TYPE(content.ptr())->tp_name);
    }
    py::object real = user_file(a[0], "write_file");
    const char* mode = truthy(a[2]) ? "ab" : "wb";
    // The result is what write() returns, the number of bytes and not of characters: é counts as
    // 2.
    return with_open(real, mode, [&](py::object& f) { return f.attr("write")(content); }).release().ptr();
}

PyObject* read_file(PyObject*, const cv::Args& a) {
    py::object real = user_file(a[0], "read_file");
    // The file is read in binary mode, so text written by write_file() comes back as UTF-8 bytes
    // and is not decoded.
    return with_open(real, "rb", [](py::object& f) { return f.attr("read")(); }).release().ptr();
}

// The file's base name, checked, and its place in `path`: the cloud copy of
// an upload, the local copy of a download.
py::object file_target(py::handle file, py::handle path, const char* func, py::object& name) {
    // Only the last component is kept: data/a.csv with the path x gives x/a.csv, and with an empty
    // path just a.csv. A file ending in a slash has an empty base name and is refused.
    name = ospath("basename")(file);
    check_name(name, func);
    return ospath("join")(path, name);
}

PyObject* upload_file(PyObject*, const cv::Args& a) {
    py::handle file = a[0];
    py::object name;
    py::object cloud = file_target(file, a[1], "upload_file", name);
    // The joined name is checked and not only the base name, because `path` comes from the caller
    // and may be absolute or contain `..`; this happens before the local file is opened.
    check_relative(cloud, "upload_file");
    return with_open(file, "rb", [&](py::object& f) {
               // The whole content is read into memory and sent in one call, and the file stays
               // open until that call returns.
               py::object data = f.attr("read")();
               return glob("lt_api").attr("upload_file")(py::arg("file") = cloud, py::arg("data") = data);
           })
        .release()
        .ptr();
}

PyObject* download_file(PyObject*, const cv::Args& a) {
    py::handle file = a[0];
    py::object name;
    py::object local = file_target(file, a[1], "download_file", name);
    // The remote name goes to the platform as given: checked before it does.
    check_relative(file, "download_file");
    // The download is complete in memory before the temporary file is created, so a failed request
    // leaves nothing on disk.
    py::object data = glob("lt_api").attr("download_file")(py::arg("file") = py::handle(file));
    // Written beside the target and renamed over it: a failed write leaves
    // an existing file whole.
    py::object folder = ospath("dirname")(local);
    // dirname is empty for a bare name. The temporary file must lie in the target's own folder,
    // because a rename cannot cross file systems.
    if (!truthy(folder)) folder = py::str(".");
    py::tuple made = py::handle(g_tempfile).attr("mkstemp")(py::arg("prefix") = py::str(".{}.").attr("format")(name),
                                                             py::arg("suffix") = ".part", py::arg("dir") = folder);
    // mkstemp returns an open descriptor and the path. fdopen wraps the descriptor, and closing
    // that file in with_file() closes it.
    py::object fd = made[0], tmp = made[1];
    py::object os = cv::borrow(g_os);
    try {
        py::object written = with_file(os.attr("fdopen")(fd, "wb"), [&](py::object& f) { return f.attr("write")(data); });
        // mkstemp creates files that only their owner can access, and the rename keeps the mode.
        // The mode is therefore copied from the file being replaced, or set to 0644 for a new one.
        if (truthy(ospath("exists")(local)))
            py::module_::import("shutil").attr("copymode")(local, tmp);
        else
            os.attr("chmod")(tmp, 0644);
        // The rename comes after the file is closed and its mode is set, so the target name refers
        // to either the old file or the complete new one.
        os.attr("replace")(tmp, local);
        return written.release().ptr();
    } catch (py::error_already_set&) {
        try {
            // Removes the partial file. A failure to remove it is ignored so that the original
            // error is the one rethrown.
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

}  // namespace

CV_MODULE(studydesk, m) {
    py::object modname = m.attr("__name__");
    // glob() reads from this dict, so it is set before any function can be called, and the extra
    // reference keeps it alive for them.
    g_mod_dict = Py_NewRef(PyModule_GetDict(m.ptr()));

    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    m.attr("re") = py::module_::import("re");
    m.attr("six") = py::module_::import("six");
    py::module_ pd = py::module_::import("pandas");
    m.attr("pd") = pd;
    py::object namedtuple = cv::import_from("collections", "namedtuple");
    m.attr("namedtuple") = namedtuple;

    py::object LazyImport = cv::import_from("corvane.mod.loomtide.utils.lazy_import", "LazyImport");
    m.attr("LazyImport") = LazyImport;
    m.attr("pd_Panel") = cv::import_from("corvane.mod.loomtide.utils.compat", "pd_Panel");
    py::object accepts = cv::import_from("corvane.mod.loomtide.utils.pyvalid", "accepts");
    py::object DateValidator = cv::import_from("corvane.mod.loomtide.utils.pyvalid", "DateValidator");
    m.attr("accepts") = accepts;
    m.attr("DateValidator") = DateValidator;

    m.attr("Environment") = cv::import_from("ltengine.environment", "Environment");
    m.attr("log") = cv::import_from("ltengine.utils.logger", "user_system_log");

    m.attr("lt_api") = cv::import_from("corvane.mod.loomtide.utils.hubcall", "lt_api");
    m.attr("get_user_path") = cv::import_from("corvane.mod.loomtide.utils.paths", "get_user_path");
    m.attr("superreload") = cv::import_from("corvane.mod.loomtide.utils.autoreload", "superreload");

    py::object QuickFeed = cv::import_from("corvane.mod.stock.data.quickfeed", "QuickFeed");
    m.attr("QuickFeed") = QuickFeed;
    py::object DataProxy = cv::import_from("corvane.mod.stock.data.data_proxy", "DataProxy");
    m.attr("DataProxy") = DataProxy;
    m.attr("StrQuery") = cv::import_from("corvane.mod.loomtide.research.normal_query.querymold", "StrQuery");
    m.attr("alpha_obj") = cv::import_from("corvane.mod.loomtide.research.sfactor.sfactor_alphalens", "alpha_obj");

    m.attr("alphalens") = LazyImport("alphalens");
    // The feed and the proxy are created during import, so a failure to open the data makes the
    // import itself fail.
    py::object proxy = DataProxy(QuickFeed());
    m.attr("default_data_proxy") = proxy;
    py::object multi = py::frozenset(py::make_tuple("open", "close", "high", "low", "volume", "turnover", "settle",
                                                    "open_interest"));
    m.attr("MULTI_STEP_FIELDS") = multi;
    // The module attribute and the global pointer each hold a reference to the same set.
    g_multi = multi.inc_ref().ptr();
    // The fields of this tuple type are read from the data source, so they follow the data and not
    // a fixed list.
    py::object fields = proxy.attr("_data_source").attr("_extra_reader")["symbol_industry"].attr("fields");
    m.attr("Symbol_Industry") = namedtuple("Symbol_Industry", fields);

    g_Timestamp = py::object(pd.attr("Timestamp")).release().ptr();
    g_DataFrame = py::object(pd.attr("DataFrame")).release().ptr();
    // The letters are optional and at least one digit is required: 600000.XSHG yields 600000 and
    // IF2006 yields IF2006. The comma inside the brackets is matched as a character.
    g_key_re = py::object(py::module_::import("re").attr("compile")(R"([a-z,A-Z]*\d+)")).release().ptr();
    g_open = py::object(py::module_::import("io").attr("open")).release().ptr();
    g_os = os.inc_ref().ptr();
    g_ast = py::module_::import("ast").release().ptr();
    g_tempfile = py::module_::import("tempfile").release().ptr();
    // Some of these names have no counterpart in the map below. fund is expanded by
    // get_all_symbol_filter(), while qdii and ota match only instruments whose type text is
    // exactly that.
    g_type_names = py::frozenset(py::make_tuple("fjb", "qdii", "fja", "index", "ota", "stock", "lof", "fund", "etf",
                                                "futures"))
                       .release()
                       .ptr();
    py::dict research_types;
    for (auto kv : {std::pair<const char*, const char*>{"CS", "stock"}, {"INDX", "index"}, {"Future", "futures"},
                    {"ETF", "etf"}, {"LOF", "lof"}, {"FenjiA", "fja"}, {"FenjiB", "fjb"}})
        research_types[py::str(kv.first)] = py::str(kv.second);
    // Keys are compared exactly, including case, so a new instrument type in the data needs an
    // entry here before its research name can select it.
    g_research_type = research_types.release().ptr();

    py::object str = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object list = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    py::object integer = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    auto dv = [&] { return DateValidator(); };
    py::object str_or_list = py::make_tuple(str, list);
    py::object flag = py::make_tuple(true, 0, 1);
    py::object fq = py::make_tuple("post", py::none());

    // The table is static because each function object keeps a pointer to its entry for as long as
    // it lives. The null entry at the end stops the loop below.
    static PyMethodDef defs[] = {
        bound_def<get_all_securities>("get_all_securities", "(ty=None, date=None)", nullptr),
        bound_def<normalize_symbol>("normalize_symbol", "(symbol, ty=None)", nullptr),
        bound_def<get_security_info>("get_security_info", "(symbol)",
                                     "\n    证券代码的合约信息; 数据中没有该代码时返回 None (normalize_symbol 可找到写法不同的代码)\n    "),
        bound_def<get_price>("get_price",
                             "(securities, start_date=None, end_date='20180101', fre_step='1d', fields=None, "
                             "skip_paused=False, fq='pre', bar_count=0, is_panel=False)",
                             "\n    start_date 和 bar_count只能传一个\n    "),
        bound_def<get_candle_stick>("get_candle_stick",
                                    "(securities, end_date='20180101', fre_step='1d', fields=None, skip_paused=False, "
                                    "fq='pre', bar_count=0, is_panel=False)",
                                    nullptr),
        bound_def<get_all_trade_days>("get_all_trade_days", "()", nullptr),
        bound_def<get_trade_days>("get_trade_days",
                                  "(start_date=None, end_date='20180101', count=None)",
                                  "\n    交易日列表\n\n"
                                  "    start_date 和 end_date 都给出时: 两日之间(含两端)的交易日, count 不起作用\n"
                                  "    只给出 end_date 和 count 时: end_date 及之前的 count 个交易日\n"
                                  "    给出 start_date 和 count 且 end_date=None 时: start_date 起的 count 个交易日\n"
                                  "    end_date 默认为 '20180101'; 其余情况返回 None\n    "),
        bound_def<get_last_trade_day>("get_last_trade_day", "(date=None, n=-1, match_n=None)",
                                      "\n    获取日期上(n)个交易日\n\n    :param str date: 日期\n"
                                      "    :param int n: 偏移日期,默认-1,可大于0表示获取下(n)个交易日\n"
                                      "    :param int match_n: 匹配偏移日期,默认==n值\n\n    :return: date\n    "),
        bound_def<get_future_code>("get_future_code", "(underlying_symbol, date=None)",
                                   "\n    获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
                                   "返回列表中第一个合约对应的就是该品种的近月合约。\n\n"
                                   "    :param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
                                   "    :param date 20160101\n    :return: list[`str`]\n\n    :example:\n    "),
        bound_def<query>("query", "(*args)", nullptr),
        bound_def<run_query>("run_query", "(query_object)", nullptr),
        bound_def<get_fundamentals>("get_fundamentals",
                                    "(query_object, date=None, statDate=None, latest=False)", nullptr),
        bound_def<write_file>("write_file", "(path, content, append=False)", nullptr),
        bound_def<read_file>("read_file", "(path)", nullptr),
        bound_def<get_all_symbol_filter>("get_all_symbol_filter",
                                         "(date, symbol_type='stock')",
                                         "\n    通过类型获取该类型下的证券代码\n    :param date: 该日期下的证券代码\n"
                                         "    :param symbol_type: 需要获取的证券类型\n    :return: 证券代码或证券代码列表\n    "),
        bound_def<notify_push>("notify_push",
                               "(content, channel='wxpusher', subject='Corvane\\u6d88\\u606f\\u63d0\\u9192', "
                               "email_list=None, uids=None, topic_ids=None, group_id=None)",
                               nullptr),
        bound_def<get_api_usage>("get_api_usage", "()", nullptr),
        bound_def<upload_file>("upload_file", "(file, path='')",
                               "\n    上传本地文件到云端\n    :param file: 本地文件路径\n    :param path: 云端保存目录\n"
                               "    :return: 写入数据大小\n    "),
        bound_def<download_file>("download_file", "(file, path='')",
                                 "\n    下载云端文件到本地\n    :param file: 云端文件路径\n    :param path: 本地保存目录\n"
                                 "    :return: 写入数据大小\n    "),
        {nullptr, nullptr, 0, nullptr},
    };
    // The argument checks, in the order of the definitions above; None: not wrapped.
    py::object none = py::none();
    // The entries are matched to the functions by position alone, so a function added to or moved
    // in the table above needs the same change here. An empty tuple still wraps its function with
    // accepts(), while None leaves it bare.
    std::vector<py::object> checks = {
        py::make_tuple(str, dv()),
        none,
        py::make_tuple(str),
        py::make_tuple(str_or_list, dv(), dv(), str, list, flag, fq, integer, flag),
        py::make_tuple(str_or_list, dv(), str, list, flag, fq, integer),
        py::tuple(),
        py::make_tuple(dv(), dv(), integer),
        py::make_tuple(dv(), integer, integer),
        py::make_tuple(str, dv()),
        none,
        py::tuple(),
        py::tuple(),
        py::make_tuple(str),
        py::make_tuple(str),
        none,
        py::make_tuple(str, py::make_tuple("email", "vanish"), str, py::make_tuple(list, str),
                       py::make_tuple(list, str)),
        py::tuple(),
        py::make_tuple(str, str),
        py::make_tuple(str, str),
    };
    size_t i = 0;
    for (PyMethodDef* d = defs; d->ml_name; ++d, ++i) {
        py::object f = cv::own(PyCFunction_NewEx(d, nullptr, modname.ptr()));
        // at() throws if this list is shorter than the table, so a forgotten entry stops the
        // import. The wrapped function is what the module holds, so calls made through glob() are
        // checked as well.
        if (!checks.at(i).is_none()) f = accepts(*checks[i])(f);
        m.attr(d->ml_name) = f;
    }

    py::list all;
    for (const char* name : {"pd_Panel", "get_all_securities", "normalize_symbol", "get_security_info", "get_price",
                             "get_candle_stick", "get_all_trade_days", "get_trade_days", "get_last_trade_day",
                             "query", "run_query", "get_fundamentals", "read_file", "write_file", "get_future_code",
                             "superreload", "notify_push", "get_api_usage", "upload_file", "download_file"})
        all.append(name);
    // get_all_symbol_filter is a module attribute that a star import does not bring in, while
    // pd_Panel and superreload are imported names passed on to user scripts.
    m.attr("__all__") = all;
}
