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
    PyObject* s_encode;
    PyObject* s_decode;
    PyObject* s_compress;
    PyObject* s_uncompress;
    PyObject* s_decompress;
    PyObject* utf8;
} st;

// (data, second=<default>) by position or keyword.
bool two_args(const cv::Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a,
              PyObject* dflt) {
    if (!sig.parse(args, nargs, kwnames, a)) return false;
    if (!a[1]) a[1] = dflt;
    return true;
}

// Text becomes bytes in `encoding`; anything else passes as it is.
py::object encoded(PyObject* data, PyObject* encoding) {
    if (PyUnicode_Check(data)) return cv::own(PyObject_CallMethodOneArg(data, st.s_encode, encoding));
    return cv::borrow(data);
}

PyObject* decoded(py::object data, PyObject* decoding) {
    if (cv::truthy(decoding)) return PyObject_CallMethodOneArg(data.ptr(), st.s_decode, decoding);
    return data.release().ptr();
}

PyObject* call_lib(PyObject* module, PyObject* fn_name, PyObject* data) {
    py::object fn = cv::own(PyObject_GetAttr(module, fn_name));
    return PyObject_CallOneArg(fn.ptr(), data);
}

// ---- none ------------------------------------------------------------------

PyObject* None_compress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("NoneCompress.compress", {"data", "encoding"}, 1, cv::Sig::NoSelf);
    PyObject* a[2];
    if (!two_args(sig, args, nargs, kwnames, a, st.utf8)) return nullptr;
    CV_TRY
    return encoded(a[0], a[1]).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* None_uncompress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("NoneCompress.uncompress", {"data", "decoding"}, 1, cv::Sig::NoSelf);
    PyObject* a[2];
    if (!two_args(sig, args, nargs, kwnames, a, Py_None)) return nullptr;
    CV_TRY
    return decoded(cv::borrow(a[0]), a[1]);
    CV_CATCH(nullptr)
}

// ---- snappy ----------------------------------------------------------------

// Empty or false payloads pass untouched; the rest goes to the library as
// given (the second argument has no effect).
PyObject* Snappy_compress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("SnappyCompress.compress", {"data", "encoding"}, 1, cv::Sig::NoSelf);
    PyObject* a[2];
    if (!two_args(sig, args, nargs, kwnames, a, st.utf8)) return nullptr;
    CV_TRY
    if (!cv::truthy(a[0])) return Py_NewRef(a[0]);
    return call_lib(st.snappy, st.s_compress, a[0]);
    CV_CATCH(nullptr)
}

PyObject* Snappy_uncompress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("SnappyCompress.uncompress", {"data", "encoding"}, 1, cv::Sig::NoSelf);
    PyObject* a[2];
    if (!two_args(sig, args, nargs, kwnames, a, st.utf8)) return nullptr;
    CV_TRY
    if (!cv::truthy(a[0])) return Py_NewRef(a[0]);
    return call_lib(st.snappy, st.s_uncompress, a[0]);
    CV_CATCH(nullptr)
}

// ---- gzip and LZ4 frame ----------------------------------------------------

// The class that holds a library's codec, for the texts of argument errors.
template <PyObject* State::*Module>
const char* lib_name(const char* gzip_name, const char* lz4_name) {
    return Module == &State::gzip ? gzip_name : lz4_name;
}

template <PyObject* State::*Module>
PyObject* Lib_compress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig(lib_name<Module>("GzipCompress.compress", "Lz4Compress.compress"), {"data", "encoding"},
                             1, cv::Sig::NoSelf);
    PyObject* a[2];
    if (!two_args(sig, args, nargs, kwnames, a, st.utf8)) return nullptr;
    CV_TRY
    py::object raw = encoded(a[0], a[1]);
    return call_lib(st.*Module, st.s_compress, raw.ptr());
    CV_CATCH(nullptr)
}

template <PyObject* State::*Module>
PyObject* Lib_uncompress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig(lib_name<Module>("GzipCompress.uncompress", "Lz4Compress.uncompress"),
                             {"data", "decoding"}, 1, cv::Sig::NoSelf);
    PyObject* a[2];
    if (!two_args(sig, args, nargs, kwnames, a, Py_None)) return nullptr;
    CV_TRY
    return decoded(cv::own(call_lib(st.*Module, st.s_decompress, a[0])), a[1]);
    CV_CATCH(nullptr)
}

// ---- factory ---------------------------------------------------------------

PyObject* compress_facory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("compress_facory", {"compress_type"});
    PyObject* type;
    if (!sig.parse(args, nargs, kwnames, &type)) return nullptr;
    return PyObject_GetItem(st.support, type);
}

PyMethodDef functions[] = {
    {"compress_facory", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(compress_facory)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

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

    st.s_encode = cv::intern("encode");
    st.s_decode = cv::intern("decode");
    st.s_compress = cv::intern("compress");
    st.s_uncompress = cv::intern("uncompress");
    st.s_decompress = cv::intern("decompress");
    st.utf8 = cv::intern("utf-8");

    py::object none = cv::ClassDef("NoneCompress")
                          .doc("Abstract base class for data compress.\n    ")
                          .staticmethod("compress", None_compress, nullptr, kCompressSig)
                          .staticmethod("uncompress", None_uncompress, nullptr, kUncompressSig)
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
                             .staticmethod("compress", Snappy_compress, nullptr, kCompressSig)
                             .staticmethod("uncompress", Snappy_uncompress, nullptr, "(data, encoding='utf-8')")
                             .build(m);
        m.attr("SnappyCompress") = cls;
        support[compress_type.attr("Snappy")] = cls;
    }
    if (try_import("gzip", top, leaf)) {
        m.attr("gzip") = top;
        st.gzip = leaf.inc_ref().ptr();
        py::object cls = cv::ClassDef("GzipCompress")
                             .doc("Abstract base class for data compress.\n        ")
                             .staticmethod("compress", Lib_compress<&State::gzip>, nullptr, kCompressSig)
                             .staticmethod("uncompress", Lib_uncompress<&State::gzip>, nullptr, kUncompressSig)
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
                             .staticmethod("compress", Lib_compress<&State::lz4_frame>, nullptr, kCompressSig)
                             .staticmethod("uncompress", Lib_uncompress<&State::lz4_frame>, nullptr,
                                           kUncompressSig)
                             .build(m);
        m.attr("Lz4Compress") = cls;
        support[compress_type.attr("LZ")] = cls;
    }

    functions[0].ml_doc = cv::signed_doc("compress_facory", "(compress_type)", nullptr);
    cv::chk(PyModule_AddFunctions(m.ptr(), functions));
}
