// The read-out library's results as Python dicts; the package's pure-Python part makes its
// objects of them.
#ifndef FLPY_CARD_RESULTS_H
#define FLPY_CARD_RESULTS_H

#include <pybind11/pybind11.h>

#include <flash_logger/readout.h>

namespace flpy {

// A count the card does not tell (FLR_NONE) is None.
pybind11::object knownNumber(uint64_t n);

// The findings of the handle's last operation, in the order flashlog reports them.
pybind11::list findingsList(const flr_card *card);

pybind11::dict geometryDict(const logDevInfo_s &ldi);
pybind11::dict recordDict(const logBookHousekeeping_s &record);
// What logReadFlightHours read, by its result: None where there is no record (-1).
pybind11::object flightHoursDict(const logFlightHours_s &hours, int rc);
pybind11::dict infoDict(const flr_card_info &info);
// The summary of the last scan and the results flashlog's verify --json draws from its
// findings and the bad entries.
pybind11::dict summaryDict(flr_card *card, const flr_log_summary &summary);

const char *logStateName(flr_log_state state);
const char *entryStatusText(flr_entry_status status);

}  // namespace flpy

#endif
