// Where export and dump may write OUTFILE, decided before the device is read.
//
// Refused with exit 2 and OUTFILE untouched: the device itself (always), and unless --force a
// block device (a card, a disk or a partition: writing would destroy what is on it), a character
// device other than /dev/null or a terminal, and an existing file that begins with a valid
// housekeeping record (another card's image). "-", and an OUTFILE that is the same file as
// standard output, mean standard output: the payloads go there and every report to standard
// error.
#ifndef FLASHLOG_DESTINATION_H
#define FLASHLOG_DESTINATION_H

#include <string>

namespace flashlog::cli {

struct Destination {
    enum class Kind {
        StandardOutput,  // written on `fd`, reports moved to standard error
        RegularFile,     // a regular file, or none yet: written under a temporary name
        Other,           // a pipe, a FIFO, /dev/null, a terminal, or a device with --force
    };
    Kind kind = Kind::RegularFile;
    int fd = -1;       // StandardOutput: the descriptor the payloads go to
    std::string path;  // the path to write (for dump also /dev/fd/N for standard output)
};

// Checks OUTFILE for `command` ("export" or "dump"); prints the one-line refusal and returns
// false when it may not be written. For standard output it moves the reports to standard error.
bool chooseDestination(const std::string &device, const std::string &outfile, bool force,
                       Destination *out);

// The destination of export's --index FILE: OUTFILE's rules, and not OUTFILE itself (a usage
// error). Prints the refusal and returns false when it may not be written.
// `outfileOnStdout`: OUTFILE is standard output.
bool chooseIndexDestination(const std::string &device, const std::string &outfile,
                            bool outfileOnStdout, const std::string &index, bool force,
                            Destination *out);

}  // namespace flashlog::cli

#endif  // FLASHLOG_DESTINATION_H
