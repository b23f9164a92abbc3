// corvane.mod.stock.decider.commission: the commission of one fill, for the
// stock, futures and option accounts, with the user's per-symbol styles.
#include "cv/calls.hpp"
#include "cv/cv.hpp"
#include "cv/dispatch.hpp"
#include "cv/fastattr.hpp"
#include "cv/fastnum.hpp"
#include "cv/getsetcache.hpp"
#include "cv/thunks.hpp"

namespace py = pybind11;

namespace {

// --- outside objects and interned names ----------------------------------------------

// Outside objects, taken once at import.
const cv::ClassMethodCall* environment_instance;  // Environment.get_instance
// The deciders' own methods, called directly unless overridden.
cv::OwnMethod own_get_symbol_cal_style, own_get_per_trade_cost, own_get_rate, own_get_min_commission;
PyObject *deepcopy, *defaultdict, *np_float64, *PerShare, *PerTrade;
PyObject *SIDE_BUY, *SIDE_SELL, *PE_OPEN, *PE_CLOSE_ONLY_TODAY, *BY_MONEY, *SPECULATION, *FUTURE_NAME;
PyObject *StockCommission_cls, *FutureCommission_cls, *OptionCommission_cls;
PyObject *default_rate, *by_money_text;  // 0.00025, "按成交额"

// Interned names, all made at import.
PyObject *N_get_instrument, *N_data_proxy, *N_instruments, *N_public_fund_commission,
    *N_cal_styles, *N_rate, *N_multiplier, *N_commission_map, *N_min_commission, *N_hedge_type, *N_cost,
    *N_symbol, *N_type, *N_values, *N_default, *N_get, *N_update, *N_keys, *N_upper, *N___dict__, *N___init__,
    *N_get_symbol_cal_style, *N_get_per_trade_cost, *N_get_rate, *N_get_min_commission, *N_PublicFund,
    *N_order_book_id, *N_side, *N_position_effect, *N_last_price, *N_last_quantity, *N_close_today_amount,
    *N_futures_variety_code, *N_account_type, *N_contract_multiplier, *N_open_position_fee,
    *N_close_position_fee, *N_close_today_position_fee, *N_min_trade_cost, *N_IGNORESYMBOLE;
PyObject *N___deepcopy__, *N___reduce_ex__, *N___reduce__, *N___getstate__, *N___setstate__, *N___getnewargs_ex__,
    *N___getnewargs__, *N___new__, *N___slotnames__, *N__deepcopy_dispatch, *N_dispatch_table;

// Style keys copied onto the instrument's fee attribute names, in this order.
PyObject* fee_keys[3][2];

// --- helpers -------------------------------------------------------------------------

using cv::keep;

py::object env_now() { return cv::own((*environment_instance)()); }

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
// Trades expose their fields as C properties; each read calls the getter kept
// for the trade's type.
const cv::GetsetRead *t_order_book_id, *t_side, *t_position_effect, *t_last_price, *t_last_quantity, *t_close_today_amount;
py::object trade_attr(PyObject* trade, const cv::GetsetRead* read) { return cv::own((*read)(trade)); }
py::object field(PyObject* self, PyObject* name) { return cv::own(cv::get_field_new(self, name)); }

using cv::call_fn;
using cv::call_named;

// f0() * f1() * ...: each operand is read when its turn comes, as Python
// evaluates a product left to right.
template <typename F0, typename... F>
py::object product(F0 f0, F... fs) {
    py::object acc = f0();
    ((acc = cv::mul_num(acc.ptr(), fs().ptr())), ...);
    return acc;
}

bool isinstance(PyObject* o, PyObject* cls) { return cv::chk(PyObject_IsInstance(o, cls)) != 0; }

// values.get(key, dflt); a plain dict is read directly, to the same effect.
py::object mapping_get(PyObject* values, PyObject* key, PyObject* dflt) {
    if (PyDict_CheckExact(values)) {
        PyObject* v = PyDict_GetItemWithError(values, key);
        if (v) return cv::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return cv::borrow(dflt);
    }
    return call_named(values, N_get, key, dflt);
}

// super(cls, self).__init__()
void super_init(PyObject* cls, PyObject* self) {
    py::object sup = call_fn(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self);
    call_named(sup.ptr(), N___init__);
}

// The default factory of commission_map: always the minimum given at
// construction. Reached through a thunk (set at import) so that a wrong call
// reads as for the closure it stands for.
PyObject* constant_call(PyObject* value, PyObject*) { return Py_NewRef(value); }
PyMethodDef constant_def = {"min_commission", nullptr, METH_FASTCALL | METH_KEYWORDS,
                            cv::signed_doc("min_commission", "()", nullptr)};

// --- BaseCommission ------------------------------------------------------------------

PyObject* BaseCommission_init(PyObject* self, const cv::Args&) {
    py::object styles = call_fn(defaultdict, PerShare);
    cv::chk(cv::set_field(self, N_cal_styles, styles.ptr()));
    Py_RETURN_NONE;
}

PyObject* BaseCommission_set_symbol_cal_style(PyObject* self, const cv::Args& a) {
    PyObject* style = a[0];
    py::object styles = field(self, N_cal_styles);
    py::object symbol = getattr(style, N_symbol);
    cv::chk(PyObject_SetItem(styles.ptr(), symbol.ptr(), style));
    Py_RETURN_NONE;
}

// self.cal_styles[symbol]; a defaultdict creates and keeps a PerShare() for
// an absent symbol.
py::object style_for(PyObject* self, PyObject* symbol) {
    py::object styles = field(self, N_cal_styles);
    return cv::own(PyObject_GetItem(styles.ptr(), symbol));
}

PyObject* BaseCommission_get_symbol_cal_style(PyObject* self, const cv::Args& a) {
    return style_for(self, a[0]).release().ptr();
}

// self.get_symbol_cal_style() and self.get_symbol_cal_style(symbol).
py::object default_style(PyObject* self) {
    if (own_get_symbol_cal_style.resolves(self)) return style_for(self, N_default);
    return call_named(self, N_get_symbol_cal_style);
}

py::object symbol_style(PyObject* self, PyObject* symbol) {
    if (own_get_symbol_cal_style.resolves(self)) return style_for(self, symbol);
    return call_named(self, N_get_symbol_cal_style, symbol);
}

// --- StockCommission -----------------------------------------------------------------

PyObject* StockCommission_init(PyObject* self, const cv::Args& a) {
    PyObject* min_commission = a[1];
    super_init(StockCommission_cls, self);
    cv::chk(cv::set_field(self, N_rate, default_rate));
    cv::chk(cv::set_field(self, N_multiplier, a[0]));
    py::object factory = cv::own(PyCFunction_NewEx(&constant_def, min_commission, nullptr));
    py::object cmap = call_fn(defaultdict, factory.ptr());
    cv::chk(cv::set_field(self, N_commission_map, cmap.ptr()));
    cv::chk(cv::set_field(self, N_min_commission, min_commission));
    Py_RETURN_NONE;
}

py::object per_trade_cost(PyObject* self) {
    py::object style = default_style(self);
    if (isinstance(style.ptr(), PerTrade)) {
        py::object values = getattr(style.ptr(), N_values);
        py::object minimum = field(self, N_min_commission);
        py::object cost = call_fn(np_float64, mapping_get(values.ptr(), N_cost, minimum.ptr()).ptr());
        py::object multiplier = field(self, N_multiplier);
        return cv::mul(cost.ptr(), multiplier.ptr());
    }
    return field(self, N_min_commission);
}

// The default style's entry under `key` when it is a PerShare, else the field.
py::object per_share_value(PyObject* self, PyObject* key, PyObject* field_name) {
    py::object style = default_style(self);
    if (isinstance(style.ptr(), PerShare)) {
        py::object values = getattr(style.ptr(), N_values);
        py::object current = field(self, field_name);
        return mapping_get(values.ptr(), key, current.ptr());
    }
    return field(self, field_name);
}

py::object rate_of(PyObject* self) { return per_share_value(self, N_cost, N_rate); }
py::object min_commission_of(PyObject* self) { return per_share_value(self, N_min_trade_cost, N_min_commission); }

// A no-argument method of the stock decider: its C body, unless overridden.
template <py::object (*Body)(PyObject*)>
py::object own_or_named(PyObject* self, const cv::OwnMethod& m) {
    if (m.resolves(self)) return Body(self);
    return call_named(self, m.name());
}

PyObject* StockCommission_get_per_trade_cost(PyObject* self, const cv::Args&) {
    return per_trade_cost(self).release().ptr();
}

PyObject* StockCommission_get_rate(PyObject* self, const cv::Args&) { return rate_of(self).release().ptr(); }

PyObject* StockCommission_get_min_commission(PyObject* self, const cv::Args&) {
    return min_commission_of(self).release().ptr();
}

// Per fill: the stock accounts' commission.
PyObject* StockCommission_get_commission(PyObject* self, const cv::Args& a) {
    PyObject* trade = a[0];
    py::object order_book_id = trade_attr(trade, t_order_book_id);
    py::object env = env_now();
    py::object style = default_style(self);

    py::object instrument = call_named(getattr(env.ptr(), N_data_proxy).ptr(), N_instruments, order_book_id.ptr());
    if (cv::eq(getattr(instrument.ptr(), N_type).ptr(), N_PublicFund)) {
        // Fund fees come from the data service; no style and no minimum.
        py::object side = trade_attr(trade, t_side);
        py::object rate;
        py::object proxy = getattr(env.ptr(), N_data_proxy);
        if (cv::eq(side.ptr(), SIDE_BUY)) {
            rate = call_named(proxy.ptr(), N_public_fund_commission, order_book_id.ptr(), Py_True);
            py::object one = cv::int_(1);
            rate = cv::truediv(rate.ptr(), cv::add(one.ptr(), rate.ptr()).ptr());
        } else {
            rate = call_named(proxy.ptr(), N_public_fund_commission, order_book_id.ptr(), Py_False);
        }
        return product([&] { return trade_attr(trade, t_last_price); },
                       [&] { return trade_attr(trade, t_last_quantity); }, [&] { return rate; },
                       [&] { return field(self, N_multiplier); })
            .release()
            .ptr();
    }

    py::object values = getattr(style.ptr(), N_values);
    Py_ssize_t nvalues = PyObject_Size(values.ptr());
    if (nvalues < 0) throw py::error_already_set();
    if (nvalues > 0) {
        if (isinstance(style.ptr(), PerTrade))
            return own_or_named<per_trade_cost>(self, own_get_per_trade_cost).release().ptr();
        if (isinstance(style.ptr(), PerShare)) {
            // Kept on the decider: later fills start from these.
            py::object minimum = own_or_named<min_commission_of>(self, own_get_min_commission);
            cv::chk(PyObject_SetAttr(self, N_min_commission, minimum.ptr()));
            py::object rate = own_or_named<rate_of>(self, own_get_rate);
            cv::chk(PyObject_SetAttr(self, N_rate, rate.ptr()));
        }
    }

    py::object cost = product([&] { return trade_attr(trade, t_last_price); },
                              [&] { return trade_attr(trade, t_last_quantity); },
                              [&] { return field(self, N_rate); }, [&] { return field(self, N_multiplier); });
    py::object minimum = field(self, N_min_commission);
    // The minimum per fill, unscaled; equal or NaN costs pass through.
    if (cv::lt_num(cost.ptr(), minimum.ptr())) return minimum.release().ptr();
    return cost.release().ptr();
}

// --- FutureCommission ----------------------------------------------------------------

PyObject* FutureCommission_init(PyObject* self, const cv::Args& a) {
    super_init(FutureCommission_cls, self);
    cv::chk(cv::set_field(self, N_multiplier, a[0]));
    // hedge_type's default is no literal: null when omitted.
    cv::chk(cv::set_field(self, N_hedge_type, cv::opt(a[1], SPECULATION)));
    Py_RETURN_NONE;
}

// Copies the style's short fee keys onto the instrument's fee names, in the
// style's own values (the first key wins over an existing second).
void convert_fields(PyObject* style) {
    for (auto& pair : fee_keys) {
        py::object values = getattr(style, N_values);
        if (!cv::chk(PySequence_Contains(values.ptr(), pair[0]))) continue;
        py::object v = cv::own(PyObject_GetItem(values.ptr(), pair[0]));
        if (PyDict_CheckExact(values.ptr())) {
            cv::chk(PyDict_SetItem(values.ptr(), pair[1], v.ptr()));
        } else {
            py::dict one;
            one[pair[1]] = v;
            call_named(values.ptr(), N_update, one.ptr());
        }
    }
}

// set(mapping.keys()); a plain dict's keys are taken without the view.
py::object key_set(PyObject* mapping) {
    if (PyDict_CheckExact(mapping)) return cv::own(PySet_New(mapping));
    return cv::own(PySet_New(call_named(mapping, N_keys).ptr()));
}

// The style's replacements of instrument attributes, when it is a futures
// style filed for this variety.
void apply_style(PyObject* style, PyObject* instrument) {
    py::object values = getattr(style, N_values);
    py::object symbol = mapping_get(values.ptr(), N_symbol, N_IGNORESYMBOLE);
    if (!cv::eq(symbol.ptr(), getattr(instrument, N_futures_variety_code).ptr())) return;
    py::object type = call_named(getattr(style, N_type).ptr(), N_upper);
    if (!cv::eq(type.ptr(), FUTURE_NAME)) return;
    py::object vkeys = key_set(values.ptr());
    py::object idict = getattr(instrument, N___dict__);
    py::object ikeys = key_set(idict.ptr());
    py::object common = cv::own(PyNumber_And(vkeys.ptr(), ikeys.ptr()));
    py::object it = cv::own(PyObject_GetIter(common.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object key = cv::own(raw);
        py::object v = cv::own(PyObject_GetItem(style, key.ptr()));
        cv::chk(PyObject_SetAttr(instrument, key.ptr(), v.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// --- FutureCommission: the instrument's private copy ---------------------------------

// copy.deepcopy(instrument) made directly, while nothing the copy protocol
// consults can tell: for a plain class (no copy or pickle hook, no slots, no
// copier registered, instances with a __dict__ only) whose instance holds
// string keys and values deepcopy hands back as they are, the copy is
// object.__new__(cls) given a copy of that __dict__, as deepcopy builds it.
// Anything else goes through deepcopy itself.
PyObject* copy_globals;  // deepcopy's module globals: its copier tables are read there per copy
PyObject *deepcopy_atomic, *enum_deepcopy, *Enum_type, *empty_tuple;
PyObject *object_reduce_ex, *object_reduce, *object_getstate, *object_new;
getter plain_dict_getter;  // the __dict__ getter of plain classes

// A type found plain, with its version tag then: any change to the type or
// its bases gives it a new tag.
struct SeenType {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    bool holds(PyTypeObject* tp) const {
        return tp == type && tp->tp_version_tag == tag && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
    }
    void see(PyTypeObject* tp) {
        if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return;
        type = tp;
        tag = tp->tp_version_tag;
    }
};
SeenType plain_seen, member_seen;

// hot path (each futures fill): raw references, borrowed from the type
bool plain_class(PyTypeObject* tp) {
    if (plain_seen.holds(tp)) return true;
    if (!Py_IS_TYPE(tp, &PyType_Type) || tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_itemsize != 0) return false;
    if (!PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE) || PyType_HasFeature(tp, Py_TPFLAGS_IS_ABSTRACT)) return false;
    if (PyType_IsSubtype(tp, &PyList_Type) || PyType_IsSubtype(tp, &PyDict_Type)) return false;
    for (PyObject* name : {N___deepcopy__, N___setstate__, N___getnewargs_ex__, N___getnewargs__})
        if (_PyType_Lookup(tp, name)) return false;
    if (_PyType_Lookup(tp, N___reduce_ex__) != object_reduce_ex || _PyType_Lookup(tp, N___reduce__) != object_reduce ||
        _PyType_Lookup(tp, N___getstate__) != object_getstate || _PyType_Lookup(tp, N___new__) != object_new ||
        tp->tp_new != PyBaseObject_Type.tp_new)
        return false;
    PyObject* dict = _PyType_Lookup(tp, N___dict__);
    if (!dict || !Py_IS_TYPE(dict, &PyGetSetDescr_Type) ||
        reinterpret_cast<PyGetSetDescrObject*>(dict)->d_getset->get != plain_dict_getter)
        return false;
    // No room for more than a dict and a weak-reference list: pickling
    // would refuse anything larger.
    Py_ssize_t size = PyBaseObject_Type.tp_basicsize;
    if (tp->tp_dictoffset && !PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) size += sizeof(PyObject*);
    if (tp->tp_weaklistoffset) size += sizeof(PyObject*);
    if (tp->tp_basicsize > size) return false;
    plain_seen.see(tp);
    return true;
}

// table[key] (held), or null when absent.
py::object entry(PyObject* table, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(table, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? cv::borrow(v) : py::object();
}

// `copier is deepcopy's own for atomic values` for type(v) in its table.
// hot path (each futures fill): raw references, the copier only compared
bool atomic_in(PyObject* table, PyObject* v) {
    PyObject* copier = PyDict_GetItemWithError(table, reinterpret_cast<PyObject*>(Py_TYPE(v)));
    if (!copier && PyErr_Occurred()) throw py::error_already_set();
    return copier == deepcopy_atomic;
}

// An Enum member whose class keeps Enum's __deepcopy__, which returns the
// member itself.
// hot path (each futures fill): raw references, borrowed from the member's type
bool plain_member(PyObject* v) {
    PyTypeObject* tp = Py_TYPE(v);
    if (!member_seen.holds(tp)) {
        if (!enum_deepcopy || tp->tp_getattro != PyObject_GenericGetAttr ||
            !PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject*>(Enum_type)) ||
            PyType_IsSubtype(tp, &PyType_Type) || _PyType_Lookup(tp, N___deepcopy__) != enum_deepcopy)
            return false;
        member_seen.see(tp);
    }
    if (cv::peek_field(v, N___deepcopy__)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// The copy of `held`, or null when deepcopy itself must make it.
// hot path (each futures fill): raw references, borrowed from the private copy's dict
py::object plain_copy(PyObject* held) {
    PyTypeObject* tp = Py_TYPE(held);
    if (!plain_class(tp)) return py::object();
    // Set by the first deepcopy of the class; until then deepcopy makes the copies.
    py::object names = entry(tp->tp_dict, N___slotnames__);
    if (!names) return py::object();
    if (!names.is_none() && !(PyList_Check(names.ptr()) && PyList_GET_SIZE(names.ptr()) == 0)) return py::object();
    py::object dispatch = entry(copy_globals, N__deepcopy_dispatch);
    py::object registered = entry(copy_globals, N_dispatch_table);
    if (!dispatch || !registered || !PyDict_CheckExact(dispatch.ptr()) || !PyDict_CheckExact(registered.ptr()))
        return py::object();
    for (PyObject* table : {dispatch.ptr(), registered.ptr()})
        if (entry(table, reinterpret_cast<PyObject*>(tp))) return py::object();
    PyObject** dp = _PyObject_GetDictPtr(held);
    if (!dp || (*dp && !PyDict_CheckExact(*dp))) return py::object();
    // The copy is private: the look-ups below may call into Python, which
    // cannot reach it.
    py::object state = cv::own(*dp ? PyDict_Copy(*dp) : PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(state.ptr(), &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return py::object();
        if (v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
            PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyComplex_CheckExact(v)) {
            if (!atomic_in(dispatch.ptr(), v)) return py::object();
        } else if (entry(dispatch.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(v))) || !plain_member(v)) {
            return py::object();
        }
    }
    // Instance attributes of these names would be the copy's hooks.
    for (PyObject* name : {N___deepcopy__, N___reduce_ex__, N___getstate__})
        if (entry(state.ptr(), name)) return py::object();
    py::object copy = cv::own(PyBaseObject_Type.tp_new(tp, empty_tuple, nullptr));
    if (PyDict_GET_SIZE(state.ptr())) cv::chk(PyObject_GenericSetDict(copy.ptr(), state.ptr(), nullptr));
    return copy;
}

// deepcopy(held)
py::object instrument_copy(PyObject* held) {
    py::object copy = plain_copy(held);
    if (copy) return copy;
    return call_fn(deepcopy, held);
}

// --- FutureCommission: the commission of a fill --------------------------------------

py::object fee(PyObject* instrument, PyObject* name) {
    return cv::own(PyNumber_Float(getattr(instrument, name).ptr()));
}

// Per fill: the futures accounts' commission.
PyObject* FutureCommission_get_commission(PyObject* self, const cv::Args& a) {
    PyObject* trade = a[0];
    py::object env = env_now();
    py::object commission = cv::int_(0);
    // A private copy per fill: the environment's instrument is never changed.
    py::object held = call_named(env.ptr(), N_get_instrument, trade_attr(trade, t_order_book_id).ptr());
    py::object instrument = instrument_copy(held.ptr());
    PyObject* ins = instrument.ptr();
    py::object style = symbol_style(self, getattr(ins, N_futures_variety_code).ptr());
    convert_fields(style.ptr());
    apply_style(style.ptr(), ins);

    py::object account_type = getattr(ins, N_account_type);
    bool by_money = cv::eq(account_type.ptr(), by_money_text) || cv::eq(account_type.ptr(), BY_MONEY);
    py::object effect = trade_attr(trade, t_position_effect);
    auto add = [&](py::object x) { commission = cv::iadd(commission.ptr(), x.ptr()); };
    auto P = [&] { return trade_attr(trade, t_last_price); };
    auto Q = [&] { return trade_attr(trade, t_last_quantity); };
    auto T = [&] { return trade_attr(trade, t_close_today_amount); };
    auto M = [&] { return getattr(ins, N_contract_multiplier); };
    auto Q_T = [&] {
        py::object q = Q();
        return cv::sub(q.ptr(), T().ptr());
    };
    auto open_fee = [&] { return fee(ins, N_open_position_fee); };
    auto close_fee = [&] { return fee(ins, N_close_position_fee); };
    auto today_fee = [&] { return fee(ins, N_close_today_position_fee); };

    if (by_money) {
        if (cv::eq(effect.ptr(), PE_OPEN)) {
            add(product(P, Q, M, open_fee));
        } else if (cv::eq(effect.ptr(), PE_CLOSE_ONLY_TODAY)) {
            add(product(P, T, M, today_fee));
        } else {
            add(product(P, Q_T, M, close_fee));
            add(product(P, T, M, today_fee));
        }
    } else if (cv::eq(effect.ptr(), PE_OPEN)) {
        add(product(Q, open_fee));
    } else {
        // Per contract, closing only today's positions follows the CLOSE rule.
        add(product(Q_T, close_fee));
        add(product(T, today_fee));
    }
    return commission.release().ptr();
}

// --- OptionCommission ----------------------------------------------------------------

PyObject* OptionCommission_init(PyObject* self, const cv::Args&) {
    super_init(OptionCommission_cls, self);
    cv::chk(cv::set_field(self, N_cost, cv::int_(5).ptr()));
    Py_RETURN_NONE;
}

// Per fill: the option accounts' commission.
PyObject* OptionCommission_get_commission(PyObject* self, const cv::Args& a) {
    PyObject* trade = a[0];
    // Writers of options pay nothing to open.
    if (cv::eq(trade_attr(trade, t_side).ptr(), SIDE_SELL) &&
        cv::eq(trade_attr(trade, t_position_effect).ptr(), PE_OPEN))
        return PyLong_FromLong(0);
    py::object qty = trade_attr(trade, t_last_quantity);
    return cv::mul(qty.ptr(), field(self, N_cost).ptr()).release().ptr();
}

}  // namespace

// --- module --------------------------------------------------------------------------

CV_MODULE(commission, m) {
    py::object abcmeta = cv::import_from("abc", "ABCMeta");
    constant_def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        cv::noargs_thunk(constant_call, "StockCommission.__init__.<locals>.min_commission")));
    deepcopy = keep(cv::import_from("copy", "deepcopy"));
    copy_globals = PyFunction_GetGlobals(deepcopy);
    if (!copy_globals) throw py::error_already_set();
    Py_INCREF(copy_globals);
    deepcopy_atomic = keep(cv::import_from("copy", "_deepcopy_atomic"));
    Enum_type = keep(cv::import_from("enum", "Enum"));
    // Enum defines __deepcopy__ only from 3.11.3 on; without it members take
    // deepcopy's own path.
    enum_deepcopy = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(Enum_type)->tp_dict, cv::intern("__deepcopy__"));
    if (!enum_deepcopy && PyErr_Occurred()) throw py::error_already_set();
    Py_XINCREF(enum_deepcopy);
    empty_tuple = keep(py::tuple());
    {
        py::object object_dict = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))
                                     .attr("__dict__");
        object_reduce_ex = keep(object_dict["__reduce_ex__"]);
        object_reduce = keep(object_dict["__reduce__"]);
        object_getstate = keep(object_dict["__getstate__"]);
        object_new = keep(object_dict["__new__"]);
        // A class of no base but object, for the __dict__ descriptor such classes get.
        py::object probe = call_fn(reinterpret_cast<PyObject*>(&PyType_Type), py::str("probe").ptr(),
                                   py::tuple().ptr(), py::dict().ptr());
        py::object dict = probe.attr("__dict__")["__dict__"];
        plain_dict_getter = reinterpret_cast<PyGetSetDescrObject*>(dict.ptr())->d_getset->get;
    }
    defaultdict = keep(cv::import_from("collections", "defaultdict"));
    np_float64 = keep(cv::import_from("numpy", "float64"));
    py::object side = cv::import_from("ltengine.const", "SIDE");
    SIDE_BUY = keep(side.attr("BUY"));
    SIDE_SELL = keep(side.attr("SELL"));
    SPECULATION = keep(cv::import_from("ltengine.const", "HEDGE_TYPE").attr("SPECULATION"));
    BY_MONEY = keep(cv::import_from("ltengine.const", "COMMISSION_TYPE").attr("BY_MONEY"));
    FUTURE_NAME = keep(cv::import_from("ltengine.const", "DEFAULT_ACCOUNT_TYPE").attr("FUTURE").attr("name"));
    // The stock constants' enumeration, not the framework's of the same name.
    py::object effect = cv::import_from("corvane.mod.stock.utils.const", "POSITION_EFFECT");
    PE_OPEN = keep(effect.attr("OPEN"));
    PE_CLOSE_ONLY_TODAY = keep(effect.attr("CLOSE_ONLY_TODAY"));
    PerShare = keep(cv::import_from("corvane.mod.stock.model", "PerShare"));
    PerTrade = keep(cv::import_from("corvane.mod.stock.model", "PerTrade"));
    default_rate = keep(cv::float_(0.00025));
    by_money_text = keep(py::str("按成交额"));

    N_get_instrument = cv::intern("get_instrument");
    N_data_proxy = cv::intern("data_proxy");
    N_instruments = cv::intern("instruments");
    N_public_fund_commission = cv::intern("public_fund_commission");
    N_cal_styles = cv::intern("cal_styles");
    N_rate = cv::intern("rate");
    N_multiplier = cv::intern("multiplier");
    N_commission_map = cv::intern("commission_map");
    N_min_commission = cv::intern("min_commission");
    N_hedge_type = cv::intern("hedge_type");
    N_cost = cv::intern("cost");
    N_symbol = cv::intern("symbol");
    N_type = cv::intern("type");
    N_values = cv::intern("values");
    N_default = cv::intern("default");
    N_get = cv::intern("get");
    N_update = cv::intern("update");
    N_keys = cv::intern("keys");
    N_upper = cv::intern("upper");
    N___dict__ = cv::intern("__dict__");
    N___init__ = cv::intern("__init__");
    N_get_symbol_cal_style = cv::intern("get_symbol_cal_style");
    N_get_per_trade_cost = cv::intern("get_per_trade_cost");
    N_get_rate = cv::intern("get_rate");
    N_get_min_commission = cv::intern("get_min_commission");
    N_PublicFund = cv::intern("PublicFund");
    N_order_book_id = cv::intern("order_book_id");
    N_side = cv::intern("side");
    N_position_effect = cv::intern("position_effect");
    N_last_price = cv::intern("last_price");
    N_last_quantity = cv::intern("last_quantity");
    N_close_today_amount = cv::intern("close_today_amount");
    t_order_book_id = new cv::GetsetRead(N_order_book_id);
    t_side = new cv::GetsetRead(N_side);
    t_position_effect = new cv::GetsetRead(N_position_effect);
    t_last_price = new cv::GetsetRead(N_last_price);
    t_last_quantity = new cv::GetsetRead(N_last_quantity);
    t_close_today_amount = new cv::GetsetRead(N_close_today_amount);
    N_futures_variety_code = cv::intern("futures_variety_code");
    N_account_type = cv::intern("account_type");
    N_contract_multiplier = cv::intern("contract_multiplier");
    N_open_position_fee = cv::intern("open_position_fee");
    N_close_position_fee = cv::intern("close_position_fee");
    N_close_today_position_fee = cv::intern("close_today_position_fee");
    N_min_trade_cost = cv::intern("min_trade_cost");
    N_IGNORESYMBOLE = cv::intern("IGNORESYMBOLE");
    N___deepcopy__ = cv::intern("__deepcopy__");
    N___reduce_ex__ = cv::intern("__reduce_ex__");
    N___reduce__ = cv::intern("__reduce__");
    N___getstate__ = cv::intern("__getstate__");
    N___setstate__ = cv::intern("__setstate__");
    N___getnewargs_ex__ = cv::intern("__getnewargs_ex__");
    N___getnewargs__ = cv::intern("__getnewargs__");
    N___new__ = cv::intern("__new__");
    N___slotnames__ = cv::intern("__slotnames__");
    N__deepcopy_dispatch = cv::intern("_deepcopy_dispatch");
    N_dispatch_table = cv::intern("dispatch_table");
    environment_instance =
        new cv::ClassMethodCall(cv::import_from("ltengine.environment", "Environment").ptr(), "get_instance");
    fee_keys[0][0] = cv::intern("open_cost");
    fee_keys[0][1] = N_open_position_fee;
    fee_keys[1][0] = cv::intern("close_cost");
    fee_keys[1][1] = N_close_position_fee;
    fee_keys[2][0] = cv::intern("close_today_cost");
    fee_keys[2][1] = N_close_today_position_fee;

    py::object base = cv::ClassDef("BaseCommission")
                          .metaclass(abcmeta)
                          .def<BaseCommission_init>("__init__", "($self)")
                          .abstractmethod("get_commission", nullptr, "($self, trade)")
                          .def<BaseCommission_set_symbol_cal_style>("set_symbol_cal_style", "($self, cal_style)")
                          .def<BaseCommission_get_symbol_cal_style>("get_symbol_cal_style", "($self, symbol='default')")
                          .build(m);
    own_get_symbol_cal_style.bind(base, N_get_symbol_cal_style);
    m.attr("BaseCommission") = base;

    py::object stock = cv::ClassDef("StockCommission")
                           .base(base)
                           .def<StockCommission_init>("__init__", "($self, multiplier, min_commission=5)")
                           .def<StockCommission_get_per_trade_cost>("get_per_trade_cost", "($self)")
                           .def<StockCommission_get_rate>("get_rate", "($self)")
                           .def<StockCommission_get_min_commission>("get_min_commission", "($self)")
                           .def<StockCommission_get_commission>("get_commission", "($self, trade)")
                           .build(m);
    StockCommission_cls = keep(stock);
    own_get_per_trade_cost.bind(stock, N_get_per_trade_cost);
    own_get_rate.bind(stock, N_get_rate);
    own_get_min_commission.bind(stock, N_get_min_commission);
    m.attr("StockCommission") = stock;

    py::object future = cv::ClassDef("FutureCommission")
                            .base(base)
                            .def<FutureCommission_init>("__init__",
                                                        // HEDGE_TYPE.SPECULATION is no literal
                                                        "($self, multiplier, hedge_type=...)")
                            .def<FutureCommission_get_commission>("get_commission", "($self, trade)")
                            .build(m);
    FutureCommission_cls = keep(future);
    m.attr("FutureCommission") = future;

    py::object option = cv::ClassDef("OptionCommission")
                            .base(base)
                            .def<OptionCommission_init>("__init__", "($self)")
                            .def<OptionCommission_get_commission>("get_commission", "($self, trade)")
                            .build(m);
    OptionCommission_cls = keep(option);
    m.attr("OptionCommission") = option;
}
