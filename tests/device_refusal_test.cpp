// What every operation that takes a device path refuses before it touches anything: a null path,
// and a node that cannot hold a log (a FIFO, a socket, a directory, a character device). A FIFO
// used to make each of them wait forever in open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_support.h"

namespace {

using fltest::capture;
using flfault::errorReport;
using flfault::kBlockSize;
using flfault::kDiskSize;

// One call to be tried on different paths. The closure supplies the remaining arguments, so the
// tests vary only the device.
struct Operation {
    const char *name;
    const char *label;  // the label of the first report
    std::function<int(const char *device)> run;
};

// Holds valid arguments for the operations, so that the device path is the only thing they can
// object to. The geometry is computed in memory, and no image has to exist.
class DeviceRefusal : public fltest::ImageTest {
protected:
    static void SetUpTestSuite() {
        // The readers announce their scratch buffers on their first call of the process.
        logDevInfo_s ldi = fltest::geometry(kDiskSize, kBlockSize);
        // The suite set-up is static and has no fixture object yet, so it needs its own geometry
        // and buffer. The null path ends both calls early, but only after the announcement that
        // would otherwise disturb the exact comparison of output in the tests.
        char b[16];
        capture([&] {
            readLogEntry(nullptr, &ldi, 0, b, nullptr, nullptr);
            logReadAircraftHistory(nullptr, &ldi, 0, b);
        });
    }

    logDevInfo_s ldi = fltest::geometry(kDiskSize, kBlockSize);
    logBookHousekeeping_s lh{};
    logFlightHours_s hours{1, 2, 3.0};
    char buffer[kBlockSize] = {};
    uint32_t nbytes = 0;
    myTime_t stamp = 0;
    // The base class is constructed first, so its temporary directory is ready for this
    // initializer.
    const std::string output = tmp.path("dump.bin");

    void SetUp() override { lh.ldi = ldi; }

    // Every operation that opens the device, the label it reports its open under, and for a
    // null path the label of its own refusal.
    std::vector<Operation> operations() {
        // The closures refer to the fixture's members, so the list must not outlive the fixture.
        // Several operations reach the device through another one and report under its label:
        // closing the log and dumping start by reading the housekeeping record, and the flight
        // hours go through the aircraft history.
        return {
            {"format", "writeLogHousekeepingData",
             [&](const char *d) { return formatFlashLogger(d, kDiskSize, kBlockSize); }},
            {"write housekeeping", "writeLogHousekeepingData",
             [&](const char *d) { return writeLogHousekeepingData(d, &ldi, &lh); }},
            {"read housekeeping", "readLogHousekeepingData",
             [&](const char *d) { return readLogHousekeepingData(d, &lh); }},
            {"open the log", "writeLogHousekeepingData",
             [&](const char *d) { return initFlashLogger(d, &lh); }},
            {"close the log", "readLogHousekeepingData",
             [&](const char *d) { return shutdownFlashLogger(d, &ldi, 3); }},
            {"write history", "logWriteAircraftHistory",
             [&](const char *d) { return logWriteAircraftHistory(d, &ldi, 8, buffer); }},
            {"read history", "logReadAircraftHistory",
             [&](const char *d) { return logReadAircraftHistory(d, &ldi, 8, buffer); }},
            {"write flight hours", "logWriteAircraftHistory",
             [&](const char *d) { return logWriteFlightHours(d, &ldi, &hours); }},
            {"read flight hours", "logReadAircraftHistory",
             [&](const char *d) { return logReadFlightHours(d, &ldi, &hours); }},
            {"write entry", "write_logentry",
             [&](const char *d) { return writeLogEntry(d, &ldi, 0, 10, buffer); }},
            {"read entry", "readLogEntry",
             [&](const char *d) {
                 return readLogEntry(d, &ldi, 0, buffer, &nbytes, &stamp);
             }},
            {"dump", "readLogHousekeepingData",
             [&](const char *d) { return dumpLogDeviceToFile(d, output.c_str(), 0, 1, 0); }},
        };
    }
};

TEST_F(DeviceRefusal, NullPathIsRefusedBeforeAnySystemCall) {
    // Formatting, opening and closing the log differ here from the labels in operations(): they
    // refuse a null path themselves, before calling the function that would open the device. The
    // dump is not in this table.
    const struct {
        const char *name;
        const char *label;
    } ownLabels[] = {
        {"format", "formatFlashLogger"},
        {"write housekeeping", "writeLogHousekeepingData"},
        {"read housekeeping", "readLogHousekeepingData"},
        {"open the log", "initFlashLogger"},
        {"close the log", "shutdownFlashLogger"},
        {"write history", "logWriteAircraftHistory"},
        {"read history", "logReadAircraftHistory"},
        {"write flight hours", "logWriteAircraftHistory"},
        {"read flight hours", "logReadAircraftHistory"},
        {"write entry", "write_logentry"},
        {"read entry", "readLogEntry"},
    };
    // Kept in a variable because op below points into it.
    const std::vector<Operation> ops = operations();
    for (const auto &own : ownLabels) {
        SCOPED_TRACE(own.name);
        const Operation *op = nullptr;
        for (const Operation &o : ops)
            if (std::strcmp(o.name, own.name) == 0) op = &o;
        // A name that is in the table but not in operations() ends the test here instead of
        // dereferencing a null pointer.
        ASSERT_NE(op, nullptr);
        // Nothing is armed; a new injector for each operation records its calls, and the list must
        // still be empty after the refusal.
        flfault::Injector inj;
        int rc = 0;
        const auto out = capture([&] { rc = op->run(nullptr); });
        EXPECT_EQ(rc, -1);
        // Compares the whole output, so a second report or any further line would fail as well.
        EXPECT_EQ(out.out, errorReport(own.label, "NULL Pointer passed"));
        EXPECT_TRUE(inj.calls().empty());
    }
}

TEST_F(DeviceRefusal, NodesThatCannotHoldALogAreRefusedAtOnce) {
    const std::string fifo = tmp.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = tmp.path("sock");
    // The socket is bound to create its node, and the descriptor stays open until the loops are
    // done.
    const int sock = fltest::bindSocket(socketPath);
    ASSERT_GE(sock, 0);
    const std::string directory = tmp.path("dir");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);

    const struct {
        std::string path;
        const char *type;
    } nodes[] = {
        {fifo, "a FIFO"},
        {socketPath, "a socket"},
        {directory, "a directory"},
        {"/dev/null", "a character device"},
    };
    // A regression would hang in open; the alarm turns that into a failure.
    ::alarm(60);
    for (const auto &node : nodes) {
        // Four kinds of node and twelve operations give 48 combinations, each checked for result,
        // reports and the absence of a dump file.
        for (const Operation &op : operations()) {
            SCOPED_TRACE(std::string(op.name) + " on " + node.type);
            int rc = 0;
            const auto out = capture([&] { rc = op.run(node.path.c_str()); });
            EXPECT_EQ(rc, -1);
            const std::string refusal = std::string("device node is ") + node.type +
                                        ": only a block device or an image file can hold a log";
            std::vector<std::string> expected = {errorReport(op.label, refusal)};
            // Reading the housekeeping record prints an errno line between the refusal and the
            // failed open. For a directory it is EISDIR and for the other three nodes ENOTBLK.
            // This concerns reading housekeeping, closing the log and the dump.
            if (std::strcmp(op.label, "readLogHousekeepingData") == 0)
                expected.push_back(std::string("errno says ") +
                                   std::strerror(std::strcmp(node.type, "a directory") == 0
                                                     ? EISDIR
                                                     : ENOTBLK) +
                                   "\n");
            // Added last because the order counts: the reason comes first, then the report that
            // the open failed.
            expected.push_back(errorReport(op.label, "opening device node failed"));
            EXPECT_EQ(flfault::missingInOrder(out.out, expected), "") << out.out;
            // The dump must fail on the device before it creates its output file, so a refused
            // device leaves nothing behind.
            EXPECT_FALSE(fltest::fileExists(output));
        }
    }
    ::alarm(0);
    ::close(sock);
}

}  // namespace
