"""Python and flashlog give the same answers on the same cards."""

import json

import pytest

import flash_logger as fl
from conftest import flashlog_json

VERDICT_KEYS = ["sound", "result", "state", "entries", "entries_in_log", "stored_count",
                "wrapped", "entry_numbers_known", "sound_entries", "checksum_errors",
                "never_written", "unreadable", "out_of_order", "bad_entries"]


def python_verdict(v):
    s = v.summary
    return {"sound": v.sound, "result": v.result, "state": v.state, "entries": v.entries,
            "entries_in_log": s["entries_in_log"], "stored_count": s["stored_count"],
            "wrapped": s["wrapped"], "entry_numbers_known": s["entry_numbers_known"],
            "sound_entries": v.sound_entries, "checksum_errors": s["checksum_errors"],
            "never_written": s["never_written"], "unreadable": s["unreadable"],
            "out_of_order": s["out_of_order"], "bad_entries": v.bad_entries}


def test_verify_gives_flashlogs_verdict(layout, flashlog):
    expected = flashlog_json(flashlog, "verify", layout.path)
    with fl.open_card(layout.path) as card:
        v = card.verify()
    assert python_verdict(v) == {k: expected[k] for k in VERDICT_KEYS}
    assert bool(v) is v.sound
    if expected["time_span"] is not None:
        assert v.first_time.timestamp() == expected["time_span"]["first"]["seconds"]
        assert v.last_time.timestamp() == expected["time_span"]["last"]["seconds"]
    # The findings speak the library's words, which flashlog prints on standard error.
    report = flashlog("verify", layout.path)
    for f in v.findings:
        assert f.text in report.stdout.decode() + report.stderr.decode()


def test_entries_stream_flashlogs_export(layout, flashlog, tmp_path):
    out, index = tmp_path / "flashlog.bin", tmp_path / "flashlog.jsonl"
    flashlog("export", layout.path, str(out), "--index", str(index))
    lines = [json.loads(line) for line in index.read_text().splitlines()] if index.exists() else []
    with fl.open_card(layout.path) as card:
        sound = [e for e in card.entries() if e.status == "sound"]
        assert b"".join(e.payload for e in sound) == (out.read_bytes() if out.exists() else b"")
        assert [(e.number, e.slot, e.time, e.length) for e in sound] == \
            [(x["entry"], x["slot"], x["time"], x["length"]) for x in lines]
        for e in sound:
            assert e.payload is not None and len(e.payload) == e.length
        # The export from Python writes the same bytes and the same index.
        mine, mine_index = tmp_path / "python.bin", tmp_path / "python.jsonl"
        result = card.export(mine, index=mine_index)
    assert result.entries_written == len(lines)
    if out.exists():
        assert mine.read_bytes() == out.read_bytes()
        assert mine_index.read_text() == index.read_text()


def test_index_is_flashlogs_listing(layout, flashlog):
    pandas = pytest.importorskip("pandas")
    import io
    for extra in ([], ["--all"]):
        listing = pandas.read_csv(io.BytesIO(flashlog("list", layout.path, "--csv", *extra).stdout))
        with fl.open_card(layout.path) as card:
            df = card.index(all_slots=bool(extra))
        assert list(df.columns) == list(listing.columns)
        assert len(df) == len(listing)
        for column in ("entry", "slot", "time", "length"):
            got = [None if pandas.isna(x) else int(x) for x in df[column]]
            want = [None if pandas.isna(x) else int(x) for x in listing[column]]
            assert got == want, column
        assert list(df["status"].astype(str)) == list(listing["status"])
        times = [None if pandas.isna(x) else x.strftime("%Y-%m-%dT%H:%M:%SZ")
                 for x in df["time_utc"]]
        assert times == [None if pandas.isna(x) else x for x in listing["time_utc"]]


def test_index_without_pandas_is_a_list_of_dicts(card, monkeypatch):
    card.entry(0, b"abc", 1_700_000_000)
    import builtins
    real_import = builtins.__import__

    def no_pandas(name, *args, **kwargs):
        if name == "pandas":
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_pandas)
    with fl.open_card(card.path) as c:
        rows = c.index(all_slots=True)
    assert len(rows) == card.slots
    assert rows[0]["entry"] == 0 and rows[0]["length"] == 3 and rows[0]["status"] == "sound"
    assert rows[0]["time_utc"].timestamp() == 1_700_000_000
    assert rows[1] == {"entry": None, "slot": 1, "time": None, "time_utc": None, "length": None,
                       "status": "never written"}


def test_info_tells_the_record(card):
    with fl.Recorder(card.path) as rec:
        rec.write(b"one")
        rec.write(b"two")
    fl.write_flight_hours(card.path, 1234.5, 7, 8)
    with fl.open_card(card.path) as c:
        info = c.info
    assert (info.status, info.formatted, info.state, info.count) == ("ok", True, "closed", 2)
    assert info.start is not None and info.end >= info.start
    assert info.start.tzinfo is not None and info.start.utcoffset().total_seconds() == 0
    assert info.geometry["bs"] == card.block and info.geometry["le_total"] == card.slots
    assert info.flight_hours == fl.FlightHours(1234.5, 7, 8, False)


def test_an_entry_changed_under_the_walk_is_no_data(card):
    for s in range(3):
        card.entry(s, b"payload %d" % s, 1_700_000_000 + s)
    with fl.open_card(card.path) as c:
        walk = c.entries(stream=False)  # each payload read again as it is asked for
        first = next(walk)
        card.damage(1)  # bypasses the advisory lock, as a faulty writer would
        changed = next(walk)
        last = next(walk)
    assert first.payload == b"payload 0"
    assert (changed.status, changed.payload, changed.time) == ("checksum error", None, None)
    assert last.payload == b"payload 2"


def test_another_operation_ends_the_walk(card):
    card.entry(0, b"x", 1_700_000_000)
    card.entry(1, b"y", 1_700_000_001)
    with fl.open_card(card.path) as c:
        walk = c.entries()
        next(walk)
        c.verify()
        with pytest.raises(RuntimeError, match="ended by another operation"):
            next(walk)
        # A new walk, dropped or closed early, leaves the card usable.
        assert [e.payload for e in c.entries()] == [b"x", b"y"]
        with c.entries() as w:
            next(w)
        assert c.verify().sound
    with pytest.raises(ValueError, match="closed card"):
        c.verify()


def test_threads_read_cards_side_by_side(layout):
    """Each thread its own handle: the same verdict; one handle shared: refused, never mixed."""
    import threading
    results, errors = [], []

    def own():
        with fl.open_card(layout.path) as c:
            results.append(python_verdict(c.verify()))

    threads = [threading.Thread(target=own) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all(r == results[0] for r in results)

    with fl.open_card(layout.path) as shared:
        def use():
            try:
                results.append(python_verdict(shared.verify()))
            except RuntimeError as e:
                errors.append(str(e))

        threads = [threading.Thread(target=use) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert all(r == results[0] for r in results)
    assert len(results) - 4 + len(errors) == 4
    assert all(e == "the card is in use by another operation" for e in errors)


# ---- The streamed walk ---------------------------------------------------------------------------

def rows(walk):
    return [(e.number, e.slot, e.status, e.time, e.length, e.out_of_order, e.doubtful,
             e.torn_newest, e.payload) for e in walk]


def test_streamed_entries_are_the_rereading_walks(layout):
    """The payloads out of the read-out's pass: the same rows and bytes as each one read again,
    in export order and in slot order."""
    with fl.open_card(layout.path) as c:
        for all_slots in (False, True):
            streamed = rows(c.entries(all_slots=all_slots))
            assert streamed == rows(c.entries(all_slots=all_slots, stream=False))
        sound = [r for r in streamed if r[2] in ("sound", "other log")]
        assert all(r[8] is not None and len(r[8]) == r[4] for r in sound)


def test_an_entry_changed_after_the_scan_is_no_data_when_streamed(card):
    """A log never closed is scanned first; its payloads are read in one more pass, and one
    that changed in between is a checksum error without data."""
    for s in range(3):
        card.entry(s, b"payload %d" % s, 1_700_000_000 + s)
    # One thread: the pass reads its first piece at the first step, after the damage.
    with fl.open_card(card.path, threads=1) as c:
        walk = c.entries()
        card.damage(1)
        got = [(e.status, e.payload) for e in walk]
    assert got == [("sound", b"payload 0"), ("checksum error", None), ("sound", b"payload 2")]
