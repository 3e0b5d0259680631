// The read-out's findings: each thing a reader of the card must be told, as a code with its
// entry and slot numbers and figures, and its words. The words of every code are in one table
// (findings.cpp), so flashlog, the Python module and a report all say the same.
#ifndef FLASHLOG_FINDINGS_H
#define FLASHLOG_FINDINGS_H

#include <memory>
#include <string>
#include <vector>

#include "geometry.h"
#include "log_scan.h"
#include "readout.h"
#include "salvage.h"

namespace flashlog {

// The findings of one operation, in the order they are reported. Each keeps its own texts, so
// the flr_finding it hands out stays valid while the list lives.
class Findings {
public:
    size_t size() const { return items_.size(); }
    const flr_finding &operator[](size_t i) const { return items_[i]->finding; }
    void clear() { items_.clear(); }

    // Adds one finding of `code`; its text comes from the table, from `f`'s figures and
    // `subject`, and names `device` where it says how to recover entries.
    void add(flr_finding_code code, flr_finding f, const std::string &subject,
             const std::string &device);

private:
    struct Item {
        flr_finding finding{};
        std::string text;
        std::string subject;
    };
    std::vector<std::unique_ptr<Item>> items_;
};

// The identifier and label of a code ("count_contradicted", "warning"); "" for no code.
const char *findingName(flr_finding_code code);
const char *findingLabel(flr_finding_code code);

// What the device and its record show whatever the log holds: a device smaller than its
// geometry, a torn closing, each stored geometry field that is not the derived one.
void addDeviceFindings(Findings &out, const DeviceFacts &facts, const std::string &device);

// Each stored geometry field that is not the one derived from the disk and block size.
void addGeometryFindings(Findings &out, const std::vector<fl::GeometryDifference> &differences,
                         const std::string &device);

// What a salvage must tell beside its counts: the stored geometry's differences (the slots were
// read by the derived geometry), and runs capped.
void addSalvageFindings(Findings &out, const SalvageResult &r, const std::string &device);

// Where the card holds no usable record (NotFormatted, UnusableGeometry): the reason, and,
// where the card holds entry blocks, that salvage recovers them (this probes the card for a
// block size, on a descriptor of its own).
void addRefusalFindings(Findings &out, const DeviceFacts &facts, const std::string &device);

// info: the refusal's findings, or the device's, the earlier logs' entries its glance saw and
// the history record's damage.
void addInfoFindings(Findings &out, const CardInfo &info, const std::string &device);

// verify, export and list: what the scan found about the current log, in the order verify
// prints it (the notes on numbering, the torn newest entry, the undecided order, the doubtful
// part, slots outside the log, earlier logs' entries, the record's contradictions), then the
// device's.
void addLogFindings(Findings &out, const ScanResult &scan, const std::string &device);

}  // namespace flashlog

#endif  // FLASHLOG_FINDINGS_H
