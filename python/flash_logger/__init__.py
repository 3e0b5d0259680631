"""Flash logger cards for analysts: read a recorder's log card, verify it, stream its entries.

The answers are those of the ground engineer's tool ``flashlog`` (the same read-out library
underneath, the same words in the findings)::

    import flash_logger as fl

    with fl.open_card("card.img") as card:      # read-only, with the shared lock flashlog takes
        card.info                                # the record, the state, geometry, flight hours
        v = card.verify()                        # v.sound, v.result, v.findings
        for e in card.entries():                 # streamed oldest first: e.number, e.time,
            ...                                  # e.payload (bytes), e.status
        df = card.index()                        # a pandas DataFrame (a list of dicts without
                                                 # pandas)
        card.export("flight.bin", index="flight.jsonl")
        for run in card.salvage(): ...           # every sound entry, also without a usable record

    fl.format_card("card.img", 1 << 30, 524288)  # what mkflashlog does
    with fl.Recorder("card.img") as rec:         # continues an open log, else opens a new one
        rec.write(b"...")                        # one entry; closing stores the count
    fl.read_flight_hours("card.img"); fl.write_flight_hours("card.img", 1234.5)

Failures are exceptions: FileNotFoundError and PermissionError (as CardNotFound and
CardPermissionError), ValueError for bad arguments (InvalidArgument), and the package's own
(CardBusy while a recording holds the card, NotFormatted, UnreadableCard, ...), each with the
library's message and errno. The module's reports go to the logger "flash_logger" at their
level; nothing is printed.
"""

from __future__ import annotations

import array as _array
import os as _os
import stat as _stat

from . import _core
from ._errors import (CannotOpen, CardBusy, CardNotFound, CardPermissionError, FlashLoggerError,
                      InvalidArgument, LogInTheWay, NoGeometry, NotFormatted, OutputFailed,
                      ScratchFailed, Stopped, UnreadableCard, UnusableGeometry, WriteFailed)
from ._results import (CardInfo, ExportResult, Finding, FlightHours, SalvageResult, SalvageRun,
                       Verdict, utc)

# The annotations are for readers and type checkers: typing is not imported at run time, which
# a program that only streams entries would pay for at every start.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional, Union

    PathLike = Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]

__all__ = [
    "open_card", "Card", "Entry", "EntryWalk", "format_card", "Recorder", "read_flight_hours",
    "write_flight_hours", "CardInfo", "Verdict", "Finding", "ExportResult", "SalvageResult",
    "SalvageRun", "FlightHours", "FlashLoggerError", "CardBusy", "CannotOpen", "CardNotFound",
    "CardPermissionError", "InvalidArgument", "UnreadableCard", "NotFormatted",
    "UnusableGeometry", "NoGeometry", "ScratchFailed", "OutputFailed", "Stopped", "LogInTheWay",
    "WriteFailed", "ENTRY_STATUSES", "readout_version", "module_version",
]

__version__ = _core.readout_version()

Entry = _core.Entry
EntryWalk = _core.EntryWalk

#: The statuses an entry can have, in the order of the read-out library's codes.
ENTRY_STATUSES = ("sound", "checksum error", "unreadable", "never written", "other log")


def __getattr__(name: str) -> Any:
    # The alias of the annotations, made from typing only when a program asks for it.
    if name == "PathLike":
        from typing import Union
        return Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def readout_version() -> str:
    """The read-out library's version ("1.0.0")."""
    return _core.readout_version()


def module_version() -> str:
    """The version of the module the read-out library was built with."""
    return _core.module_version()


def _path(path: Any, what: str = "device") -> str:
    if isinstance(path, int) or not isinstance(path, (str, bytes, _os.PathLike)):
        raise TypeError(f"{what} must be a path, not {type(path).__name__}")
    return _os.fsdecode(path)


def _whole(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise InvalidArgument(f"{name} {value} is not a number from {low} to {high}", 0,
                              "invalid_argument")
    return value


def _refusal(path: str, st: "_os.stat_result") -> str:
    """Why an existing `path` may not be written without force ("" where it may)."""
    if _stat.S_ISBLK(st.st_mode):
        return "it is a block device (a card, a disk or a partition), which writing would destroy"
    if _stat.S_ISCHR(st.st_mode) and not _os.path.samefile(path, _os.devnull):
        try:
            fd = _os.open(path, _os.O_RDONLY | _os.O_NONBLOCK | _os.O_NOCTTY)
        except OSError:
            terminal = False
        else:
            terminal = _os.isatty(fd)
            _os.close(fd)
        if not terminal:
            return "it is a character device other than /dev/null or a terminal"
    if _stat.S_ISREG(st.st_mode) and st.st_size > 0 and _core.holds_card(path):
        return ("it begins with a flash logger housekeeping record (another card's image), "
                "which writing would destroy")
    return ""


def _destination(target: Any, what: str, in_place: bool, force: bool) -> "_core.Destination":
    """A path, a descriptor (int), or a file object with fileno() (flushed first).

    A path that exists and is no regular file (/dev/null, a terminal, a FIFO) is written in
    place: staging would rename a regular file over the node. A block device, another
    character device and another card's image are refused unless `force`.
    """
    if target is None:
        return _core.Destination()
    if isinstance(target, bool):
        raise TypeError(f"{what} must be a path, a descriptor or a file, not bool")
    if isinstance(target, int):
        return _core.Destination(fd=_whole(target, what, 0, 2**31 - 1))
    if hasattr(target, "fileno") and not isinstance(target, (str, bytes, _os.PathLike)):
        target.flush()
        name = getattr(target, "name", None)
        return _core.Destination(path=name if isinstance(name, str) else None,
                                 fd=target.fileno())
    path = _path(target, what)
    try:
        st = _os.stat(path)
    except FileNotFoundError:
        return _core.Destination(path=path, in_place=in_place)
    why = _refusal(path, st)
    if why and not force:
        raise InvalidArgument(f"refusing to write {path}: {why}; force=True writes anyway", 0,
                              "invalid_argument")
    return _core.Destination(path=path, in_place=in_place or not _stat.S_ISREG(st.st_mode))


class Card:
    """A card opened read-only (see open_card). Use it in a with block, or close() it.

    It holds the shared lock on the device node while open: no recording can start meanwhile,
    so what it reads stays what the card holds.
    """

    def __init__(self, device: PathLike, *, block_size: int = 0,
                 scratch_directory: Optional[PathLike] = None, threads: int = 0) -> None:
        self._card = _core.Card(
            _path(device), _whole(block_size, "block_size", 0, 2**32 - 1),
            None if scratch_directory is None else _path(scratch_directory, "scratch_directory"),
            _whole(threads, "threads", 0, 1024))
        self._info: Optional[CardInfo] = None

    @property
    def device(self) -> str:
        """The path the card was opened with."""
        return self._card.device

    @property
    def closed(self) -> bool:
        return self._card.closed

    def close(self) -> None:
        """Releases the card and its lock (any walk over its entries ends)."""
        self._card.close()

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<flash_logger.Card {self.device!r}{' closed' if self.closed else ''}>"

    @property
    def info(self) -> CardInfo:
        """The record, the log's state, its start and end (UTC), the stored count of a closed
        log, the geometry and the flight hours: what flashlog info shows. Read once (the lock
        keeps writers away while the card is open)."""
        if self._info is None:
            self._info = CardInfo._from(self._card.info())
        return self._info

    def verify(self) -> Verdict:
        """Reads every slot of the log area and judges the log (flashlog verify)."""
        return Verdict._from(self._card.verify())

    def entries(self, *, all_slots: bool = False, payloads: bool = True,
                stream: bool = True) -> EntryWalk:
        """The current log's entries oldest first, in export order, streamed one at a time
        (memory does not grow with them); with all_slots every slot of the log area in slot
        order. A sound entry's payload (bytes) comes out of the pass that reads the card in
        large pieces, each block once, and checks it: a closed log's in the scan itself, a
        log never closed's in one more pass after the scan, where an entry that changed since
        the scan comes back as "checksum error", never as data. stream=False reads each
        payload again from the card, block by block, as it is asked for. The walk ends with
        another operation on the card."""
        return self._card.entries(all_slots=all_slots, payloads=payloads, stream=stream)

    def index(self, *, all_slots: bool = False) -> Any:
        """The listing of flashlog list --csv: entry, slot, time, time_utc, length, status.
        A pandas DataFrame where pandas is installed (missing values masked: nullable integer
        columns, NaT), else a list of dicts (None for what the card does not tell)."""
        columns = self._card.index(all_slots=all_slots)
        try:
            import pandas
        except ImportError:
            return _rows(columns)
        return _frame(pandas, columns)

    def export(self, output: Any, index: Any = None, *, in_place: bool = False,
               force: bool = False) -> ExportResult:
        """Writes the current log's sound payloads back to back, oldest first, to `output` (a
        path, staged and renamed into place unless in_place or it is no regular file; a
        descriptor; or a file object), and its JSON Lines index to `index` (flashlog export
        OUTFILE --index INDEX). A block device, a character device other than /dev/null or a
        terminal, and another card's image are refused unless force. The result says what was
        written and skipped, and the verdict of the scan."""
        return ExportResult._from(self._card.export(
            _destination(output, "output", in_place, force),
            _destination(index, "index", in_place, force)))

    def salvage(self, output: Any = None, index: Any = None, *, in_place: bool = False,
                force: bool = False) -> SalvageResult:
        """Finds every sound entry on the card, also where the record is unusable (a mistaken
        format: the block size is probed, or the one open_card was given), and writes them to
        `output` (optional; written and refused as by export), runs oldest first. Iterate over
        the result for the runs."""
        output_destination = (None if output is None
                              else _destination(output, "output", in_place, force))
        return SalvageResult._from(self._card.salvage(
            output_destination, _destination(index, "index", in_place, force)))


def open_card(device: PathLike, *, block_size: int = 0,
              scratch_directory: Optional[PathLike] = None, threads: int = 0) -> Card:
    """Opens a card (a block device node or an image file) read-only, with the shared lock
    flashlog takes: CardBusy while a recording holds it. block_size reads the card by another
    block size (for salvage); scratch_directory is where the scan's scratch files go (default
    $TMPDIR, else /tmp); threads the checking threads (0: FLASHLOG_THREADS, else the cores)."""
    return Card(device, block_size=block_size, scratch_directory=scratch_directory,
                threads=threads)


def _column(columns: Dict[str, Any], name: str, typecode: str) -> "_array.array":
    a = _array.array(typecode)
    a.frombytes(columns[name])
    return a


def _rows(columns: Dict[str, Any]) -> List[Dict[str, Any]]:
    entry = _column(columns, "entry", "Q")
    entry_known = columns["entry_known"]
    slot = _column(columns, "slot", "I")
    time = _column(columns, "time", "q")
    time_known = columns["time_known"]
    length = _column(columns, "length", "I")
    status = columns["status"]
    rows = []
    for i in range(columns["rows"]):
        vouched = bool(time_known[i])
        rows.append({
            "entry": entry[i] if entry_known[i] else None,
            "slot": slot[i],
            "time": time[i] if vouched else None,
            "time_utc": utc(time[i]) if vouched else None,
            "length": length[i] if vouched else None,
            "status": ENTRY_STATUSES[status[i]],
        })
    return rows


def _frame(pandas: Any, columns: Dict[str, Any]) -> Any:
    import numpy

    def masked(name: str, dtype: Any, known: str) -> Any:
        values = numpy.frombuffer(columns[name], dtype=dtype)
        missing = numpy.frombuffer(columns[known], dtype=numpy.uint8) == 0
        return pandas.arrays.IntegerArray(values.copy(), missing)

    time = masked("time", numpy.int64, "time_known")
    status = numpy.frombuffer(columns["status"], dtype=numpy.uint8)
    return pandas.DataFrame({
        "entry": masked("entry", numpy.uint64, "entry_known"),
        "slot": numpy.frombuffer(columns["slot"], dtype=numpy.uint32).copy(),
        "time": time,
        "time_utc": pandas.to_datetime(time, unit="s", utc=True),
        "length": masked("length", numpy.uint32, "time_known"),
        "status": pandas.Categorical.from_codes(status.astype(numpy.int8),
                                                categories=list(ENTRY_STATUSES)),
    })


def format_card(device: PathLike, disk_size: int, block_size: int) -> None:
    """Writes a fresh housekeeping record for a disk of disk_size bytes in blocks of
    block_size bytes (what mkflashlog does): the log is open and empty; entries and the
    aircraft history stay. Holds the card exclusively: CardBusy while another program uses it;
    InvalidArgument for a geometry the module refuses (the message says why)."""
    _core.format_card(_path(device), _whole(disk_size, "disk_size", 1, 2**64 - 1),
                      _whole(block_size, "block_size", 1, 2**32 - 1))


class Recorder:
    """A recording, as a recorder makes it: holds the card exclusively, continues the open log
    on it (after its newest sound entry: a restart in mid-flight loses nothing) or, where the
    log was closed, opens a new one; write() adds one entry; close() (or the end of the with
    block) closes the log with its count and returns it.

    A closed log's entries are not written over unless overwrite=True (LogInTheWay): that would
    lose a flight silently. overwrite=True also starts a new log over an open one.
    """

    def __init__(self, device: PathLike, *, overwrite: bool = False) -> None:
        self._recorder = _core.Recorder(_path(device), overwrite=bool(overwrite))

    @property
    def device(self) -> str:
        return self._recorder.device

    @property
    def first_entry(self) -> int:
        """The log's entry number of the first entry this recording writes (0: a new log)."""
        return self._recorder.first_entry

    @property
    def written(self) -> int:
        """Entries written by this recording."""
        return self._recorder.written

    @property
    def capacity(self) -> int:
        """The largest payload of one entry (block size - 32)."""
        return self._recorder.capacity

    @property
    def continued(self) -> bool:
        """The recording continues an open log that held entries."""
        return self._recorder.continued

    @property
    def new_log_after_doubt(self) -> bool:
        """The open log's entries carried only its start second and may be an earlier log's:
        the module opened a new log after them."""
        return self._recorder.new_log_after_doubt

    @property
    def closed(self) -> bool:
        return self._recorder.closed

    def write(self, data: Any) -> None:
        """Writes one entry (bytes-like, at most `capacity` bytes), synchronously."""
        self._recorder.write(data)

    def close(self) -> int:
        """Closes the log with its count (first_entry + written), which it returns."""
        return self._recorder.close()

    def __enter__(self) -> "Recorder":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"<flash_logger.Recorder {self.device!r} first_entry={self.first_entry} "
                f"written={self.written}{' closed' if self.closed else ''}>")


def read_flight_hours(device: PathLike) -> Optional[FlightHours]:
    """The flight hours record of the aircraft history region, or None where there is none.
    A damaged record's values come with damaged=True."""
    return FlightHours._from(_core.read_flight_hours(_path(device)))


def write_flight_hours(device: PathLike, hours: float, number1: Optional[int] = None,
                       number2: Optional[int] = None) -> None:
    """Replaces the flight hours record (hours finite, 0 or more). number1 and number2 not
    given keep those of a sound old record (else 0)."""
    for name, n in (("number1", number1), ("number2", number2)):
        if n is not None:
            _whole(n, name, -2**31, 2**31 - 1)
    if isinstance(hours, bool) or not isinstance(hours, (int, float)):
        raise TypeError(f"hours must be a number, not {type(hours).__name__}")
    _core.write_flight_hours(_path(device), float(hours), number1, number2)
