"""A closed log's payloads, copied by the walk's scan straight into bytes objects lent to it: on
a card of 1 MiB blocks the scan's queue holds only a few entries, so most payloads come that
way. They are export's bytes, at their lengths, and stay the caller's after the walk ends."""

import pytest

import flash_logger as fl
from conftest import START, CraftedCard

MIB = 1 << 20
ENTRIES = 24


def big_payload(n):
    # Lengths from a few bytes to a whole entry's capacity, so that the lent bytes are cut.
    return bytes([n]) * (MIB - 32 if n % 3 == 0 else 1000 * n + 1)


@pytest.fixture
def big_card(tmp_path):
    c = CraftedCard(tmp_path / "big.img", slots=ENTRIES + 2, block=MIB)
    for n in range(ENTRIES):
        c.entry(n, big_payload(n), START + n)
    c.damage(7)
    c.record(end=START + 100, closed=1, count=ENTRIES)
    return c


def test_the_lent_payloads_are_the_exports_bytes(big_card, flashlog, tmp_path):
    out = tmp_path / "flashlog.bin"
    flashlog("export", big_card.path, str(out))
    with fl.open_card(big_card.path) as card:
        entries = list(card.entries())
    assert [e.status for e in entries] == ["checksum error" if n == 7 else "sound"
                                           for n in range(ENTRIES)]
    assert entries[7].payload is None
    assert all(type(e.payload) is bytes and len(e.payload) == e.length
               for e in entries if e.status == "sound")
    assert b"".join(e.payload for e in entries if e.payload is not None) == out.read_bytes()


def test_payloads_outlive_a_walk_ended_midway(big_card):
    with fl.open_card(big_card.path) as card:
        walk = card.entries()
        taken = [next(walk) for _ in range(12)]
        assert card.verify().entries == ENTRIES  # another operation ends the walk
        with pytest.raises(RuntimeError):
            next(walk)
        again = card.entries()
        first = next(again)
    del walk, again  # the bytes lent to the walks are released with them
    assert first.payload == big_payload(0)
    assert [e.payload for e in taken] == [None if n == 7 else big_payload(n) for n in range(12)]
