// Calling methods by name from C as Python code would, with a shortcut for
// hot paths: while `self.<name>` still resolves to a module's own C method,
// the caller runs the C body directly and skips the lookup, the bound-method
// and the argument machinery. An override in a subclass or an instance
// attribute of that name takes the ordinary path, so behaviour never differs
// from the plain call. (Plain calls and class methods of outside classes:
// cv/calls.hpp.)
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "cv/calls.hpp"
#include "cv/errors.hpp"

namespace cv {
namespace py = pybind11;

// A method of a class built in this module. `resolves(self)` is true when
// `self.<name>` would find exactly this method, so the caller may run its C
// body directly.
class OwnMethod {
public:
    // Takes the method object from cls.__dict__[name].
    void bind(py::handle cls, PyObject* name);
    bool resolves(PyObject* self) const;
    PyObject* name() const { return name_; }

private:
    PyObject* name_ = nullptr;
    PyObject* descr_ = nullptr;
    // The last type found to resolve the name to descr_, and its version tag
    // then: any change to that type or its bases gives it a new tag.
    mutable PyTypeObject* seen_type_ = nullptr;
    mutable unsigned int seen_tag_ = 0;
};

}  // namespace cv
