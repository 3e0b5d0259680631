"""Every failure is an exception of its kind, with the library's message and errno."""

import errno
import os

import pytest

import flash_logger as fl
from conftest import START, payload


def unusable_geometry(c):
    c.poke(40 + 8, (c.block + 1).to_bytes(4, "little"))  # a block size the disk size contradicts


def test_opening_a_missing_card(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        fl.open_card(tmp_path / "missing.img")
    e = raised.value
    assert isinstance(e, fl.CardNotFound) and e.errno == errno.ENOENT
    assert "missing.img" in str(e)


@pytest.mark.skipif(os.geteuid() == 0, reason="root opens any file")
def test_opening_a_card_without_permission(card):
    os.chmod(card.path, 0)
    with pytest.raises(PermissionError) as raised:
        fl.open_card(card.path)
    assert raised.value.errno == errno.EACCES


@pytest.mark.parametrize("call, exception", [
    (lambda p: fl.open_card(p + "\0x"), ValueError),
    (lambda p: fl.open_card(3), TypeError),
    (lambda p: fl.open_card(p, block_size=-1), ValueError),
    (lambda p: fl.open_card(p, threads="2"), TypeError),
    (lambda p: fl.format_card(p, 0, 512), ValueError),
    (lambda p: fl.format_card(p, 2**64, 512), ValueError),
    (lambda p: fl.format_card(p, 1 << 20, 4096), fl.InvalidArgument),  # no room for a log
    (lambda p: fl.format_card(os.path.dirname(p), 1 << 22, 4096), fl.InvalidArgument),
    (lambda p: fl.Recorder(os.path.dirname(p)), fl.InvalidArgument),
    (lambda p: fl.write_flight_hours(p, "1"), TypeError),
], ids=["nul in path", "path not a path", "negative block size", "threads not a number",
        "disk size 0", "disk size beyond 64 bits", "geometry refused", "format a directory",
        "record onto a directory", "hours not a number"])
def test_bad_arguments(card, call, exception):
    before = open(card.path, "rb").read(4096)
    with pytest.raises(exception):
        call(card.path)
    assert open(card.path, "rb").read(4096) == before


def test_a_card_without_a_usable_record(card):
    unusable_geometry(card)
    with fl.open_card(card.path) as c:
        assert c.info.status == "unusable_geometry" and c.info.problem
        for operation in (c.verify, c.entries, c.index, lambda: c.export(os.devnull)):
            with pytest.raises(fl.UnusableGeometry) as raised:
                operation()
            assert isinstance(raised.value, fl.UnreadableCard) and str(raised.value)
    for write in (lambda: fl.Recorder(card.path), lambda: fl.write_flight_hours(card.path, 1.0),
                  lambda: fl.read_flight_hours(card.path)):
        with pytest.raises(fl.UnreadableCard):
            write()


def test_an_unformatted_card(tmp_path):
    blank = tmp_path / "blank.img"
    blank.write_bytes(bytes(3 * 1048576))
    with fl.open_card(blank) as c:
        assert (c.info.status, c.info.formatted) == ("not_formatted", False)
        with pytest.raises(fl.NotFormatted):
            c.verify()
    with pytest.raises(fl.NotFormatted):
        fl.Recorder(blank)


def test_export_refuses_the_card_itself_and_reports_a_failed_output(card, tmp_path):
    card.entry(0, payload(0), START)
    with fl.open_card(card.path) as c:
        with pytest.raises(fl.InvalidArgument):
            c.export(card.path)
        with pytest.raises(fl.OutputFailed, match="No such file or directory"):
            c.export(tmp_path / "no such directory" / "out.bin")
        # The card is still usable after the failures, and exports to a descriptor.
        with open(tmp_path / "out.bin", "wb") as out:
            assert c.export(out).entries_written == 1
    assert (tmp_path / "out.bin").read_bytes() == payload(0)


def test_a_closed_card_refuses_operations(card):
    c = fl.open_card(card.path)
    c.close()
    c.close()
    assert c.closed
    with pytest.raises(ValueError, match="closed card"):
        c.verify()
    with pytest.raises(ValueError, match="closed card"):
        c.entries()


def test_a_walk_after_its_cards_close_ends_with_an_error(card):
    card.entry(0, payload(0), START)
    card.entry(1, payload(1), START + 1)
    with fl.open_card(card.path) as c:
        walk = c.entries()
        next(walk)
    with pytest.raises(ValueError, match="closed card"):
        next(walk)


@pytest.mark.xfail(strict=True, reason="the read-out library saves no errno for an output it "
                   "cannot create (its message names the reason)")
def test_a_failed_output_carries_its_errno(card, tmp_path):
    with fl.open_card(card.path) as c:
        with pytest.raises(fl.OutputFailed) as raised:
            c.export(tmp_path / "no such directory" / "out.bin")
    assert raised.value.errno == errno.ENOENT


def test_export_writes_a_node_in_place_and_refuses_another_card(card, tmp_path):
    import stat
    import threading
    for s in range(3):
        card.entry(s, payload(s), START + s)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    with fl.open_card(card.path) as c:
        result = c.export(fifo)
        reader.join()
        # Staged, a regular file would have been renamed over the node.
        assert stat.S_ISFIFO(os.stat(fifo).st_mode)
        assert received == [b"".join(payload(s) for s in range(3))] and result.entries_written == 3

        other = tmp_path / "other.img"
        other.write_bytes(open(card.path, "rb").read(4096))
        with pytest.raises(fl.InvalidArgument, match="another card's image"):
            c.export(other)
        assert other.read_bytes() == open(card.path, "rb").read(4096)
        assert c.export(other, force=True).entries_written == 3
    assert other.read_bytes() == b"".join(payload(s) for s in range(3))
