"""Salvage gets every sound entry back, also where the record is unusable."""

import pytest

import flash_logger as fl
from conftest import START, CraftedCard, payload


@pytest.fixture
def reformatted(tmp_path):
    """A log of 6 entries in 512-byte blocks, formatted again by mistake with 4096-byte ones."""
    c = CraftedCard(tmp_path / "card.img")
    for s in range(6):
        c.entry(s, payload(s), START + s)
    fl.format_card(c.path, c.size, 4096)
    return c


def test_salvage_by_the_named_block_size_after_a_mistaken_format(reformatted, tmp_path):
    with fl.open_card(reformatted.path) as card:
        assert card.verify().sound_entries == 0  # the new format's slots hold none of them
    out, index = tmp_path / "out.bin", tmp_path / "out.jsonl"
    with fl.open_card(reformatted.path, block_size=512) as card:
        result = card.salvage(out, index=index)
    assert result.geometry_source == "named" and result.geometry["bs"] == 512
    runs = list(result)
    assert [(r.first_slot, r.last_slot, r.entries) for r in runs] == [(0, 5, 6)]
    assert runs[0].first_time.timestamp() == START and runs[0].last_time.timestamp() == START + 5
    assert out.read_bytes() == b"".join(payload(s) for s in range(6))
    assert result.entries_written == result.index_lines == 6


def test_an_unformatted_card_points_to_salvage_which_probes_the_block_size(tmp_path):
    c = CraftedCard(tmp_path / "card.img")
    for s in range(4):
        c.entry(s, payload(s), START + s)
    c.record(magic=0)
    with fl.open_card(c.path) as card:
        with pytest.raises(fl.NotFormatted) as raised:
            card.verify()
        assert "salvage_possible" in [f.code for f in raised.value.findings]
        result = card.salvage()  # the runs only: nothing is written
    assert not result.record_usable and result.geometry_source == "probed"
    assert result.geometry["bs"] == 512
    assert [r.entries for r in result] == [4] and result.entries_written == 0


def test_salvage_without_entries_finds_no_geometry(tmp_path):
    blank = tmp_path / "blank.img"
    blank.write_bytes(bytes(3 * 1048576))
    with fl.open_card(blank) as card:
        with pytest.raises(fl.NoGeometry):
            card.salvage()
