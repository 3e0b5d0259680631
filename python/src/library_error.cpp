/*
 * Carries failures from C status codes to Python exceptions. A status or an flr_error becomes a
 * LibraryError with a kind string; the translator registered here catches it at the pybind11
 * boundary and lets the package's make_error build the exception for that kind.
 */
#include "library_error.h"

namespace py = pybind11;

namespace flpy {

const char *statusKind(flr_status status) {
    switch (status) {
        case FLR_OK: return "ok";
        case FLR_INVALID_ARGUMENT: return "invalid_argument";
        case FLR_NO_MEMORY: return "no_memory";
        case FLR_CANNOT_OPEN: return "cannot_open";
        case FLR_BUSY: return "busy";
        case FLR_READ_FAILED: return "read_failed";
        case FLR_NOT_FORMATTED: return "not_formatted";
        case FLR_UNUSABLE_GEOMETRY: return "unusable_geometry";
        case FLR_NO_GEOMETRY: return "no_geometry";
        case FLR_SCRATCH_FAILED: return "scratch_failed";
        case FLR_OUTPUT_FAILED: return "output_failed";
        case FLR_STOPPED: return "stopped";
        case FLR_NOT_AVAILABLE: return "not_available";
    }
    // A value outside the cases above counts as a failed read.
    return "read_failed";
}

LibraryError takeError(flr_status status, flr_error *error) {
    if (error == nullptr) return LibraryError(statusKind(status), 0, flr_status_name(status));
    // The kind comes from the error's own status, not from the argument. The text is copied into
    // the exception before the error is freed.
    LibraryError e(statusKind(flr_error_status(error)), flr_error_errno(error),
                   flr_error_message(error));
    flr_error_free(error);
    return e;
}

std::string checkedPath(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        throw LibraryError("invalid_argument", 0, "embedded null byte in the path");
    return path;
}

void registerLibraryErrors() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Any other exception type leaves this lambda, and pybind11 offers it to the next
            // translator.
            if (p) std::rethrow_exception(p);
        } catch (const LibraryError &e) {
            try {
                py::object make = py::module_::import("flash_logger._errors").attr("make_error");
                // An empty findings object is a null reference, which cannot be passed to Python,
                // so None stands in.
                py::object exception = make(e.kind(), e.errorNumber(), e.what(),
                                         e.findings ? e.findings : py::none());
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())),
                                exception.ptr());
            } catch (py::error_already_set &raised) {
                // If the import or make_error itself fails, that Python error is raised instead.
                raised.restore();
            }
        }
    });
}

}  // namespace flpy
