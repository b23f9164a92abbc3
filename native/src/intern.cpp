#include "cv/intern.hpp"

#include "cv/errors.hpp"

namespace cv {

PyObject* intern(const char* s) {
    // Never released on purpose: interned names live as long as the types
    // and functions that refer to them.
    return chk(PyUnicode_InternFromString(s));
}

}  // namespace cv
