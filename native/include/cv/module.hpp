// Module entry point. Like PYBIND11_MODULE, but an error raised while the
// module runs its top-level statements reaches the importer unchanged (an
// ImportError "cannot import name ..." stays that error), instead of being
// replaced by a generic "initialization failed".
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "cv/errors.hpp"

#define CV_MODULE(name, variable)                                                              \
    static void cv_module_exec_##name(::pybind11::module_&);                                   \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                     \
        static PyModuleDef cv_module_def_##name;                                               \
        try {                                                                                  \
            auto cv_m = ::pybind11::module_::create_extension_module(#name, nullptr,           \
                                                                      &cv_module_def_##name); \
            cv_module_exec_##name(cv_m);                                                       \
            return cv_m.release().ptr();                                                       \
        } catch (...) {                                                                        \
            ::cv::restore_current_exception();                                                 \
            return nullptr;                                                                    \
        }                                                                                      \
    }                                                                                          \
    static void cv_module_exec_##name(::pybind11::module_& variable)
