"""Recording from Python: written, restarted, resumed; the reports go to logging."""

import logging

import pytest

import flash_logger as fl


def test_a_restarted_recorder_continues_the_open_log(card):
    first = fl.Recorder(card.path)
    assert (first.first_entry, first.continued) == (0, False)
    for n in range(3):
        first.write(b"flight %d" % n)
    del first  # a restart: the log is left open, the hold released

    with fl.open_card(card.path) as c:
        assert c.verify().state == "never_closed"
    with fl.Recorder(card.path) as second:
        assert (second.first_entry, second.continued) == (3, True)
        second.write(bytearray(b"flight 3"))
        second.write(memoryview(b"flight 4"))
    assert second.close() == 5 and second.closed

    with fl.open_card(card.path) as c:
        v = c.verify()
        payloads = [e.payload for e in c.entries()]
        assert c.info.count == 5
    assert (v.sound, v.state) == (True, "closed")
    assert payloads == [b"flight %d" % n for n in range(5)]


def test_a_closed_log_is_not_recorded_over_unless_asked(card):
    with fl.Recorder(card.path) as rec:
        rec.write(b"keep me")
    with pytest.raises(fl.LogInTheWay, match="closed log of 1 entry"):
        fl.Recorder(card.path)
    with fl.open_card(card.path) as c:
        assert [e.payload for e in c.entries()] == [b"keep me"]
    with fl.Recorder(card.path, overwrite=True) as rec:
        rec.write(b"new")
        rec.write(b"log")
    with fl.open_card(card.path) as c:
        assert [e.payload for e in c.entries()] == [b"new", b"log"]


def test_the_recorder_refuses_what_does_not_fit(card):
    with fl.Recorder(card.path) as rec:
        assert rec.capacity == card.block - 32
        rec.write(bytes(rec.capacity))
        with pytest.raises(ValueError, match="does not fit"):
            rec.write(bytes(rec.capacity + 1))
        with pytest.raises(TypeError):
            rec.write("text is no payload")
        with pytest.raises(BufferError):
            rec.write(memoryview(b"every other byte")[::2])
    with pytest.raises(ValueError, match="closed recorder"):
        rec.write(b"late")
    assert rec.close() == 1  # closing again changes nothing


def test_a_recording_holds_the_card(card):
    with fl.Recorder(card.path):
        with pytest.raises(fl.CardBusy) as raised:
            fl.open_card(card.path)
        assert raised.value.errno != 0 and card.path in str(raised.value)
        for write in (lambda: fl.Recorder(card.path), lambda: fl.format_card(card.path, card.size, 512),
                      lambda: fl.write_flight_hours(card.path, 1.0)):
            with pytest.raises(fl.CardBusy):
                write()
    with fl.open_card(card.path) as c:
        with pytest.raises(fl.CardBusy):
            fl.Recorder(card.path)  # a read-out holds the card too
        assert c.verify().sound


def test_flight_hours_round_trip(card):
    assert fl.read_flight_hours(card.path) is None
    fl.write_flight_hours(card.path, 10.25, 3, -4)
    fl.write_flight_hours(card.path, 11)  # the numbers stay
    assert fl.read_flight_hours(card.path) == fl.FlightHours(11.0, 3, -4, False)
    for hours in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            fl.write_flight_hours(card.path, hours)
    with pytest.raises(ValueError):
        fl.write_flight_hours(card.path, 1.0, number1=2**31)


def test_reports_go_to_logging_not_to_the_standard_streams(card, caplog, capfd):
    with caplog.at_level(logging.INFO, logger="flash_logger"):
        fl.format_card(card.path, card.size, 512)
        with pytest.raises(fl.InvalidArgument) as raised:
            fl.format_card(card.path, card.size, 7)  # no block that small holds an entry
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")
    assert all(r.name == "flash_logger" for r in caplog.records)
    levels = {r.levelno for r in caplog.records}
    assert logging.INFO in levels and logging.ERROR in levels
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    # The exception carries the module's own words for the failure.
    assert any(str(raised.value) in message for message in errors)
    assert raised.value.errno == 22


def test_formatting_over_a_log_warns_that_it_hides_it(card, caplog):
    with fl.Recorder(card.path) as rec:
        rec.write(b"flight")
    with caplog.at_level(logging.WARNING, logger="flash_logger"):
        fl.format_card(card.path, card.size, 512)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        f"formatting {card.path} hides the closed log of 1 entry; its entries stay on the card, "
        "where a salvage finds them"]
    with fl.open_card(card.path, block_size=512) as c:
        assert [r.entries for r in c.salvage()] == [1]
