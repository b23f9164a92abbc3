// Module functions defined through pybind11 with a text signature.
//
// pybind11 writes its own "f(arg0: int) -> int" line into the docstring,
// which inspect cannot read. `def_signed` turns that line off for this one
// definition and gives CPython's form instead, so `inspect.signature` shows
// the parameters and `__doc__` stays exactly `doc` (None when null):
//
//     cv::def_signed(m, "get_price", "(order_book_id, frequency='1d')", nullptr, get_price,
//                    py::arg("order_book_id"), py::arg("frequency") = "1d");
//
// The py::arg names and defaults must agree with `sig`. One overload per name.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "cv/classbuilder.hpp"

namespace cv {

template <typename Func, typename... Extra>
pybind11::module_& def_signed(pybind11::module_& m, const char* name, const char* sig, const char* doc, Func&& f,
                              const Extra&... extra) {
    pybind11::options scoped;  // restored when this function returns
    scoped.disable_function_signatures();
    // pybind11 appends its own text to a docstring that it finds empty; the
    // prefix alone leaves __doc__ None.
    return m.def(name, std::forward<Func>(f), pybind11::doc(signed_doc(name, sig, doc)), extra...);
}

}  // namespace cv
