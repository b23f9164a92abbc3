// Argument binding whose TypeError texts are exactly the interpreter's for
// a Python function of the same parameters: "f() takes from 0 to 1
// positional arguments but 2 were given", "C.m() missing 2 required
// positional arguments: 'a' and 'b'". For callables that must read like
// Python functions to their callers; cv::Sig keeps the house's shorter texts.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace cv {

class PySig {
public:
    // `qualname` as the interpreter prints it ("get_ratiometer",
    // "RatiometerSTOCK.get_index_price"); `names` are the parameters after
    // self, the first `nrequired` without default (-1: all). A method counts
    // its `self` in the positional numbers, as a Python method does.
    PySig(const char* qualname, std::initializer_list<const char*> names, int nrequired = -1, bool method = false);

    // Fills `out[i]` with a borrowed reference, nullptr for an omitted
    // optional parameter. False with TypeError set on a bad call.
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

private:
    std::string qualname_;
    std::vector<PyObject*> names_;  // interned
    Py_ssize_t nrequired_;
    Py_ssize_t self_;  // 1 for a method
};

}  // namespace cv
