#include "cv/bind.hpp"

#include <deque>

#include "cv/classbuilder.hpp"
#include "cv/errors.hpp"
#include "cv/kwstack.hpp"

namespace cv {

void detail::make_sig(const Sig*& slot, const std::string& qualname, const char* text) {
    if (!slot) slot = new Sig(qualname.c_str(), text);  // kept: called until the process ends
}

int detail::call_init(const Sig* sig, BoundFn fn, PyObject* self, PyObject* args, PyObject* kwargs) {
    KwStack call(args, kwargs);  // borrows the tuple's and the dict's values, alive for the call
    if (!call.ok()) return -1;
    PyObject* r = sig->call(fn, self, call.args(), call.nargs(), call.kwnames());
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

void add_function(pybind11::module_& m, const char* name, FastMeth fn, const char* sig, const char* doc) {
    // The interpreter keeps a pointer to the definition in every function
    // object it makes from it.
    static auto* defs = new std::deque<PyMethodDef>;  // never freed, as the functions may outlive finalisation
    defs->push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                    METH_FASTCALL | METH_KEYWORDS, signed_doc(name, sig, doc)});
    py::object modname = m.attr("__name__");
    py::object f = own(PyCMethod_New(&defs->back(), m.ptr(), modname.ptr(), nullptr));
    chk(PyModule_AddObjectRef(m.ptr(), name, f.ptr()));
}

}  // namespace cv
