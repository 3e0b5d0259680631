"""The exceptions of flash_logger, and the one each failure of the libraries becomes."""

import errno as _errno


class FlashLoggerError(OSError):
    """A failure of the read-out library or of the module.

    ``str(e)`` is the library's message (the words flashlog prints), ``e.errno`` the failing
    system call's errno (0 where none failed), ``e.kind`` what failed ("busy",
    "not_formatted", ...), ``e.findings`` what the read-out found on the card before it gave up
    (a list of Finding, empty where there are none).
    """

    def __init__(self, message, errno=0, kind="", findings=()):
        super().__init__(errno, message)
        self.message = message
        self.kind = kind
        self.findings = list(findings)

    def __str__(self):
        return self.message


class CardBusy(FlashLoggerError):
    """A recording (or a format, or a read-out against a writer) holds the card."""


class CannotOpen(FlashLoggerError):
    """The device cannot be opened, measured or locked."""


class CardNotFound(CannotOpen, FileNotFoundError):
    """The device does not exist."""


class CardPermissionError(CannotOpen, PermissionError):
    """The device may not be opened."""


class InvalidArgument(FlashLoggerError, ValueError):
    """An argument the libraries refuse (a block size that is no size, a path that is the card)."""


class UnreadableCard(FlashLoggerError):
    """The card cannot be read as a log: its record or an entry block cannot be read."""


class NotFormatted(UnreadableCard):
    """The device holds no housekeeping record (see e.findings: a salvage may recover entries)."""


class UnusableGeometry(UnreadableCard):
    """The stored geometry cannot address an entry block safely (see e.findings)."""


class NoGeometry(UnreadableCard):
    """Salvage: the record is unusable and no block size holds entries."""


class ScratchFailed(FlashLoggerError):
    """A scratch file could not be created, written or read."""


class OutputFailed(FlashLoggerError):
    """The output of an export or salvage (or its index) could not be created or written."""


class Stopped(FlashLoggerError):
    """An operation was asked to stop."""


class LogInTheWay(FlashLoggerError):
    """A recording would write over a closed log's entries (Recorder(..., overwrite=True) does)."""


class WriteFailed(FlashLoggerError):
    """The module failed to write or read the card (formatting, recording, flight hours)."""


_BY_KIND = {
    "busy": CardBusy,
    "invalid_argument": InvalidArgument,
    "read_failed": UnreadableCard,
    "not_formatted": NotFormatted,
    "unusable_geometry": UnusableGeometry,
    "no_geometry": NoGeometry,
    "scratch_failed": ScratchFailed,
    "output_failed": OutputFailed,
    "stopped": Stopped,
    "log_in_the_way": LogInTheWay,
}

_BY_ERRNO = {
    _errno.ENOENT: CardNotFound,
    _errno.ENOTDIR: CardNotFound,
    _errno.EACCES: CardPermissionError,
    _errno.EPERM: CardPermissionError,
    _errno.EROFS: CardPermissionError,
}


def _class_for(kind, errno):
    if kind == "no_memory":
        return None
    if kind in ("cannot_open", "module") and errno in _BY_ERRNO:
        return _BY_ERRNO[errno]
    if kind == "cannot_open":
        return CannotOpen
    if kind == "module":
        return InvalidArgument if errno == _errno.EINVAL else WriteFailed
    return _BY_KIND.get(kind, FlashLoggerError)


def make_error(kind, errno, message, findings=None):
    """The exception for a failure of kind `kind` (called by the extension)."""
    from ._results import Finding

    cls = _class_for(kind, errno)
    if cls is None:
        return MemoryError(message)
    found = [Finding._from(f) for f in findings] if findings else []
    return cls(message, errno, kind, found)
