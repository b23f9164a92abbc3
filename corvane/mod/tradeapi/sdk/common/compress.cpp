// corvane.mod.tradeapi.sdk.common.compress: payload compression codecs of the
// gateway wire and the factory that picks one by CompressType. The none codec
// is always there; snappy (raw format), gzip and LZ4 (frame format) exist only
// when their library imports, so what a session may negotiate depends on the
// libraries installed.
//
// Each codec calls its library with the payload alone, so the library's
// defaults apply; the library function is looked up on its module at call
// time, as a Python module would.
#include "cv/cv.hpp"

#include <string>

namespace py = pybind11;

namespace {

struct State {
    PyObject* snappy = nullptr;
    PyObject* gzip = nullptr;
    PyObject* lz4_frame = nullptr;
    PyObject* support = nullptr;  // support_compress
} st;

PyObject* N_encode;
PyObject* N_decode;
PyObject* N_compress;
PyObject* N_uncompress;
PyObject* N_decompress;

// Text becomes bytes in `encoding`; anything else passes as it is.
py::object encoded(PyObject* data, PyObject* encoding) {
    if (PyUnicode_Check(data)) return cv::own(PyObject_CallMethodOneArg(data, N_encode, encoding));
    return cv::borrow(data);
}

PyObject* decoded(py::object data, PyObject* decoding) {
    if (cv::truthy(decoding)) return PyObject_CallMethodOneArg(data.ptr(), N_decode, decoding);
    return data.release().ptr();
}

PyObject* call_lib(PyObject* module, PyObject* fn_name, PyObject* data) {
    py::object fn = cv::own(PyObject_GetAttr(module, fn_name));
    return PyObject_CallOneArg(fn.ptr(), data);
}

// --- none ----------------------------------------------------------------------------

PyObject* NoneCompress_compress(PyObject*, const cv::Args& a) {
    return encoded(a[0], a[1]).release().ptr();
}

PyObject* NoneCompress_uncompress(PyObject*, const cv::Args& a) {
    return decoded(cv::borrow(a[0]), a[1]);
}

// --- snappy --------------------------------------------------------------------------

// Empty or false payloads pass untouched; the rest goes to the library as
// given (the second argument has no effect).
PyObject* SnappyCompress_compress(PyObject*, const cv::Args& a) {
    if (!cv::truthy(a[0])) return Py_NewRef(a[0]);
    return call_lib(st.snappy, N_compress, a[0]);
}

PyObject* SnappyCompress_uncompress(PyObject*, const cv::Args& a) {
    if (!cv::truthy(a[0])) return Py_NewRef(a[0]);
    return call_lib(st.snappy, N_uncompress, a[0]);
}

// --- gzip and LZ4 frame --------------------------------------------------------------

// One body for both libraries; the class each is declared in names it.
template <PyObject* State::*Module>
PyObject* LibCompress_compress(PyObject*, const cv::Args& a) {
    py::object raw = encoded(a[0], a[1]);
    return call_lib(st.*Module, N_compress, raw.ptr());
}

template <PyObject* State::*Module>
PyObject* LibCompress_uncompress(PyObject*, const cv::Args& a) {
    return decoded(cv::own(call_lib(st.*Module, N_decompress, a[0])), a[1]);
}

// --- factory -------------------------------------------------------------------------

PyObject* compress_facory(PyObject*, const cv::Args& a) { return PyObject_GetItem(st.support, a[0]); }

// `import <name>`; false when the library is missing (any ImportError).
bool try_import(const char* name, py::object& top, py::object& leaf) {
    try {
        leaf = py::module_::import(name);
        std::string n(name);
        top = n.find('.') == std::string::npos ? leaf : py::module_::import(n.substr(0, n.find('.')).c_str());
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) return false;
        throw;
    }
}

const char* kCompressSig = "(data, encoding='utf-8')";
const char* kUncompressSig = "(data, decoding=None)";

}  // namespace

CV_MODULE(compress, m) {
    std::string pkg = m.attr("__name__").cast<std::string>();
    pkg = pkg.substr(0, pkg.rfind('.'));
    py::object compress_type = cv::import_from((pkg + ".enums").c_str(), "CompressType");
    m.attr("CompressType") = compress_type;

    N_encode = cv::intern("encode");
    N_decode = cv::intern("decode");
    N_compress = cv::intern("compress");
    N_uncompress = cv::intern("uncompress");
    N_decompress = cv::intern("decompress");

    py::object none = cv::ClassDef("NoneCompress")
                          .doc("Abstract base class for data compress.\n    ")
                          .def_staticmethod<NoneCompress_compress>("compress", kCompressSig)
                          .def_staticmethod<NoneCompress_uncompress>("uncompress", kUncompressSig)
                          .build(m);
    m.attr("NoneCompress") = none;
    py::dict support;
    support[compress_type.attr("Normal")] = none;
    m.attr("support_compress") = support;
    st.support = support.inc_ref().ptr();

    py::object top, leaf;
    if (try_import("snappy", top, leaf)) {
        m.attr("snappy") = top;
        st.snappy = leaf.inc_ref().ptr();
        py::object cls = cv::ClassDef("SnappyCompress")
                             .base(none)
                             .doc("Abstract base class for snappy compress.\n"
                                  "        Needs the snappy library:\n"
                                  "        pip install python-snappy\n        ")
                             .def_staticmethod<SnappyCompress_compress>("compress", kCompressSig)
                             .def_staticmethod<SnappyCompress_uncompress>("uncompress", "(data, encoding='utf-8')")
                             .build(m);
        m.attr("SnappyCompress") = cls;
        support[compress_type.attr("Snappy")] = cls;
    }
    if (try_import("gzip", top, leaf)) {
        m.attr("gzip") = top;
        st.gzip = leaf.inc_ref().ptr();
        py::object cls = cv::ClassDef("GzipCompress")
                             .doc("Abstract base class for data compress.\n        ")
                             .def_staticmethod<LibCompress_compress<&State::gzip>>("compress", kCompressSig)
                             .def_staticmethod<LibCompress_uncompress<&State::gzip>>("uncompress", kUncompressSig)
                             .build(m);
        m.attr("GzipCompress") = cls;
        support[compress_type.attr("Zip")] = cls;
    }
    if (try_import("lz4.frame", top, leaf)) {
        m.attr("lz4") = top;
        st.lz4_frame = leaf.inc_ref().ptr();
        py::object cls = cv::ClassDef("Lz4Compress")
                             .doc("Abstract base class for data compress.\n"
                                  "        Needs the lz4 library: pip install lz4\n        ")
                             .def_staticmethod<LibCompress_compress<&State::lz4_frame>>("compress", kCompressSig)
                             .def_staticmethod<LibCompress_uncompress<&State::lz4_frame>>("uncompress",
                                                                                          kUncompressSig)
                             .build(m);
        m.attr("Lz4Compress") = cls;
        support[compress_type.attr("LZ")] = cls;
    }

    cv::def_function<compress_facory>(m, "compress_facory", "(compress_type)");
}
