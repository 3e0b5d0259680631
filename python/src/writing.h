// What writes to a card: formatting, a recording, the flight hours. Each holds the card
// exclusively while it writes, checks the record's geometry through the read-out library before
// the first write, and leaves the writing to the module.
#ifndef FLPY_WRITING_H
#define FLPY_WRITING_H

#include <pybind11/pybind11.h>

#include <string>

#include <flash_logger/flash_logger.h>

namespace flpy {

// The flight hours record read through `ldi` (a geometry checked for the card), as a dict, or
// None where there is none.
pybind11::object readFlightHoursRecord(const std::string &device, const logDevInfo_s &ldi);

void bindWriting(pybind11::module_ &m);

}  // namespace flpy

#endif
