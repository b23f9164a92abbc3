// corvane.mod.realtime.statistics: per-instrument profit figures from the
// trade log of a realtime paper-trading strategy.
//
// `StatisticsMixin.calcu_symbol_profit` walks the log in time order, follows
// each instrument's position and cash flow and books a position's profit on
// the row that brings it back to flat; `_ProfitProxy` is the table of the
// processed rows, with the profit per time stamp, the maximum drawdown and a
// chart (matplotlib, imported only when a chart is drawn).
//
// The module also reads a strategy's trade-log file (`_load_tradelogs`), the
// reading the realtime service's `get_tradelogs` does over its persistence
// folder.
#include "cv/cv.hpp"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

// --- names and imports, set at load --------------------------------------------------

// Taken once at import.
PyObject* DataFrame;
PyObject* Timestamp;
PyObject* np_nan;  // numpy's NaN, a Python float
PyObject* np_maximum_accumulate;
PyObject* np_argmax;
PyObject* np_ascontiguousarray;
PyObject* np_errstate;
PyObject* np_empty;
PyObject* np_float64;
PyObject* json_loads;
PyObject* orjson_loads;  // nullptr when orjson is not installed
PyObject* io_open;
PyObject* builtin_round;
PyObject* builtin_sorted;
PyObject* dt_getter;  // operator.itemgetter("dt")
PyObject* ProfitProxy;

constexpr int NCOLS = 9;
const char* const KEYS[NCOLS] = {"asset_code", "dt",   "operation_type", "trade_amount", "trade_price",
                                 "commissions", "cost", "day_profit",     "total_profit"};
const char* const TITLES[NCOLS] = {"代码", "时间", "操作", "数量", "价格", "手续费", "税费", "盈亏", "总盈亏"};
PyObject* key_names[NCOLS];
PyObject* title_names[NCOLS];

PyObject *N_symbol_ty, *S_INIT, *N_asset_code, *N_trade_amount, *N_trade_value, *N_commissions, *N_cost,
    *N_net_position, *N_last_value, *N_day_profit, *N_total_profit, *N_dt, *N_get_tradelogs, *N_capital_base,
    *N__columns, *N__data, *N_capital_asset, *N_get, *N_df, *N__calcu_max_drawdown, *N_tzinfo, *N_value, *N_unit;
PyObject *s_code, *s_time, *s_profit, *s_total;  // column titles, from title_names

// --- small helpers -------------------------------------------------------------------

py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
py::object attr(py::handle o, const char* name) { return cv::own(PyObject_GetAttrString(o.ptr(), name)); }
py::object item(PyObject* o, PyObject* key) { return cv::own(PyObject_GetItem(o, key)); }
void set_item(PyObject* o, PyObject* key, PyObject* v) { cv::chk(PyObject_SetItem(o, key, v)); }

template <class... A>
py::object call(PyObject* f, A... args) {
    return cv::call_fn(f, static_cast<PyObject*>(args)...);
}

// Calls with keyword arguments given as name/value pairs.
py::object call_kw(py::handle f, std::initializer_list<PyObject*> args,
                   std::initializer_list<std::pair<const char*, py::object>> kwargs) {
    py::tuple a(args.size());
    Py_ssize_t i = 0;
    for (PyObject* v : args) a[i++] = cv::borrow(v);
    py::dict kw;
    for (auto& kv : kwargs) kw[kv.first] = kv.second;
    return cv::own(PyObject_Call(f.ptr(), a.ptr(), kw.ptr()));
}

// --- _ProfitProxy ------------------------------------------------------------------

// The value of `key` in a processed row; an absent key gives an empty cell.
// hot path (per cell of the table): raw references
PyObject* cell(PyObject* row, PyObject* key) {
    if (PyDict_Check(row)) {
        PyObject* v = PyDict_GetItemWithError(row, key);
        if (v) return Py_NewRef(v);
        if (PyErr_Occurred()) return nullptr;
        return Py_NewRef(np_nan);
    }
    return PyObject_CallMethodObjArgs(row, N_get, key, np_nan, nullptr);
}

// A new numpy array of `n` elements of `dtype`, and its writable buffer.
struct Filled {
    py::object array;
    Py_buffer view{};
    Filled(Py_ssize_t n, const char* dtype) {
        array = call(np_empty, cv::own(PyLong_FromSsize_t(n)).ptr(), py::str(dtype).ptr());
        cv::chk(PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    }
    ~Filled() { PyBuffer_Release(&view); }
    template <class T>
    T* data() { return static_cast<T*>(view.buf); }
};

// Numbers as the interpreter's own int, float and None: the int64 or float64
// column pandas would infer for them, made directly. nullptr: leave it to pandas.
py::object number_column(PyObject* list) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    bool any_float = false, any_none = false, any_number = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(list, i);
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow) return py::object();
            any_number = true;
        } else if (PyFloat_CheckExact(v)) {
            any_float = any_number = true;
        } else if (v == Py_None) {
            any_none = true;
        } else {
            return py::object();
        }
    }
    if (!any_number) return py::object();
    if (!any_float && !any_none) {
        Filled out(n, "int64");
        auto* d = out.data<int64_t>();
        for (Py_ssize_t i = 0; i < n; ++i) d[i] = PyLong_AsLongLong(PyList_GET_ITEM(list, i));
        return out.array;
    }
    Filled out(n, "float64");
    auto* d = out.data<double>();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(list, i);
        d[i] = v == Py_None ? std::numeric_limits<double>::quiet_NaN()
                            : PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v)
                                                    : static_cast<double>(PyLong_AsLongLong(v));
    }
    return out.array;
}

// Naive pandas Timestamps of one resolution: the datetime64 column of that
// resolution. nullptr: leave it to pandas.
// hot path (per row of the table): raw references in the loop
py::object time_column(PyObject* list) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return py::object();
    Filled ns(n, "int64");
    auto* d = ns.data<int64_t>();
    py::object unit;
    PyObject* last = nullptr;  // rows of one step often share one Timestamp
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(list, i);
        if (v == last) {
            d[i] = d[i - 1];
            continue;
        }
        if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(Timestamp)) return py::object();
        if (reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo) return py::object();
        py::object u = attr(v, N_unit);
        if (!unit) unit = u;
        else if (u.ptr() != unit.ptr() && !cv::eq(u.ptr(), unit.ptr())) return py::object();
        PyObject* value = PyObject_GetAttr(v, N_value);
        if (!value) {
            PyErr_Clear();  // beyond the nanosecond range
            return py::object();
        }
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(value, &overflow);
        Py_DECREF(value);
        if (overflow || (k == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return py::object();
        }
        d[i] = k;
        last = v;
    }
    py::object stamps = ns.array.attr("view")("datetime64[ns]");
    return stamps.attr("astype")(py::str("datetime64[{}]").attr("format")(unit));
}

// The table of the processed rows: the instrument histories one after the
// other, nine columns under their titles, typed as pandas types a list of
// such records. The rows are many and the columns few, so numbers and time
// stamps are laid into their arrays here, and pandas infers only the rest.
py::object table_from_columns(py::list* columns, Py_ssize_t count) {
    py::list titles;
    for (int c = 0; c < NCOLS; ++c) titles.append(cv::borrow(title_names[c]));
    if (count == 0) return call_kw(DataFrame, {}, {{"columns", titles}});
    py::dict by_title;
    for (int c = 0; c < NCOLS; ++c) {
        py::object column = number_column(columns[c].ptr());
        if (!column) column = time_column(columns[c].ptr());
        if (!column) column = columns[c];
        by_title[cv::borrow(title_names[c])] = column;
    }
    return call(DataFrame, by_title.ptr());
}

py::object build_table(PyObject* data) {
    py::list columns[NCOLS];
    Py_ssize_t count = 0;
    py::object histories = cv::own(PyObject_CallMethod(data, "values", nullptr));
    py::object hit = cv::own(PyObject_GetIter(histories.ptr()));
    while (PyObject* rows = PyIter_Next(hit.ptr())) {
        py::object keep_rows = cv::own(rows);
        py::object rit = cv::own(PyObject_GetIter(rows));
        while (PyObject* row = PyIter_Next(rit.ptr())) {
            py::object keep = cv::own(row);
            for (int c = 0; c < NCOLS; ++c) {
                py::object v = cv::own(cell(row, key_names[c]));
                cv::chk(PyList_Append(columns[c].ptr(), v.ptr()));
            }
            ++count;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return table_from_columns(columns, count);
}

void init_proxy(PyObject* self, PyObject* table, PyObject* capital_asset) {
    py::dict names;
    for (int c = 0; c < NCOLS; ++c) names[cv::borrow(key_names[c])] = cv::borrow(title_names[c]);
    cv::chk(cv::set_field(self, N__columns, names.ptr()));
    cv::chk(cv::set_field(self, N__data, table));
    cv::chk(cv::set_field(self, N_capital_asset, capital_asset));
}

PyObject* ProfitProxy_init(PyObject* self, const cv::Args& a) {
    init_proxy(self, build_table(a[0]).ptr(), a[1]);
    Py_RETURN_NONE;
}

py::object frame_df(PyObject* self, PyObject* name) {
    py::object data = cv::own(cv::get_field_new(self, N__data));
    if (name != Py_None) {
        py::object codes = item(data.ptr(), s_code);
        py::object mask = cv::own(PyObject_RichCompare(codes.ptr(), name, Py_EQ));
        py::object rows = item(attr(data, "loc").ptr(), mask.ptr());
        py::list drop;
        drop.append(cv::borrow(s_code));
        return call_kw(attr(rows, "drop"), {}, {{"columns", drop}});
    }
    // One row per exact time stamp, ascending; the running total is of the
    // per-stamp profit.
    py::object grouped = call_kw(attr(data, "groupby"), {s_time}, {{"sort", py::bool_(true)}});
    py::object sums = cv::own(PyObject_CallMethod(item(grouped.ptr(), s_profit).ptr(), "sum", nullptr));
    py::object table = cv::own(PyObject_CallMethod(sums.ptr(), "reset_index", nullptr));
    py::object running = cv::own(PyObject_CallMethod(item(table.ptr(), s_profit).ptr(), "cumsum", nullptr));
    set_item(table.ptr(), s_total, running.ptr());
    return table;
}

PyObject* ProfitProxy_df(PyObject* self, const cv::Args& a) { return frame_df(self, a[0]).release().ptr(); }

// Largest of 1 - v / (running peak of v) over the elements of a float64
// buffer, NaN when any drawdown is NaN (as numpy's max would give).
double max_drawdown(const double* v, Py_ssize_t n) {
    double peak = v[0];
    double worst = -std::numeric_limits<double>::infinity();
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x = v[i];
        if (x > peak) peak = x;
        double dd = 1.0 - x * 1.0 / peak;
        if (std::isnan(dd)) return dd;
        if (dd > worst) worst = dd;
    }
    return worst;
}

PyObject* ProfitProxy_calcu_max_drawdown(PyObject* self, const cv::Args& a) {
    PyObject* df_cum = a[0];
    Py_ssize_t n = PyObject_Length(df_cum);
    if (n < 0) throw py::error_already_set();
    if (n == 0) return Py_NewRef(np_nan);
    py::object capital = cv::own(cv::get_field_new(self, N_capital_asset));
    py::object shifted = cv::add(df_cum, capital.ptr());
    py::object values = call_kw(cv::borrow(np_ascontiguousarray), {shifted.ptr()},
                                {{"dtype", cv::borrow(np_float64)}});
    Py_buffer view;
    cv::chk(PyObject_GetBuffer(values.ptr(), &view, PyBUF_CONTIG_RO));
    Py_ssize_t count = view.len / static_cast<Py_ssize_t>(sizeof(double));
    double worst = count ? max_drawdown(static_cast<const double*>(view.buf), count)
                         : std::numeric_limits<double>::quiet_NaN();
    PyBuffer_Release(&view);
    // A plain float (also for a column array of n x 1), so the chart's label
    // shows a number.
    py::object result = cv::float_(worst);
    return call(builtin_round, result.ptr(), cv::int_(4).ptr()).release().ptr();
}

const char* const CJK_FONTS[] = {"SimHei", "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC",
                                 "WenQuanYi Micro Hei"};

PyObject* ProfitProxy_plot(PyObject* self, const cv::Args& a) {
    // matplotlib only now: the rest of the module works without it. Without a
    // display it picks its Agg back end by itself; the figure then stays open
    // for the caller to save.
    py::object plt = py::module_::import("matplotlib.pyplot");
    // The bundled CJK face, so that the Chinese texts find one of the fonts below.
    cv::import_from("corvane.mod.loomtide.utils.plot_fonts", "register_cjk_font")();
    attr(plt, "style").attr("use")("ggplot");
    py::object rc = attr(plt, "rcParams");
    py::list fonts;
    for (const char* f : CJK_FONTS) fonts.append(f);
    for (py::handle f : py::list(rc["font.sans-serif"]))
        if (!fonts.contains(f)) fonts.append(f);
    rc["font.sans-serif"] = fonts;
    rc["axes.unicode_minus"] = false;

    py::object table = cv::own(PyObject_CallMethodOneArg(self, N_df, a[0]));
    py::list keep;
    keep.append(cv::borrow(s_time));
    keep.append(cv::borrow(s_total));
    py::object chart = cv::own(PyObject_CallMethod(item(table.ptr(), keep.ptr()).ptr(), "set_index", "O", s_time));
    py::object totals = attr(chart, "values");
    Py_ssize_t n = PyObject_Length(totals.ptr());
    if (n < 0) throw py::error_already_set();

    // Drawdown end: where (running maximum) / (running total) is largest;
    // 0 / 0 is NaN, which counts as the largest.
    py::object ratio;
    {
        py::object quiet = call_kw(cv::borrow(np_errstate), {}, {{"divide", py::str("ignore")},
                                                                {"invalid", py::str("ignore")}});
        quiet.attr("__enter__")();
        try {
            ratio = cv::own(PyNumber_TrueDivide(call(np_maximum_accumulate, totals.ptr()).ptr(), totals.ptr()));
        } catch (...) {
            quiet.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
    }
    Py_ssize_t end = PyNumber_AsSsize_t(call(np_argmax, ratio.ptr()).ptr(), PyExc_OverflowError);
    if (end == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (end == 0) end = n - 1;
    Py_ssize_t start = 0;
    if (end > 0) {
        py::object before = cv::own(PySequence_GetSlice(totals.ptr(), 0, end));
        start = PyNumber_AsSsize_t(call(np_argmax, before.ptr()).ptr(), PyExc_OverflowError);
        if (start == -1 && PyErr_Occurred()) throw py::error_already_set();
    }

    py::object ax = call_kw(attr(chart, "plot"), {}, {{"title", py::str("盈亏曲线")}});
    py::object drawdown = cv::own(PyObject_CallMethodOneArg(self, N__calcu_max_drawdown, totals.ptr()));
    py::object label = py::str("最大回撤: {}").attr("format")(drawdown);
    ax.attr("set_xlabel")(label);
    py::object index = attr(chart, "index");
    py::object flat = attr(totals, "ravel")();
    py::list xs, ys;
    xs.append(index[py::int_(end)]);
    xs.append(index[py::int_(start)]);
    ys.append(flat[py::int_(end)]);
    ys.append(flat[py::int_(start)]);
    call_kw(attr(ax, "plot"), {xs.ptr(), ys.ptr(), py::str("v").ptr()},
            {{"color", py::str("Green")}, {"markersize", py::int_(8)}, {"alpha", py::float_(0.7)},
             {"label", py::str("最大回撤区间")}});
    attr(plt, "show")();
    Py_RETURN_NONE;
}

// --- StatisticsMixin ------------------------------------------------------------------

// An instrument's history: its rows so far, the state after the last one,
// and (while every row is a plain dict met once) the table cells of its rows.
struct History {
    py::object code, rows, net, last, total;
    py::list cells[NCOLS];
};

// A plain dict's value under `key`, a KeyError when absent.
// hot path (per trade row): raw references
PyObject* row_value(PyObject* row, PyObject* key, bool plain) {
    if (!plain) return PyObject_GetItem(row, key);
    PyObject* v = PyDict_GetItemWithError(row, key);
    if (v) return Py_NewRef(v);
    if (!PyErr_Occurred()) _PyErr_SetKeyError(key);
    return nullptr;
}

PyObject* StatisticsMixin_calcu_symbol_profit(PyObject* self, const cv::Args& a) {
    bool keep_init = cv::truthy(a[0]);
    py::object logs = cv::own(PyObject_CallMethodNoArgs(self, N_get_tradelogs));
    py::object zero = cv::int_(0);
    py::object init_asset = zero;
    py::dict where;  // asset_code -> index into histories, in first-appearance order
    std::vector<History> histories;
    // The table's cells are taken while each row is at hand. That is what
    // reading the rows afterwards gives as long as no row is met twice (a
    // repeated row would show its last values in both places) and the rows
    // are plain dicts; otherwise the table is built from the rows at the end.
    bool collect = true;
    std::unordered_set<PyObject*> seen;
    Py_ssize_t count = 0;

    py::object it = cv::own(PyObject_GetIter(logs.ptr()));
    while (PyObject* r = PyIter_Next(it.ptr())) {
        py::object keep = cv::own(r);
        PyObject* row = r;
        bool plain = PyDict_CheckExact(row);
        auto value = [&](PyObject* key) { return cv::own(row_value(row, key, plain)); };
        if (!keep_init && cv::eq(value(N_symbol_ty).ptr(), S_INIT)) {
            init_asset = cv::own(PyNumber_InPlaceAdd(init_asset.ptr(), value(N_trade_value).ptr()));
            continue;
        }
        py::object code = value(N_asset_code);
        PyObject* found = PyDict_GetItemWithError(where.ptr(), code.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        History* h = found ? &histories[PyLong_AsSsize_t(found)] : nullptr;
        PyObject* prev_net = h ? h->net.ptr() : zero.ptr();
        PyObject* prev_last = h ? h->last.ptr() : zero.ptr();
        PyObject* prev_total = h ? h->total.ptr() : zero.ptr();

        py::object amount = value(N_trade_amount);
        py::object net = cv::add(prev_net, amount.ptr());
        set_item(row, N_net_position, net.ptr());
        py::object last = cv::sub(prev_last, value(N_trade_value).ptr());
        py::object commissions = value(N_commissions);
        last = cv::sub(last.ptr(), commissions.ptr());
        py::object cost = value(N_cost);
        last = cv::sub(last.ptr(), cv::truthy(cost.ptr()) ? cost.ptr() : zero.ptr());
        set_item(row, N_last_value, last.ptr());
        py::object day = zero;
        if (h && cv::eq(net.ptr(), zero.ptr())) {
            day = last;
            last = zero;
            set_item(row, N_day_profit, day.ptr());
            set_item(row, N_last_value, last.ptr());
        } else {
            set_item(row, N_day_profit, day.ptr());
        }
        py::object total = cv::add(prev_total, day.ptr());
        set_item(row, N_total_profit, total.ptr());

        if (!h) {
            py::object at = cv::own(PyLong_FromSsize_t(static_cast<Py_ssize_t>(histories.size())));
            cv::chk(PyDict_SetItem(where.ptr(), code.ptr(), at.ptr()));
            histories.emplace_back();
            h = &histories.back();
            h->code = code;
            h->rows = py::list();
        }
        h->net = net;
        h->last = last;
        h->total = total;
        cv::chk(PyList_Append(h->rows.ptr(), row));

        if (collect) collect = plain && seen.insert(row).second;
        if (collect) {
            // asset_code, dt, operation_type, trade_amount, trade_price,
            // commissions, cost, day_profit, total_profit
            PyObject* known[NCOLS] = {code.ptr(), nullptr, nullptr, amount.ptr(), nullptr,
                                      commissions.ptr(), cost.ptr(), day.ptr(), total.ptr()};
            for (int c = 0; c < NCOLS; ++c) {
                py::object v = known[c] ? cv::borrow(known[c]) : cv::own(cell(row, key_names[c]));
                cv::chk(PyList_Append(h->cells[c].ptr(), v.ptr()));
            }
            ++count;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    py::dict history;
    for (const History& h : histories) cv::chk(PyDict_SetItem(history.ptr(), h.code.ptr(), h.rows.ptr()));
    py::object capital_base = attr(self, N_capital_base);
    py::object capital_asset = cv::add(capital_base.ptr(), init_asset.ptr());
    if (!collect) return call(ProfitProxy, history.ptr(), capital_asset.ptr()).release().ptr();

    py::list columns[NCOLS];
    for (int c = 0; c < NCOLS; ++c) {
        py::object column = cv::own(PyList_New(count));
        Py_ssize_t at = 0;
        for (const History& h : histories) {
            PyObject* cells = h.cells[c].ptr();
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(cells); i < n; ++i)
                PyList_SET_ITEM(column.ptr(), at++, Py_NewRef(PyList_GET_ITEM(cells, i)));
        }
        columns[c] = py::reinterpret_borrow<py::list>(column);
    }
    py::object table = table_from_columns(columns, count);
    py::object proxy = cv::own(PyObject_CallMethod(ProfitProxy, "__new__", "O", ProfitProxy));
    init_proxy(proxy.ptr(), table.ptr(), capital_asset.ptr());
    return proxy.release().ptr();
}

// --- the trade-log file ------------------------------------------------------------------

// Integers of 19 digits and more may not fit 64 bits, where orjson would
// give a float and json an exact int: such lines go to json.
bool has_long_digit_run(const char* s, Py_ssize_t n) {
    int run = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            if (++run >= 19) return true;
        } else {
            run = 0;
        }
    }
    return false;
}

// One line as json.loads gives it: orjson first (same result, faster), and
// json itself for anything orjson refuses, so errors are json's own.
py::object parse_line(const char* s, Py_ssize_t n, bool newline) {
    if (orjson_loads && !has_long_digit_run(s, n)) {
        py::object raw = cv::own(PyBytes_FromStringAndSize(s, n));
        PyObject* obj = PyObject_CallOneArg(orjson_loads, raw.ptr());
        if (obj) return cv::own(obj);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object text = cv::own(PyUnicode_DecodeUTF8(s, n + (newline ? 1 : 0), "strict"));
    return call(json_loads, text.ptr());
}

// Sort key of a time stamp: its nanoseconds, when it is a pandas Timestamp
// (not NaT) whose value fits; `aware` tells naive from zone-aware ones,
// which cannot be ordered together.
// hot path (per trade-log line): raw references
bool timestamp_key(PyObject* ts, int64_t* key, bool* aware) {
    if (Py_TYPE(ts) != reinterpret_cast<PyTypeObject*>(Timestamp)) return false;
    PyObject* tz = PyObject_GetAttr(ts, N_tzinfo);
    if (!tz) throw py::error_already_set();
    *aware = tz != Py_None;
    Py_DECREF(tz);
    PyObject* v = PyObject_GetAttr(ts, N_value);
    if (!v) {
        PyErr_Clear();  // out of the nanosecond range: ordered by the interpreter instead
        return false;
    }
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(v, &overflow);
    Py_DECREF(v);
    if (overflow || (k == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    *key = static_cast<int64_t>(k);
    return true;
}

py::object bound(PyObject* value) {
    if (!value || !cv::truthy(value)) return py::none();
    return call(Timestamp, value);
}

PyObject* load_tradelogs(PyObject*, const cv::Args& a) {
    py::object start = bound(a[1]);
    py::object end = bound(a[2]);

    // No file yet means no trades.
    PyObject* f = PyObject_CallFunction(io_open, "Os", a[0], "rb");
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
            return PyList_New(0);
        }
        throw py::error_already_set();
    }
    py::object file = cv::own(f);
    py::object raw;
    try {
        raw = cv::own(PyObject_CallMethod(f, "read", nullptr));
    } catch (py::error_already_set&) {
        try {
            cv::own(PyObject_CallMethod(f, "close", nullptr));
        } catch (py::error_already_set&) {
        }
        throw;  // the reading error, not a closing one
    }
    cv::own(PyObject_CallMethod(f, "close", nullptr));

    // The text is UTF-8 whatever the platform's default. Lines end as in a
    // text file read with universal newlines; without a "\r" that is at each
    // "\n" of the bytes themselves, whose UTF-8 each line's parse checks.
    const char* buf = PyBytes_AS_STRING(raw.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(raw.ptr());
    if (memchr(buf, '\r', static_cast<size_t>(size))) {
        py::object text = cv::own(PyUnicode_DecodeUTF8(buf, size, "strict"));
        text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
        raw = cv::own(PyUnicode_AsUTF8String(text.ptr()));
        buf = PyBytes_AS_STRING(raw.ptr());
        size = PyBytes_GET_SIZE(raw.ptr());
    }

    py::list taken;
    std::vector<std::pair<int64_t, Py_ssize_t>> keys;
    bool fast_sort = true, any_aware = false, any_naive = false;
    py::object prev_text, prev_stamp;
    Py_ssize_t pos = 0;
    while (pos < size) {
        const char* line = buf + pos;
        const char* nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(size - pos)));
        Py_ssize_t len = nl ? nl - line : size - pos;
        pos += len + (nl ? 1 : 0);

        py::object obj = parse_line(line, len, nl != nullptr);
        py::object dt = item(obj.ptr(), N_dt);
        py::object ts;
        // A step's trades share their time: the text of the line before is
        // parsed once.
        if (PyUnicode_CheckExact(dt.ptr()) && prev_text &&
            (dt.ptr() == prev_text.ptr() || cv::eq(dt.ptr(), prev_text.ptr()))) {
            ts = prev_stamp;
        } else {
            ts = call(Timestamp, dt.ptr());
            if (PyUnicode_CheckExact(dt.ptr())) {
                prev_text = dt;
                prev_stamp = ts;
            }
        }
        set_item(obj.ptr(), N_dt, ts.ptr());
        if (!start.is_none() && cv::lt(ts.ptr(), start.ptr())) continue;
        if (!end.is_none() && cv::gt(ts.ptr(), end.ptr())) continue;
        if (fast_sort) {
            int64_t k = 0;
            bool aware = false;
            if (timestamp_key(ts.ptr(), &k, &aware)) {
                (aware ? any_aware : any_naive) = true;
                keys.emplace_back(k, PyList_GET_SIZE(taken.ptr()));
            } else {
                fast_sort = false;
            }
        }
        cv::chk(PyList_Append(taken.ptr(), obj.ptr()));
    }

    if (!fast_sort || (any_aware && any_naive)) {
        // The interpreter's stable sort, and its errors for stamps that do not compare.
        py::dict kw;
        kw["key"] = cv::borrow(dt_getter);
        return cv::own(PyObject_Call(builtin_sorted, py::make_tuple(taken).ptr(), kw.ptr())).release().ptr();
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::pair<int64_t, Py_ssize_t>& x, const std::pair<int64_t, Py_ssize_t>& y) {
                         return x.first < y.first;
                     });
    py::object out = cv::own(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    for (size_t i = 0; i < keys.size(); ++i) {
        PyObject* o = PyList_GET_ITEM(taken.ptr(), keys[i].second);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(o));
    }
    return out.release().ptr();
}

}  // namespace

CV_MODULE(statistics, m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    DataFrame = py::object(pd.attr("DataFrame")).release().ptr();
    Timestamp = py::object(pd.attr("Timestamp")).release().ptr();
    np_nan = py::object(np.attr("nan")).release().ptr();
    np_maximum_accumulate = py::object(np.attr("maximum").attr("accumulate")).release().ptr();
    np_argmax = py::object(np.attr("argmax")).release().ptr();
    np_ascontiguousarray = py::object(np.attr("ascontiguousarray")).release().ptr();
    np_errstate = py::object(np.attr("errstate")).release().ptr();
    np_empty = py::object(np.attr("empty")).release().ptr();
    np_float64 = py::object(np.attr("float64")).release().ptr();
    json_loads = cv::import_from("json", "loads").release().ptr();
    io_open = cv::import_from("io", "open").release().ptr();
    builtin_round = cv::import_from("builtins", "round").release().ptr();
    builtin_sorted = cv::import_from("builtins", "sorted").release().ptr();
    dt_getter = cv::import_from("operator", "itemgetter")("dt").release().ptr();
    try {
        orjson_loads = cv::import_from("orjson", "loads").release().ptr();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        orjson_loads = nullptr;  // json alone, slower
    }

    for (int c = 0; c < NCOLS; ++c) {
        key_names[c] = cv::intern(KEYS[c]);
        title_names[c] = py::str(TITLES[c]).release().ptr();
    }
    N_symbol_ty = cv::intern("symbol_ty");
    S_INIT = cv::intern("INIT");
    N_asset_code = cv::intern("asset_code");
    N_trade_amount = cv::intern("trade_amount");
    N_trade_value = cv::intern("trade_value");
    N_commissions = cv::intern("commissions");
    N_cost = cv::intern("cost");
    N_net_position = cv::intern("net_position");
    N_last_value = cv::intern("last_value");
    N_day_profit = cv::intern("day_profit");
    N_total_profit = cv::intern("total_profit");
    N_dt = cv::intern("dt");
    N_get_tradelogs = cv::intern("get_tradelogs");
    N_capital_base = cv::intern("capital_base");
    N__columns = cv::intern("_columns");
    N__data = cv::intern("_data");
    N_capital_asset = cv::intern("capital_asset");
    N_get = cv::intern("get");
    N_df = cv::intern("df");
    N__calcu_max_drawdown = cv::intern("_calcu_max_drawdown");
    N_tzinfo = cv::intern("tzinfo");
    N_value = cv::intern("value");
    N_unit = cv::intern("unit");
    s_code = title_names[0];
    s_time = title_names[1];
    s_profit = title_names[7];
    s_total = title_names[8];

    cv::def_function<load_tradelogs>(m, "_load_tradelogs", "(path, start_time=None, end_time=None)",
                                     "The trades of a trade-log file (one JSON object per line, read as UTF-8), each "
                                     "\"dt\" made a Timestamp, within the optional bounds (both inclusive), ordered "
                                     "by time; a missing file gives no trades.");
    m.attr("StatisticsMixin") =
        cv::ClassDef("StatisticsMixin")
            .doc("交易统计提供的方法Mixin")
            .def<StatisticsMixin_calcu_symbol_profit>("calcu_symbol_profit", "($self, with_init_position=True)")
            .build(m);
    py::object proxy = cv::ClassDef("_ProfitProxy")
                           .def<ProfitProxy_init>("__init__", "($self, data, capital_asset)")
                           .def<ProfitProxy_df>("df", "($self, name=None)")
                           .def<ProfitProxy_calcu_max_drawdown>("_calcu_max_drawdown", "($self, df_cum)")
                           .def<ProfitProxy_plot>("plot", "($self, name=None)")
                           .build(m);
    ProfitProxy = proxy.inc_ref().ptr();
    m.attr("_ProfitProxy") = proxy;
}
