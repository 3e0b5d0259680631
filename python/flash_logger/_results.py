"""What the read-out tells about a card, as Python objects (made from the extension's dicts).

The classes are small immutable records: compared, hashed and shown by their fields in order,
as frozen dataclasses are, without what importing dataclasses (and datetime, until a time is
asked for) costs every program that only streams entries.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from typing import Any, Dict, List, Optional, Tuple

_UTC = None


def utc(seconds: Optional[int]) -> Optional[datetime.datetime]:
    """Seconds since 1970 as an aware datetime in UTC (None stays None; a time beyond what
    datetime holds, which a damaged record may carry, is None too)."""
    if seconds is None:
        return None
    global _UTC
    import datetime
    if _UTC is None:
        _UTC = datetime.timezone.utc
    try:
        return datetime.datetime.fromtimestamp(seconds, _UTC)
    except (OverflowError, OSError, ValueError):
        return None


class FrozenInstanceError(AttributeError):
    """A field of a result was assigned to or deleted: results do not change."""


class _Record:
    """The base of the results: ``__slots__`` names the fields in order; those in ``_hidden``
    are left out of the repr (whole dicts of figures that would drown the rest)."""

    __slots__ = ()
    _hidden: Tuple[str, ...] = ()
    _shown: Tuple[str, ...] = ()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        cls.__match_args__ = cls.__slots__
        cls._shown = tuple(f for f in cls.__slots__ if f not in cls._hidden)

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        fields = self.__slots__
        if len(args) > len(fields):
            raise TypeError(f"{type(self).__name__}() takes {len(fields)} arguments, "
                            f"{len(args)} were given")
        values = dict(zip(fields, args))
        for name, value in kwargs.items():
            if name not in fields:
                raise TypeError(f"{type(self).__name__}() has no field {name!r}")
            if name in values:
                raise TypeError(f"{type(self).__name__}() got {name!r} twice")
            values[name] = value
        missing = [f for f in fields if f not in values]
        if missing:
            raise TypeError(f"{type(self).__name__}() is missing {', '.join(missing)}")
        for name in fields:
            object.__setattr__(self, name, values[name])

    def _values(self) -> Tuple[Any, ...]:
        return tuple(getattr(self, f) for f in self.__slots__)

    def __repr__(self) -> str:
        shown = ", ".join(f"{f}={getattr(self, f)!r}" for f in self._shown)
        return f"{type(self).__qualname__}({shown})"

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return self._values() == other._values()

    def __hash__(self) -> int:
        return hash(self._values())

    def __setattr__(self, name: str, value: Any) -> None:
        raise FrozenInstanceError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise FrozenInstanceError(f"cannot delete field {name!r}")

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), self._values())


class Finding(_Record):
    """One thing the read-out found that a reader must be told.

    ``code`` is a constant identifier ("count_contradicted"), ``label`` how flashlog introduces
    its line ("warning", "note", "doubtful"), ``text`` the sentence in flashlog's words.
    ``entry``/``slot`` are the first entry and slot it concerns (None where it names none).
    """

    __slots__ = ("code", "label", "text", "subject", "count", "entry", "last_entry", "slot",
                 "last_slot", "values")

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "Finding":
        return cls(d["code"], d["label"], d["text"], d["subject"], d["count"], d["first_entry"],
                   d["last_entry"], d["first_slot"], d["last_slot"], tuple(d["values"]))

    def __str__(self) -> str:
        return f"{self.label}: {self.text}" if self.label else self.text


def _findings(d: Dict[str, Any]) -> List[Finding]:
    return [Finding._from(f) for f in d.get("findings", ())]


class FlightHours(_Record):
    """The flight hours record: two whole numbers whose meaning is the operator's, and the
    hours. ``damaged``: the record is longer than 16 bytes or its checksum differs, so the
    values cannot be vouched for."""

    __slots__ = ("hours", "number1", "number2", "damaged")

    @classmethod
    def _from(cls, d: Optional[Dict[str, Any]]) -> Optional["FlightHours"]:
        if d is None:
            return None
        return cls(d["hours"], d["number1"], d["number2"], d["damaged"])


class CardInfo(_Record):
    """What flashlog info shows: the record, the state of the log, the geometry.

    ``status`` is "ok", "not_formatted" or "unusable_geometry" (``problem`` says why); the
    log's fields are None where the card has no usable record.
    """

    __slots__ = ("status", "problem", "formatted", "device_size", "state", "start", "end", "count",
                 "geometry", "stored_geometry", "flight_hours", "findings", "raw")
    _hidden = ("raw",)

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


class Verdict(_Record):
    """flashlog verify's answer: ``sound`` only where every entry can be vouched for;
    ``result`` its words ("sound", "damage found", ...); the counts of the scan; the findings.
    ``summary`` holds every figure of the scan by the names flashlog verify --json uses."""

    __slots__ = ("sound", "result", "state", "entries", "sound_entries", "bad_entries",
                 "first_time", "last_time", "findings", "summary")
    _hidden = ("summary",)

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "Verdict":
        return cls(d["sound"], d["verdict"], d["state"], d["entries"], d["sound_entries"],
                   list(d.get("bad_entries", ())), utc(d["first_time"]), utc(d["last_time"]),
                   _findings(d), d)

    def __bool__(self) -> bool:
        return self.sound


class ExportResult(_Record):
    """An export: the verdict of its scan, what was written, and what was skipped (each a dict
    of entry, slot and flashlog's reason; a run beyond the area or device has a count)."""

    __slots__ = ("sound", "result", "entries_written", "bytes_written", "index_lines",
                 "doubtful_bytes", "changed_since_scan", "skipped", "findings", "summary")
    _hidden = ("summary",)

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "ExportResult":
        return cls(d["sound"], d["export_verdict"], d["entries_written"], d["bytes_written"],
                   d["index_lines"], d["doubtful_bytes"], d["changed_since_scan"],
                   list(d["skipped"]), _findings(d), d)


class SalvageRun(_Record):
    """A run of sound entries: consecutive slots in ring order whose times do not decrease.
    ``current``: the current log as the record tells it; ``first_entry`` its first entry's
    number there, else None."""

    __slots__ = ("first_slot", "last_slot", "entries", "bytes", "first_time", "last_time",
                 "current", "first_entry")

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "SalvageRun":
        return cls(d["first_slot"], d["last_slot"], d["entries"], d["bytes"],
                   utc(d["first_time"]), utc(d["last_time"]), d["current"], d["first_entry"])


class SalvageResult(_Record):
    """A salvage: the runs of every sound entry on the card (iterate over it for the runs),
    the geometry they were read by and where it came from ("stored", "named", "probed")."""

    __slots__ = ("runs", "record_usable", "record_problem", "geometry_source", "geometry",
                 "sound_entries", "damaged_slots", "unreadable_slots", "blank_slots",
                 "entries_written", "bytes_written", "index_lines", "first_damaged_slots",
                 "findings")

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
