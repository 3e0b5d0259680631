/*
 * Flash logger: a log kept on a raw block device (a flash card or one of its partitions).
 *
 * Device layout, in erase blocks of `bs` bytes counted from byte 0 of the device node:
 *
 *   block 0 ..               housekeeping region (lh_blocks): the 120-byte logBookHousekeeping
 *                            record at byte 0, the rest never written
 *   ah_startblock ..         aircraft history region (ah_blocks): a 20-byte logAircraftHistory
 *                            header and its payload; survives formatting
 *   log_startblock ..        log area: one entry per block, le_total blocks, used as a ring
 *   remainder_bytes          beyond the last whole block, never used
 *
 * Every multi-byte integer on the device is little-endian and the records have no padding. The
 * structs below are the callers' view of those records; the module encodes and decodes them field
 * by field, so their in-memory layout on the host never reaches the device.
 *
 * Every operation that touches the device opens the device node itself and closes it before it
 * returns. Failures are reported on standard output through displayLoggerError() and returned as
 * -1 (or the other codes named below). After an operation returns -1 or -2, errno holds the
 * failing system call's error, EINVAL for a refused argument or device contents the operation
 * cannot use (null pointer, oversize payload, unformatted device, inconsistent geometry, a device
 * that ends early), EBADMSG for -2 (a checksum mismatch) and ENOMEM when memory ran out; after any
 * other result errno is as the caller left it. Everything the module prints can be taken over by
 * a report sink (setFlashLoggerOutput) or a reporter by severity (setFlashLoggerReporter). No operation keeps a pointer to a caller's record or
 * buffer. The module keeps a little process-wide state (the CRC table, two 4-byte scratch
 * buffers), so calls must not run concurrently.
 *
 * Usable from C (C11) and C++.
 */
#ifndef FLASH_LOGGER_H
#define FLASH_LOGGER_H

/* Version of the library. The build takes its version from these three lines, so the packages,
 * the pkg-config file and the shared library's file name always agree with them. The major
 * number is the soname's: it changes only with an incompatible change of the interface. */
#define FLASH_LOGGER_VERSION_MAJOR 1
#define FLASH_LOGGER_VERSION_MINOR 2
#define FLASH_LOGGER_VERSION_PATCH 0

#include <stddef.h>
#include <stdint.h>

#ifndef FL_API
#if defined(__GNUC__)
#define FL_API __attribute__((visibility("default")))
#else
#define FL_API
#endif
#endif

#if defined(__GNUC__)
#define FL_PACKED __attribute__((packed))
#else
#error "the on-device records need a packed struct attribute"
#endif

#ifdef __cplusplus
#define FL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define FL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Compile-time sizes of the format. */
#define FL_LHSIZE 1048576         /* bytes reserved for the housekeeping region */
#define FL_AHSIZE 1048576         /* bytes reserved for the aircraft history region */
#define FL_LH_MAGIC 1234          /* marks valid housekeeping data */
#define FL_AH_MAGIC 5678          /* marks an aircraft history record */
#define FL_LE_TRAILER_SIZE 32     /* reserved(16) + length(4) + timestamp(8) + CRC(4) */
#define FL_MIN_BLOCK_SIZE 32      /* smallest block that holds a trailer */
#define FL_LH_RECORD_SIZE 120     /* encoded size of logBookHousekeeping */
#define FL_AH_HEADER_SIZE 20      /* encoded size of logAircraftHistory */
#define FL_FH_SIZE 16             /* encoded size of logFlightHours */

/* Seconds since the epoch, as the system clock gives them. */
typedef int64_t myTime_t;

/* Device geometry: how a device is divided and where the trailer fields sit in an entry block.
 * 80 bytes; stored inside the housekeeping record at byte 40. */
struct FL_PACKED logDevInfo_s {
    uint64_t ds;               /*  0 disk (partition) size in bytes */
    uint32_t bs;               /*  8 block size: the erase block; one entry per block */
    uint32_t max_le_size;      /* 12 largest payload of one entry (bs - 32) */
    uint32_t lh_startblock;    /* 16 first block of the housekeeping region (0) */
    uint32_t lh_length;        /* 20 bytes reserved for housekeeping */
    uint32_t ah_startblock;    /* 24 first block of the aircraft history region */
    uint32_t ah_length;        /* 28 bytes reserved for the aircraft history */
    uint32_t log_startblock;   /* 32 block that holds entry 0 */
    uint32_t cur_le_pos;       /* 36 carried along, read by nothing */
    int32_t wrap_around_mode;  /* 40 1: the log area is a ring buffer */
    uint32_t blocks_total;     /* 44 whole blocks on the disk */
    uint32_t remainder_bytes;  /* 48 bytes beyond the last whole block */
    uint32_t le_total;         /* 52 entry slots in the log area */
    uint32_t lh_blocks;        /* 56 blocks of the housekeeping region */
    uint32_t ah_blocks;        /* 60 blocks of the aircraft history region */
    uint32_t offset_reserved;  /* 64 16 reserved bytes inside an entry block */
    uint32_t offset_nbytes;    /* 68 payload byte count inside an entry block */
    uint32_t offset_timestamp; /* 72 8-byte time of writing inside an entry block */
    uint32_t offset_CRC;       /* 76 4-byte CRC inside an entry block */
};
typedef volatile struct logDevInfo_s logDevInfo;

/* Housekeeping record at byte 0 of the device: 120 bytes. */
struct FL_PACKED logBookHousekeeping_s {
    int32_t magic_nr;          /*   0 1234 */
    myTime_t start_time;       /*   4 formatting or opening of the log */
    myTime_t end_time;         /*  12 closing of the log; 0 while open */
    int32_t log_nr;            /*  20 not used */
    int32_t opened;            /*  24 1 once opened */
    int32_t closed;            /*  28 1 once closed properly, 0 while open */
    uint32_t first_block;      /*  32 block of entry 0 */
    uint32_t nr_entries;       /*  36 entries written; 0xFFFFFFFF while open */
    struct logDevInfo_s ldi;   /*  40 the device geometry */
};
typedef volatile struct logBookHousekeeping_s logBookHousekeeping;

/* Aircraft history header at byte ah_startblock * bs; the payload follows it at once. */
struct FL_PACKED logAircraftHistory_s {
    int32_t magic_nr;          /*  0 5678 */
    myTime_t timestamp;        /*  4 time of writing */
    int32_t length;            /* 12 payload length in bytes */
    unsigned char CRCbuf[4];   /* 16 CRC-32 of the payload, least significant byte first */
};
typedef volatile struct logAircraftHistory_s logAircraftHistory;

/* Flight hours payload of the aircraft history record: 16 bytes, stored unread. */
struct FL_PACKED logFlightHours_s {
    int32_t number1;           /*  0 */
    int32_t number2;           /*  4 */
    double number3;            /*  8 IEEE 754 binary64, the hours */
};
typedef volatile struct logFlightHours_s logFlightHours;

FL_STATIC_ASSERT(sizeof(struct logDevInfo_s) == 80, "logDevInfo is 80 bytes");
FL_STATIC_ASSERT(offsetof(struct logDevInfo_s, bs) == 8, "bs at 8");
FL_STATIC_ASSERT(offsetof(struct logDevInfo_s, log_startblock) == 32, "log_startblock at 32");
FL_STATIC_ASSERT(offsetof(struct logDevInfo_s, wrap_around_mode) == 40, "wrap_around_mode at 40");
FL_STATIC_ASSERT(offsetof(struct logDevInfo_s, le_total) == 52, "le_total at 52");
FL_STATIC_ASSERT(offsetof(struct logDevInfo_s, offset_reserved) == 64, "offset_reserved at 64");
FL_STATIC_ASSERT(offsetof(struct logDevInfo_s, offset_CRC) == 76, "offset_CRC at 76");
FL_STATIC_ASSERT(sizeof(struct logBookHousekeeping_s) == FL_LH_RECORD_SIZE, "housekeeping is 120 bytes");
FL_STATIC_ASSERT(offsetof(struct logBookHousekeeping_s, start_time) == 4, "start_time at 4");
FL_STATIC_ASSERT(offsetof(struct logBookHousekeeping_s, end_time) == 12, "end_time at 12");
FL_STATIC_ASSERT(offsetof(struct logBookHousekeeping_s, opened) == 24, "opened at 24");
FL_STATIC_ASSERT(offsetof(struct logBookHousekeeping_s, nr_entries) == 36, "nr_entries at 36");
FL_STATIC_ASSERT(offsetof(struct logBookHousekeeping_s, ldi) == 40, "ldi at 40");
FL_STATIC_ASSERT(sizeof(struct logAircraftHistory_s) == FL_AH_HEADER_SIZE, "history header is 20 bytes");
FL_STATIC_ASSERT(offsetof(struct logAircraftHistory_s, timestamp) == 4, "timestamp at 4");
FL_STATIC_ASSERT(offsetof(struct logAircraftHistory_s, length) == 12, "length at 12");
FL_STATIC_ASSERT(offsetof(struct logAircraftHistory_s, CRCbuf) == 16, "CRCbuf at 16");
FL_STATIC_ASSERT(sizeof(struct logFlightHours_s) == FL_FH_SIZE, "flight hours are 16 bytes");
FL_STATIC_ASSERT(offsetof(struct logFlightHours_s, number3) == 8, "number3 at 8");

/* ---- Report sink -----------------------------------------------------------------------------
 * Everything the module prints (reports, print-outs, progress lines, and the one text it writes
 * to standard error) is handed to the output function, in order, as the exact bytes it would
 * print: `stream` is 1 for standard output and 2 for standard error; `text` holds `length` bytes
 * (a whole report, or a whole print-out line, in one call when it is shorter than 1024 bytes).
 * `context` is passed back unchanged. A recorder can send the reports to its system log; a tool
 * can collect them without touching its descriptors.
 *
 * Set it before the first operation. It is process-wide and not thread-safe: do not change it
 * while an operation runs. NULL restores the default, which writes to standard output or
 * standard error and flushes that stream after each piece. */
typedef void (*flashLoggerOutput)(void *context, int stream, const char *text, size_t length);
FL_API void setFlashLoggerOutput(flashLoggerOutput output, void *context);

/* ---- Reporter --------------------------------------------------------------------------------
 * The same messages by severity, for a recorder that routes them to its system log: while a
 * reporter is set, every message the module has is handed to it in one call, in order, and
 * nothing is written to standard output, standard error or the output function. `level` is one
 * of the FL_REPORT_ levels below; `function` is the function label the message concerns (the
 * reporting operation's, or for a print-out the operation that prints it; NULL for a print-out
 * made outside any operation); `text` is the message without heading and without a line break at
 * its end: `length` bytes followed by a NUL. Where the console prints the system's text for an
 * errno on a line before an error's heading ("errno says ..."), the reporter gets it within that
 * error's call ("opening device node failed; errno says No such file or directory"). The entry
 * writer's text for standard error arrives at error level without its "[writeLogEntry] error: "
 * prefix. Status notes, tagged information and print-outs arrive at information level. The
 * levels have the values of syslog(3)'s priorities, so a reporter can pass them on as they are.
 *
 * Process-wide and not thread-safe, like the output function. NULL restores the console (or the
 * output function, when one is set). */
#define FL_REPORT_ERROR 3   /* LOG_ERR */
#define FL_REPORT_WARNING 4 /* LOG_WARNING */
#define FL_REPORT_INFO 6    /* LOG_INFO */
typedef void (*flashLoggerReport)(void *context, int level, const char *function, const char *text,
                                  size_t length);
FL_API void setFlashLoggerReporter(flashLoggerReport report, void *context);

/* ---- Message reporter ------------------------------------------------------------------------
 * Writes a heading naming `function` (null: "unkown function") and then `message` (null:
 * "unknown error") to standard output (or the report sink), flushing around it. level -1 error,
 * 1 warning, 0 status (two lines each); 2 tagged information ("[function] message" on one line);
 * any other level prints the message alone. */
FL_API void displayLoggerError(const char *function, const char *message, int level);

/* ---- Device geometry ------------------------------------------------------------------------- */

/* Derives every field of *ldi from the disk size and block size (bs must not be 0). Reports
 * nothing. */
FL_API void fillVarnelDeviceInfo(logDevInfo *ldi, uint64_t ds, uint32_t bs);

/* 0 consistent, 1 a warning was reported (disk size not a multiple of the block size), -1 an
 * error was reported. Only -1 is a failure. Changes nothing. */
FL_API int checkLDIconsistency(const logDevInfo *ldi);

/* Prints the geometry as eighteen lines on standard output. */
FL_API void printVarnelDeviceInfo(const logDevInfo *ldi);

/* Copies all 19 fields, field by field. */
FL_API void copyLogDevInfo(logDevInfo *dst, const logDevInfo *src);

/* ---- Housekeeping record and formatting ------------------------------------------------------ */

/* Every operation below that takes `device` opens the node itself and closes it before it
 * returns. A null `device` is refused ("NULL Pointer passed", -1) before any system call. The
 * node is opened without waiting and must be a block device or a regular file (an image); a FIFO,
 * a socket, a directory or a character device is refused, -1 after a report that names it. No
 * descriptor the module holds is ever 0, 1 or 2, so a process with its standard streams closed
 * never has the module's reports written onto the device. */

/* Writes the 120-byte record at the housekeeping region of `ldi` (opened write-only, O_SYNC).
 * 0, or -1 after a report (null pointer, no room for the record, open failure, a write that did
 * not move all 120 bytes). */
FL_API int writeLogHousekeepingData(const char *device, const logDevInfo *ldi,
                                    const logBookHousekeeping *lh_data);

/* Reads the record from byte 0 of the device into *lh_data and checks its magic number.
 * 0, or -1 after a report. A device that delivers fewer than 120 bytes fails and leaves *lh_data
 * untouched; after a magic mismatch *lh_data holds the bytes read. */
FL_API int readLogHousekeepingData(const char *device, logBookHousekeeping *lh_data);

/* Prints the record, its geometry included, on standard output. */
FL_API void printLogHousekeepingData(const logBookHousekeeping *lh_data);

/* Derives and checks the geometry for a disk of `ds` bytes in blocks of `bs` bytes and writes a
 * fresh housekeeping record (log open, no entry count). Entries and the aircraft history stay.
 * 0, or -1 with the device untouched when the geometry is refused. */
FL_API int formatFlashLogger(const char *device, uint64_t ds, uint32_t bs);

/* ---- Opening and closing the log ------------------------------------------------------------- */

/* Opens the log: lh_data->ldi must hold the geometry; the state fields are set here and the
 * whole record is written. 0, or -1 (inconsistent geometry, null record, write failure). */
FL_API int initFlashLogger(const char *device, logBookHousekeeping *lh_data);

/* Opens the log at start-up, continuing one that was left open: what a recorder calls instead
 * of initFlashLogger, so that a restart in mid-flight (power glitch, watchdog) does not write
 * over the entries already recorded. When the stored log is open and its geometry is the one
 * derived from its disk and block size (with or without wrap-around), the record is kept as it
 * is (nothing is written), *lh receives it and *nextEntry the entry number after the log's
 * newest sound entry (a torn or damaged slot after it is written over; where damage leaves the
 * end in doubt every slot is read, and the log may get a gap but never loses a sound entry).
 * In a ring that wrapped the number is le_total + the next slot, so that shutdownFlashLogger
 * with *nextEntry + the entries written then describes the whole ring. When the stored log is
 * closed, the device is not formatted or its geometry is unusable, it does what initFlashLogger
 * does with *lh (which must then hold the geometry) and sets *nextEntry to 0. 0, or -1 (null
 * argument, the device cannot be opened or its record read, or initFlashLogger's failure). */
FL_API int resumeFlashLogger(const char *device, logBookHousekeeping *lh, uint32_t *nextEntry);

/* Closes the log: reads the stored record, stamps end time, `logentry_count` and the closed mark,
 * and writes it back at the housekeeping region of the caller's `ldi`. 0 or -1. A negative count
 * is refused before the device is touched: stored, it would read as a torn closing. */
FL_API int shutdownFlashLogger(const char *device, const logDevInfo *ldi, int logentry_count);

/* ---- Log entries ----------------------------------------------------------------------------- */

/* Byte offset of entry `entry_nr` (wrapped into the ring when wrap_around_mode is 1). 0 and
 * *offset, or -1 after a report (out of range, no entry slot at all). */
FL_API int calculateLogEntryOffset(const logDevInfo *ldi, uint32_t entry_nr, int64_t *offset);

/* Writes one entry block: payload, zero fill, trailer with length, time and CRC-32; synchronous
 * write, fsync, then a system-wide sync. 0 or -1. The payload is only read. */
FL_API int writeLogEntry(const char *device, const logDevInfo *ldi, uint32_t entry_nr,
                         uint32_t nbytes, const void *buffer);

/* Reads one entry block into read_buffer (at least bs bytes) and checks its CRC. 0 success,
 * -1 failure (outputs untouched), -2 checksum mismatch (outputs filled). nbytes and timestamp may
 * be null. */
FL_API int readLogEntry(const char *device, const logDevInfo *ldi, uint32_t entry_nr,
                        void *read_buffer, uint32_t *nbytes, myTime_t *timestamp);

/* ---- Dump ------------------------------------------------------------------------------------ */

/* Copies the payloads of `maxnrofentries` entries from `start` on (0: the stored count of a log
 * that was closed properly) into `dstfile`, back to back. Stops early, with result 0, where two
 * consecutive timestamps lie more than `maxtimediff` seconds apart (0 or negative: no test).
 * 0, or -1 after a report. */
FL_API int dumpLogDeviceToFile(const char *device, const char *dstfile, int32_t start,
                               int32_t maxnrofentries, int32_t maxtimediff);

/* ---- Aircraft history and flight hours ------------------------------------------------------- */

/* Replaces the aircraft history record with `nbytes` bytes of `buffer`. 0 or -1. */
FL_API int logWriteAircraftHistory(const char *device, const logDevInfo *ldi, int32_t nbytes,
                                   const char *buffer);

/* Reads the aircraft history payload into `buffer` (max_nbytes at most). 0 complete and CRC
 * correct; 1 with a warning when the buffer was too small (first max_nbytes bytes delivered) or
 * the CRC differs; -1 failure. */
FL_API int logReadAircraftHistory(const char *device, const logDevInfo *ldi, int32_t max_nbytes,
                                  char *buffer);

/* The history operations with the 16-byte flight hours record as payload. */
FL_API int logWriteFlightHours(const char *device, const logDevInfo *ldi, const logFlightHours *FH);
FL_API int logReadFlightHours(const char *device, const logDevInfo *ldi, logFlightHours *FH);

#ifdef __cplusplus
}
#endif

#endif /* FLASH_LOGGER_H */
