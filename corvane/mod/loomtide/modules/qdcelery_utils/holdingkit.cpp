// corvane.mod.loomtide.modules.qdcelery_utils.holdingkit: the calculator
// class for each market key, and the factory the analyser's tear-down uses.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

PyObject* M_dict;
PyObject* N_Market_Ratiometer;

// A new calculator of the class that `Market_Ratiometer` (read at the call)
// names for `market`; KeyError(market) for a market it does not list.
PyObject* get_ratiometer(PyObject*, const cv::Args& a) {
    py::object table = cv::module_global(M_dict, N_Market_Ratiometer);
    py::object cls = cv::own(PyObject_GetItem(table.ptr(), a[0]));
    return PyObject_CallNoArgs(cls.ptr());
}

}  // namespace

CV_MODULE(holdingkit, m) {
    M_dict = cv::borrow(PyModule_GetDict(m.ptr())).release().ptr();
    N_Market_Ratiometer = cv::intern("Market_Ratiometer");
    py::object cls = cv::import_from("corvane.mod.loomtide.modules.qdcelery_utils.RatiometerLT", "RatiometerSTOCK");
    m.attr("RatiometerSTOCK") = cls;
    py::dict table;
    table[py::none()] = cls;
    table["STOCK"] = cls;
    table["FUTURES"] = cls;
    table["STKFUS"] = cls;
    m.attr("Market_Ratiometer") = table;
    cv::def_function<get_ratiometer>(m, "get_ratiometer", "(market='STOCK')");
}
