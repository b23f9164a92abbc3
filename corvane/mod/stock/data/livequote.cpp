// corvane.mod.stock.data.livequote: today's stock, futures and option bars
// from the platform's quote services, in the services' own time codes and
// field ids, parsed into one row per bar.
//
// Replies are parsed here in two passes: the whole document (or JSON table)
// is read first, so a malformed reply fails before any row fixer has run,
// then the rows are built and handed to the fixer in reply order. Minute
// times that are plain codes are turned into Timestamps in one batch.
#include "cv/calls.hpp"
#include "cv/cv.hpp"
#include "cv/kwstack.hpp"
#include "cv/timeconv.hpp"

#include <expat.h>
#include <pyexpat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// --- imported objects and interned names ---------------------------------------------

const struct PyExpat_CAPI* expat;
PyObject* pd_Timestamp;
PyObject* pd_DataFrame;
PyObject* pd_DatetimeIndex;
PyObject* np_frombuffer;
PyObject* json_loads;
PyObject* json_dumps;
PyObject* sys_getsizeof;
PyObject* ParseError;
PyObject* hubcall;
PyObject* setting;      // the package settings: the reply size limit, read at each reply
PyObject* module_dict;  // for `system_log`, looked up at each call

// The *_REMOTE lists and their id lists are parallel: the name at one position belongs to the id
// at the same position. In the stock pair, id "7" stands at index 2 and so maps to "open". An
// entry added to or removed from one list has to be matched at the same place in the other, or the
// later columns get wrong names.
PyObject* STOCK_FIELDS_REMOTE;
PyObject* STOCK_FIELDS_REMOTE_ID;
PyObject* FUTURE_FIELDS_REMOTE;
PyObject* FUTURE_FIELDS_ID;
PyObject* FUTURE_DAILY_REMOTE;
PyObject* FUTURE_DAILY_REMOTE_ID;
PyObject* OPTION_FIELDS_REMOTE;
PyObject* OPTION_FIELDS_REMOTE_ID;
PyObject* futures_default_params;  // shared by futures requests made without extra_params

// Interned names.
PyObject* N_extra_params;
PyObject* N_instrument;
PyObject* N_symbol;
PyObject* N_data_fix_fn;
PyObject* N_start_date;
PyObject* N_end_dates;
PyObject* N_type;
PyObject* N_lt_api;
PyObject* N_order_book_id;
PyObject* N_market_hq;
PyObject* N_symbol_hq;
PyObject* N_fields;
PyObject* N_fields_id;
PyObject* N_split;
PyObject* N_strftime;
PyObject* N_quarry_request;
PyObject* N_service;
PyObject* N_url;
PyObject* N_data;
PyObject* N_info;
PyObject* N_warn;
PyObject* N_extra;
PyObject* N_system_log;
PyObject* N_decode;
PyObject* N_last_symbol_dict;
PyObject* N_handle_minute;
PyObject* N_handle_daily;
PyObject* N_quarry_quota;
PyObject* N_freq;
PyObject* N_gen_params;
PyObject* N_base;
PyObject* N_parse_result;
PyObject* N_key_format;
PyObject* N_request;
PyObject* N_logger;
PyObject* N_hour;
PyObject* N_minute;
PyObject* N_replace;
PyObject* N_empty;
PyObject* N_request_data;
PyObject* N_request_daily_data;
PyObject* N_request_minute_data;
PyObject* N_cache_support;
PyObject* N_load;
PyObject* N_store;
PyObject* N_copy;
PyObject* N_to_dict;
PyObject* N_orient;
PyObject* N_encode;
PyObject* N_weekday;
PyObject* N_year;
PyObject* N_month;
PyObject* N_day;
PyObject* N_join;
PyObject* N_tolist;
PyObject* N_unit;
PyObject* N_value;
PyObject* N_astype;
PyObject* N_tzinfo;
PyObject* N_code;
PyObject* N_position;
PyObject* N_set_start;
PyObject* N_set_end;
// Interned texts: keys, services, formats.
PyObject* S_default;
PyObject* S_stock;
PyObject* S_futures;
PyObject* S_option;
PyObject* S_m;
PyObject* S_d;
PyObject* S_minute;
PyObject* S_daily;
PyObject* S_quote;
PyObject* S_method;
PyObject* S_codelist;
PyObject* S_code;
PyObject* S_datetime;
PyObject* S_datatype;
PyObject* S_paren;
PyObject* S_dot;
PyObject* S_comma;
PyObject* S_ticker;
PyObject* S_trade_date;
PyObject* S_vantor;
PyObject* S_level2;
PyObject* S_shoptions;
PyObject* S_cnfutures;
PyObject* S_ugf;
PyObject* S_UGFF;
PyObject* S_usetime;
PyObject* S_size;
PyObject* S_tradeType;
PyObject* S_get_livequote_end;
PyObject* S_get_livequote_fail;
PyObject* S_reason;
PyObject* S_gb2312;
PyObject* S_ymd;
PyObject* S_ymdhms;
PyObject* S_error;
PyObject* S_result;
PyObject* S_4;
PyObject* S_table;
PyObject* S_key_format;
PyObject* S_freType;
PyObject* S_getDataWay;
PyObject* S_http;
PyObject* S_start;
PyObject* S_end;
PyObject* S_get_data_real_start;
PyObject* S_get_livequote_retry;
PyObject* S_times;
PyObject* S_records;
PyObject* S_utf8;
PyObject* S_dt64us;
PyObject* S_float64;
PyObject* S_int64;
PyObject* S_dt64ns;
// The JSON path compares row keys with these two objects, while the XML path compares the same ids
// as the C literals "1" and "5" in rows_of_xml. A change of either id has to be made in both
// places.
PyObject* S_id_time;
PyObject* S_id_ticker;
// Fills the cells of a list column where a row lacks the key; a None that a row does hold stays
// None.
PyObject* F_nan;

// Runs once at module load, before any other function here. The names also go into function-local
// static tuples built on first use, so a name still null at that moment would break those calls
// for the life of the process.
void load_names() {
    N_extra_params = cv::intern("extra_params");
    N_instrument = cv::intern("instrument");
    N_symbol = cv::intern("symbol");
    N_data_fix_fn = cv::intern("data_fix_fn");
    N_start_date = cv::intern("start_date");
    N_end_dates = cv::intern("end_dates");
    N_type = cv::intern("type");
    N_lt_api = cv::intern("lt_api");
    N_order_book_id = cv::intern("order_book_id");
    N_market_hq = cv::intern("market_hq");
    N_symbol_hq = cv::intern("symbol_hq");
    N_fields = cv::intern("fields");
    N_fields_id = cv::intern("fields_id");
    N_split = cv::intern("split");
    N_strftime = cv::intern("strftime");
    N_quarry_request = cv::intern("quarry_request");
    N_service = cv::intern("service");
    N_url = cv::intern("url");
    N_data = cv::intern("data");
    N_info = cv::intern("info");
    N_warn = cv::intern("warn");
    N_extra = cv::intern("extra");
    N_system_log = cv::intern("system_log");
    N_decode = cv::intern("decode");
    N_last_symbol_dict = cv::intern("last_symbol_dict");
    N_handle_minute = cv::intern("handle_minute");
    N_handle_daily = cv::intern("handle_daily");
    N_quarry_quota = cv::intern("quarry_quota");
    N_freq = cv::intern("freq");
    N_gen_params = cv::intern("gen_params");
    N_base = cv::intern("base");
    N_parse_result = cv::intern("parse_result");
    N_key_format = cv::intern("key_format");
    N_request = cv::intern("request");
    N_logger = cv::intern("logger");
    N_hour = cv::intern("hour");
    N_minute = cv::intern("minute");
    N_replace = cv::intern("replace");
    N_empty = cv::intern("empty");
    N_request_data = cv::intern("request_data");
    N_request_daily_data = cv::intern("request_daily_data");
    N_request_minute_data = cv::intern("request_minute_data");
    N_cache_support = cv::intern("cache_support");
    N_load = cv::intern("load");
    N_store = cv::intern("store");
    N_copy = cv::intern("copy");
    N_to_dict = cv::intern("to_dict");
    N_orient = cv::intern("orient");
    N_encode = cv::intern("encode");
    N_weekday = cv::intern("weekday");
    N_year = cv::intern("year");
    N_month = cv::intern("month");
    N_day = cv::intern("day");
    N_join = cv::intern("join");
    N_tolist = cv::intern("tolist");
    N_unit = cv::intern("unit");
    N_value = cv::intern("value");
    N_astype = cv::intern("astype");
    N_tzinfo = cv::intern("tzinfo");
    N_code = cv::intern("code");
    N_position = cv::intern("position");
    N_set_start = cv::intern("set_start");
    N_set_end = cv::intern("set_end");
    S_default = cv::intern("default");
    S_stock = cv::intern("stock");
    S_futures = cv::intern("futures");
    S_option = cv::intern("option");
    S_m = cv::intern("m");
    S_d = cv::intern("d");
    S_minute = cv::intern("minute");
    S_daily = cv::intern("daily");
    S_quote = cv::intern("quote");
    S_method = cv::intern("method");
    S_codelist = cv::intern("codelist");
    S_code = cv::intern("code");
    S_datetime = cv::intern("datetime");
    S_datatype = cv::intern("datatype");
    S_paren = cv::intern("(");
    S_dot = cv::intern(".");
    S_comma = cv::intern(",");
    S_ticker = cv::intern("ticker");
    S_trade_date = cv::intern("trade_date");
    S_vantor = cv::intern("vantor");
    S_level2 = cv::intern("quotation-level2.quota");
    S_shoptions = cv::intern("serv-shoptions.quota");
    S_cnfutures = cv::intern("cnfutures.quota");
    S_ugf = cv::intern("vbkhq-serv-ugf");
    S_UGFF = cv::intern("UGFF");
    S_usetime = cv::intern("usetime");
    S_size = cv::intern("size");
    S_tradeType = cv::intern("tradeType");
    S_get_livequote_end = cv::intern("get_livequote_end");
    S_get_livequote_fail = cv::intern("get_livequote_fail");
    S_reason = cv::intern("reason");
    S_gb2312 = cv::intern("gb2312");
    S_ymd = cv::intern("%Y%m%d");
    S_ymdhms = cv::intern("%Y%m%d%H%M%S");
    S_error = cv::intern("error");
    S_result = cv::intern("result");
    S_4 = cv::intern("4");
    S_table = cv::intern("table");
    S_key_format = cv::intern("real_{date_type}_{symbol}");
    S_freType = cv::intern("freType");
    S_getDataWay = cv::intern("getDataWay");
    S_http = cv::intern("http");
    S_start = cv::intern("start");
    S_end = cv::intern("end");
    S_get_data_real_start = cv::intern("get_data_real_start");
    S_get_livequote_retry = cv::intern("get_livequote_retry");
    S_times = cv::intern("times");
    S_records = cv::intern("records");
    S_utf8 = cv::intern("utf-8");
    S_dt64us = cv::intern("datetime64[us]");
    S_float64 = cv::intern("float64");
    S_int64 = cv::intern("int64");
    S_dt64ns = cv::intern("datetime64[ns]");
    S_id_time = cv::intern("1");
    S_id_ticker = cv::intern("5");
}

inline py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { cv::chk(PyObject_SetAttr(o, name, v)); }
inline py::object call1(PyObject* fn, PyObject* a) { return cv::own(PyObject_CallOneArg(fn, a)); }
inline py::object meth0(PyObject* o, PyObject* name) { return cv::own(PyObject_CallMethodNoArgs(o, name)); }
inline py::object meth1(PyObject* o, PyObject* name, PyObject* a) {
    return cv::own(PyObject_CallMethodOneArg(o, name, a));
}
inline bool str_eq(PyObject* a, PyObject* b) { return cv::eq(a, b); }

// An ordinary exception (not an interpreter exit or an interrupt) is set.
inline bool ordinary_error() { return PyErr_ExceptionMatches(PyExc_Exception); }

py::object system_log() {
    return cv::module_global(module_dict, N_system_log);
}

// logger.<level>(message, extra=extra)
void log_extra(PyObject* logger, PyObject* level, PyObject* message, PyObject* extra) {
    py::object fn = getattr(logger, level);
    PyObject* argv[] = {message, extra};
    // The tuple of keyword names is built on the first call and kept. In the vector call the first
    // argument is positional and the rest take their names from this tuple, so the order of argv
    // and the count of 1 belong together.
    static PyObject* kw = cv::chk(PyTuple_Pack(1, N_extra));
    cv::own(PyObject_Vectorcall(fn.ptr(), argv, 1, kw));
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// --- time codes ----------------------------------------------------------------------

py::object timestamp(long long y, long long mo, long long d, long long h, long long mi) {
    // The constructor checks the ranges itself, so a month of 0 or an hour of 24 raises ValueError
    // here instead of rolling over into a neighbouring date.
    return cv::own(PyObject_CallFunction(pd_Timestamp, "LLLLL", y, mo, d, h, mi));
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1 to 12, because it indexes the table without a check. With the leap rule
// above, February has 29 days in 2000 and 2020 but 28 in 1900 and 2019.
int month_days(long long y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Microseconds since the epoch of a valid wall-clock time.
long long epoch_us(long long y, long long m, long long d, long long h, long long mi, long long s) {
    // No time zone is applied: the wall-clock fields are counted as they stand. For 1970-01-02
    // 00:01:05 the day count is 1, so the minutes are 24 * 60 + 1 = 1441, and the result is
    // 86,460,000,000 + 5,000,000 = 86,465,000,000 microseconds.
    const long long days = cv::days_from_civil(y, m, d);
    return ((days * 24 + h) * 60 + mi) * 60000000LL + s * 1000000LL;
}

// A time the batch can make: the fields are in the Timestamp constructor's range.
bool valid_time(long long y, long long mo, long long d, long long h, long long mi, long long s = 0) {
    // The order of the tests matters: the month is checked before month_days uses it as an index.
    // A refusal is not an error; the callers then leave the value to the slower Timestamp route,
    // which decides whether it raises.
    return y >= 1 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= month_days(y, static_cast<int>(mo)) &&
           h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
}

// ASCII digits only. Other characters that Python's int() would take, such as spaces, underscores
// or digits of other scripts, are turned down here and left to the slower route. An empty run
// passes, so callers fix the length first.
bool digits(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
// Expects text that digits() has accepted and does not guard against overflow. The callers pass at
// most four characters, so the largest result is 9999.
long long num(const char* s, size_t n) {
    long long v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Decimal minute code written as plain digits: 2908210930 is 2019-08-21 09:30.
bool decimal_code_us(const char* s, size_t n, long long* us) {
    // Eight digits hold month, day, hour and minute, so nine is the least that leaves a year
    // digit, and twelve keeps the year part to four. A leading zero goes to the slower route,
    // where int() drops it: "008210930" becomes 8210930, which has no year digits left and fails
    // there.
    if (n < 9 || n > 12 || s[0] == '0' || !digits(s, n)) return false;
    // The fields are cut from the right, since the year part has no fixed width. For "3512311505"
    // n is 10: the first n - 8 = 2 digits give 35 + 1990 = 2025, then come 12, 31, 15 and 05,
    // which is 2025-12-31 15:05.
    const long long y = num(s, n - 8) + 1990, mo = num(s + n - 8, 2), d = num(s + n - 6, 2),
                    h = num(s + n - 4, 2), mi = num(s + n - 2, 2);
    if (!valid_time(y, mo, d, h, mi)) return false;
    *us = epoch_us(y, mo, d, h, mi, 0);
    return true;
}

// Decodes a minute code whose fields are packed into 28 bits. From the top: 8 bits of year counted
// from 1900, 4 of month, 5 of day, 5 of hour and 6 of minute. A value outside that width gives
// false, with no Python error set, so the caller can fall back to decode_packed.
bool packed_code_us(long long v, long long* us) {
    if (v < 0 || v >= (1LL << 28)) return false;
    // For 125348446 the shifts give 119 + 1900 = 2019, month 8, day 21, hour 9 and minute 30. The
    // fields can hold more than a calendar allows, such as month 15 or minute 63, hence the
    // valid_time test that follows.
    const long long y = ((v >> 20) & 0xff) + 1900, mo = (v >> 16) & 0xf, d = (v >> 11) & 0x1f, h = (v >> 6) & 0x1f,
                    mi = v & 0x3f;
    if (!valid_time(y, mo, d, h, mi)) return false;
    *us = epoch_us(y, mo, d, h, mi, 0);
    return true;
}

// "YYYYMMDDHHMMSS" or "YYYY-MM-DD HH:MM:SS", as the Timestamp parser reads them.
bool datetime_text_us(const char* s, size_t n, long long* us) {
    long long y, mo, d, h, mi, sec;
    // The compact form is cut at fixed offsets: "20190821093000" gives 2019, 08, 21, 09, 30 and
    // 00. The dashed form below checks its separators and digit groups one by one. Other lengths,
    // such as an eight-digit date, return false and are read by the Timestamp constructor.
    if (n == 14 && digits(s, 14)) {
        y = num(s, 4), mo = num(s + 4, 2), d = num(s + 6, 2), h = num(s + 8, 2), mi = num(s + 10, 2),
        sec = num(s + 12, 2);
    } else if (n == 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' && s[16] == ':' &&
               digits(s, 4) && digits(s + 5, 2) && digits(s + 8, 2) && digits(s + 11, 2) && digits(s + 14, 2) &&
               digits(s + 17, 2)) {
        y = num(s, 4), mo = num(s + 5, 2), d = num(s + 8, 2), h = num(s + 11, 2), mi = num(s + 14, 2),
        sec = num(s + 17, 2);
    } else {
        return false;
    }
    // Years below 1000 are left to the Timestamp parser, as are impossible dates such as February
    // 30, so that its own judgement and its own error apply to them.
    if (y < 1000 || !valid_time(y, mo, d, h, mi, sec)) return false;
    *us = epoch_us(y, mo, d, h, mi, sec);
    return true;
}

// Timestamps of many microsecond values in one call: DatetimeIndex iteration.
std::vector<py::object> timestamps_of(const std::vector<long long>& us) {
    // The result has one entry per input value, in the same order. The callers depend on this:
    // they store a value's position in the batch as its slot and later use that number to index
    // this vector.
    std::vector<py::object> out;
    if (us.empty()) return out;
    // The values are copied as raw 8-byte integers in the machine's byte order, which is the
    // layout numpy reads for datetime64[us]. The array then views this bytes object and does not
    // copy it again.
    py::object buf = cv::own(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(us.data()),
                                                      static_cast<Py_ssize_t>(us.size() * sizeof(long long))));
    py::object arr = cv::own(PyObject_CallFunctionObjArgs(np_frombuffer, buf.ptr(), S_dt64us, nullptr));
    py::object index = call1(pd_DatetimeIndex, arr.ptr());
    py::object list = meth0(index.ptr(), N_tolist);
    out.reserve(us.size());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) out.push_back(cv::borrow(PyList_GET_ITEM(list.ptr(), i)));
    return out;
}

// Follows Python's int(text): surrounding blanks are accepted, and an empty string raises
// ValueError. decode_decimal relies on the latter to refuse codes that are too short.
py::object int_of_text(PyObject* text) { return cv::own(PyLong_FromUnicodeObject(text, 10)); }

// -1 is both a proper value and the error mark of the C call, so the pending exception has to be
// asked for before the result is taken.
long long as_ll(PyObject* v) {
    long long r = PyLong_AsLongLong(v);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// The Timestamp of a decimal minute code, read from its decimal digits.
py::object decode_decimal(PyObject* code) {
    py::object s = cv::own(PyObject_Str(code));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    // Gives the index that lies `back` characters before the end, or 0 when the text is shorter.
    // For 2908210930 the cuts fall at 2, 4, 6 and 8, giving 29, 08, 21, 09 and 30. For 930 the
    // first three cuts are all 0, the year part is empty, and int() raises ValueError.
    auto at = [n](Py_ssize_t back) { return n > back ? n - back : 0; };
    auto part = [&](Py_ssize_t a, Py_ssize_t b) { return cv::own(PyUnicode_Substring(s.ptr(), a, b)); };
    py::object y = int_of_text(part(0, at(8)).ptr());
    py::object mo = int_of_text(part(at(8), at(6)).ptr());
    py::object d = int_of_text(part(at(6), at(4)).ptr());
    py::object h = int_of_text(part(at(4), at(2)).ptr());
    py::object mi = int_of_text(part(at(2), n).ptr());
    // The sum is made with Python integers, so a very long year part cannot overflow in C; the
    // Timestamp constructor gets the full number and refuses it.
    py::object year = cv::own(PyNumber_Add(y.ptr(), cv::int_(1990).ptr()));
    return cv::own(PyObject_CallFunctionObjArgs(pd_Timestamp, year.ptr(), mo.ptr(), d.ptr(), h.ptr(), mi.ptr(), nullptr));
}

py::object decode_packed(PyObject* code) {
    // Takes ints and objects that offer __index__, such as numpy integers. A float or a string
    // raises TypeError here instead of being cut to an integer.
    py::object v = cv::own(PyNumber_Index(code));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || x < 0) {
        PyErr_Format(PyExc_ValueError, "a packed minute code is not negative: %R", v.ptr());
        throw py::error_already_set();
    }
    if (overflow > 0 || x >= (1LL << 28)) {
        PyErr_Format(PyExc_ValueError, "not a packed minute code (28 bits at most): %R", v.ptr());
        throw py::error_already_set();
    }
    // The fields are those of packed_code_us, but here a field outside the calendar, such as month
    // 0, raises from the constructor. The two decoders have to stay in step, because
    // packed_code_us handles the plain codes of the same replies.
    return timestamp(((x >> 20) & 0xff) + 1900, (x >> 16) & 0xf, (x >> 11) & 0x1f, (x >> 6) & 0x1f, x & 0x3f);
}

// The reverse of decode_packed: parses a time text and packs it. "20190821093000" gives (119 <<
// 20) + (8 << 16) + (21 << 11) + (9 << 6) + 30 = 125348446. Seconds are dropped, as the code has
// no place for them.
py::object encode_text(PyObject* text) {
    py::object t = call1(pd_Timestamp, text);
    const long long y = as_ll(getattr(t.ptr(), N_year).ptr()), mo = as_ll(getattr(t.ptr(), N_month).ptr()),
                    d = as_ll(getattr(t.ptr(), N_day).ptr()), h = as_ll(getattr(t.ptr(), N_hour).ptr()),
                    mi = as_ll(getattr(t.ptr(), N_minute).ptr());
    // The year field has 8 bits, so it reaches from 1900 to 1900 + 255 = 2155. A later year would
    // spill past bit 27 and an earlier one would make the sum negative. The other fields come from
    // a real Timestamp and fit their widths.
    if (y < 1900 || y > 2155) {
        PyErr_Format(PyExc_ValueError, "year %lld has no packed minute code (1900 to 2155)", y);
        throw py::error_already_set();
    }
    return cv::own(PyLong_FromLongLong(((y - 1900) << 20) | (mo << 16) | (d << 11) | (h << 6) | mi));
}

// The argument's type picks the direction. Text is encoded into a packed integer, whatever
// `binary` says; other values are decoded into a Timestamp, with `binary` choosing between the
// packed and the decimal layout.
py::object convert_dt(PyObject* date_obj, bool binary) {
    if (PyUnicode_Check(date_obj)) return encode_text(date_obj);
    return binary ? decode_packed(date_obj) : decode_decimal(date_obj);
}

PyObject* py_convert_dt(PyObject*, const cv::Args& a) { return convert_dt(a[0], cv::truthy(a[1])).release().ptr(); }

// The quote services' code of the instrument; where its own codes cannot be
// read (an ordinary error), the code part of its order_book_id.
py::object trans_code(PyObject* instrument, PyObject* with_market) {
    try {
        // The truth test sits inside the try block as well, so an ordinary error from it also
        // leads to the fallback below.
        if (!cv::truthy(with_market)) return getattr(instrument, N_symbol_hq);
        py::object market = getattr(instrument, N_market_hq);
        py::object symbol = getattr(instrument, N_symbol_hq);
        // The market form looks like "UGFF(IF1909)". quote_query later looks for the parenthesis
        // to decide under which key the code is sent, so the shape of this text matters beyond
        // this function.
        return cv::own(PyUnicode_FromFormat("%S(%S)", market.ptr(), symbol.ptr()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // "ABC123.XYZ" gives "ABC123", and an id without a dot comes back whole. No market is added
    // here even when the caller asked for one. An error in this part is not caught and reaches the
    // caller.
    py::object oid = getattr(instrument, N_order_book_id);
    py::object parts = meth1(oid.ptr(), N_split, S_dot);
    return cv::own(PySequence_GetItem(parts.ptr(), 0));
}

PyObject* py_trans_loomtide_code(PyObject*, const cv::Args& a) { return trans_code(a[0], a[1]).release().ptr(); }

// --- reply values --------------------------------------------------------------------

// float(text): plain decimal forms are read here, anything else by float().
// hot path: raw references (one call per reply value)
PyObject* float_of_utf8(const std::string& s) {
    // The filter keeps the fast path to digits, signs, dots and exponents. Texts such as "nan",
    // "inf", "1_000" or " 3.5" hold other characters and go to float(), which has its own rules
    // for them.
    bool plain = !s.empty();
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            plain = false;
            break;
        }
    if (plain) {
        char* end = nullptr;
        // The parser may stop early: for "1.2.3" it ends after "1.2". The value counts only when
        // the end pointer reaches the end of the text; otherwise the error, if one is set, is
        // cleared and float() is left to raise the usual ValueError. -1.0 needs the extra error
        // test because it also marks failure.
        double v = PyOS_string_to_double(s.c_str(), &end, nullptr);
        if (!(v == -1.0 && PyErr_Occurred()) && end == s.c_str() + s.size()) return PyFloat_FromDouble(v);
        PyErr_Clear();
    }
    // From here a null return leaves a Python error pending. The caller passes the result to
    // none_on_error, which turns a decoding error or a ValueError into None.
    PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!text) return nullptr;
    PyObject* r = PyFloat_FromString(text);
    Py_DECREF(text);
    return r;
}

// Moves an ordinary error into "no value"; anything else goes on.
PyObject* none_on_error(PyObject* v) {
    // A value passes through with its reference unchanged. A null must come with a pending Python
    // error, which is swallowed only if it derives from Exception; an interrupt or interpreter
    // exit still stops the parse.
    if (v) return v;
    if (!ordinary_error()) throw py::error_already_set();
    PyErr_Clear();
    return Py_NewRef(Py_None);
}

// `fields[fields_id.index(id)]`, with the lookup done once per reply.
class FieldNames {
public:
    FieldNames(PyObject* names, PyObject* ids) : names_(names), ids_(ids) {
        // The ids are indexed at once, so that the per-value lookups need no list search through
        // Python. `pos` is the place in the original id list, because the entry vector skips some
        // ids and its own positions no longer match the names.
        py::object seq = cv::own(PySequence_Fast(ids, "field ids must be a sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* id = PySequence_Fast_GET_ITEM(seq.ptr(), i);
            // Ids that are not str are passed over. The lookups below raise for a key that is not
            // str, so such an entry could not be found anyway.
            if (!PyUnicode_Check(id)) continue;
            Py_ssize_t len;
            const char* u = PyUnicode_AsUTF8AndSize(id, &len);
            if (!u) throw py::error_already_set();
            std::string key(u, len);
            bool seen = false;
            // Of duplicate ids the first one wins, as with list.index. The scan is linear, which
            // suits lists of about ten ids.
            for (auto& e : entries_)
                if (e.id == key) seen = true;
            if (!seen) entries_.push_back({key, i, py::object()});
        }
        by_id_ = cv::own(PyDict_New());
        for (auto& e : entries_) {
            // A name list shorter than the id list is not an error yet. The entry keeps an empty
            // name, and the failure shows up only if a reply uses that id.
            PyObject* name = PySequence_GetItem(names, e.pos);
            if (name) {
                e.name = cv::own(name);
                py::object id = cv::own(PyUnicode_DecodeUTF8(e.id.data(), static_cast<Py_ssize_t>(e.id.size()), "strict"));
                cv::chk(PyDict_SetItem(by_id_.ptr(), id.ptr(), name));
            } else {
                PyErr_Clear();  // raised again if the id is ever looked up
            }
        }
    }

    // Borrowed name for `id`, raising as list.index and indexing would.
    PyObject* name(const char* id, size_t len) {
        // Compares bytes directly, so the XML path needs no Python string for each item id. The
        // returned pointer is borrowed from the entry and holds as long as this object lives.
        for (auto& e : entries_)
            if (e.id.size() == len && std::memcmp(e.id.data(), id, len) == 0) {
                // Repeats the failed indexing so that its original error is raised now, at the
                // first use of the id.
                if (!e.name) cv::own(PySequence_GetItem(names_, e.pos));
                return e.name.ptr();
            }
        // An id the list does not know fails the whole reply with ValueError, unlike a bad value,
        // which becomes None in its cell. A field the service adds therefore has to be entered in
        // the tables before it can arrive.
        py::object text = cv::own(PyUnicode_DecodeUTF8(id, static_cast<Py_ssize_t>(len), "strict"));
        PyErr_Format(PyExc_ValueError, "%R is not in list", text.ptr());
        throw py::error_already_set();
    }
    PyObject* name(PyObject* id) {
        if (PyUnicode_CheckExact(id)) {
            // The quick route for keys that are already str. A miss goes on to the byte lookup
            // below, which either re-raises the stored failure for that id or reports that it is
            // not in the list.
            PyObject* n = PyDict_GetItemWithError(by_id_.ptr(), id);
            if (n) return n;
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (!PyUnicode_Check(id)) {
            PyErr_Format(PyExc_ValueError, "%R is not in list", id);
            throw py::error_already_set();
        }
        Py_ssize_t len;
        const char* u = PyUnicode_AsUTF8AndSize(id, &len);
        if (!u) throw py::error_already_set();
        return name(u, static_cast<size_t>(len));
    }
    // Used for an Item without an Id attribute; the message is the one a list search for None
    // would give.
    [[noreturn]] static void missing_none() {
        PyErr_SetString(PyExc_ValueError, "None is not in list");
        throw py::error_already_set();
    }

private:
    struct Entry {
        std::string id;
        Py_ssize_t pos;
        py::object name;
    };
    // Both are borrowed. The caller keeps the two lists alive while this object is in use; names_
    // is read again when a missing name has to raise.
    PyObject* names_;
    PyObject* ids_;
    std::vector<Entry> entries_;
    py::object by_id_;  // id text -> name, for ids given as str objects
};

// Calls the row fixer on `row`; the kept row (new reference), or nullptr
// when the fixer raised an ordinary error and the row is dropped.
// hot path: raw references (one call per row)
PyObject* fix_row(PyObject* fixer, PyObject* row, PyObject* previous) {
    PyObject* r;
    // The XML path passes the last kept row, or an empty dict before there is one, under the
    // keyword last_symbol_dict. The futures path passes null, and its fixer is called with the row
    // alone. A fixer has to suit the calling form of its request.
    if (previous) {
        PyObject* argv[] = {row, previous};
        static PyObject* kw = cv::chk(PyTuple_Pack(1, N_last_symbol_dict));
        r = PyObject_Vectorcall(fixer, argv, 1, kw);
    } else {
        r = PyObject_CallOneArg(fixer, row);
    }
    // The returned object replaces the row, so a fixer that edits the dict in place still has to
    // return it. Whatever it returns is kept, even None, and frame_of then hands the whole list to
    // pandas.
    if (r) return r;
    if (!ordinary_error()) throw py::error_already_set();
    PyErr_Clear();
    return nullptr;
}

// A column of ints (int64) or of Timestamps of one unit, without gaps, as
// the array pandas would infer from it; nothing when it is neither.
// hot path: raw references (per cell)
py::object typed_column(const std::vector<PyObject*>& col, Py_ssize_t n) {
    // Tries both readings in one pass and gives up at the first gap or at the first cell that
    // rules out both. The tests are for exact types: bools do not count as ints, and NaT does not
    // count as a Timestamp. There must be at least one row, which frame_of ensures.
    bool ints = true, stamps = true;
    for (PyObject* v : col) {
        if (!v) return py::object();
        ints = ints && PyLong_CheckExact(v);
        stamps = stamps && Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(pd_Timestamp);
        if (!ints && !stamps) return py::object();
    }
    // A bytearray is writable, so the numpy array made over it is writable too; over a bytes
    // object it would be read-only, and so might be the column of the finished table.
    py::object buf = cv::own(PyByteArray_FromStringAndSize(nullptr, n * static_cast<Py_ssize_t>(sizeof(long long))));
    long long* out = reinterpret_cast<long long*>(PyByteArray_AS_STRING(buf.ptr()));
    if (ints) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            int overflow = 0;
            // An int beyond 64 bits cannot be stored in the array, so the whole column goes back
            // to the caller as "nothing" and reaches pandas as a list.
            out[i] = PyLong_AsLongLongAndOverflow(col[static_cast<size_t>(i)], &overflow);
            if (overflow) return py::object();
        }
        return cv::own(PyObject_CallFunctionObjArgs(np_frombuffer, buf.ptr(), S_int64, nullptr));
    }
    // The first cell's unit sets the unit of the column. Each later cell must have the same one,
    // as the finished array has a single unit.
    py::object unit = getattr(col[0], N_unit);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = col[static_cast<size_t>(i)];
        PyObject* u = PyObject_GetAttr(v, N_unit);
        if (!u) throw py::error_already_set();
        const bool same = u == unit.ptr() || PyUnicode_Compare(u, unit.ptr()) == 0;
        Py_DECREF(u);
        // The tests form a chain: the time zone is read only if the unit matches, and the value
        // only if there is no time zone. Any break leaves `ns` null, so the single test below
        // covers them all, whether or not an error is pending.
        PyObject* tz = same ? PyObject_GetAttr(v, N_tzinfo) : nullptr;
        const bool naive = tz == Py_None;
        Py_XDECREF(tz);
        PyObject* ns = naive ? PyObject_GetAttr(v, N_value) : nullptr;
        if (!ns) {
            PyErr_Clear();  // another unit, a time zone, or out of the nanosecond range
            return py::object();
        }
        out[i] = PyLong_AsLongLong(ns);
        Py_DECREF(ns);
        if (out[i] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return py::object();
        }
    }
    // Timestamp.value counts nanoseconds whatever the unit, so the buffer is first read as
    // datetime64[ns] and then cast to the unit of the cells. In a column of unit "s", a value of
    // 1,000,000,000 becomes 1 second.
    py::object arr = cv::own(PyObject_CallFunctionObjArgs(np_frombuffer, buf.ptr(), S_dt64ns, nullptr));
    py::object dtype = cv::own(PyUnicode_FromFormat("datetime64[%U]", unit.ptr()));
    return meth1(arr.ptr(), N_astype, dtype.ptr());
}

// The result table of a list of row dicts: what DataFrame(rows) gives.
// Columns follow the keys in order of first appearance; a column of floats
// (and gaps) is handed over as one float64 array, any other as a list of its
// values (NaN in the gaps), for pandas to infer as it would from the rows.
py::object frame_of(PyObject* rows) {
    const Py_ssize_t n = PyList_GET_SIZE(rows);
    if (n == 0) return call1(pd_DataFrame, rows);
    // One row that is not a plain dict, for instance because a fixer returned something else,
    // sends the whole list to pandas. The code below reads the rows with the dict calls of the C
    // interface and needs real dicts.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyDict_CheckExact(PyList_GET_ITEM(rows, i))) return call1(pd_DataFrame, rows);

    std::vector<PyObject*> keys;                  // borrowed from the rows, which outlive this call
    py::object position = cv::own(PyDict_New());  // key -> column
    std::vector<std::vector<PyObject*>> cells;    // per column, one borrowed value per row (null: gap)
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(rows, i);
        Py_ssize_t pos = 0, at = 0;
        PyObject *k, *v;
        while (PyDict_Next(row, &pos, &k, &v)) {
            size_t col;
            // `at` counts the keys within this row, and the comparison is by pointer. It usually
            // hits because FieldNames gives out the same name objects for each row, so most cells
            // need no hash lookup.
            if (static_cast<size_t>(at) < keys.size() && keys[static_cast<size_t>(at)] == k) {
                col = static_cast<size_t>(at);  // the usual case: the same keys in the same order
            } else {
                // Only str keys hash and compare without running Python code,
                // which could change the rows whose values are borrowed here.
                if (!PyUnicode_CheckExact(k)) return call1(pd_DataFrame, rows);
                PyObject* c = PyDict_GetItemWithError(position.ptr(), k);
                if (c) {
                    col = PyLong_AsSize_t(c);
                } else {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    col = keys.size();
                    keys.push_back(k);
                    // A new column starts with gaps for all rows, so rows already passed need no
                    // further work. With rows {a, b} and {a, c}, c becomes column 2 with a gap in
                    // row 0, and b has a gap in row 1.
                    cells.emplace_back(static_cast<size_t>(n), nullptr);
                    cv::chk(PyDict_SetItem(position.ptr(), k, cv::own(PyLong_FromSize_t(col)).ptr()));
                }
            }
            cells[col][static_cast<size_t>(i)] = v;
            ++at;
        }
    }
    py::object columns = cv::own(PyDict_New());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t c = 0; c < keys.size(); ++c) {
        const std::vector<PyObject*>& col = cells[c];
        // None and gaps do not count against a float column, since both can become NaN in the
        // array.
        bool floats = true;
        for (PyObject* v : col)
            if (v && v != Py_None && !PyFloat_Check(v)) {
                floats = false;
                break;
            }
        // Tells a float column from one that holds nothing but None and gaps. The latter passes
        // the float test above without a single float, and has to stay a list so that its None
        // values survive.
        bool any_float = false;
        for (PyObject* v : col)
            if (v && v != Py_None) any_float = true;
        py::object values;
        // The typed arrays are tried just for columns that are not floats. A null result is no
        // failure; it means the column takes the list branch below.
        if (!(floats && any_float)) values = typed_column(col, n);
        if (values) {
            // ints or Timestamps, as one array
        } else if (floats && any_float) {
            py::object buf = cv::own(PyByteArray_FromStringAndSize(nullptr, n * static_cast<Py_ssize_t>(sizeof(double))));
            double* out = reinterpret_cast<double*>(PyByteArray_AS_STRING(buf.ptr()));
            // [3.5, None, gap] becomes [3.5, NaN, NaN]. The cells were checked above to be floats,
            // None or null, which the unchecked read of the double depends on.
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* v = col[static_cast<size_t>(i)];
                out[i] = (v && v != Py_None) ? PyFloat_AS_DOUBLE(v) : nan;
            }
            values = cv::own(PyObject_CallFunctionObjArgs(np_frombuffer, buf.ptr(), S_float64, nullptr));
        } else {
            values = cv::own(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* v = col[static_cast<size_t>(i)];
                PyList_SET_ITEM(values.ptr(), i, Py_NewRef(v ? v : F_nan));
            }
        }
        // A dict keeps its insertion order, and this sets the order of the table's columns: the
        // order in which the keys were first met.
        cv::chk(PyDict_SetItem(columns.ptr(), keys[c], values.ptr()));
    }
    return call1(pd_DataFrame, columns.ptr());
}

// A table without rows and without columns. Callers that index a column have to check for
// emptiness first.
py::object empty_frame() {
    py::object rows = cv::own(PyList_New(0));
    return frame_of(rows.ptr());
}

// --- XML replies ---------------------------------------------------------------------

struct XmlItem {
    std::string id;
    std::string text;
    bool has_id = false;
    bool has_value = false;  // a Value child; its text is None when empty
};
// A record holds positions, not pointers, because the vectors it refers to grow and move while the
// document is read. Its items are the half-open range from first_item up to, but not including,
// end_item; a record without items has both equal.
struct XmlRecord {
    size_t code_index;
    size_t first_item, end_item;
};
struct XmlReply {
    // The flag tells a missing Code attribute from an empty one: the first gives None as ticker,
    // the second an empty string.
    std::vector<std::pair<bool, std::string>> codes;  // CodeIndex Code attributes
    std::vector<XmlRecord> records;
    std::vector<XmlItem> items;
};

// Reads the quote reply layout: root / DataResult / CodeIndex / Record /
// Item / Value, each level among the direct children of the one above.
struct XmlReader {
    XmlReply* out;
    // Number of elements open at the moment, the root counting as 1. In
    // <R><DataResult><CodeIndex><Record><Item><Value> the depths run from 1 to 6, and start()
    // accepts each name only at its own depth.
    int depth = 0;
    bool found_result = false;
    // Each field holds the depth of the open element of its level, or 0 when none is open. start()
    // sets them, and end() clears the one whose depth matches the closing element.
    int in_result = 0, in_code = 0, in_record = 0, in_item = 0, in_value = 0;
    bool item_has_value = false;
    bool capturing = false;
    bool doctype = false;

    // expat passes attributes as a flat array of name, value, name, value, closed by a null, hence
    // the step of two. The result points into expat's memory and must be copied before the handler
    // returns.
    static const char* attr(const char** atts, const char* name) {
        for (; atts && atts[0]; atts += 2)
            if (std::strcmp(atts[0], name) == 0) return atts[1];
        return nullptr;
    }

    static void start(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* r = static_cast<XmlReader*>(ud);
        ++r->depth;
        r->capturing = false;  // an element's text is what precedes its first child
        const int d = r->depth;
        // Only the first DataResult under the root is read: found_result stays set after it
        // closes, so later ones are passed over with everything in them.
        if (d == 2 && !r->found_result && std::strcmp(name, "DataResult") == 0) {
            r->found_result = true;
            r->in_result = d;
        } else if (r->in_result && d == 3 && std::strcmp(name, "CodeIndex") == 0) {
            r->in_code = d;
            const char* code = attr(atts, "Code");
            // An entry is added even without a Code attribute, because the records that follow
            // refer to the last entry by position.
            r->out->codes.emplace_back(code != nullptr, code ? code : "");
        } else if (r->in_code && d == 4 && std::strcmp(name, "Record") == 0) {
            r->in_record = d;
            const size_t at = r->out->items.size();
            // The range starts out empty and is extended by one with each Item below. codes.size()
            // - 1 is at least 0 here, since a Record is accepted only inside an open CodeIndex,
            // which has added its entry.
            r->out->records.push_back({r->out->codes.size() - 1, at, at});
        } else if (r->in_record && d == 5 && std::strcmp(name, "Item") == 0) {
            r->in_item = d;
            // Reset for each Item, so that the first Value child of an item is taken and later
            // ones are ignored instead of being joined to its text.
            r->item_has_value = false;
            const char* id = attr(atts, "Id");
            r->out->items.emplace_back();
            XmlItem& it = r->out->items.back();
            it.has_id = id != nullptr;
            if (id) it.id = id;
            r->out->records.back().end_item = r->out->items.size();
        } else if (r->in_item && d == 6 && !r->item_has_value && std::strcmp(name, "Value") == 0) {
            r->item_has_value = true;
            r->in_value = d;
            r->capturing = true;
            r->out->items.back().has_value = true;
        }
    }

    static void end(void* ud, const XML_Char*) {
        auto* r = static_cast<XmlReader*>(ud);
        // `d` is the depth of the element being closed; the counter then drops to that of its
        // parent. As d is at least 1, it cannot match a field that is 0, and an unknown element at
        // some depth clears nothing.
        const int d = r->depth--;
        r->capturing = false;
        if (d == r->in_value) r->in_value = 0;
        else if (d == r->in_item) r->in_item = 0;
        else if (d == r->in_record) r->in_record = 0;
        else if (d == r->in_code) r->in_code = 0;
        else if (d == r->in_result) r->in_result = 0;
    }

    static void chars(void* ud, const XML_Char* s, int len) {
        auto* r = static_cast<XmlReader*>(ud);
        // expat may deliver the text of one element in several calls, so the pieces are appended.
        // The last item is the right target, because capturing starts only with a Value inside an
        // open Item.
        if (r->capturing) r->out->items.back().text.append(s, static_cast<size_t>(len));
    }

    static void start_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* r = static_cast<XmlReader*>(ud);
        // Just records the event. read_xml_reply looks at the flag between chunks and again after
        // the parser is freed, and raises from there; no exception has to pass through expat's C
        // code.
        r->doctype = true;
    }
};

[[noreturn]] void raise_parse_error(const char* text, long line, long column, int code) {
    py::object msg = cv::own(PyUnicode_FromFormat("%s: line %ld, column %ld", text, line, column));
    py::object err = call1(ParseError, msg.ptr());
    py::object c = cv::own(PyLong_FromLong(code));
    py::object pos = py::make_tuple(line, column);
    setattr(err.ptr(), N_code, c.ptr());
    setattr(err.ptr(), N_position, pos.ptr());
    PyErr_SetObject(ParseError, err.ptr());
    throw py::error_already_set();
}

// A reply larger than the settings allow is refused before anything parses it.
void bound_reply(PyObject* reply) {
    // Bytes and bytearrays are measured in bytes, a str in characters. Other types return at once
    // and fail or pass in the code that reads them.
    Py_ssize_t size;
    if (PyBytes_Check(reply)) size = PyBytes_GET_SIZE(reply);
    else if (PyByteArray_Check(reply)) size = PyByteArray_GET_SIZE(reply);
    else if (PyUnicode_Check(reply)) size = PyUnicode_GET_LENGTH(reply);
    else return;  // the parser judges it
    py::object cap = cv::own(PyObject_GetAttrString(setting, "QUOTE_MAX_REPLY_BYTES"));
    const long long limit = PyLong_AsLongLong(cap.ptr());
    if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A reply of exactly the limit passes: with a limit of 1000, size 1000 is read and 1001 raises
    // ValueError. In the futures path this happens inside the guarded block and ends as a warning
    // with an empty table; in the XML path it reaches the caller.
    if (size > limit) {
        const std::string msg = "行情回复超过大小上限 QUOTE_MAX_REPLY_BYTES (" + std::to_string(limit) + " 字节)";
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        throw py::error_already_set();
    }
}

// The reply as a quote document. Decoded as GB2312 first (strict); the parser
// reads no document type declaration, so no entity is declared, loaded or
// fetched: a reply that carries one is refused.
XmlReply read_xml_reply(PyObject* reply) {
    bound_reply(reply);
    py::object text;
    // Plain bytes are decoded directly. Other objects are asked through their own decode method,
    // which may return anything, hence the check for str that follows.
    if (PyBytes_CheckExact(reply))
        text = cv::own(PyUnicode_Decode(PyBytes_AS_STRING(reply), PyBytes_GET_SIZE(reply), "gb2312", "strict"));
    else
        text = meth1(reply, N_decode, S_gb2312);
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_SetString(PyExc_TypeError, "the decoded reply is not text");
        throw py::error_already_set();
    }
    Py_ssize_t len;
    // The pointer belongs to `text`, so that object has to stay alive until the parser is done.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!utf8) throw py::error_already_set();
    // This search runs before a parser exists, so there is nothing to free when it raises. It
    // looks at the raw text, so a reply that merely mentions one of these marks in a comment or a
    // value is refused too. The position in the error is a fixed one, not the place of the mark.
    if (std::strstr(utf8, "<!DOCTYPE") != nullptr || std::strstr(utf8, "<!ENTITY") != nullptr)
        raise_parse_error("document type declarations are refused in quote replies", 1, 0, 0);

    XmlReply out;
    XmlReader reader;
    reader.out = &out;
    // The encoding given here overrides the one in the XML declaration. That is needed because the
    // text has been re-encoded as UTF-8, while its first line may still name gb2312. With "}" as
    // separator, a name in a namespace arrives as "uri}name" and does not match the plain names in
    // XmlReader.
    XML_Parser p = expat->ParserCreate_MM("utf-8", nullptr, "}");
    if (!p) throw std::bad_alloc();
    expat->SetUserData(p, &reader);
    expat->SetElementHandler(p, XmlReader::start, XmlReader::end);
    expat->SetCharacterDataHandler(p, XmlReader::chars);
    expat->SetStartDoctypeDeclHandler(p, XmlReader::start_doctype);
    const char* at = utf8;
    Py_ssize_t left = len;
    enum XML_Status st = XML_STATUS_OK;
    // The loop body runs at least once, so an empty text still reaches the parser as a final,
    // empty chunk and gives a proper parse error instead of an empty result.
    do {
        // expat takes the length as an int, so a longer text is fed in pieces of at most 2^30
        // bytes. The last argument is true for the final piece, which makes expat check that the
        // document is complete.
        const int chunk = static_cast<int>(left > (1 << 30) ? (1 << 30) : left);
        left -= chunk;
        st = expat->Parse(p, at, chunk, left == 0);
        at += chunk;
    } while (st == XML_STATUS_OK && left > 0 && !reader.doctype);
    if (st != XML_STATUS_OK) {
        // Code, line and column are read before ParserFree, as the parser holds them. The raise
        // comes after it, because it leaves the function at once and the parser would otherwise
        // leak.
        const enum XML_Error code = expat->GetErrorCode(p);
        const long line = static_cast<long>(expat->GetErrorLineNumber(p));
        const long col = static_cast<long>(expat->GetErrorColumnNumber(p));
        const std::string msg = expat->ErrorString(code);
        expat->ParserFree(p);
        raise_parse_error(msg.c_str(), line, col, static_cast<int>(code));
    }
    expat->ParserFree(p);
    if (reader.doctype) raise_parse_error("document type declarations are refused in quote replies", 1, 0, 0);
    return out;
}

// How the value of item "1" is read: stock minute bars use DecimalCode, stock daily bars
// TimestampText. OptionText covers both option replies and decides by length: eight characters are
// a date for the Timestamp constructor, other lengths a decimal minute code.
enum class TimeMode { DecimalCode, TimestampText, OptionText };

// Turns a parsed XML reply into the result frame, fixing each row.
// hot path: raw references (per reply value)
py::object rows_of_xml(const XmlReply& x, PyObject* names, PyObject* ids, TimeMode mode, PyObject* fixer) {
    FieldNames lookup(names, ids);
    // Plain time codes first, in one batch; the rest go through Timestamp.
    std::vector<long long> batch;
    // One entry per item of the reply: the position of its time in `stamps`, or -1. An item left
    // at -1 is decoded on its own in the row loop, so a code the batch cannot read is not lost.
    std::vector<long> slot(x.items.size(), -1);
    if (mode != TimeMode::TimestampText) {
        for (size_t i = 0; i < x.items.size(); ++i) {
            const XmlItem& it = x.items[i];
            if (!it.has_id || it.id != "1" || it.text.empty()) continue;
            if (mode == TimeMode::OptionText && it.text.size() == 8) continue;
            long long us;
            if (decimal_code_us(it.text.data(), it.text.size(), &us)) {
                slot[i] = static_cast<long>(batch.size());
                batch.push_back(us);
            }
        }
    }
    std::vector<py::object> stamps = timestamps_of(batch);

    std::vector<py::object> codes;
    codes.reserve(x.codes.size());
    // One Python string per CodeIndex, shared by its records. A None stands in where the Code
    // attribute is missing.
    for (auto& c : x.codes)
        codes.push_back(c.first ? cv::own(PyUnicode_DecodeUTF8(c.second.data(), c.second.size(), "strict"))
                                : cv::borrow(Py_None));

    const bool fix = fixer && fixer != Py_None && cv::truthy(fixer);
    py::object kept = cv::own(PyList_New(0));
    // Starts as an empty dict, so that a fixer reading last_symbol_dict gets a dict for the first
    // row as well.
    py::object previous = cv::own(PyDict_New());
    for (const XmlRecord& rec : x.records) {
        py::object row = cv::own(PyDict_New());
        // Set before the items, which makes the ticker the first column of the table.
        cv::chk(PyDict_SetItem(row.ptr(), S_ticker, codes[rec.code_index].ptr()));
        for (size_t i = rec.first_item; i < rec.end_item; ++i) {
            const XmlItem& it = x.items[i];
            // The row already has its ticker from the CodeIndex. Skipping the item before the name
            // lookup also lets the option id list do without "5".
            if (it.has_id && it.id == "5") continue;
            py::object value;
            if (!it.has_value) {
                value = cv::borrow(Py_None);  // no Value: its text cannot be read
            } else if (it.text.empty()) {
                // A Value without text: float(None) and int(None) fail, while
                // the Timestamp constructor makes NaT of it.
                PyObject* v = nullptr;
                if (mode == TimeMode::TimestampText && it.has_id && it.id == "1")
                    v = PyObject_CallOneArg(pd_Timestamp, Py_None);
                value = v ? cv::own(v) : cv::borrow(Py_None);
                if (!v && PyErr_Occurred()) value = cv::own(none_on_error(nullptr));
            } else if (it.has_id && it.id == "1") {
                // Batched times are taken from the vector by slot. The branch below handles the
                // others one at a time, with Python's own parsing rules.
                if (slot[i] >= 0) {
                    value = stamps[static_cast<size_t>(slot[i])];
                } else {
                    PyObject* text = PyUnicode_DecodeUTF8(it.text.data(), it.text.size(), "strict");
                    PyObject* v = nullptr;
                    if (text) {
                        if (mode == TimeMode::TimestampText ||
                            (mode == TimeMode::OptionText && PyUnicode_GET_LENGTH(text) == 8)) {
                            v = PyObject_CallOneArg(pd_Timestamp, text);
                        } else {
                            // The text goes through int() before its digits are cut, which drops
                            // blanks and leading zeros that would shift or spoil the parts.
                            PyObject* code = PyLong_FromUnicodeObject(text, 10);
                            if (code) {
                                // The C++ exception is turned back into a pending Python error, so
                                // that `code` and `text` are released on the normal path and
                                // none_on_error sees the same kind of failure from both branches.
                                try {
                                    v = decode_decimal(code).release().ptr();
                                } catch (py::error_already_set& e) {
                                    e.restore();
                                }
                                Py_DECREF(code);
                            }
                        }
                        Py_DECREF(text);
                    }
                    // A time that cannot be read leaves None in its cell; the row itself stays and
                    // still goes to the fixer.
                    value = cv::own(none_on_error(v));
                }
            } else {
                value = cv::own(none_on_error(float_of_utf8(it.text)));
            }
            // For an item without an Id, the left side of the comma raises, so the null after it
            // is not used. Unlike a bad value, a bad id ends the whole parse.
            PyObject* name = it.has_id ? lookup.name(it.id.data(), it.id.size()) : (FieldNames::missing_none(), nullptr);
            cv::chk(PyDict_SetItem(row.ptr(), name, value.ptr()));
        }
        if (fix) {
            PyObject* r = fix_row(fixer, row.ptr(), previous.ptr());
            // `previous` is left alone here, so the next row is compared with the last row that
            // was kept, not with the dropped one.
            if (!r) continue;
            row = cv::own(r);
        }
        cv::chk(PyList_Append(kept.ptr(), row.ptr()));
        // The row as the fixer returned it, not as it was read. It is also the object in `kept`,
        // so a fixer that changes last_symbol_dict changes a finished row.
        previous = row;
    }
    return frame_of(kept.ptr());
}

// --- requests and BaseDataRequest ----------------------------------------------------

// The datetime selector: "12289(start-end)" with packed minute codes, or
// "16384(YYYYMMDD-YYYYMMDD)".
py::object selector(PyObject* self, bool minute) {
    // Both bounds must have been set through set_start and set_end; they are None after
    // construction, and the conversions below cannot make a selector from that.
    py::object start = getattr(self, N_start_date);
    py::object end = getattr(self, N_end_dates);
    if (minute) {
        // get_livequote sets the bounds as text, and convert_dt encodes text whatever its flag
        // says. "20190821093000" and "20190821150000" give "12289(125348446-125348800)".
        py::object a = convert_dt(start.ptr(), false);
        py::object b = convert_dt(end.ptr(), false);
        return cv::own(PyUnicode_FromFormat("12289(%S-%S)", a.ptr(), b.ptr()));
    }
    // Daily bounds are cut to the date: the same two texts give "16384(20190821-20190821)".
    py::object a = meth1(call1(pd_Timestamp, start.ptr()).ptr(), N_strftime, S_ymd);
    py::object b = meth1(call1(pd_Timestamp, end.ptr()).ptr(), N_strftime, S_ymd);
    return cv::own(PyUnicode_FromFormat("16384(%S-%S)", a.ptr(), b.ptr()));
}

py::object joined_ids(PyObject* ids) { return meth1(S_comma, N_join, ids); }

// method, codelist or code, datetime, datatype
py::object quote_query(PyObject* symbol, bool always_codelist, PyObject* datetime_sel, PyObject* ids) {
    py::object q = cv::own(PyDict_New());
    cv::chk(PyDict_SetItem(q.ptr(), S_method, S_quote));
    PyObject* key = S_codelist;
    // A code with a market part, such as "UGFF(IF1909)", is sent as codelist; a bare code, such as
    // the fallback of trans_code, as code. Option requests ask for codelist in either case.
    if (!always_codelist && cv::chk(PySequence_Contains(symbol, S_paren)) == 0) key = S_code;
    cv::chk(PyDict_SetItem(q.ptr(), key, symbol));
    cv::chk(PyDict_SetItem(q.ptr(), S_datetime, datetime_sel));
    // The ids become one text such as "1,7,8". Join needs them to be str, and their order here
    // does not affect parsing, which goes by the id of each item.
    py::object joined = joined_ids(ids);
    cv::chk(PyDict_SetItem(q.ptr(), S_datatype, joined.ptr()));
    return q;
}

py::object quarry(PyObject* self, PyObject* service, PyObject* url, PyObject* data) {
    // Read from the instance, which got its lt_api at construction. An object placed on the
    // instance afterwards is used from the next call on.
    py::object api = getattr(self, N_lt_api);
    py::object fn = getattr(api.ptr(), N_quarry_request);
    PyObject* argv[] = {service, url, data};
    static PyObject* kw = cv::chk(PyTuple_Pack(3, N_service, N_url, N_data));
    return cv::own(PyObject_Vectorcall(fn.ptr(), argv, 0, kw));
}

void log_end(PyObject* self, double t0, double t1, PyObject* reply) {
    // The callers log right after the service call and before parsing, so this entry can appear
    // for a reply that then fails to parse. The size is what sys.getsizeof reports, which includes
    // the object's own overhead.
    py::object extra = cv::own(PyDict_New());
    cv::chk(PyDict_SetItem(extra.ptr(), S_usetime, cv::float_(t1 - t0).ptr()));
    cv::chk(PyDict_SetItem(extra.ptr(), S_size, call1(sys_getsizeof, reply).ptr()));
    cv::chk(PyDict_SetItem(extra.ptr(), S_tradeType, getattr(self, N_type).ptr()));
    log_extra(system_log().ptr(), N_info, S_get_livequote_end, extra.ptr());
}

PyObject* BaseDataRequest_init(PyObject* self, const cv::Args& a) {
    py::object extra = a[1] ? cv::borrow(a[1]) : cv::own(PyDict_New());  // `...`: a new dict each time
    setattr(self, N_extra_params, extra.ptr());
    setattr(self, N_instrument, a[0]);
    // A starting value: the stock and futures constructors replace it with the quote code, while
    // the option constructor leaves it and stores its code under symbol_hq.
    setattr(self, N_symbol, getattr(a[0], N_order_book_id).ptr());
    setattr(self, N_data_fix_fn, a[2]);
    // set_start and set_end fill these two before a handler runs; LiveQuote does so on each
    // get_livequote call.
    setattr(self, N_start_date, Py_None);
    setattr(self, N_end_dates, Py_None);
    setattr(self, N_type, S_default);
    setattr(self, N_lt_api, getattr(hubcall, N_lt_api).ptr());
    Py_RETURN_NONE;
}

// BaseDataRequest.__init__ as called with a FASTCALL vector: the stock and
// option requests hand it their arguments, as super().__init__(*args, **kwargs).
cv::FastMeth base_init;

// set_start (End false: start_date) and set_end (end_dates).
template <bool End>
PyObject* BaseDataRequest_set_bound(PyObject* self, const cv::Args& a) {
    setattr(self, End ? N_end_dates : N_start_date, a[0]);
    Py_RETURN_NONE;
}

PyObject* BaseDataRequest_not_implemented(PyObject*, PyObject*) {
    // Stands behind handle_daily and handle_minute of the base class, so a request class has to
    // bring its own versions of both.
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// --- StockBaseDataRequest ------------------------------------------------------------

PyObject* StockBaseDataRequest_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CV_TRY
    cv::own(base_init(self, args, nargs, kwnames));
    // These lines follow base_init because it sets `type` and `symbol` to general defaults; run
    // earlier, they would be overwritten.
    setattr(self, N_fields, STOCK_FIELDS_REMOTE);
    setattr(self, N_fields_id, STOCK_FIELDS_REMOTE_ID);
    setattr(self, N_type, S_stock);
    py::object instrument = getattr(self, N_instrument);
    setattr(self, N_symbol, trans_code(instrument.ptr(), Py_True).ptr());
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* StockBaseDataRequest_handle_minute(PyObject* self, const cv::Args& a) {
    // "m" asks for minute bars, and any other value means daily bars. The choice settles both the
    // form of the selector and the way the times in the reply are read.
    const bool minute = cv::eq(a[0], S_m);
    py::object symbol = getattr(self, N_symbol);
    py::object sel = selector(self, minute);
    py::object ids = getattr(self, N_fields_id);
    py::object query = quote_query(symbol.ptr(), false, sel.ptr(), ids.ptr());
    const double t0 = now_seconds();
    py::object reply = quarry(self, S_level2, S_vantor, query.ptr());
    const double t1 = now_seconds();
    log_end(self, t0, t1, reply.ptr());
    XmlReply x = read_xml_reply(reply.ptr());
    // Names, ids and fixer are read from the instance, so a subclass can bring its own lists. They
    // must keep matching positions, and the ids are also what the request asked for.
    py::object names = getattr(self, N_fields);
    ids = getattr(self, N_fields_id);
    py::object fixer = getattr(self, N_data_fix_fn);
    return rows_of_xml(x, names.ptr(), ids.ptr(), minute ? TimeMode::DecimalCode : TimeMode::TimestampText,
                       fixer.ptr())
        .release()
        .ptr();
}

PyObject* StockBaseDataRequest_handle_daily(PyObject* self, PyObject*) {
    // Goes through the attribute, so a subclass that overrides handle_minute changes the daily
    // call too.
    return PyObject_CallMethodOneArg(self, N_handle_minute, S_d);
}

// --- FutureBaseDataRequest -----------------------------------------------------------

PyObject* FutureBaseDataRequest_init(PyObject* self, const cv::Args& a) {
    // super().__init__(instrument, extra_params, **kwargs); `...`: the shared default
    PyObject* argv[] = {a[0], cv::opt(a[1], futures_default_params)};
    // Passes the instrument and the extra parameters by position and hands on the remaining
    // keywords, such as data_fix_fn, by name. A keyword the base constructor does not know is
    // therefore refused there.
    cv::KwStack call(argv, 2, a.extra());
    if (!call.ok()) throw py::error_already_set();
    cv::own(base_init(self, call.args(), call.nargs(), call.kwnames()));
    py::object inst = getattr(self, N_instrument);
    setattr(self, N_symbol, trans_code(inst.ptr(), Py_True).ptr());
    setattr(self, N_type, S_futures);
    Py_RETURN_NONE;
}

// self.<name>(**kwargs).
PyObject* call_kw(PyObject* self, PyObject* name, PyObject* kwargs) {
    py::object fn = getattr(self, name);
    // PyObject_Call requires a tuple for the positional arguments even when there are none.
    // Looking the method up by name lets a subclass replace it.
    py::object noargs = cv::own(PyTuple_New(0));
    return PyObject_Call(fn.ptr(), noargs.ptr(), kwargs);
}

PyObject* future_handle(PyObject* self, bool minute) {
    CV_TRY
    py::object symbol = getattr(self, N_symbol);
    py::object sel = selector(self, minute);
    py::object query =
        quote_query(symbol.ptr(), false, sel.ptr(), minute ? FUTURE_FIELDS_ID : FUTURE_DAILY_REMOTE_ID);
    py::object kwargs = cv::own(PyDict_New());
    cv::chk(PyDict_SetItem(kwargs.ptr(), N_freq, minute ? S_m : S_d));
    // The query is merged after freq. quarry_quota then takes freq as its named argument, and the
    // remaining keywords, exactly this query, are what it sends to the service.
    cv::chk(PyDict_Update(kwargs.ptr(), query.ptr()));
    return call_kw(self, N_quarry_quota, kwargs.ptr());
    CV_CATCH(nullptr)
}
PyObject* FutureBaseDataRequest_handle_minute(PyObject* self, PyObject*) { return future_handle(self, true); }
PyObject* FutureBaseDataRequest_handle_daily(PyObject* self, PyObject*) { return future_handle(self, false); }

// A refused or failed service call gives an empty table, with one warning.
void warn_futures_failure(PyObject* self, PyObject* reason) {
    py::object extra = cv::own(PyDict_New());
    // A missing symbol must not hide the failure being reported, so it is logged as None.
    PyObject* sym = PyObject_GetAttr(self, N_symbol);
    if (!sym) {
        PyErr_Clear();
        sym = Py_NewRef(Py_None);
    }
    py::object symbol = cv::own(sym);
    cv::chk(PyDict_SetItem(extra.ptr(), N_symbol, symbol.ptr()));
    cv::chk(PyDict_SetItem(extra.ptr(), S_reason, reason));
    cv::chk(PyDict_SetItem(extra.ptr(), S_tradeType, S_futures));
    log_extra(system_log().ptr(), N_warn, S_get_livequote_fail, extra.ptr());
}

// Packed is for minute bars of the UGFF market, whose times are packed codes. Text covers the
// other minute bars and the daily ones.
enum class FutureTime { Packed, Text };

// hot path: raw references (a row's time value that is not batched)
PyObject* future_time_value(PyObject* v, FutureTime mode) {
    if (mode == FutureTime::Packed) {
        // The exception is restored as a pending Python error, so the caller can treat this
        // function like a C call that returns null on failure.
        try {
            return convert_dt(v, true).release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    // The value is turned into text first because the Timestamp constructor takes a bare integer
    // as nanoseconds since the epoch: 20190821093000 would land on the first day of 1970, while
    // the text is read as the date and time it shows.
    PyObject* text = PyObject_Str(v);
    if (!text) return nullptr;
    PyObject* r = PyObject_CallOneArg(pd_Timestamp, text);
    Py_DECREF(text);
    return r;
}

// The quick test for the batch: true with the microseconds, or false when the value needs
// future_time_value. A false return leaves no Python error behind, so the collecting loop can
// simply go on.
bool future_time_us(PyObject* v, FutureTime mode, long long* us) {
    if (mode == FutureTime::Packed) {
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        return packed_code_us(x, us);
    }
    if (PyUnicode_CheckExact(v)) {
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(v, &n);
        if (!s) {
            PyErr_Clear();
            return false;
        }
        return datetime_text_us(s, static_cast<size_t>(n), us);
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || x < 0) {
            PyErr_Clear();
            return false;
        }
        // Integer times are judged by their digits: 20190821093000 has 14 and is read here, while
        // 20190821 has 8 and goes to the Timestamp constructor.
        const std::string s = std::to_string(x);
        return datetime_text_us(s.data(), s.size(), us);
    }
    return false;
}

// The rows' walk is the measured path: borrowed keys and values are held
// while each row is built, and the reply's rows are a tuple under the walk.
PyObject* FutureBaseDataRequest_quarry_quota(PyObject* self, const cv::Args& a) {
    PyObject* freq = a[0];
    PyObject* params = a.extra();
    const bool minute = cv::eq(freq, S_m);
    // The names and ids must be the pair that future_handle asked for, since the reply uses those
    // ids. Minute replies know out_size, in_size and deal_cnt; daily ones have settle and
    // avg_price instead.
    PyObject* names = minute ? FUTURE_FIELDS_REMOTE : FUTURE_DAILY_REMOTE;
    PyObject* ids = minute ? FUTURE_FIELDS_ID : FUTURE_DAILY_REMOTE_ID;
    py::object instrument = getattr(self, N_instrument);
    FutureTime tmode = FutureTime::Text;
    if (minute && cv::eq(getattr(instrument.ptr(), N_market_hq).ptr(), S_UGFF)) tmode = FutureTime::Packed;

    // The service call, guarded as one block.
    py::object reply;
    py::object failure;
    // Errors in this block, from the call itself, the size limit, the JSON text or a reply without
    // an "error" key, become the failure text. Interrupts go through.
    try {
        py::object market = getattr(instrument.ptr(), N_market_hq);
        PyObject* service = cv::eq(market.ptr(), S_UGFF) ? S_ugf : S_cnfutures;
        py::object raw = quarry(self, service, S_quote, params);
        bound_reply(raw.ptr());
        reply = call1(json_loads, raw.ptr());
        py::object error = cv::own(PyObject_GetItem(reply.ptr(), S_error));
        // A null in the JSON arrives as None and means success. Any other value, even an empty
        // string or 0, is treated as a refusal and logged as the reason.
        if (error.ptr() != Py_None) failure = error;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = cv::own(PyObject_Str(e.value().ptr()));
    }
    if (failure) {
        // As an empty table comes back instead of an exception, LiveQuote.request_data does not
        // retry such a failure. Errors further down, in the shape of the reply or in its field
        // ids, do raise and are retried.
        warn_futures_failure(self, failure.ptr());
        return empty_frame().release().ptr();
    }

    py::object result = cv::own(PyObject_GetItem(reply.ptr(), S_result));
    py::object data = cv::own(PyObject_GetItem(result.ptr(), N_data));
    // Only the first entry of the data list is read, and its ticker goes into each row. An empty
    // list raises IndexError here.
    py::object first = cv::own(PySequence_GetItem(data.ptr(), 0));
    py::object ticker = cv::own(PyObject_GetItem(first.ptr(), S_4));
    py::object records = cv::own(PyObject_GetItem(first.ptr(), S_table));
    py::object recs = cv::own(PySequence_Fast(records.ptr(), "the quote table is not a list"));
    // The rows are walked across calls that can run Python code (comparisons,
    // float(), the fixer): a tuple of them cannot change under the walk.
    if (PyList_CheckExact(recs.ptr())) recs = cv::own(PyList_AsTuple(recs.ptr()));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(recs.ptr());

    // Plain time values first, in one batch.
    std::vector<long long> batch;
    std::vector<long> slot(static_cast<size_t>(n), -1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* rec = PySequence_Fast_GET_ITEM(recs.ptr(), i);
        // Rows that are not plain dicts keep slot -1; their times are decoded in the walk below,
        // where such rows are read through their own key iteration.
        if (!PyDict_CheckExact(rec)) continue;
        PyObject* t = PyDict_GetItemWithError(rec, S_id_time);
        if (!t) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        long long us;
        if (future_time_us(t, tmode, &us)) {
            slot[static_cast<size_t>(i)] = static_cast<long>(batch.size());
            batch.push_back(us);
        }
    }
    std::vector<py::object> stamps = timestamps_of(batch);

    FieldNames lookup(names, ids);
    py::object fixer = getattr(self, N_data_fix_fn);
    // A falsy fixer is taken as none at all, and the rows are kept as they were built.
    const bool fix = fixer.ptr() != Py_None && cv::truthy(fixer.ptr());
    py::object kept = cv::own(PyList_New(0));
    PyObject* id_time = S_id_time;
    PyObject* id_ticker = S_id_ticker;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* rec = PySequence_Fast_GET_ITEM(recs.ptr(), i);
        py::object row = cv::own(PyDict_New());
        cv::chk(PyDict_SetItem(row.ptr(), S_ticker, ticker.ptr()));
        auto put = [&](PyObject* k, PyObject* raw) {
            // The ticker id is skipped before the name lookup, because the futures id lists do not
            // contain it and the lookup would raise. The row has its ticker already.
            if (cv::eq(k, id_ticker)) return;
            py::object value;
            if (!raw) {
                // Reached when reading the value from the row failed. The error is still pending,
                // and none_on_error turns an ordinary one into None.
                value = cv::own(none_on_error(nullptr));
            } else if (cv::eq(k, id_time)) {
                const long s = slot[static_cast<size_t>(i)];
                value = s >= 0 ? stamps[static_cast<size_t>(s)] : cv::own(none_on_error(future_time_value(raw, tmode)));
            } else {
                // Takes JSON numbers as well as numeric strings: 3 and "3" both give 3.0. A null
                // or a text such as "--" gives None.
                value = cv::own(none_on_error(PyNumber_Float(raw)));
            }
            cv::chk(PyDict_SetItem(row.ptr(), lookup.name(k), value.ptr()));
        };
        if (PyDict_CheckExact(rec)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(rec, &pos, &k, &v)) {
                py::object key = cv::borrow(k), raw = cv::borrow(v);  // held while the row is built
                put(k, v);
            }
        } else {
            py::object keys = cv::own(PyObject_GetIter(rec));
            while (PyObject* k = PyIter_Next(keys.ptr())) {
                py::object key = cv::own(k);
                PyObject* raw = PyObject_GetItem(rec, k);
                py::object held = raw ? cv::own(raw) : py::object();
                put(k, raw);
            }
            // PyIter_Next returns null both at the end and on failure; without this test a failing
            // iterator would pass as a complete row.
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (fix) {
            // No previous row is passed, so a futures fixer is called with one argument. An
            // ordinary error in it drops the row without a log entry.
            PyObject* r = fix_row(fixer.ptr(), row.ptr(), nullptr);
            if (!r) continue;
            row = cv::own(r);
        }
        cv::chk(PyList_Append(kept.ptr(), row.ptr()));
    }
    return frame_of(kept.ptr()).release().ptr();
}

// --- OptionBaseDataRequest -----------------------------------------------------------

PyObject* OptionBaseDataRequest_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CV_TRY
    cv::own(base_init(self, args, nargs, kwnames));
    py::object instrument = getattr(self, N_instrument);
    // The code goes into symbol_hq and `symbol` keeps the order_book_id. The query uses the first,
    // while LiveQuote logs the second.
    setattr(self, N_symbol_hq, trans_code(instrument.ptr(), Py_True).ptr());
    setattr(self, N_fields, OPTION_FIELDS_REMOTE);
    setattr(self, N_fields_id, OPTION_FIELDS_REMOTE_ID);
    setattr(self, N_type, S_option);
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* OptionBaseDataRequest_gen_params(PyObject* self, const cv::Args& a) {
    PyObject* fre_type = a[0];
    const bool minute = cv::eq(fre_type, S_minute);
    // A type other than "minute" or "daily" gives an empty dict, not an error; what becomes of it
    // is up to the call of base that follows.
    if (!minute && !cv::eq(fre_type, S_daily)) return PyDict_New();
    py::object symbol = getattr(self, N_symbol_hq);
    py::object sel = selector(self, minute);
    py::object ids = getattr(self, N_fields_id);
    return quote_query(symbol.ptr(), true, sel.ptr(), ids.ptr()).release().ptr();
}

PyObject* option_handle(PyObject* self, PyObject* fre_type) {
    CV_TRY
    py::object params = meth1(self, N_gen_params, fre_type);
    // a subclass's gen_params may return any mapping, or something else
    py::object fn = getattr(self, N_base);
    return cv::call_unpacked(fn.ptr(), params.ptr());
    CV_CATCH(nullptr)
}
PyObject* OptionBaseDataRequest_handle_minute(PyObject* self, PyObject*) { return option_handle(self, S_minute); }
PyObject* OptionBaseDataRequest_handle_daily(PyObject* self, PyObject*) { return option_handle(self, S_daily); }

PyObject* OptionBaseDataRequest_base(PyObject* self, const cv::Args& a) {
    const double t0 = now_seconds();
    py::object reply = quarry(self, S_shoptions, S_vantor, a.extra());
    // Logged before parse_result runs. That method is then looked up by name, so a subclass can
    // parse the reply in its own way.
    log_end(self, t0, now_seconds(), reply.ptr());
    return meth1(self, N_parse_result, reply.ptr()).release().ptr();
}

PyObject* OptionBaseDataRequest_parse_result(PyObject* self, const cv::Args& a) {
    XmlReply x = read_xml_reply(a[0]);
    py::object names = getattr(self, N_fields);
    py::object ids = getattr(self, N_fields_id);
    py::object fixer = getattr(self, N_data_fix_fn);
    // The reply does not say here whether it was asked for minutes or days, so OptionText lets the
    // length of each time value decide: "20190821" is a date, "2908210930" a minute code.
    return rows_of_xml(x, names.ptr(), ids.ptr(), TimeMode::OptionText, fixer.ptr()).release().ptr();
}

// --- LiveQuote -----------------------------------------------------------------------

PyObject* LiveQuote_init(PyObject* self, const cv::Args& a) {
    // Only stored here: a template with places for date_type and symbol, for code that builds
    // cache keys.
    setattr(self, N_key_format, S_key_format);
    setattr(self, N_request, a[1]);
    setattr(self, N_logger, a[0]);
    Py_RETURN_NONE;
}

py::object replace_hm(PyObject* t, long hour, long minute) {
    // Changes hour and minute and leaves the date and the seconds as they are, so 00:00:00 becomes
    // 23:59:00.
    py::object fn = getattr(t, N_replace);
    py::object h = cv::int_(hour), m = cv::int_(minute);
    PyObject* argv[] = {h.ptr(), m.ptr()};
    static PyObject* kw = cv::chk(PyTuple_Pack(2, N_hour, N_minute));
    return cv::own(PyObject_Vectorcall(fn.ptr(), argv, 0, kw));
}

PyObject* LiveQuote_get_livequote(PyObject* self, const cv::Args& a) {
    PyObject* start = a[0];
    PyObject* date_type = a[2];
    py::object end = cv::borrow(a[1]);
    py::object zero = cv::int_(0);
    // For minute bars an end at midnight is taken as "the whole of that day": 2019-08-21 00:00
    // becomes 23:59 of the same date. An end with any other hour or minute is used as given. For
    // daily bars the time of day is set to 00:00.
    if (cv::eq(date_type, S_minute) && cv::eq(getattr(end.ptr(), N_hour).ptr(), zero.ptr()) &&
        cv::eq(getattr(end.ptr(), N_minute).ptr(), zero.ptr()))
        end = replace_hm(end.ptr(), 23, 59);
    else if (cv::eq(date_type, S_daily))
        end = replace_hm(end.ptr(), 0, 0);
    // The bounds travel as 14-digit texts such as "20190821235900". The request needs text,
    // because convert_dt packs a str but tries to decode other values.
    py::object start_str = meth1(start, N_strftime, S_ymdhms);
    py::object end_str = meth1(end.ptr(), N_strftime, S_ymdhms);
    py::object request = getattr(self, N_request);
    py::object symbol = getattr(request.ptr(), N_symbol);
    py::object message = cv::own(PyDict_New());
    cv::chk(PyDict_SetItem(message.ptr(), S_freType, date_type));
    cv::chk(PyDict_SetItem(message.ptr(), S_tradeType, getattr(request.ptr(), N_type).ptr()));
    cv::chk(PyDict_SetItem(message.ptr(), S_getDataWay, S_http));
    cv::chk(PyDict_SetItem(message.ptr(), N_symbol, symbol.ptr()));
    cv::chk(PyDict_SetItem(message.ptr(), S_start, start_str.ptr()));
    cv::chk(PyDict_SetItem(message.ptr(), S_end, end_str.ptr()));
    // Both bounds have to be in place before request_data, since the handlers build their selector
    // from them. They stay on the request object, so two calls sharing one request must not
    // overlap.
    meth1(request.ptr(), N_set_start, start_str.ptr());
    meth1(request.ptr(), N_set_end, end_str.ptr());
    log_extra(getattr(self, N_logger).ptr(), N_info, S_get_data_real_start, message.ptr());
    py::object res = meth1(self, N_request_data, date_type);
    // None and empty results both come back as the same bare table, so callers have one form of
    // "no data" to test for.
    if (res.ptr() == Py_None || cv::truthy(getattr(res.ptr(), N_empty).ptr())) return empty_frame().release().ptr();
    return res.release().ptr();
}

// Three tries; each ordinary failure is logged, the third one raised.
PyObject* LiveQuote_request_data(PyObject* self, const cv::Args& a) {
    PyObject* type = a[0];
    // The tries follow each other without a pause. A retry runs the whole handler again, service
    // call and parsing included.
    for (long i = 0; i < 3; ++i) {
        try {
            if (cv::eq(type, S_daily)) return meth0(self, N_request_daily_data).release().ptr();
            if (cv::eq(type, S_minute)) return meth0(self, N_request_minute_data).release().ptr();
            // Raised inside the try block, so an unknown type takes the same path as a failed
            // request: three warnings, then the error.
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object reason = cv::own(PyObject_Str(e.value().ptr()));
            py::object request = getattr(self, N_request);
            py::object extra = cv::own(PyDict_New());
            // Counts from 1, so the three warnings carry 1, 2 and 3. The last is logged before the
            // error goes on.
            cv::chk(PyDict_SetItem(extra.ptr(), S_times, cv::int_(i + 1).ptr()));
            cv::chk(PyDict_SetItem(extra.ptr(), S_reason, reason.ptr()));
            cv::chk(PyDict_SetItem(extra.ptr(), S_tradeType, getattr(request.ptr(), N_type).ptr()));
            log_extra(getattr(self, N_logger).ptr(), N_warn, S_get_livequote_retry, extra.ptr());
            // Rethrows the error just caught, so the caller sees the failure of the third try, not
            // that of the first.
            if (i == 2) throw;
        }
    }
    Py_RETURN_NONE;
}

// request_daily_data (Minute false) and request_minute_data: the request's handler.
template <bool Minute>
PyObject* LiveQuote_request_period_data(PyObject* self, PyObject*) {
    CV_TRY
    return meth0(getattr(self, N_request).ptr(), Minute ? N_handle_minute : N_handle_daily).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* LiveQuote_get_cache_data(PyObject* self, const cv::Args& a) {
    py::object request = getattr(self, N_request);
    // Stock requests answer None without asking the cache. For the other types cache_support must
    // have been put on the object by a subclass or the caller, as the constructor here does not
    // set it.
    if (cv::eq(getattr(request.ptr(), N_type).ptr(), S_stock)) Py_RETURN_NONE;
    return meth1(getattr(self, N_cache_support).ptr(), N_load, a[0]).release().ptr();
}

PyObject* LiveQuote_set_cache_data(PyObject* self, const cv::Args& a) {
    // None is tested before the length, since len(None) would raise. An empty table is not stored
    // either, so a quiet moment does not fill the cache with "no data".
    if (a[1] == Py_None) Py_RETURN_NONE;
    const Py_ssize_t n = PyObject_Length(a[1]);
    if (n < 0) throw py::error_already_set();
    if (n == 0) Py_RETURN_NONE;
    py::object support = getattr(self, N_cache_support);
    cv::own(PyObject_CallMethodObjArgs(support.ptr(), N_store, a[0], a[1], nullptr));
    Py_RETURN_NONE;
}

PyObject* LiveQuote_transfer_data(PyObject*, const cv::Args& a) {
    // Works on a copy, so that the caller's table keeps its Timestamps. The table must have a
    // trade_date column.
    py::object copy = meth0(a[0], N_copy);
    py::object column = cv::own(PyObject_GetItem(copy.ptr(), S_trade_date));
    py::object it = cv::own(PyObject_GetIter(column.ptr()));
    py::object texts = cv::own(PyList_New(0));
    while (PyObject* t = PyIter_Next(it.ptr())) {
        py::object stamp = cv::own(t);
        // json.dumps cannot write Timestamps, so each becomes a text such as "20190821093000".
        cv::chk(PyList_Append(texts.ptr(), meth1(t, N_strftime, S_ymdhms).ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    cv::chk(PyObject_SetItem(copy.ptr(), S_trade_date, texts.ptr()));
    py::object to_dict = getattr(copy.ptr(), N_to_dict);
    PyObject* argv[] = {S_records};
    static PyObject* kw = cv::chk(PyTuple_Pack(1, N_orient));
    // With orient="records" each row becomes one dict, so the JSON text is a list of objects, one
    // per bar.
    py::object rows = cv::own(PyObject_Vectorcall(to_dict.ptr(), argv, 0, kw));
    py::object text = call1(json_dumps, rows.ptr());
    return meth1(text.ptr(), N_encode, S_utf8).release().ptr();
}

// --- trading-hour predicates ---------------------------------------------------------

struct Clock {
    long weekday, hour, minute;
};
Clock clock_of(PyObject* now) {
    // `weekday` is a method of the datetime object, with Monday as 0, while hour and minute are
    // plain attributes.
    return {static_cast<long>(as_ll(meth0(now, N_weekday).ptr())), static_cast<long>(as_ll(getattr(now, N_hour).ptr())),
            static_cast<long>(as_ll(getattr(now, N_minute).ptr()))};
}

bool stock_hours(const Clock& c) {
    return (c.weekday >= 0 && c.weekday <= 5 && (c.hour == 10 || c.hour == 13 || c.hour == 14)) ||
           (c.hour == 11 && c.minute >= 0 && c.minute <= 30) || (c.hour == 15 && c.minute >= 0 && c.minute <= 30) ||
           (c.hour == 9 && c.minute >= 30 && c.minute <= 59);
}

bool future_hours(const Clock& c) {
    return (c.weekday >= 0 && c.weekday <= 5 &&
            (c.hour == 9 || c.hour == 10 || c.hour == 13 || c.hour == 14 || c.hour == 21 || c.hour == 22 ||
             c.hour == 23)) ||
           (c.hour == 11 && c.minute >= 0 && c.minute <= 30) || (c.hour == 15 && c.minute >= 0 && c.minute <= 30);
}

// is_valid_stock_date (Future false) and is_valid_future_date.
template <bool Future>
PyObject* py_is_valid_date(PyObject*, const cv::Args& a) {
    const Clock c = clock_of(a[0]);
    return PyBool_FromLong(Future ? future_hours(c) : stock_hours(c));
}

py::object str_list(std::initializer_list<const char*> items) {
    py::object l = cv::own(PyList_New(0));
    for (const char* s : items) cv::chk(PyList_Append(l.ptr(), py::str(s).ptr()));
    return l;
}

using cv::keep;

}  // namespace

CV_MODULE(livequote, m) {
    // The capsule is a table of function pointers into the interpreter's own expat, so this module
    // uses that copy of the library for its parsing.
    expat = static_cast<const struct PyExpat_CAPI*>(PyCapsule_Import(PyExpat_CAPSULE_NAME, 0));
    if (!expat) throw py::error_already_set();
    // The size test guards the members read later: a table smaller than the struct compiled in
    // here would lack some of them. A larger one is accepted.
    if (std::strcmp(expat->magic, PyExpat_CAPI_MAGIC) != 0 ||
        static_cast<size_t>(expat->size) < sizeof(struct PyExpat_CAPI)) {
        PyErr_SetString(PyExc_ImportError, "the interpreter's expat interface is not the expected one");
        throw py::error_already_set();
    }

    // Has to come before the classes are built and before any call is possible, as the functions
    // here use these names without a check.
    load_names();

    F_nan = keep(cv::float_(std::numeric_limits<double>::quiet_NaN()));
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    py::module_ json = py::module_::import("json");
    py::module_ sys = py::module_::import("sys");
    py::module_ time_mod = py::module_::import("time");
    m.attr("pd") = pd;
    m.attr("np") = np;
    m.attr("json") = json;
    m.attr("sys") = sys;
    m.attr("time") = time_mod;
    pd_Timestamp = keep(pd.attr("Timestamp"));
    pd_DataFrame = keep(pd.attr("DataFrame"));
    pd_DatetimeIndex = keep(pd.attr("DatetimeIndex"));
    np_frombuffer = keep(np.attr("frombuffer"));
    json_loads = keep(json.attr("loads"));
    json_dumps = keep(json.attr("dumps"));
    sys_getsizeof = keep(sys.attr("getsizeof"));
    // The class from ElementTree itself, so code that catches its ParseError also catches the
    // errors raised here.
    ParseError = keep(cv::import_from("xml.etree.ElementTree", "ParseError"));
    m.attr("system_log") = cv::import_from("ltengine.utils.logger", "system_log");
    py::module_ hub = py::module_::import("corvane.mod.loomtide.utils.hubcall");
    hubcall = keep(hub);
    setting = keep(py::module_::import("corvane.mod.loomtide.setting"));
    m.attr("lt_api") = hub.attr("lt_api");
    // A borrowed reference that lasts as long as the module. system_log is set in the module just
    // above and read through this dict, so replacing the module attribute takes effect at the next
    // log entry.
    module_dict = PyModule_GetDict(m.ptr());

    // These mirror the base years of the packed and the decimal code. The decoders use their own
    // literals, so a change of these attributes does not alter any conversion.
    m.attr("FIXED_YEAR") = 1900;
    m.attr("FIXED_YEAR_OLD") = 1990;
    // Here the ticker has a pair of its own with id "5", and so it is requested, although
    // rows_of_xml takes the row's ticker from the CodeIndex.
    STOCK_FIELDS_REMOTE = keep(str_list({"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"}));
    STOCK_FIELDS_REMOTE_ID = keep(str_list({"5", "1", "7", "8", "9", "11", "13", "19"}));
    FUTURE_FIELDS_REMOTE = keep(str_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                          "out_size", "in_size", "deal_cnt", "open_interest"}));
    FUTURE_FIELDS_ID = keep(str_list({"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"}));
    FUTURE_DAILY_REMOTE = keep(str_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                         "open_interest", "settle", "avg_price"}));
    FUTURE_DAILY_REMOTE_ID = keep(str_list({"1", "7", "8", "9", "11", "13", "19", "65", "72", "54"}));
    OPTION_FIELDS_REMOTE = keep(str_list({"trade_date", "open", "high", "low", "close", "volume", "volume_num",
                                          "turnover", "settle"}));
    OPTION_FIELDS_REMOTE_ID = keep(str_list({"1", "7", "8", "9", "11", "13", "18", "19", "72"}));
    // The module attributes are the same list objects the code uses. Editing one in place changes
    // later requests, while assigning a new list to the attribute does not reach the pointers
    // above.
    m.attr("STOCK_FIELDS_REMOTE") = cv::borrow(STOCK_FIELDS_REMOTE);
    m.attr("STOCK_FIELDS_REMOTE_ID") = cv::borrow(STOCK_FIELDS_REMOTE_ID);
    m.attr("FUTURE_FIELDS_REMOTE") = cv::borrow(FUTURE_FIELDS_REMOTE);
    m.attr("FUTURE_FIELDS_ID") = cv::borrow(FUTURE_FIELDS_ID);
    m.attr("FUTURE_DAILY_REMOTE") = cv::borrow(FUTURE_DAILY_REMOTE);
    m.attr("FUTURE_DAILY_REMOTE_ID") = cv::borrow(FUTURE_DAILY_REMOTE_ID);
    m.attr("OPTION_FIELDS_REMOTE") = cv::borrow(OPTION_FIELDS_REMOTE);
    m.attr("OPTION_FIELDS_REMOTE_ID") = cv::borrow(OPTION_FIELDS_REMOTE_ID);

    cv::def_function<py_convert_dt>(m, "_convert_dt", "(date_obj, binary=0)");
    cv::def_function<py_trans_loomtide_code>(m, "trans_loomtide_code", "(instrument, with_market=False)");
    cv::def_function<py_is_valid_date<false>>(m, "is_valid_stock_date", "(now)");
    cv::def_function<py_is_valid_date<true>>(m, "is_valid_future_date", "(now)");

    const char* const base_init_sig = "($self, instrument, extra_params=..., data_fix_fn=None)";
    // Bound before the classes are built, because the constructors of all three request classes
    // call it directly and do not look it up through the base class.
    base_init = cv::bound<BaseDataRequest_init>("BaseDataRequest.__init__", base_init_sig);
    py::object base = cv::ClassDef("BaseDataRequest")
                          .doc("按合约处理")
                          .method("__init__", base_init, nullptr, base_init_sig)
                          .def<BaseDataRequest_set_bound<false>>("set_start", "($self, start)")
                          .def<BaseDataRequest_set_bound<true>>("set_end", "($self, end)")
                          .method_noargs("handle_daily", BaseDataRequest_not_implemented, nullptr, "($self)")
                          .method_noargs("handle_minute", BaseDataRequest_not_implemented, nullptr, "($self)")
                          .build(m);
    m.attr("BaseDataRequest") = base;

    m.attr("StockBaseDataRequest") =
        cv::ClassDef("StockBaseDataRequest")
            .base(base)
            .method("__init__", StockBaseDataRequest_init, nullptr, "($self, *args, **kwargs)")
            .def<StockBaseDataRequest_handle_minute>("handle_minute", "($self, freq='m')")
            .method_noargs("handle_daily", StockBaseDataRequest_handle_daily, nullptr, "($self)")
            .build(m);

    futures_default_params = keep(cv::own(PyDict_New()));
    m.attr("FutureBaseDataRequest") =
        cv::ClassDef("FutureBaseDataRequest")
            .base(base)
            .def<FutureBaseDataRequest_init>("__init__", "($self, instrument, extra_params=..., **kwargs)")
            .method_noargs("handle_minute", FutureBaseDataRequest_handle_minute, nullptr, "($self)")
            .method_noargs("handle_daily", FutureBaseDataRequest_handle_daily, nullptr, "($self)")
            .def<FutureBaseDataRequest_quarry_quota>("quarry_quota", "($self, freq, **params)")
            .build(m);

    m.attr("OptionBaseDataRequest") =
        cv::ClassDef("OptionBaseDataRequest")
            .base(base)
            .method("__init__", OptionBaseDataRequest_init, nullptr, "($self, *args, **kwargs)")
            .method_noargs("handle_minute", OptionBaseDataRequest_handle_minute, nullptr, "($self)")
            .method_noargs("handle_daily", OptionBaseDataRequest_handle_daily, nullptr, "($self)")
            .def<OptionBaseDataRequest_gen_params>("gen_params", "($self, fre_type)")
            .def<OptionBaseDataRequest_base>("base", "($self, **params)")
            .def<OptionBaseDataRequest_parse_result>("parse_result", "($self, return_data)")
            .build(m);

    m.attr("LiveQuote") =
        cv::ClassDef("LiveQuote")
            .def<LiveQuote_init>("__init__", "($self, logger, request)")
            .def<LiveQuote_get_livequote>("get_livequote", "($self, start, end, date_type)")
            .def<LiveQuote_request_data>("request_data", "($self, type)")
            .method_noargs("request_daily_data", LiveQuote_request_period_data<false>, nullptr, "($self)")
            .method_noargs("request_minute_data", LiveQuote_request_period_data<true>, nullptr, "($self)")
            .def<LiveQuote_get_cache_data>("get_cache_data", "($self, key)")
            .def<LiveQuote_set_cache_data>("set_cache_data", "($self, key, data)")
            .def<LiveQuote_transfer_data>("transfer_data", "($self, raw_data)")
            .build(m);
}
