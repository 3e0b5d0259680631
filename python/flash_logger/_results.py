"""What the read-out tells about a card, as Python objects (made from the extension's dicts)."""

import dataclasses
import datetime
from typing import Any, Dict, List, Optional, Tuple

_UTC = datetime.timezone.utc


def utc(seconds: Optional[int]) -> Optional[datetime.datetime]:
    """Seconds since 1970 as an aware datetime in UTC (None stays None; a time beyond what
    datetime holds, which a damaged record may carry, is None too)."""
    if seconds is None:
        return None
    try:
        return datetime.datetime.fromtimestamp(seconds, _UTC)
    except (OverflowError, OSError, ValueError):
        return None


@dataclasses.dataclass(frozen=True)
class Finding:
    """One thing the read-out found that a reader must be told.

    ``code`` is a constant identifier ("count_contradicted"), ``label`` how flashlog introduces
    its line ("warning", "note", "doubtful"), ``text`` the sentence in flashlog's words.
    ``entry``/``slot`` are the first entry and slot it concerns (None where it names none).
    """

    code: str
    label: str
    text: str
    subject: str
    count: int
    entry: Optional[int]
    last_entry: Optional[int]
    slot: Optional[int]
    last_slot: Optional[int]
    values: Tuple[int, int]

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "Finding":
        return cls(d["code"], d["label"], d["text"], d["subject"], d["count"], d["first_entry"],
                   d["last_entry"], d["first_slot"], d["last_slot"], tuple(d["values"]))

    def __str__(self) -> str:
        return f"{self.label}: {self.text}" if self.label else self.text


def _findings(d: Dict[str, Any]) -> List[Finding]:
    return [Finding._from(f) for f in d.get("findings", ())]


@dataclasses.dataclass(frozen=True)
class FlightHours:
    """The flight hours record: two whole numbers whose meaning is the operator's, and the
    hours. ``damaged``: the record is longer than 16 bytes or its checksum differs, so the
    values cannot be vouched for."""

    hours: float
    number1: int
    number2: int
    damaged: bool

    @classmethod
    def _from(cls, d: Optional[Dict[str, Any]]) -> Optional["FlightHours"]:
        if d is None:
            return None
        return cls(d["hours"], d["number1"], d["number2"], d["damaged"])


@dataclasses.dataclass(frozen=True)
class CardInfo:
    """What flashlog info shows: the record, the state of the log, the geometry.

    ``status`` is "ok", "not_formatted" or "unusable_geometry" (``problem`` says why); the
    log's fields are None where the card has no usable record.
    """

    status: str
    problem: str
    formatted: bool
    device_size: int
    state: Optional[str]
    start: Optional[datetime.datetime]
    end: Optional[datetime.datetime]
    count: Optional[int]
    geometry: Optional[Dict[str, int]]
    stored_geometry: Optional[Dict[str, int]]
    flight_hours: Optional[FlightHours]
    findings: List[Finding]
    raw: Dict[str, Any] = dataclasses.field(repr=False)

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "CardInfo":
        record = d.get("record")
        ok = d["status"] == "ok"
        closed = ok and d["state"] == "closed"
        return cls(
            status=d["status"],
            problem=d["problem"],
            formatted=d["formatted"],
            device_size=d["device_size"],
            state=d.get("state"),
            start=utc(record["start_time"]) if record else None,
            end=utc(record["end_time"]) if closed else None,
            count=record["nr_entries"] if closed else None,
            geometry=record["ldi"] if record and ok else None,
            stored_geometry=d.get("stored_geometry"),
            flight_hours=FlightHours._from(d.get("flight_hours")),
            findings=_findings(d),
            raw=d,
        )


@dataclasses.dataclass(frozen=True)
class Verdict:
    """flashlog verify's answer: ``sound`` only where every entry can be vouched for;
    ``result`` its words ("sound", "damage found", ...); the counts of the scan; the findings.
    ``summary`` holds every figure of the scan by the names flashlog verify --json uses."""

    sound: bool
    result: str
    state: str
    entries: int
    sound_entries: int
    bad_entries: List[int]
    first_time: Optional[datetime.datetime]
    last_time: Optional[datetime.datetime]
    findings: List[Finding]
    summary: Dict[str, Any] = dataclasses.field(repr=False)

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "Verdict":
        return cls(d["sound"], d["verdict"], d["state"], d["entries"], d["sound_entries"],
                   list(d.get("bad_entries", ())), utc(d["first_time"]), utc(d["last_time"]),
                   _findings(d), d)

    def __bool__(self) -> bool:
        return self.sound


@dataclasses.dataclass(frozen=True)
class ExportResult:
    """An export: the verdict of its scan, what was written, and what was skipped (each a dict
    of entry, slot and flashlog's reason; a run beyond the area or device has a count)."""

    sound: bool
    result: str
    entries_written: int
    bytes_written: int
    index_lines: int
    doubtful_bytes: Optional[Tuple[int, int]]
    changed_since_scan: int
    skipped: List[Dict[str, Any]]
    findings: List[Finding]
    summary: Dict[str, Any] = dataclasses.field(repr=False)

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "ExportResult":
        return cls(d["sound"], d["export_verdict"], d["entries_written"], d["bytes_written"],
                   d["index_lines"], d["doubtful_bytes"], d["changed_since_scan"],
                   list(d["skipped"]), _findings(d), d)


@dataclasses.dataclass(frozen=True)
class SalvageRun:
    """A run of sound entries: consecutive slots in ring order whose times do not decrease.
    ``current``: the current log as the record tells it; ``first_entry`` its first entry's
    number there, else None."""

    first_slot: int
    last_slot: int
    entries: int
    bytes: int
    first_time: Optional[datetime.datetime]
    last_time: Optional[datetime.datetime]
    current: bool
    first_entry: Optional[int]

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "SalvageRun":
        return cls(d["first_slot"], d["last_slot"], d["entries"], d["bytes"],
                   utc(d["first_time"]), utc(d["last_time"]), d["current"], d["first_entry"])


@dataclasses.dataclass(frozen=True)
class SalvageResult:
    """A salvage: the runs of every sound entry on the card (iterate over it for the runs),
    the geometry they were read by and where it came from ("stored", "named", "probed")."""

    runs: List[SalvageRun]
    record_usable: bool
    record_problem: Optional[str]
    geometry_source: str
    geometry: Dict[str, int]
    sound_entries: int
    damaged_slots: int
    unreadable_slots: int
    blank_slots: int
    entries_written: int
    bytes_written: int
    index_lines: int
    first_damaged_slots: List[int]
    findings: List[Finding]

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "SalvageResult":
        return cls([SalvageRun._from(r) for r in d["runs"]], d["record_usable"],
                   d["record_problem"] or None, d["geometry_source"], d["geometry"],
                   d["sound_entries"], d["damaged_slots"], d["unreadable_slots"],
                   d["blank_slots"], d["entries_written"], d["bytes_written"], d["index_lines"],
                   list(d["first_damaged_slots"]), _findings(d))

    def __iter__(self):
        return iter(self.runs)

    def __len__(self) -> int:
        return len(self.runs)
