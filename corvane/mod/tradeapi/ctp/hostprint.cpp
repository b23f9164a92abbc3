// corvane.mod.tradeapi.ctp.hostprint: the terminal information that the CTP
// terminal-information library collects, handed over as opaque bytes.
#include "cv/cv.hpp"

#include <ctp_sysinfo.h>

#include <cstring>

namespace py = pybind11;

namespace {

constexpr int kInfoSize = 344;

PyObject* get_system_info(PyObject*, const cv::Args&) {
    char buffer[kInfoSize];
    std::memset(buffer, 0, sizeof buffer);
    // The room is passed in, so a library that honours it never writes past
    // the buffer; its result is not used.
    int length = kInfoSize;
    CTP_GetSystemInfo(buffer, length);
    // Up to the first zero byte, and never past the buffer.
    const void* nul = std::memchr(buffer, 0, sizeof buffer);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buffer) : sizeof buffer;
    PyObject* out = PyBytes_FromStringAndSize(buffer, static_cast<Py_ssize_t>(n));
    if (!out) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Could not allocate bytes object!");
    }
    return out;
}

}  // namespace

CV_MODULE(hostprint, m) {
    m.doc() = "pybind11 bind for ctp hostprint";
    // A plain function rather than a pybind11 one, so that a wrong call is
    // worded as for a Python function of no parameters.
    cv::def_function<get_system_info>(m, "get_system_info", "()", "CTP_GetSystemInfo");
}
