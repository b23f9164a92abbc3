// The class builder: real Python classes whose members are C functions.
//
// Ordinary classes are heap types from PyType_FromModuleAndSpec with the
// given bases (Python classes, dict, datetime.datetime, ...): methods are
// METH_FASTCALL descriptors, properties are getset descriptors, instances get
// a __dict__ (fields are plain attributes) and can be subclassed from Python.
// Members are listed in the class namespace in the order they are declared.
//
// When a base has a metaclass other than `type` (ABCMeta, EnumType) or one is
// given, the class is made by calling that metaclass over a namespace holding
// the attributes and abstract methods; the C descriptors are then bound to the
// new class and set on it, in the declared order.
//
// Callables carry a text signature when `sig` is given: the parameter list
// in CPython's form. It is written as the docstring prefix "name(sig)\n--\n\n",
// so `inspect.signature` and `help()` see it, while `__doc__` stays exactly
// `doc` (None when `doc` is null). The forms, by kind of member:
//   method, method_noargs, method_o, abstractmethod   "($self, trade)"
//   classmethod                                       "($cls, order_book_id)"
//   staticmethod, module function                     "(value, default=None)"
// The first parameter of a method is written `$self`, not `self`: inspect
// then drops it from the bound method (`obj.fill` shows "(trade)") and keeps
// it, positional-only, on the class's member (`Order.fill` shows
// "(self, /, trade)"), which is also how C methods take it. A plain `self`
// would show up in the bound method as a parameter to pass. Parameters of a
// METH_O member are positional-only ("($self, key, /)"); parameters parsed
// with cv::Sig are positional-or-keyword. Defaults must be literals (str,
// number, None, True/False); a default that is an object (a shared set, an
// enumeration member) is written `=...`, as stub files do: "has a default".
//
// A class's own call signature (what `inspect.signature(Cls)` shows) comes
// from its `__init__` member when that is declared with `method`. A C slot
// `__init__` or `__new__` only shows the interpreter's generic
// "(self, /, *args, **kwargs)", so such classes declare their parameters
// with `signature("(limit_price)")`; `Cls.__init__` itself stays the slot
// wrapper and keeps the generic form.
//
// Dunder members declared with `method` (`__init__`, `__repr__`, ...) are wired
// to their type slots as if assigned in Python. Members on hot paths can use
// `slot` instead, which installs the C function in the slot directly (ordinary
// classes only).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cv/bind.hpp"

namespace cv {
namespace py = pybind11;

class ClassDef {
public:
    explicit ClassDef(const char* name);

    ClassDef& doc(const char* text);
    // The class's call signature, "(instrument, data, dt=None)", for classes
    // whose __init__ or __new__ is a C slot or a C static method (ordinary
    // classes and classes with slots only).
    ClassDef& signature(const char* sig);
    // Bases in order; none means `object`.
    ClassDef& base(py::handle b);
    // Build through this metaclass even when no base asks for it.
    ClassDef& metaclass(py::handle meta);
    // Instances without __dict__ (only for classes whose Part says so).
    ClassDef& no_dict();
    // Instances with exactly these `__slots__` and no __dict__. The class is
    // made through its metaclass from a namespace holding `__slots__`, so the
    // interpreter lays the slots out as for a Python class.
    ClassDef& slots(std::initializer_list<const char*> names);

    // Members, in namespace order. `doc` texts are kept exactly.
    ClassDef& method(const char* name, FastMeth fn, const char* doc = nullptr, const char* sig = nullptr);
    ClassDef& method_noargs(const char* name, PyCFunction fn, const char* doc = nullptr, const char* sig = nullptr);
    ClassDef& method_o(const char* name, PyCFunction fn, const char* doc = nullptr, const char* sig = nullptr);
    ClassDef& classmethod(const char* name, FastMeth fn, const char* doc = nullptr, const char* sig = nullptr);
    ClassDef& staticmethod(const char* name, FastMeth fn, const char* doc = nullptr, const char* sig = nullptr);
    // The same, with the arguments bound from `sig` (cv/bind.hpp): the member
    // is written `PyObject* F(PyObject* self, const cv::Args& a)`.
    template <BoundFn F>
    ClassDef& def(const char* name, const char* sig, const char* doc = nullptr) {
        return method(name, bound<F>(name_ + "." + name, sig), doc, sig);
    }
    template <BoundFn F>
    ClassDef& def_classmethod(const char* name, const char* sig, const char* doc = nullptr) {
        return classmethod(name, bound<F>(name_ + "." + name, sig), doc, sig);
    }
    template <BoundFn F>
    ClassDef& def_staticmethod(const char* name, const char* sig, const char* doc = nullptr) {
        return staticmethod(name, bound<F>(name_ + "." + name, sig), doc, sig);
    }
    // A C `__init__` slot bound from the class's call signature, "(limit_price)",
    // which is also what `signature` gives; F returns None when done.
    template <BoundFn F>
    ClassDef& init(const char* sig) {
        const std::string params(sig);
        const std::string inner = params.size() > 2 ? params.substr(1, params.size() - 2) : std::string();
        detail::make_sig(detail::Bound<F>::sig, name_ + ".__init__", ("($self" + (inner.empty() ? "" : ", " + inner) + ")").c_str());
        signature(sig);
        return slot("__init__", Py_tp_init, reinterpret_cast<void*>(&detail::BoundInit<F>::call));
    }
    // A method marked abstract for ABCMeta; calling it raises NotImplementedError.
    ClassDef& abstractmethod(const char* name, const char* doc = nullptr, const char* sig = nullptr);
    ClassDef& property(const char* name, getter get, const char* doc = nullptr, void* closure = nullptr);
    // Read-only property returning the instance field `field_name`.
    ClassDef& field(const char* name, const char* field_name, const char* doc = nullptr);
    // Plain class attribute.
    ClassDef& attr(const char* name, py::object value);
    // C slot (Py_mp_subscript, Py_tp_init, ...) listed under `name`.
    ClassDef& slot(const char* name, int slot_id, void* fn);

    // Creates the class in module `m` (its __module__ is m.__name__).
    py::object build(py::module_& m);

private:
    enum class Kind { Method, ClassMethod, StaticMethod, Abstract, Property, Attr, Slot };
    struct Member {
        Kind kind;
        std::string name;
        const char* doc = nullptr;  // with the signature prefix when one was given
        void* fn = nullptr;
        int flags = 0;
        void* closure = nullptr;
        int slot_id = 0;
        py::object value{};  // defaulted here: the short member lists leave it out
        const char* sig = nullptr;  // abstract methods keep it apart from `doc`
    };

    py::object build_from_spec(py::module_& m, const std::string& modname);
    py::object build_with_metaclass(py::module_& m, const std::string& modname, py::handle meta);
    void order_namespace(PyTypeObject* tp);

    std::string name_;
    const char* doc_ = nullptr;
    const char* sig_ = nullptr;
    std::vector<py::object> bases_;
    py::object meta_;
    bool dict_ = true;
    py::object slots_;
    std::vector<Member> members_;
};

// A docstring with CPython's text-signature prefix ("name(sig)\n--\n\n" then
// `doc`), kept for the life of the process; `doc` itself when `sig` is null.
// For PyMethodDef tables of module functions.
const char* signed_doc(const char* name, const char* sig, const char* doc);

// The metaclass a class with these bases gets: the most derived of theirs.
py::object winner_metaclass(const std::vector<py::object>& bases);

}  // namespace cv
