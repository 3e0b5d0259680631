/*
 * Flash logger read-out: what a log card holds, read without changing it.
 *
 * The library behind the ground engineer's `flashlog`, for any program that reads cards: it
 * tells which entries make up the current log and in what order, whether the log can be vouched
 * for (and if not, why: each finding a code, its entry and slot numbers, its figures and its
 * words), gives the entries and their payloads, exports them, and salvages every sound entry of
 * a card whose record cannot be used. It never writes to the card, prints nothing, and never
 * ends the process.
 *
 * Conventions:
 *  - A card is an opaque handle (flr_card) from flr_card_open(), released by flr_card_close().
 *    It holds a shared lock on the device node for its whole life: a recording (which holds an
 *    exclusive one) refuses it, and no writer can start while it is open. One handle must not be
 *    used by two threads at once; different handles may.
 *  - Every operation returns an flr_status: FLR_OK, or the reason it failed. Where its last
 *    argument `error` is not NULL, a failure also stores there an flr_error the caller releases
 *    with flr_error_free(): the status, the errno of the failing system call (0 where none
 *    failed) and a message of one line in the words flashlog prints. On success *error is NULL.
 *  - Each operation that reads the device opens it once, reads each block it needs at most once
 *    (in large sequential pieces), and closes it before it returns. Results that point into the
 *    handle (texts, findings) stay valid until the next operation on it or its close.
 *  - No exception and no signal crosses this interface; memory running out is FLR_NO_MEMORY.
 *  - Counts are 64-bit, times are int64_t seconds since 1970 (UTC), as the card stores them.
 *
 * Usable from C (C11) and C++.
 */
#ifndef FLASH_LOGGER_READOUT_H
#define FLASH_LOGGER_READOUT_H

/* The read-out library's version; its soname carries the major number. */
#define FLR_VERSION_MAJOR 1
#define FLR_VERSION_MINOR 0
#define FLR_VERSION_PATCH 0

#include <stddef.h>
#include <stdint.h>

#include "flash_logger.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status and errors ------------------------------------------------------------------ */

typedef enum flr_status {
    FLR_OK = 0,
    FLR_INVALID_ARGUMENT,  /* a null pointer, an unknown flag, a block size that is no size */
    FLR_NO_MEMORY,
    FLR_CANNOT_OPEN,       /* the device cannot be opened, measured or locked */
    FLR_BUSY,              /* a recording (or a format) holds the card */
    FLR_READ_FAILED,       /* reading the record failed, or the scan lost its scratch file */
    FLR_NOT_FORMATTED,     /* no housekeeping record: the first four bytes are not 1234 */
    FLR_UNUSABLE_GEOMETRY, /* the stored geometry cannot address an entry block safely */
    FLR_NO_GEOMETRY,       /* salvage: the record is unusable and no block size holds entries */
    FLR_SCRATCH_FAILED,    /* a scratch file could not be created, written or read */
    FLR_OUTPUT_FAILED,     /* the output (or its index) could not be created or written */
    FLR_STOPPED,           /* a callback asked to stop */
    FLR_NOT_AVAILABLE      /* asked for a result no operation on the handle has produced yet */
} flr_status;

typedef struct flr_error flr_error;

/* The status, the saved errno (0 where no system call failed) and the message. */
FL_API flr_status flr_error_status(const flr_error *error);
FL_API int flr_error_errno(const flr_error *error);
FL_API const char *flr_error_message(const flr_error *error);
/* Releases an error; NULL is allowed. */
FL_API void flr_error_free(flr_error *error);

/* A short constant name of a status ("not formatted"). */
FL_API const char *flr_status_name(flr_status status);

/* The library's version at run time, "1.0.0", and the module's it was built with. */
FL_API const char *flr_version(void);
FL_API const char *flr_module_version(void);

/* ---- Opening a card --------------------------------------------------------------------- */

/* Bytes read so far of those the pass reads; a count that starts again is a second pass. */
typedef void (*flr_progress_fn)(void *context, uint64_t done, uint64_t total);

/* The bytes of each slot of the log area as the scan of verify, export or list reads it, once
 * per slot, in the order read (the same for the same card and operation), on the thread that
 * called the operation: its whole block, or NULL and 0 where its read failed. For a digest of
 * what a read-out read, taken beside the reads. */
typedef void (*flr_area_read_fn)(void *context, uint32_t slot, const void *bytes, size_t size);

typedef struct flr_open_options {
    size_t size;             /* sizeof(flr_open_options): set by flr_open_options_init */
    uint32_t block_size;     /* 0: the stored geometry's; else read the card by this block size
                                (salvage only: the plain read-out always uses the stored one) */
    const char *scratch_directory; /* where the scratch files go; NULL: $TMPDIR, else /tmp */
    flr_progress_fn progress;      /* NULL: none */
    void *progress_context;
    unsigned threads;        /* checking threads; 0: FLASHLOG_THREADS, else the host's cores */
    int lock_held_by_caller; /* nonzero: the caller holds the card (a writer's exclusive flock
                                on a descriptor of its own, which would refuse the shared one):
                                no lock is taken, and the caller keeps writers away */
    flr_area_read_fn area_read;    /* NULL: none */
    void *area_read_context;
    unsigned read_retries;   /* a block whose read fails (an I/O error, or a read that ends
                                early inside the device) is read this many times more, after a
                                short pause, before it is unreadable; default 2 */
    const char *map_path;    /* NULL: none. For an image copied from a failing card (by
                                flashlog image or GNU ddrescue): its mapfile, in GNU ddrescue's
                                format, read at flr_card_open (FLR_INVALID_ARGUMENT, the message
                                naming the file and the line, where it cannot be read, does not
                                parse, or covers fewer bytes than the image). The slots with a
                                byte the map does not mark finished ('+') are not read from the
                                image: FLR_ENTRY_NOT_READ, FLR_FINDING_NOT_READ, never blank,
                                damaged or the end of a log (FLR_FINDING_END_NOT_READ). A record
                                not marked read leaves no log (FLR_READ_FAILED). Verify, export,
                                salvage and the entries walk honour it, and info: its glance at
                                slots not read settles no state (state_needs_scan), a history
                                record not read is history_unreadable. */
} flr_open_options;

/* read_retries where flr_open_options_init sets it. */
#define FLR_DEFAULT_READ_RETRIES 2

/* Fills in the defaults (and `size`). */
FL_API void flr_open_options_init(flr_open_options *options);

typedef struct flr_card flr_card;

/* Opens `device` (a block device node or an image file) read-only and takes the shared lock
 * (none with lock_held_by_caller). `options` may be NULL for the defaults. Refused with FLR_BUSY
 * while a recording holds the card, FLR_CANNOT_OPEN where the node cannot be opened (errno
 * saved). Nothing is read yet. */
FL_API flr_status flr_card_open(const char *device, const flr_open_options *options,
                                flr_card **card, flr_error **error);
/* Releases the handle and its lock; NULL is allowed. */
FL_API void flr_card_close(flr_card *card);
/* The path it was opened with. */
FL_API const char *flr_card_device(const flr_card *card);

/* ---- Findings --------------------------------------------------------------------------- */

/* Each thing the read-out found that a reader must be told, in the order flashlog reports them.
 * The words of each are in the library's one table (flr_finding.text), so every program that
 * shows a finding says the same. */
typedef enum flr_finding_code {
    /* the device and its record */
    FLR_FINDING_NOT_FORMATTED = 1,   /* subject: the reason */
    FLR_FINDING_UNUSABLE_GEOMETRY,   /* subject: the reason */
    FLR_FINDING_SALVAGE_POSSIBLE,    /* the record is unusable, entry blocks remain: salvage */
    FLR_FINDING_DEVICE_SMALLER,      /* value[0] the device's bytes, value[1] the geometry's */
    FLR_FINDING_CLOSING_TORN,        /* closed == 1 with the open-log count 0xFFFFFFFF */
    FLR_FINDING_GEOMETRY_DIFFERS,    /* subject the field, value[0] stored, value[1] derived */
    FLR_FINDING_HISTORY_LENGTH,      /* the aircraft history length does not fit its region */
    FLR_FINDING_HISTORY_CHECKSUM,    /* the aircraft history record is damaged */
    FLR_FINDING_EARLIER_ENTRIES_SEEN,/* info's glance: count of slots_read hold earlier entries */
    /* the current log (verify, export, list) */
    FLR_FINDING_ENTRY_NUMBERS_FROM_OLDEST, /* a wrapped, never closed ring: numbers from 0 */
    FLR_FINDING_BEYOND_AREA,         /* count entries of the stored count beyond the log area */
    FLR_FINDING_BEYOND_DEVICE,       /* count entries of the stored count beyond the device */
    FLR_FINDING_DAMAGED_NEWEST,      /* the newest entry (first_entry, first_slot) is torn */
    FLR_FINDING_ORDER_UNDECIDABLE,   /* a full ring's oldest entry cannot be told; first_slot is
                                        the one taken */
    FLR_FINDING_DOUBTFUL_END,        /* entries first..last (slots) may be an earlier log's;
                                        subject: why */
    FLR_FINDING_STRAY_ENTRIES,       /* count sound entries after the start outside the log */
    FLR_FINDING_OUTSIDE_LOG,         /* value[0] earlier logs' entries, value[1] damaged slots */
    FLR_FINDING_EARLIER_ENTRIES,     /* count sound entries of earlier logs remain: salvage */
    FLR_FINDING_COUNT_CONTRADICTED,  /* count entries first..last (slots) follow the stored
                                        count value[0] */
    FLR_FINDING_START_AFTER_FIRST_ENTRY, /* value[0] the start, value[1] the first entry's time */
    FLR_FINDING_END_BEFORE_LAST_ENTRY,   /* value[0] the end, value[1] the last entry's time */
    FLR_FINDING_START_BEFORE_1970,       /* value[0] the start */
    FLR_FINDING_START_AFTER_CLOCK,       /* value[0] the start, value[1] the clock, count the
                                            entries stamped before it */
    /* salvage */
    FLR_FINDING_RUNS_CAPPED,             /* value[0] the runs kept apart at most: the later
                                            entries joined the last run in slot order */
    /* an image read by its map (flr_open_options.map_path) */
    FLR_FINDING_NOT_READ,            /* value[0] slots of the log area not read, value[1] the
                                        first of them; count entries of the log among them,
                                        first_entry/first_slot the first, last_* the last */
    FLR_FINDING_END_NOT_READ         /* the log may go on in slot first_slot, not read:
                                        value[0] 0 an open log (its end is unknown), 1 a closed
                                        log (the slot after its counted entries) */
} flr_finding_code;

typedef struct flr_finding {
    flr_finding_code code;
    const char *name;    /* a constant identifier: "count_contradicted" */
    const char *label;   /* how flashlog introduces its line: "warning", "note", "doubtful" */
    const char *text;    /* the sentence, without label or full stop */
    const char *subject; /* a field name or a reason where the code has one, else "" */
    uint64_t count;
    uint64_t first_entry, last_entry;
    uint64_t first_slot, last_slot;
    int64_t value[2];
} flr_finding;

/* The findings of the handle's last operation (info, verify, export or list); 0 before any. */
FL_API size_t flr_card_finding_count(const flr_card *card);
/* Finding `index` (0 .. count-1), valid until the next operation on the handle. */
FL_API const flr_finding *flr_card_finding(const flr_card *card, size_t index);
/* The identifier and the label of a code (constant strings), for programs that keep codes. */
FL_API const char *flr_finding_name(flr_finding_code code);

/* ---- The card's facts (flashlog info) --------------------------------------------------- */

/* The largest block size the read-out reads (256 MiB): a card formatted with larger blocks is
 * one it cannot use (FLR_UNUSABLE_GEOMETRY). */
#define FLR_MAX_BLOCK_SIZE 268435456u

typedef enum flr_log_state {
    FLR_LOG_OPEN = 0,          /* open, no entry written since the opening (a fresh card too) */
    FLR_LOG_NEVER_CLOSED,      /* open, entries written since: closing never happened */
    FLR_LOG_CLOSED             /* closed properly; the stored count holds */
} flr_log_state;

typedef struct flr_card_info {
    flr_status status;       /* FLR_OK, FLR_NOT_FORMATTED or FLR_UNUSABLE_GEOMETRY */
    const char *problem;     /* why, for the other two; else "" */
    uint64_t device_size;    /* bytes the device holds */
    int formatted;           /* the record's magic is there (FLR_OK or FLR_UNUSABLE_GEOMETRY) */
    /* Formatted: the record as read. For FLR_OK its ldi is the geometry the slots are read by
     * (derived from the stored disk and block size); stored_geometry is the record's own. */
    struct logBookHousekeeping_s record;
    struct logDevInfo_s stored_geometry;
    int geometry_derived;    /* the stored geometry is the derived one */
    /* FLR_OK only: */
    flr_log_state state;
    int state_needs_scan;    /* the slots read cannot tell a fresh card from a wrapped ring
                                whose newest entry, in slot 0, was torn; `state` is the likelier */
    int closing_torn;
    int device_smaller;      /* the device holds fewer bytes than the geometry claims */
    uint64_t geometry_bytes; /* the geometry's disk size */
    uint32_t slots_on_device;
    uint32_t slots_read;     /* an open log's few slots read, and the earlier logs' entries */
    uint32_t earlier_entries_seen;
    /* the aircraft history record's header */
    int history_present;
    int64_t history_time;
    int32_t history_length;
    int history_length_plausible;
    int history_checksum_ok;
    int history_unreadable;  /* its header (history_present 0: nothing is known of it) or its
                                payload could not be read */
} flr_card_info;

/* Reads the record, at most three slots and the aircraft history header: what flashlog info
 * shows. FLR_OK also for an unformatted card or one whose geometry is unusable (info->status
 * says so); a failure only where the card cannot be read at all. The warnings are findings. */
FL_API flr_status flr_card_info_read(flr_card *card, flr_card_info *info, flr_error **error);
/* The same, but an unformatted card is not probed for entry blocks (its one finding is
 * FLR_FINDING_NOT_FORMATTED, without FLR_FINDING_SALVAGE_POSSIBLE): for a tool about to write a
 * new record, which needs only what the record holds and not the probe's reads of up to some
 * 256 MiB. */
FL_API flr_status flr_card_record_read(flr_card *card, flr_card_info *info, flr_error **error);

/* ---- The current log and its verdict (flashlog verify) ---------------------------------- */

typedef enum flr_verdict {
    FLR_VERDICT_SOUND = 0,
    FLR_VERDICT_DAMAGE_FOUND,       /* entries damaged, unreadable, never written, out of order */
    FLR_VERDICT_CONTRADICTED,       /* nothing damaged, but the entries contradict the record */
    FLR_VERDICT_DOUBTFUL_END,       /* entries at the end may be an earlier log's */
    FLR_VERDICT_ORDER_UNDECIDABLE,  /* a full ring's oldest entry cannot be told */
    FLR_VERDICT_NOTHING_EXPORTED,   /* export: an empty output beside earlier logs' entries */
    FLR_VERDICT_UNREADABLE,         /* the card could not be read as a log */
    FLR_VERDICT_NOT_READ            /* nothing read is damaged, but parts of the log (or where
                                       it may go on) were not read: an image's map marks them
                                       not copied from the card */
} flr_verdict;

/* The verdict as flashlog's "result:" line gives it ("sound", "damage found", ...). */
FL_API const char *flr_verdict_text(flr_verdict verdict);

#define FLR_NONE UINT64_MAX  /* a number the card does not tell */

typedef struct flr_log_summary {
    flr_verdict verdict;
    int sound;                     /* verdict == FLR_VERDICT_SOUND */
    flr_log_state state;
    int closing_torn;
    uint64_t stored_count;         /* a closed log's count, else FLR_NONE */
    uint64_t entries;              /* entries listed (in slots on the device) */
    uint64_t entries_in_log;       /* those and the ones counted beyond the area or device */
    int wrapped;
    int entry_numbers_known;
    uint64_t sound_entries, sound_bytes;
    uint64_t checksum_errors, never_written, unreadable, out_of_order;
    uint64_t bad_entries;          /* entries not sound or out of order (also those not read,
                                      which an image's map leaves out of every count above:
                                      FLR_FINDING_NOT_READ counts them) */
    int have_times;                /* at least one sound entry: */
    int64_t first_time, last_time;
    uint64_t time_span;            /* last_time - first_time, exact */
    /* Slots read outside the log; outside_counted 0: only those beside a closed log were read,
     * and the three counts hold only those */
    int outside_counted;
    uint64_t older_entries, stray_entries, damaged_outside;
    uint64_t entries_beyond_area, entries_beyond_device;
    int device_smaller;
    int64_t clock;                 /* this computer's clock when the card was read */
} flr_log_summary;

/* Reads every slot of the log area and judges the log. FLR_OK with the summary and findings;
 * FLR_NOT_FORMATTED or FLR_UNUSABLE_GEOMETRY where there is no log to judge (the findings then
 * say what a salvage could recover). */
FL_API flr_status flr_card_verify(flr_card *card, flr_log_summary *summary, flr_error **error);

/* After verify or an export: the summary of that scan. */
FL_API flr_status flr_card_summary(const flr_card *card, flr_log_summary *summary,
                                   flr_error **error);

/* The entry numbers of the bad entries of the last scan, oldest first; `each` returns nonzero
 * to stop (FLR_STOPPED). */
typedef int (*flr_number_fn)(void *context, uint64_t number);
FL_API flr_status flr_card_bad_entries(flr_card *card, flr_number_fn each, void *context,
                                       flr_error **error);

/* A map of the log area of the last scan, one character per `slots_per_char` slots (the
 * group's worst state): '!' damaged or unreadable, '#' an entry of the current log, 'o' another
 * sound entry, '.' never written, '?' not read (by the scan, or by the image's map). Writes at most `size` bytes with the final NUL;
 * *length (may be NULL) gets the map's full length. */
FL_API flr_status flr_card_slot_map(flr_card *card, uint32_t slots_per_char, char *map,
                                    size_t size, size_t *length, flr_error **error);
/* The smallest group for which the map fits in `max_chars` characters (at least 1). */
FL_API uint32_t flr_card_slots_per_char(const flr_card *card, uint32_t max_chars);
/* The legend of the map, as flashlog prints it. */
FL_API const char *flr_slot_map_legend(void);

/* The results of the last scan (verify, export) are read from its slot table, which may keep
 * them in a scratch file: FLR_OK while that holds every record, FLR_SCRATCH_FAILED (with the
 * reason) once a read of it failed, also one after the operation (the map, the bad entries,
 * the skipped ones), whose output is then not to be trusted. */
FL_API flr_status flr_card_scan_check(const flr_card *card, flr_error **error);

/* ---- Entries (flashlog list) ------------------------------------------------------------ */

typedef enum flr_entry_status {
    FLR_ENTRY_SOUND = 0,       /* an entry of the current log with a correct checksum */
    FLR_ENTRY_CHECKSUM_ERROR,  /* written, but its checksum (or length field) is wrong */
    FLR_ENTRY_UNREADABLE,      /* the read failed, or the slot lies beyond the device's end */
    FLR_ENTRY_NEVER_WRITTEN,   /* blank */
    FLR_ENTRY_OTHER_LOG,       /* a sound entry that is not part of the current log */
    FLR_ENTRY_NOT_READ         /* not read: the image's map marks its block not copied from
                                  the card (flr_open_options.map_path) */
} flr_entry_status;

typedef struct flr_entry {
    uint64_t number;           /* its number in the current log, or FLR_NONE */
    uint32_t slot;
    flr_entry_status status;
    int has_time;              /* time and length are the stored ones, vouched for by the CRC */
    int64_t time;
    uint32_t length;
    int out_of_order;          /* sound, stamped before its predecessor or the log's start */
    int doubtful;              /* in the part that may be an earlier log's */
    int torn_newest;           /* the damaged newest entry of a log never closed */
    int has_payload;           /* the payload was read into the caller's buffer */
} flr_entry;

typedef struct flr_entries flr_entries;

enum {
    FLR_ENTRIES_ALL_SLOTS = 1,  /* every slot of the log area in slot order, not the log's
                                   entries in export order */
    FLR_ENTRIES_PAYLOADS = 2,   /* read each sound entry's payload into the caller's buffer */
    FLR_ENTRIES_LAST_SCAN = 4,  /* walk the handle's last scan (verify's, an export's, a walk's)
                                   again instead of scanning: nothing is read, the findings and
                                   the summary stay; FLR_NOT_AVAILABLE where no scan read a log,
                                   or with FLR_ENTRIES_ALL_SLOTS where it read only a closed
                                   log's own slots */
    FLR_ENTRIES_STREAM = 8      /* the payloads (FLR_ENTRIES_PAYLOADS implied) out of large
                                   sequential reads, each block read once: a closed log's come
                                   out of the scan's own pass as it reads them, so the summary
                                   and the findings are complete only at the walk's end; other
                                   walks scan first and then read their rows' blocks in one
                                   more pass, in the walk's order. See flr_entries_next_view */
};

/* Scans the card and starts a walk over its entries: without FLR_ENTRIES_ALL_SLOTS the current
 * log's entries oldest first (also those counted in slots beyond the end of the device, as
 * unreadable), for which a closed log's own slots and the one after them are read; with it,
 * every slot, all read as verify reads them. The findings and the summary (flr_card_summary)
 * are the scan's. With FLR_ENTRIES_PAYLOADS or FLR_ENTRIES_STREAM the walk holds the
 * device open on a descriptor of its own until flr_entries_close. The walk reads the card's
 * scan: close it before the next operation on the card and before the card's close.
 * With FLR_ENTRIES_STREAM (without FLR_ENTRIES_ALL_SLOTS and FLR_ENTRIES_LAST_SCAN) on a closed
 * log, the open reads only the record and the scan runs as the walk goes: until
 * flr_entries_next has returned FLR_NOT_AVAILABLE, flr_card_summary is FLR_NOT_AVAILABLE and
 * the card has no findings; then they are the scan's, as complete as after any other walk
 * (those of the slot after the counted run included). A walk closed before its end leaves
 * neither. The hooks of the open options (area_read, progress) run on the thread that calls
 * flr_entries_next, in the order the scan read the blocks.
 * FLR_NOT_FORMATTED or FLR_UNUSABLE_GEOMETRY where there is no log (the findings then say what
 * a salvage could recover); FLR_INVALID_ARGUMENT for an unknown flag. */
FL_API flr_status flr_entries_open(flr_card *card, unsigned flags, flr_entries **entries,
                                   flr_error **error);

/* What a walk gives, known once it is open. */
typedef struct flr_entries_info {
    uint64_t rows;             /* entries (or slots) the whole walk gives */
    uint32_t slots;            /* slots of the log area */
    uint32_t entry_capacity;   /* the largest payload an entry holds: the buffer it needs */
    struct logDevInfo_s geometry; /* the geometry the slots are read by */
} flr_entries_info;

FL_API flr_status flr_entries_get_info(const flr_entries *entries, flr_entries_info *info,
                                       flr_error **error);

/* The next entry: FLR_OK with *entry filled in; FLR_NOT_AVAILABLE at the end (no error object:
 * the end is no failure). With FLR_ENTRIES_PAYLOADS a sound entry's payload (one of the current
 * log, or with FLR_ENTRIES_ALL_SLOTS another log's) is read again from the device into
 * `payload` (`size` bytes, at least entry_capacity, else FLR_INVALID_ARGUMENT);
 * entry->has_payload says whether it was. An entry that changed since the scan comes back as
 * FLR_ENTRY_CHECKSUM_ERROR (without time and length), one whose block cannot be read again as
 * FLR_ENTRY_UNREADABLE: never as data. At the end FLR_SCRATCH_FAILED instead where the
 * scan's slot table lost records while the walk read it (its rows then read those slots as
 * unreadable). */
FL_API flr_status flr_entries_next(flr_entries *entries, flr_entry *entry, void *payload,
                                   size_t size, flr_error **error);
/* The same, without a copy: *payload points at the entry's payload (entry->length bytes) where
 * entry->has_payload, else it is NULL; the bytes stay valid until the next call on the walk or
 * its close. With FLR_ENTRIES_STREAM (and flr_entries_next with it) a payload comes from the
 * pass that read and checked its block: it is handed out only once its checksum and trailer
 * are checked, and a block whose checksum fails, or that cannot be read, comes out as
 * FLR_ENTRY_CHECKSUM_ERROR or FLR_ENTRY_UNREADABLE without data. Where the walk's pass follows
 * a scan (a log never closed, FLR_ENTRIES_ALL_SLOTS, FLR_ENTRIES_LAST_SCAN), an entry whose
 * block no longer is what the scan saw comes out as flr_entries_next says. At the end of a
 * closed log's streamed walk FLR_SCRATCH_FAILED (the slot table lost records) or
 * FLR_READ_FAILED (the scan's rows were not those handed out, which is not expected) instead
 * of FLR_NOT_AVAILABLE: the walk is then not to be trusted. */
FL_API flr_status flr_entries_next_view(flr_entries *entries, flr_entry *entry,
                                        const void **payload, flr_error **error);
/* Lends a closed log's streamed walk (FLR_ENTRIES_STREAM) `buffer` (`size` bytes, at least
 * entry_capacity, else FLR_INVALID_ARGUMENT) for a payload to come: where the walk holds a lent
 * buffer as its scan reaches a sound entry, the payload is copied straight into it, and
 * flr_entries_next_lent hands the buffer back with the entry. A caller that hands payloads on
 * in memory of its own (a language's byte strings) then copies none itself. `tag` is the
 * caller's, given back with the buffer. A walk that is not a closed log's stream takes none
 * (FLR_NOT_AVAILABLE). A buffer lent and not handed back is the caller's again once
 * flr_entries_close has returned: the walk does not touch it after that. */
FL_API flr_status flr_entries_lend(flr_entries *entries, void *buffer, size_t size, void *tag,
                                   flr_error **error);
/* As flr_entries_next_view; where the payload lies in a buffer lent to the walk, *tag is that
 * buffer's tag and the buffer (*payload points at its start) is the caller's again, else *tag
 * is NULL and the payload, if any, is a view as flr_entries_next_view gives it. */
FL_API flr_status flr_entries_next_lent(flr_entries *entries, flr_entry *entry,
                                        const void **payload, void **tag, flr_error **error);
/* Ends the walk and closes its descriptor; NULL is allowed. */
FL_API void flr_entries_close(flr_entries *entries);

/* ---- The slot map in cells (flashlog report) -------------------------------------------- */

/* What a slot shows on a map of the log area, from the row a walk over every slot gives it;
 * also the index of a cell's counts. */
typedef enum flr_cell_status {
    FLR_CELL_THIS_LOG = 0,    /* FLR_ENTRY_SOUND, neither doubtful nor out of order */
    FLR_CELL_EARLIER_LOG,     /* FLR_ENTRY_OTHER_LOG */
    FLR_CELL_CHECKSUM_ERROR,
    FLR_CELL_UNREADABLE,
    FLR_CELL_NEVER_WRITTEN,
    FLR_CELL_DOUBTFUL,        /* sound, in the part that may be an earlier log's */
    FLR_CELL_OUT_OF_ORDER,    /* sound, stamped before its predecessor or the log's start */
    FLR_CELL_NOT_READ         /* FLR_ENTRY_NOT_READ: an image's map marks it not copied */
} flr_cell_status;

#define FLR_CELL_STATUSES 8

/* A group of consecutive slots of the log area. */
typedef struct flr_slot_cell {
    uint32_t first_slot, slots;
    uint64_t count[FLR_CELL_STATUSES];  /* its slots of each status, by flr_cell_status */
    /* The status it is drawn in: the first with a count of unreadable, checksum error, out of
     * order, not read, doubtful, this log, earlier log; else never written. */
    flr_cell_status worst;
    uint64_t first_entry, last_entry;   /* its lowest and highest entry number, or FLR_NONE */
    int has_time;                       /* a slot has a time (sound or another log's): */
    int64_t first_time, last_time;      /* the earliest and the latest */
    int has_length;                     /* a cell of one slot with a time: its entry's length */
    uint32_t length;
} flr_slot_cell;

/* The last scan's log area in cells of `slots_per_cell` slots (0 counts as 1; see
 * flr_card_slots_per_char for the group that gives at most so many), slot k in cell
 * k / slots_per_cell: the first `max` of them into `cells`, *count (may be NULL) the number of
 * cells of the whole area. Counted from the scan's slot table, as a walk with
 * FLR_ENTRIES_LAST_SCAN | FLR_ENTRIES_ALL_SLOTS would give the rows, without handing out a row
 * a slot: nothing is read. FLR_NOT_AVAILABLE where that walk is (no scan, or one that read only
 * a closed log's own slots); FLR_SCRATCH_FAILED where the slot table lost records. */
FL_API flr_status flr_card_slot_cells(flr_card *card, uint32_t slots_per_cell,
                                      flr_slot_cell *cells, size_t max, size_t *count,
                                      flr_error **error);

/* ---- Export ----------------------------------------------------------------------------- */

/* Called for each entry once its payload is in the output, at `offset`; nonzero stops. */
typedef int (*flr_exported_fn)(void *context, const flr_entry *entry, uint64_t offset,
                               uint64_t run);

/* The file a flr_written_fn is given the bytes of. */
typedef enum flr_written_file { FLR_WRITTEN_OUTPUT = 0, FLR_WRITTEN_INDEX } flr_written_file;
/* Called with each piece of bytes as soon as it is written to the output or the index, at
 * `offset` in that file, so that a program can take a digest without reading the file again. A
 * piece at offset 0 after others means the file was begun again: what came before is gone. */
typedef void (*flr_written_fn)(void *context, flr_written_file file, uint64_t offset,
                               const void *bytes, size_t size);

typedef struct flr_export_options {
    size_t size;               /* sizeof(flr_export_options): set by flr_export_options_init */
    /* Where the payloads go: `fd` >= 0, an open descriptor written at its position (it stays
     * open; `path`, if set, names it in messages); else `path`, staged (written under
     * "<path>.partial-<pid>" in its directory and renamed over it once complete and synced)
     * unless `in_place`. Only a regular file (or none) is staged over: a character device or a
     * FIFO is written in place, and a block device is refused unless `in_place`. A path that
     * is the device itself is refused. */
    int fd;
    const char *path;
    int in_place;
    /* The index of the export: JSON Lines, one object per exported entry in the order of the
     * output; `index_fd` >= 0 a descriptor, else `index_path`, staged like the output unless
     * `index_in_place`. NULL and -1: none. */
    const char *index_path;
    int index_fd;
    int index_in_place;
    flr_exported_fn exported;  /* NULL: none */
    void *exported_context;
    flr_written_fn written;    /* NULL: none */
    void *written_context;
    /* A time window (flr_card_export only): only the sound entries whose time t lies in
     * from <= t < until are written, in export order, in the same pass; an end whose flag is 0
     * is open. The verdict, the summary and the findings stay the whole log's. */
    int has_from, has_until;
    int64_t from, until;
    /* Nonzero: each line of the index ends with "sha256", the SHA-256 of the entry's payload
     * (64 lower-case hex digits), taken in the pass where the payload is in memory. A library
     * built without OpenSSL refuses it (FLR_NOT_AVAILABLE). */
    int index_sha256;
} flr_export_options;

/* A caller built with an earlier readout.h passes its smaller `size`: the members it does not
 * know keep the values flr_export_options_init gives them. */
FL_API void flr_export_options_init(flr_export_options *options);

typedef struct flr_export_result {
    flr_verdict verdict;
    uint64_t entries_written, bytes_written;  /* whole entries in the output, their bytes */
    uint64_t index_lines;
    /* A failed write after the output was created: it holds entries_written whole entries and
     * partial_bytes of the next, under partial_path, and is incomplete. */
    int output_incomplete;
    uint64_t partial_bytes;
    const char *partial_path;
    /* A doubtful part: the output holds it from this byte up to doubtful_to_byte (excluded). */
    uint64_t doubtful_from_byte, doubtful_to_byte;
    uint64_t changed_since_scan;   /* sound in the scan, failed or changed when copied */
    /* The output is complete, but its index could not be written (the message says why). */
    int index_failed;
    /* With a window: the sound entries of the log whose time lies before it, and after it. */
    uint64_t before_window, after_window;
} flr_export_result;

/* Exports the current log's sound payloads (those in the options' window), oldest first and
 * back to back, in the scan's one pass, and commits the output. The summary and findings of
 * its scan follow (flr_card_summary); the entries it skipped are walked by flr_card_skipped().
 * FLR_OUTPUT_FAILED where the output (result->output_incomplete) or its index
 * (result->index_failed) failed: the summary and the findings are there too. */
FL_API flr_status flr_card_export(flr_card *card, const flr_export_options *options,
                                  flr_export_result *result, flr_error **error);

/* The entries the last export skipped, in writing order, then those that changed while they
 * were copied (reason "changed while exporting"); `reason` is flashlog's words. After verify:
 * those an export of its scan would skip. */
typedef int (*flr_skipped_fn)(void *context, uint64_t number, uint32_t slot, const char *reason);
FL_API flr_status flr_card_skipped(flr_card *card, flr_skipped_fn each, void *context,
                                   flr_error **error);

/* Entries of the stored count the last export skipped as a whole run, without reading them:
 * in slots beyond the end of the device (has_slots, from first_slot on), or beyond a log area
 * that is not a ring (no slot). */
typedef struct flr_skipped_run {
    uint64_t first_entry, count;
    int has_slots;
    uint64_t first_slot;
    const char *reason;
} flr_skipped_run;
typedef int (*flr_skipped_run_fn)(void *context, const flr_skipped_run *run);
FL_API flr_status flr_card_skipped_runs(flr_card *card, flr_skipped_run_fn each, void *context,
                                        flr_error **error);

/* Installs handlers for SIGINT, SIGTERM and SIGHUP that remove every staged file an export of
 * this process is writing (its output and index), then end the process by the same signal: a
 * program that is interrupted leaves no partial file under a name that looks complete. */
FL_API void flr_remove_partial_output_on_signal(void);

/* For a program choosing where an export may write, before it reads the card: */
/* Whether `a` and `b` name one file or one device (two nodes of the same block or character
 * device): 1 or 0. A path that does not exist yet names the file it would create. */
FL_API int flr_same_device(const char *a, const char *b);
/* The same for the file open on descriptor `fd`. */
FL_API int flr_same_device_fd(const char *path, int fd);
/* Whether `path` begins with a housekeeping record whose geometry could address a log (a
 * formatted card or its image): 1 or 0. Opened without blocking and read only. */
FL_API int flr_holds_card(const char *path);

/* ---- Salvage ---------------------------------------------------------------------------- */

/* The block sizes salvage reads a card by (flr_open_options.block_size): FL_MIN_BLOCK_SIZE up to
 * FLR_MAX_BLOCK_SIZE. */

typedef enum flr_geometry_source {
    FLR_GEOMETRY_STORED = 0,   /* derived from the record's disk and block size */
    FLR_GEOMETRY_NAMED,        /* derived for the device's size and the block size given */
    FLR_GEOMETRY_PROBED        /* derived for the device's size and the block size found */
} flr_geometry_source;

/* A run of entries: consecutive slots in ring order whose times do not decrease. */
typedef struct flr_salvage_run {
    uint32_t first_slot, last_slot;  /* last_slot < first_slot where it passes slot 0 */
    uint64_t entries, bytes;
    int64_t first_time, last_time;
    int current;                     /* the current log, as the record tells it */
    uint64_t first_entry;            /* its first entry's number, or FLR_NONE */
} flr_salvage_run;

typedef struct flr_salvage_result {
    uint64_t device_size;
    int record_usable;
    const char *record_problem;      /* why not, else "" */
    struct logBookHousekeeping_s record;
    flr_geometry_source source;
    struct logDevInfo_s geometry;    /* the geometry the slots were read by */
    uint32_t probe_sound, probe_slots;  /* probed: sound entries among the slots probed */
    uint32_t slots_on_device;
    uint64_t runs;
    int runs_capped;                 /* too many runs: later entries joined the last one */
    uint64_t sound_entries, blank_slots, damaged_slots, unreadable_slots;
    uint64_t entries_written, bytes_written;
    int output_incomplete;
    const char *partial_path;
    int index_written;               /* the index was created (there was an entry to write) */
    uint64_t index_lines;
} flr_salvage_result;

/* Reads every slot once and writes every sound entry's payload, runs oldest first, each in ring
 * order, to the output of `options` (NULL: nothing is written, the runs are only found). The
 * block size is the open options' (0: the stored geometry's, or the one probed where the record
 * is unusable); the payloads wait for the order of the runs in scratch files in the open
 * options' scratch directory. Nothing is created where no sound entry is found. The index
 * (options->index_path: staged where it is a regular file or a new one, whatever `in_place`
 * says of the output, else written in place; "/dev/fd/N" is descriptor N, written at its
 * position) gets one line per entry, as the export's, with its run and "doubtful" null; `exported` is called for each entry with its status FLR_ENTRY_SOUND, its number where
 * its run is the current log's, else FLR_NONE, and its run (from 1, in output order).
 * FLR_OK also when damaged slots were met (result->damaged_slots). A stored geometry that differs
 * from the derived one, and runs capped, are findings. FLR_INVALID_ARGUMENT where the output or
 * the index is the device or the index is the output; FLR_NO_GEOMETRY where no block size can
 * be found; FLR_INVALID_ARGUMENT also for a time window, which a salvage (whose runs are
 * not one log's order) does not take; FLR_OUTPUT_FAILED, FLR_SCRATCH_FAILED or FLR_STOPPED
 * after the output was created leave it under result->partial_path (output_incomplete), and *result, the runs and the
 * findings hold what the pass found. */
FL_API flr_status flr_card_salvage(flr_card *card, const flr_export_options *options,
                                   flr_salvage_result *result, flr_error **error);
/* Run `index` of the last salvage, in output order. */
FL_API flr_status flr_card_salvage_run(const flr_card *card, uint64_t index,
                                       flr_salvage_run *run, flr_error **error);
/* The first damaged or unreadable slots of the last salvage (at most `max`, and at most ten are
 * kept); returns how many were stored in `slots`. */
FL_API size_t flr_card_salvage_damaged_slots(const flr_card *card, uint32_t *slots, size_t max);

/* ---- Imaging a card (flashlog image) ---------------------------------------------------- */

/* Where an imaging run stands, for a progress display. */
typedef struct flr_image_progress {
    unsigned pass;          /* 1 copying in large reads, skipping past failing areas; 2 copying
                               what pass 1 skipped; 3 the failed pieces sector by sector; 4 and
                               on: the bad sectors read again, one pass per retry */
    uint64_t pass_done;     /* bytes of this pass's areas gone through */
    uint64_t pass_total;    /* bytes of the areas this pass covers */
    uint64_t card_bytes;    /* the card's size: the image's */
    uint64_t rescued;       /* bytes of the card in the image */
    uint64_t unreadable;    /* bytes whose last read failed (bad sectors) */
    uint64_t untried;       /* bytes not yet read, or not yet read sector by sector */
    uint64_t bad_areas;     /* runs of bytes a read failed in that are not rescued */
    uint64_t read_errors;   /* reads that failed in this run */
    uint64_t read_this_run; /* bytes this run read from the card */
} flr_image_progress;

typedef void (*flr_image_progress_fn)(void *context, const flr_image_progress *progress);
/* Asked between reads; nonzero stops the run (the map is written first). */
typedef int (*flr_stop_fn)(void *context);

typedef struct flr_image_options {
    size_t size;              /* sizeof(flr_image_options): set by flr_image_options_init */
    const char *image_path;   /* the image: a regular file (created, or resumed from the map),
                                 or a block device where image_in_place is set */
    int image_in_place;
    const char *map_path;     /* the map, GNU ddrescue's mapfile; NULL: "<image_path>.map" */
    uint32_t read_size;       /* passes 1 and 2 read this many bytes at a time, aligned to it
                                 (default 1 MiB) */
    uint32_t sector_size;     /* passes 3 and on read this many (default 512) */
    unsigned map_interval_ms; /* the map is written at most this often, and at the end
                                 (default 5000) */
    flr_image_progress_fn progress; /* NULL: none */
    void *progress_context;
    flr_stop_fn stop;         /* NULL: none */
    void *stop_context;
} flr_image_options;

/* Fills in the defaults (and `size`). */
FL_API void flr_image_options_init(flr_image_options *options);

typedef struct flr_image_result {
    flr_image_progress totals; /* where the run ended */
    int complete;            /* every byte of the card is in the image */
    int resumed;             /* the run began from an existing map */
    int stopped;             /* the stop callback ended it */
    int card_lost;           /* reads failed as they do for a card that is gone (ENODEV) */
    int map_written;         /* the map holds the run's last state */
    const char *map_path;    /* where the map is (valid until the next operation) */
} flr_image_result;

/* Copies the whole card into an image of the card's size, as GNU ddrescue does, reading it
 * read-only under the card's shared lock with the handle's read_retries as the retry passes:
 * the areas not read are holes in the image and not finished ("+") in the map, which is
 * staged and renamed over map_path as the run goes (at most every map_interval_ms) and at the
 * end. An existing map resumes the run: only what it does not mark finished is read. FLR_OK
 * where the passes ran to their end (result->complete, or bad areas remain); FLR_STOPPED after
 * the stop callback, FLR_READ_FAILED for a card gone, both with the map written and the
 * result filled in; FLR_INVALID_ARGUMENT for a map that cannot be used (malformed, another
 * size than the card's) or an image that is the device; FLR_OUTPUT_FAILED where the image or
 * the map cannot be written. */
FL_API flr_status flr_card_image(flr_card *card, const flr_image_options *options,
                                 flr_image_result *result, flr_error **error);

/* ---- For tools that write -------------------------------------------------------------- */

/* What a tool that writes to the card (a recording, the flight hours) must know before its
 * first write. The module writes where the stored geometry says; a damaged record that still
 * passes the readers' checks could make a write destroy the record, the history or entries, so
 * a write goes only through the geometry derived from the record's own disk and block size.
 * Open the card with lock_held_by_caller while holding it for writing. */
typedef struct flr_write_check {
    int writable;            /* the record (info->record, the derived geometry) may be written
                                through */
    const char *problem;     /* why not, else "" */
} flr_write_check;

/* Reads the record as flr_card_record_read does (its results and findings stay on the handle)
 * and checks its geometry for writing. FLR_OK with *check filled in for a card whose record is
 * usable; FLR_NOT_FORMATTED or FLR_UNUSABLE_GEOMETRY (the message says why) where there is no
 * record to write through; a failure where the card cannot be read. */
FL_API flr_status flr_card_write_check(flr_card *card, flr_card_info *info,
                                       flr_write_check *check, flr_error **error);

/* What a new recording would find in its way, after flr_card_write_check on the handle. */
typedef struct flr_recording_check {
    /* resumeFlashLogger on this card: */
    int resume_continues;    /* it continues the stored open log (else it opens a new one) */
    int resume_has_entries;  /* that log holds a sound entry */
    int resume_new_log_after_doubt; /* its entries carry only its start second and may be an
                                       earlier log's: it opens a new log after them */
    /* A closed log with the stored count 0: the entries that follow it inside the log's span
     * (the count is contradicted; they are a flight). 0 otherwise. */
    uint64_t entries_after_count;
} flr_recording_check;

/* Reads, for the record of the last write check, what the module's resume would do with an open
 * log (a few slots; every slot where damage leaves its end in doubt), or for a closed log of the
 * count 0 the slots after it. FLR_NOT_AVAILABLE without a usable record from a write check. */
FL_API flr_status flr_card_recording_check(flr_card *card, flr_recording_check *check,
                                           flr_error **error);

/* ---- The entries' rows in batches, with the slot map's cells (flashlog report) ------------ */

/* The next rows of a walk opened without FLR_ENTRIES_PAYLOADS and FLR_ENTRIES_STREAM, up to
 * `max` (at least 1) into `rows`: the rows flr_entries_next would give one by one, in the same
 * order, without payloads, so that a program that sees every entry of a full card (134 million
 * of them) makes one call a batch rather than one a row. FLR_OK with *got (1 to max) rows;
 * FLR_NOT_AVAILABLE with *got 0 at the end, or FLR_SCRATCH_FAILED where flr_entries_next would
 * give it there. FLR_INVALID_ARGUMENT on a walk that reads payloads (its rows come one at a
 * time, each with its block), without rows or with `max` 0. */
FL_API flr_status flr_entries_next_batch(flr_entries *entries, flr_entry *rows, size_t max,
                                         size_t *got, flr_error **error);

/* A batch of rows: `count` of them at `rows`, valid during the call. Non-zero to stop. */
typedef int (*flr_entry_rows_fn)(void *context, const flr_entry *rows, size_t count);

/* The cells of flr_card_slot_cells and, in the same one sweep of the last scan's slot table,
 * the rows a walk FLR_ENTRIES_LAST_SCAN (without FLR_ENTRIES_ALL_SLOTS) gives, in its order and
 * without payloads, to `each` in batches: a program that shows both (a report) reads a full
 * card's table once instead of twice. FLR_NOT_AVAILABLE, before any row, where
 * flr_card_slot_cells gives it; FLR_STOPPED where `each` stopped (the cells are then
 * incomplete); FLR_SCRATCH_FAILED at the end where the slot table lost records. */
FL_API flr_status flr_card_slot_cells_entries(flr_card *card, uint32_t slots_per_cell,
                                              flr_slot_cell *cells, size_t max, size_t *count,
                                              flr_entry_rows_fn each, void *context,
                                              flr_error **error);

#ifdef __cplusplus
}
#endif

#endif /* FLASH_LOGGER_READOUT_H */
