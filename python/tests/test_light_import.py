"""The package imports only what streaming entries needs; the rest comes at first use, and the
results behave as the immutable records they are."""

import copy
import pickle
import subprocess
import sys

import pytest

import flash_logger as fl


def run_python(code, cwd):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=cwd, check=True)


def test_import_leaves_logging_typing_dataclasses_and_datetime_out(tmp_path):
    out = run_python("import sys, flash_logger\n"
                     "print(sorted({'logging', 'typing', 'dataclasses', 'datetime'}"
                     " & set(sys.modules)))", tmp_path)
    assert out.stdout == "[]\n"


def test_a_report_without_a_handler_is_not_printed(card, tmp_path):
    with fl.Recorder(card.path) as rec:
        rec.write(b"flight")
    # Formatting over the closed log warns; no handler of the program's catches it.
    out = run_python("import logging, flash_logger as fl\n"
                     f"fl.format_card({card.path!r}, {card.size}, 512)\n"
                     "print([type(h).__name__ for h in logging.getLogger('flash_logger').handlers])",
                     tmp_path)
    assert (out.stdout, out.stderr) == ("['NullHandler']\n", "")


def test_results_compare_show_and_keep_their_fields(card):
    with fl.open_card(card.path) as c:
        v, again = c.verify(), c.verify()
        info = c.info
    assert v == again and v is not again
    assert hash(fl.FlightHours(1.0, 2, 3, False)) == hash(fl.FlightHours(1.0, 2, 3, False))
    assert v != fl.Verdict(*[getattr(v, f) for f in v.__slots__[:-1]], {})  # the summary differs
    assert v != info and fl.FlightHours(1.0, 2, 3, False) != (1.0, 2, 3, False)
    assert repr(fl.FlightHours(1.5, 2, 3, damaged=False)) == \
        "FlightHours(hours=1.5, number1=2, number2=3, damaged=False)"
    assert repr(v).startswith("Verdict(sound=") and "summary" not in repr(v)
    assert "raw=" not in repr(info) and "findings=" in repr(info)
    with pytest.raises(AttributeError):
        v.sound = False
    with pytest.raises(AttributeError):
        del info.state
    for other in (pickle.loads(pickle.dumps(v)), copy.deepcopy(v)):
        assert other == v and type(other) is fl.Verdict
    with pytest.raises(TypeError):
        fl.FlightHours(1.0, 2, 3)
    with pytest.raises(TypeError):
        fl.FlightHours(1.0, 2, 3, False, hours=2.0)
    assert fl.PathLike is not None  # the annotations' alias, made on demand
