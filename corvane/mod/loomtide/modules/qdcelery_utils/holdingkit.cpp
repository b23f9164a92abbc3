// corvane.mod.loomtide.modules.qdcelery_utils.holdingkit: the calculator
// class for each market key, and the factory the analyser's tear-down uses.
#include "cv/cv.hpp"
#include "cv/args.hpp"

namespace py = pybind11;

namespace {

PyObject* M_dict;
PyObject* N_Market_Ratiometer;
PyObject* S_STOCK;

// A new calculator of the class that `Market_Ratiometer` (read at the call)
// names for `market`; KeyError(market) for a market it does not list.
PyObject* get_ratiometer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("get_ratiometer", {"market"}, 0);
    PyObject* market;
    if (!sig.parse(args, nargs, kwnames, &market)) return nullptr;
    CV_TRY
    py::object table = cv::module_global(M_dict, N_Market_Ratiometer);
    py::object cls = cv::own(PyObject_GetItem(table.ptr(), cv::opt(market, S_STOCK)));
    return PyObject_CallNoArgs(cls.ptr());
    CV_CATCH(nullptr)
}

PyMethodDef module_functions[] = {
    {"get_ratiometer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_ratiometer)),
     METH_FASTCALL | METH_KEYWORDS, cv::signed_doc("get_ratiometer", "(market='STOCK')", nullptr)},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

CV_MODULE(holdingkit, m) {
    M_dict = cv::borrow(PyModule_GetDict(m.ptr())).release().ptr();
    N_Market_Ratiometer = cv::intern("Market_Ratiometer");
    S_STOCK = cv::intern("STOCK");
    py::object cls = cv::import_from("corvane.mod.loomtide.modules.qdcelery_utils.RatiometerLT", "RatiometerSTOCK");
    m.attr("RatiometerSTOCK") = cls;
    py::dict table;
    table[py::none()] = cls;
    table["STOCK"] = cls;
    table["FUTURES"] = cls;
    table["STKFUS"] = cls;
    m.attr("Market_Ratiometer") = table;
    cv::chk(PyModule_AddFunctions(m.ptr(), module_functions));
}
