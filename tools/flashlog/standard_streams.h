// The tool's standard streams: kept on descriptors 0, 1 and 2 whatever the caller left there,
// moved aside when the payloads themselves go to standard output, and checked at the end.
#ifndef FLASHLOG_STANDARD_STREAMS_H
#define FLASHLOG_STANDARD_STREAMS_H

#include <string>

namespace flashlog::cli {

// Run first. A descriptor 0, 1 or 2 that is closed would be taken by the next file the tool
// opens (a temporary file on descriptor 0 read as the input, a device on 1 written with the
// report). Each closed one is filled with /dev/null opened so that using it fails: read-only
// for 1 and 2, write-only for 0.
void occupyClosedStandardDescriptors();
// Descriptor 0 was closed when the tool started.
bool standardInputWasClosed();

// The payloads go to standard output: returns a new descriptor (above 2) on what descriptor 1
// was, and points descriptor 1 at standard error, so that every report, the module's included,
// goes to standard error. -1 when the descriptors could not be moved (errno set).
int moveReportsToStandardError();

// Standard output carries payloads: "-" was named for OUTFILE or the index, or the reports were
// moved. Errors must then not be written there, JSON ones included.
void markStandardOutputForPayloads();
bool standardOutputCarriesPayloads();

// Flushes standard output; false when any write of the report to it failed, with the reason.
bool reportWritten(std::string *why);

}  // namespace flashlog::cli

#endif  // FLASHLOG_STANDARD_STREAMS_H
