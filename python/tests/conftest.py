"""Small crafted cards for the flash_logger tests.

A few entries are written through the module (flash_logger.Recorder: each syncs the system);
the rest of a layout's blocks are crafted here as the device format lays them out: payload,
zero fill, 16 reserved bytes, the length (u32) at bs-16, the time (i64) at bs-12 and the CRC-32
of bytes 0..bs-5 at bs-4, all little-endian.
"""

import json
import os
import struct
import subprocess
import zlib

import pytest

import flash_logger as fl

BLOCK = 512
SLOTS = 16
START = 1_700_000_000  # the crafted logs' start (2023), before the clock that reads them


class CraftedCard:
    """An image of SLOTS slots of BLOCK bytes, formatted by the module."""

    def __init__(self, path, slots=SLOTS, block=BLOCK):
        self.path = str(path)
        self.size = 2 * 1048576 + slots * block
        with open(self.path, "wb") as f:
            f.truncate(self.size)
        fl.format_card(self.path, self.size, block)
        with fl.open_card(self.path) as card:
            self.geometry = card.info.geometry
        self.block = block
        self.slots = self.geometry["le_total"]
        self.record()  # an open log started at START

    def offset(self, slot):
        return (self.geometry["log_startblock"] + slot) * self.block

    def entry(self, slot, payload, time):
        block = bytearray(self.block)
        block[:len(payload)] = payload
        struct.pack_into("<Iq", block, self.block - 16, len(payload), time)
        struct.pack_into("<I", block, self.block - 4, zlib.crc32(bytes(block[:self.block - 4])))
        self.poke(self.offset(slot), bytes(block))

    def damage(self, slot):
        """Flips a payload byte: the block's checksum no longer holds."""
        with open(self.path, "r+b") as f:
            f.seek(self.offset(slot))
            byte = f.read(1)
            f.seek(self.offset(slot))
            f.write(bytes([byte[0] ^ 0xFF]))

    def record(self, *, start=START, end=0, closed=0, count=0xFFFFFFFF, magic=1234):
        """Rewrites the housekeeping record's state fields (the geometry stays)."""
        self.poke(0, struct.pack("<iqqiiiII", magic, start, end, 0, 1, closed,
                                 self.geometry["log_startblock"], count))

    def poke(self, offset, data):
        with open(self.path, "r+b") as f:
            f.seek(offset)
            f.write(data)


def payload(n):
    return b"entry %d " % n + bytes([n % 251]) * (n % 40)


@pytest.fixture
def card(tmp_path):
    return CraftedCard(tmp_path / "card.img")


# ---- The layouts both Python and flashlog read -----------------------------------------------

def fresh(c):
    pass


def plain_open(c):
    for s in range(5):
        c.entry(s, payload(s), START + s)


def closed(c):
    plain_open(c)
    c.record(end=START + 10, closed=1, count=5)


def damage_inside(c):
    plain_open(c)
    c.damage(2)


def torn_newest(c):
    plain_open(c)
    c.damage(4)


def older_log_after(c):
    plain_open(c)
    for s in range(5, 9):
        c.entry(s, payload(100 + s), START - 1000 + s)


def full_ring(c):
    # Wrapped, never closed: the newest entry in slot 5, the oldest in slot 6.
    for s in range(c.slots):
        age = (s - 6) % c.slots
        c.entry(s, payload(age), START + age)


def full_ring_torn_newest(c):
    full_ring(c)
    c.damage(5)


def one_time(c):
    for s in range(c.slots):
        c.entry(s, payload(s), START)


def closed_wrapped(c):
    full_ring(c)
    c.record(end=START + 100, closed=1, count=c.slots + 6)


def count_contradicted(c):
    closed(c)
    c.entry(5, payload(5), START + 5)
    c.entry(6, payload(6), START + 6)
    c.record(end=START + 10, closed=1, count=0)


LAYOUTS = [fresh, plain_open, closed, damage_inside, torn_newest, older_log_after, full_ring,
           full_ring_torn_newest, one_time, closed_wrapped, count_contradicted]


@pytest.fixture(params=LAYOUTS, ids=lambda f: f.__name__)
def layout(request, tmp_path):
    c = CraftedCard(tmp_path / "card.img")
    request.param(c)
    return c


# ---- flashlog ----------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def flashlog():
    tool = os.environ.get("FLASHLOG")
    if not tool or not os.access(tool, os.X_OK):
        pytest.skip("flashlog is not built (FLASHLOG names it)")

    def run(*args):
        return subprocess.run([tool, *args], capture_output=True, check=False)

    return run


def flashlog_json(flashlog, *args):
    done = flashlog(*args, "--json")
    return json.loads(done.stdout)
