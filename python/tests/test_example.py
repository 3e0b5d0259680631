"""The worked example runs on a card and says its verdict."""

import os
import pathlib
import subprocess
import sys

from conftest import START, payload

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "plot_times.py"


def test_plot_times_reads_a_card(card, tmp_path):
    for s in range(3):
        card.entry(s, payload(s), START + s)
    plot = tmp_path / "times.png"
    done = subprocess.run([sys.executable, str(EXAMPLE), card.path, str(plot)],
                          capture_output=True, text=True, env=dict(os.environ), check=True)
    assert f"{card.path}: sound (3 sound of 3 entries)" in done.stdout
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert "no plot" in done.stdout
    else:
        assert plot.stat().st_size > 0
