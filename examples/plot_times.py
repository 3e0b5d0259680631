#!/usr/bin/env python3
"""A worked example, notebook style: when were a card's entries written?

    python3 examples/plot_times.py CARD [PLOT.png]

Reads the card read-only (flash_logger, the Python module), says whether its log can be vouched
for, and plots each entry's time of writing against its number: a flight is a rising line, a
gap in the recording a step, an entry out of order a point below the line. Without matplotlib
it prints the figures the plot would show.
"""

import sys

import flash_logger as fl

# %% Open the card and read its verdict: a log that is not sound is plotted all the same, but
# the findings come first, since they say which points cannot be trusted.
if len(sys.argv) not in (2, 3):
    sys.exit(__doc__)
card_path = sys.argv[1]
plot_path = sys.argv[2] if len(sys.argv) == 3 else "entry_times.png"

with fl.open_card(card_path) as card:
    verdict = card.verify()
    print(f"{card_path}: {verdict.result} ({verdict.sound_entries} sound of "
          f"{verdict.entries} entries)")
    for finding in verdict.findings:
        print(f"  {finding}")

    # %% The listing: one row per entry, times as datetimes in UTC (a pandas DataFrame where
    # pandas is installed, else a list of dicts). Only sound entries have a time.
    index = card.index()

if isinstance(index, list):
    rows = [r for r in index if r["time_utc"] is not None]
    numbers = [r["entry"] for r in rows]
    times = [r["time_utc"] for r in rows]
else:
    timed = index.dropna(subset=["time_utc"])
    numbers = list(timed["entry"])
    times = list(timed["time_utc"])

if not times:
    sys.exit("no entry with a time to plot")
print(f"first entry {times[0]:%Y-%m-%d %H:%M:%S}Z, last {times[-1]:%Y-%m-%d %H:%M:%S}Z, "
      f"{len(times)} entries")

# %% The plot.
try:
    import matplotlib
    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed: no plot")
    sys.exit(0)

figure, axes = plt.subplots(figsize=(9, 4))
axes.plot(numbers, times, ".", markersize=3)
axes.set_xlabel("entry")
axes.set_ylabel("time of writing (UTC)")
axes.set_title(f"{card_path}: {verdict.result}")
figure.autofmt_xdate()
figure.tight_layout()
figure.savefig(plot_path)
print(f"plot written to {plot_path}")
