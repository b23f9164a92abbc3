// corvane.mod.tradeapi.sdk.common.encryption: payload encryption codecs of
// the gateway wire (none, Base64, RSA PKCS#1 v1.5 + Base64, DES-ECB + Base64)
// on pycryptodome, and the factory that picks one by EncryptionType.
//
// Codecs are classes used as classes. The RSA and DES codecs keep the cipher
// built from each key text in their class's `key_store`, so a key is parsed
// once per process; an entry is stored only after the cipher was built.
#include "cv/cv.hpp"

#include <cstring>
#include <string>

namespace py = pybind11;

namespace {

// Imported objects and the factory's table, kept for the process.
struct State {
    // These fields and the names below stay null until CV_MODULE at the end of the file fills
    // them. The codecs read these copies and not the module's attributes, so replacing `importKey`
    // or `support_encryption` on the module later changes nothing here.
    PyObject* b64encode;
    PyObject* b64decode;
    PyObject* import_key;
    PyObject* pkcs1_new;
    PyObject* des_new;
    PyObject* des_mode_ecb;
    PyObject* support;  // support_encryption
    // DES.block_size as a C integer, the modulus for the padding. It is cast once at import, so
    // rebinding `_block_size` on the class does not change how payloads are padded.
    Py_ssize_t block_size;
} st;

PyObject* N_key_store;
PyObject* N_encrypt;
PyObject* N_decrypt;
PyObject* N_encode;
PyObject* S_utf8;
PyObject* S_ERROR;

// --- helpers -------------------------------------------------------------------------

PyObject* call1(PyObject* fn, PyObject* a) { return PyObject_CallOneArg(fn, a); }

// --- cipher cache --------------------------------------------------------------------

using Builder = py::object (*)(PyObject* key);

// importKey raises on text it cannot read, and that error leaves through cached_cipher before
// anything is stored. The same builder serves encode with a public key and decode with a private
// one.
py::object rsa_cipher_from(PyObject* key) {
    py::object k = cv::own(call1(st.import_key, key));
    return cv::own(call1(st.pkcs1_new, k.ptr()));
}

// The key must have an encode() method, as str does, and must give the eight bytes DES takes. ECB
// carries no state from one block to the next, so one cipher object can be kept and used for many
// messages in both directions; a chaining mode could not be cached like this.
py::object des_cipher_from(PyObject* key) {
    py::object raw = cv::own(PyObject_CallMethodOneArg(key, N_encode, S_utf8));
    PyObject* a[2] = {raw.ptr(), st.des_mode_ecb};
    return cv::own(PyObject_Vectorcall(st.des_new, a, 2, nullptr));
}

// The cipher of `key` from the class's store, built and stored on first use.
py::object cached_cipher(PyObject* cls, PyObject* key, Builder build) {
    // Read through the class, so a subclass without a `key_store` of its own shares its parent's
    // entries. Nothing here removes an entry: the store grows by one for each distinct key.
    py::object store = cv::own(PyObject_GetAttr(cls, N_key_store));
    if (PyDict_CheckExact(store.ptr())) {
        // A null result means either a missing key or a failed lookup, such as an unhashable key,
        // so the error state has to be checked before going on to build. A hit is a reference
        // owned by the dict and is returned through cv::borrow.
        PyObject* hit = PyDict_GetItemWithError(store.ptr(), key);
        if (hit) return cv::borrow(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (cv::chk(PySequence_Contains(store.ptr(), key))) {
        // This branch serves a `key_store` that was replaced by another kind of mapping, and goes
        // through that object's own lookup methods.
        return cv::own(PyObject_GetItem(store.ptr(), key));
    }
    py::object cipher = build(key);
    cv::chk(PyObject_SetItem(store.ptr(), key, cipher.ptr()));
    return cipher;
}

// --- none and Base64 -----------------------------------------------------------------

// (s, *args): the payload by position or as `s`; the rest is ignored.
PyObject* EncryptionNormal_encode(PyObject*, const cv::Args& a) { return Py_NewRef(a[0]); }

// Returns the very object passed in with a new reference: no copy and no change of type, so text
// stays text and bytes stay bytes.
PyObject* EncryptionNormal_decode(PyObject*, const cv::Args& a) { return Py_NewRef(a[0]); }

// b64encode takes bytes-like input and returns bytes; a caller that needs text has to decode the
// result.
PyObject* EncryptionBase64_encode(PyObject*, const cv::Args& a) { return call1(st.b64encode, a[0]); }

PyObject* EncryptionBase64_decode(PyObject*, const cv::Args& a) { return call1(st.b64decode, a[0]); }

// --- RSA -----------------------------------------------------------------------------

PyObject* EncryptionRsaBase64_encode(PyObject* cls, const cv::Args& a) {
    // One call encrypts one block: PKCS#1 v1.5 takes at least 11 bytes of the modulus, so a
    // 2048-bit key carries at most 256 - 11 = 245 bytes. Longer data raises and is not split.
    py::object cipher = cached_cipher(cls, a[1], rsa_cipher_from);
    py::object ct = cv::own(PyObject_CallMethodOneArg(cipher.ptr(), N_encrypt, a[0]));
    return call1(st.b64encode, ct.ptr());
}

// A caller has to tell a decrypted payload from the sentinel itself: the payload is bytes, the
// sentinel the str "ERROR". Ciphertext whose length does not fit the key still raises.
PyObject* EncryptionRsaBase64_decode(PyObject* cls, const cv::Args& a) {
    py::object cipher = cached_cipher(cls, a[1], rsa_cipher_from);
    py::object ct = cv::own(call1(st.b64decode, a[0]));
    // A failed padding check yields the sentinel instead of raising.
    PyObject* call[3] = {cipher.ptr(), ct.ptr(), S_ERROR};
    return PyObject_VectorcallMethod(N_decrypt, call, 3, nullptr);
}

// --- DES -----------------------------------------------------------------------------

// PKCS#5: n = block - len % block bytes of value n, 1 to 8.
py::object pkcs5_pad(PyObject* code) {
    Py_ssize_t size = PyObject_Length(code);
    if (size < 0) throw py::error_already_set();
    // With 8-byte blocks, 5 bytes give n = 8 - 5 = 3, and 8 bytes give n = 8 - 0 = 8, a whole
    // extra block. Because at least one byte is added even to full blocks, the last byte can be
    // read as the pad length when decoding.
    const Py_ssize_t n = st.block_size - size % st.block_size;
    if (PyBytes_CheckExact(code)) {
        // Since n is at least 1, this is a fresh object and not the shared empty bytes object, so
        // it may be filled in place before anyone else sees it.
        PyObject* out = PyBytes_FromStringAndSize(nullptr, size + n);
        if (!out) throw py::error_already_set();
        char* p = PyBytes_AS_STRING(out);
        std::memcpy(p, PyBytes_AS_STRING(code), static_cast<size_t>(size));
        std::memset(p + size, static_cast<int>(n), static_cast<size_t>(n));
        return cv::own(out);
    }
    // Other payloads are appended to the way the interpreter would.
    py::object pad = cv::own(PyBytes_FromStringAndSize(nullptr, n));
    // The sum keeps the payload's own rules: a bytearray plus bytes stays a bytearray, while a str
    // raises TypeError.
    std::memset(PyBytes_AS_STRING(pad.ptr()), static_cast<int>(n), static_cast<size_t>(n));
    return cv::own(PyNumber_Add(code, pad.ptr()));
}

PyObject* EncryptionDesBase64_encode(PyObject* cls, const cv::Args& a) {
    py::object cipher = cached_cipher(cls, a[1], des_cipher_from);
    // ECB encrypts whole blocks only, so the payload must be padded before encrypt() sees it.
    py::object padded = pkcs5_pad(a[0]);
    py::object ct = cv::own(PyObject_CallMethodOneArg(cipher.ptr(), N_encrypt, padded.ptr()));
    return call1(st.b64encode, ct.ptr());
}

PyObject* EncryptionDesBase64_decode(PyObject* cls, const cv::Args& a) {
    // An empty or otherwise false payload comes back as the same object, before the key is looked
    // at, so a bad key goes unnoticed here. For other payloads the result is bytes.
    if (!cv::truthy(a[0])) return Py_NewRef(a[0]);
    py::object cipher = cached_cipher(cls, a[1], des_cipher_from);
    py::object ct = cv::own(call1(st.b64decode, a[0]));
    py::object plain = cv::own(PyObject_CallMethodOneArg(cipher.ptr(), N_decrypt, ct.ptr()));
    if (!PyBytes_Check(plain.ptr())) {
        PyErr_SetString(PyExc_TypeError, "DES decryption did not return bytes");
        throw py::error_already_set();
    }
    const Py_ssize_t len = PyBytes_GET_SIZE(plain.ptr());
    // Reached when the text holds no Base64 characters at all, since b64decode drops foreign ones
    // by default. Without this check the read of the last byte below would be out of range.
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "DES ciphertext is empty: no padding to remove");
        throw py::error_already_set();
    }
    // The pad length is taken as it stands, unchecked: 0 or a length not
    // below the data's empties it.
    const Py_ssize_t n = static_cast<unsigned char>(PyBytes_AS_STRING(plain.ptr())[len - 1]);
    // With 16 bytes ending in 3, keep is 16 - 3 = 13. With 8 bytes ending in 8 the block is all
    // padding, n >= len holds and the result is empty, as it was before encoding.
    const Py_ssize_t keep = (n == 0 || n >= len) ? 0 : len - n;
    return PyBytes_FromStringAndSize(PyBytes_AS_STRING(plain.ptr()), keep);
}

// --- factory -------------------------------------------------------------------------

PyObject* encryption_factory(PyObject*, const cv::Args& a) { return PyObject_GetItem(st.support, a[0]); }

using cv::keep;

}  // namespace

CV_MODULE(encryption, m) {
    std::string pkg = m.attr("__name__").cast<std::string>();
    // Cuts the module's own name back to its package, so that `enums` is taken from beside this
    // module.
    pkg = pkg.substr(0, pkg.rfind('.'));

    py::object base64 = py::module_::import("base64");
    m.attr("base64") = base64;
    py::object import_key = cv::import_from("Crypto.PublicKey.RSA", "importKey");
    py::object pkcs1 = py::module_::import("Crypto.Cipher.PKCS1_v1_5");
    py::object des = py::module_::import("Crypto.Cipher.DES");
    py::object encryption_type = cv::import_from((pkg + ".enums").c_str(), "EncryptionType");
    m.attr("importKey") = import_key;
    m.attr("PKCS1_v1_5") = pkcs1;
    m.attr("DES") = des;
    m.attr("EncryptionType") = encryption_type;

    st.b64encode = keep(base64.attr("b64encode"));
    st.b64decode = keep(base64.attr("b64decode"));
    st.import_key = keep(import_key);
    st.pkcs1_new = keep(pkcs1.attr("new"));
    st.des_new = keep(des.attr("new"));
    st.des_mode_ecb = keep(des.attr("MODE_ECB"));
    py::object block_size = des.attr("block_size");
    st.block_size = block_size.cast<Py_ssize_t>();
    N_key_store = cv::intern("key_store");
    N_encrypt = cv::intern("encrypt");
    N_decrypt = cv::intern("decrypt");
    N_encode = cv::intern("encode");
    S_utf8 = cv::intern("utf-8");
    S_ERROR = cv::intern("ERROR");

    py::object normal = cv::ClassDef("EncryptionNormal")
                            .def_staticmethod<EncryptionNormal_decode>("decode", "(s, *args)")
                            .def_staticmethod<EncryptionNormal_encode>("encode", "(s, *args)")
                            .build(m);
    py::object b64 = cv::ClassDef("EncryptionBase64")
                         .def_staticmethod<EncryptionBase64_decode>("decode", "(s, *args)")
                         .def_staticmethod<EncryptionBase64_encode>("encode", "(s, *args)")
                         .build(m);
    // RSA and DES each get a dict of their own, so the same key text used with both never returns
    // the other's cipher.
    py::object rsa = cv::ClassDef("EncryptionRsaBase64")
                         .attr("key_store", py::dict())
                         .def_classmethod<EncryptionRsaBase64_encode>("encode", "($cls, data, pub_key)")
                         .def_classmethod<EncryptionRsaBase64_decode>("decode", "($cls, data, pri_key)")
                         .build(m);
    py::object desc = cv::ClassDef("EncryptionDesBase64")
                          .doc("\n    des ecb加密\n    padding: PKCS5\n    ")
                          .attr("key_store", py::dict())
                          .attr("_block_size", block_size)
                          .def_classmethod<EncryptionDesBase64_encode>("encode", "($cls, code, token)")
                          .def_classmethod<EncryptionDesBase64_decode>("decode", "($cls, code, token)")
                          .build(m);
    m.attr("EncryptionNormal") = normal;
    m.attr("EncryptionBase64") = b64;
    m.attr("EncryptionRsaBase64") = rsa;
    m.attr("EncryptionDesBase64") = desc;

    // The keys are enum members, and a plain Enum member does not equal its integer: the factory
    // finds EncryptionType.Base64 but not 1. A type without an entry raises KeyError.
    py::dict support;
    support[encryption_type.attr("Normal")] = normal;
    support[encryption_type.attr("Base64")] = b64;
    support[encryption_type.attr("RsaBase64")] = rsa;
    support[encryption_type.attr("DesBase64")] = desc;
    m.attr("support_encryption") = support;
    st.support = keep(support);

    cv::def_function<encryption_factory>(m, "encryption_factory", "(encryption_type)");
}
