// The extension flash_logger._core: the read-out library and the module for Python. The
// package flash_logger (python/flash_logger/) is the interface; this is its machinery.
#include <pybind11/pybind11.h>

#include <flash_logger/readout.h>

#include "card.h"
#include "entry_walk.h"
#include "library_error.h"
#include "module_reports.h"
#include "writing.h"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
    m.doc() = "The flash logger's read-out library and module (machinery of flash_logger).";
    flpy::registerLibraryErrors();
    flpy::installModuleReporter();
    flpy::bindEntryWalk(m);
    flpy::bindCard(m);
    flpy::bindWriting(m);
    m.def("readout_version", [] { return flr_version(); });
    m.def("module_version", [] { return flr_module_version(); });
    m.def("holds_card", [](const std::string &path) {
        return flr_holds_card(flpy::checkedPath(path).c_str()) != 0;
    });
    m.attr("FL_MIN_BLOCK_SIZE") = FL_MIN_BLOCK_SIZE;
    m.attr("FLR_MAX_BLOCK_SIZE") = FLR_MAX_BLOCK_SIZE;
}
