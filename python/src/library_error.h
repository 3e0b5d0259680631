// Failures of the read-out library and of the module, carried to Python as the package's
// exceptions (flash_logger._errors names the class for each kind).
#ifndef FLPY_LIBRARY_ERROR_H
#define FLPY_LIBRARY_ERROR_H

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include <flash_logger/readout.h>

namespace flpy {

class LibraryError : public std::exception {
public:
    // `kind` is one of the names flash_logger._errors maps to a class ("busy", "cannot_open",
    // "module", ...); `errorNumber` the failing system call's errno, 0 where none failed.
    LibraryError(std::string kind, int errorNumber, std::string message)
        : kind_(std::move(kind)), errorNumber_(errorNumber), message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }
    const std::string &kind() const { return kind_; }
    int errorNumber() const { return errorNumber_; }
    // What the card's read-out found before it gave up (the findings of an unformatted card
    // name a salvage): set with the GIL held, read by the translator; empty (no reference, so
    // an error made without the GIL touches no Python object) where there are none.
    pybind11::object findings;

private:
    std::string kind_;
    int errorNumber_;
    std::string message_;
};

// The kind of a read-out status.
const char *statusKind(flr_status status);

// Turns an flr_error into a LibraryError and releases it (NULL: a failure without details).
LibraryError takeError(flr_status status, flr_error *error);

// A path as the C interfaces take it: refused (ValueError) where it holds a NUL byte, which
// would cut it short.
std::string checkedPath(const std::string &path);

// Makes LibraryError raise the package's exception of its kind.
void registerLibraryErrors();

}  // namespace flpy

#endif
