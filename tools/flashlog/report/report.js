// flashlog report: draws the page from the document embedded in it (#flashlog-report). It asks
// for nothing; Chart.js, where the build had it, is inlined before this script.
'use strict';

const report = JSON.parse(document.getElementById('flashlog-report').textContent);

// The slot map's colours, by the statuses the document names.
const STATUS_COLOURS = {
  'this log': '#2e7d32',
  'earlier log': '#90a4ae',
  'checksum error': '#d32f2f',
  'unreadable': '#000000',
  'never written': '#eeeeee',
  'doubtful': '#f9a825',
  'out of order': '#7b1fa2',
  'not read': '#4fc3f7',
};
const MAP_COLUMNS = 64;
const CELL_PIXELS = 12;

function element(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function iso(seconds) {
  const d = new Date(seconds * 1000);
  return isNaN(d) ? String(seconds) : d.toISOString().replace('.000Z', 'Z');
}

function bytes(n) {
  return n === null || n === undefined ? 'unknown' : n.toLocaleString('en') + ' bytes';
}

// Rows of [label, value] into a table of facts; a null value is left out.
function facts(id, rows) {
  const table = document.getElementById(id);
  for (const [label, value, key] of rows) {
    if (value === null || value === undefined) continue;
    const tr = table.insertRow();
    tr.appendChild(element('th', label));
    const td = element('td', value);
    if (key) td.dataset.key = key;
    tr.appendChild(td);
  }
  if (!table.rows.length) table.insertRow().appendChild(element('td', 'none', 'note'));
}

function listTable(id, head, rows) {
  const table = document.getElementById(id);
  const tr = table.insertRow();
  for (const h of head) tr.appendChild(element('th', h));
  for (const row of rows) {
    const r = table.insertRow();
    for (const v of row) r.appendChild(element('td', v));
  }
  if (!rows.length) table.insertRow().appendChild(element('td', 'none', 'note'));
}

function showHeader() {
  const dl = document.getElementById('header');
  const g = report.generator;
  const rows = [
    ['card', report.card.path],
    ['size', bytes(report.card.device_size)],
    ['block size', report.card.block_size === null ? 'unknown' : bytes(report.card.block_size)],
    ['tool', g.tool + ' ' + g.version + ' (read-out library ' + g.library + ', module ' + g.module + ')'],
    ['read out', report.read_out.time.iso + ' on ' + (report.read_out.host || 'an unnamed host')],
  ];
  // A time window marks the entries in it; the verdict below stays the whole log's.
  const w = report.window;
  if (w) {
    rows.push(['window', (w.from ? w.from.iso : '(open)') + ' to ' + (w.until ? w.until.iso : '(open)') + ': ' +
      w.inside + ' sound entries in it' + (w.first && w.first.entry !== null ? ' (entries ' + w.first.entry + '-' + w.last.entry + ')' : '') +
      ', ' + w.before + ' before, ' + w.after + ' after; the verdict is the whole log\'s']);
  }
  for (const [k, v] of rows) {
    dl.appendChild(element('dt', k));
    dl.appendChild(element('dd', v));
  }
}

function showVerdict() {
  const v = document.getElementById('verdict');
  v.textContent = report.verdict.result;
  v.classList.toggle('sound', report.verdict.sound);
  document.getElementById('verdict-error').textContent = report.verdict.error || '';
  const list = document.getElementById('findings');
  for (const f of report.findings) {
    const li = element('li');
    li.appendChild(element('span', f.label + ': ', 'label'));
    li.appendChild(document.createTextNode(f.text));
    list.appendChild(li);
  }
}

function showCounts() {
  const log = report.log;
  if (!log) {
    facts('counts', [['log', 'not read: ' + (report.verdict.error || 'no log on the card')]]);
    return;
  }
  const span = log.time_span;
  facts('counts', [
    ['state', log.state, 'state'],
    ['entries', log.entries, 'entries'],
    ['stored count', log.stored_count, 'stored_count'],
    ['sound entries', log.sound_entries, 'sound_entries'],
    ['checksum errors', log.checksum_errors, 'checksum_errors'],
    ['never written', log.never_written, 'never_written'],
    ['unreadable entries', log.unreadable, 'unreadable'],
    ['entries not read', log.not_read ? log.not_read.entries : null, 'not_read'],
    ['timestamps out of order', log.out_of_order, 'out_of_order'],
    ['time span', span ? span.first.iso + ' .. ' + span.last.iso + ' (' + span.seconds + ' s)' : 'none'],
    ['first bad entries', log.first_bad_entries.length ? log.first_bad_entries.slice(0, 20).join(', ') +
      (log.first_bad_entries.length > 20 ? ', ...' : '') : null],
  ]);
}

function showRecord() {
  const r = report.record;
  if (!r) {
    facts('record', [['record', 'not read']]);
    facts('geometry', []);
    facts('hours', []);
    return;
  }
  facts('record', [
    ['formatted', r.formatted ? 'yes' : 'no (' + r.problem + ')'],
    ['state', r.state],
    ['start', r.start_time && r.start_time.iso],
    ['end', r.end_time && r.end_time.iso],
    ['entries stored', r.entries],
  ]);
  const g = r.geometry;
  facts('geometry', g ? [
    ['disk size', bytes(g.disk_size)],
    ['block size', bytes(g.block_size)],
    ['entry capacity', bytes(g.entry_capacity)],
    ['entry slots', g.slots + (g.wrap_around ? ' (ring buffer)' : ' (no wrap-around)')],
    ['log area', 'blocks ' + g.regions.log.first_block + '-' + (g.regions.log.first_block + g.regions.log.blocks - 1)],
  ] : []);
  const h = r.aircraft_history;
  facts('hours', h ? (h.present ? [
    ['written', h.time.iso],
    ['length', bytes(h.length)],
    ['checksum', h.checksum_ok ? 'correct' : 'wrong'],
  ] : [['record', 'none']]) : []);
}

// ---- the slot map ---------------------------------------------------------------------------

const slotMap = report.slot_map;

function cellOf(slot) {
  return Math.floor(slot / slotMap.slots_per_cell);
}

// The centre of the cell holding `slot`, in the canvas's CSS pixels (also for the tests).
function cellCentre(slot) {
  const c = cellOf(slot);
  return { x: (c % MAP_COLUMNS + 0.5) * CELL_PIXELS, y: (Math.floor(c / MAP_COLUMNS) + 0.5) * CELL_PIXELS };
}

function cellText(row) {
  const per = slotMap.slots_per_cell;
  const first = row[0];
  const last = Math.min(first + per, slotMap.slots) - 1;
  const counts = row.slice(2, 2 + slotMap.statuses.length);
  const [firstEntry, lastEntry, firstTime, lastTime, length] = row.slice(2 + slotMap.statuses.length);
  const lines = [];
  lines.push(first === last ? 'slot ' + first : 'slots ' + first + '-' + last);
  if (firstEntry !== null)
    lines.push(firstEntry === lastEntry ? 'entry ' + firstEntry : 'entries ' + firstEntry + '-' + lastEntry);
  if (firstTime !== null)
    lines.push(firstTime === lastTime ? iso(firstTime) : iso(firstTime) + ' .. ' + iso(lastTime));
  if (length !== null) lines.push(bytes(length));
  const parts = [];
  counts.forEach((n, i) => { if (n) parts.push((first === last ? '' : n + ' ') + slotMap.statuses[i]); });
  lines.push(parts.join(', '));
  return lines.join('\n');
}

function drawSlotMap() {
  const canvas = document.getElementById('slot-map');
  const note = document.getElementById('slot-map-note');
  if (!slotMap) {
    note.textContent = 'No slot map: the card was not read as a log.';
    canvas.hidden = true;
    return;
  }
  const cells = slotMap.cells;
  const rows = Math.ceil(cells.length / MAP_COLUMNS);
  const ratio = window.devicePixelRatio || 1;
  canvas.style.width = MAP_COLUMNS * CELL_PIXELS + 'px';
  canvas.style.height = rows * CELL_PIXELS + 'px';
  canvas.width = MAP_COLUMNS * CELL_PIXELS * ratio;
  canvas.height = rows * CELL_PIXELS * ratio;
  const ctx = canvas.getContext('2d');
  ctx.scale(ratio, ratio);
  cells.forEach((row, i) => {
    ctx.fillStyle = STATUS_COLOURS[slotMap.statuses[row[1]]];
    ctx.fillRect((i % MAP_COLUMNS) * CELL_PIXELS, Math.floor(i / MAP_COLUMNS) * CELL_PIXELS,
                 CELL_PIXELS - 1, CELL_PIXELS - 1);
  });
  // The log's start and newest entry: a frame round the cell, its centre keeps the colour.
  const frame = (slot, colour) => {
    if (slot === null || slot === undefined) return;
    const c = cellCentre(slot);
    ctx.strokeStyle = colour;
    ctx.lineWidth = 2;
    ctx.strokeRect(c.x - CELL_PIXELS / 2 + 1, c.y - CELL_PIXELS / 2 + 1, CELL_PIXELS - 3, CELL_PIXELS - 3);
  };
  frame(slotMap.log_start_slot, '#1565c0');
  frame(slotMap.newest_slot, '#ff6f00');
  note.textContent = slotMap.slots.toLocaleString('en') + ' slots, ' +
    (slotMap.slots_per_cell === 1 ? 'one a cell' : slotMap.slots_per_cell.toLocaleString('en') +
     ' a cell (its worst status shown)') + '; framed: the log\'s start (blue) and newest entry (orange).';
  const legend = document.getElementById('slot-legend');
  for (const name of slotMap.statuses) {
    const li = element('li');
    const swatch = element('span');
    swatch.style.background = STATUS_COLOURS[name];
    li.appendChild(swatch);
    li.appendChild(document.createTextNode(name));
    legend.appendChild(li);
  }
  const tip = document.getElementById('slot-tip');
  canvas.addEventListener('mousemove', (event) => {
    const box = canvas.getBoundingClientRect();
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    const i = Math.floor(y / CELL_PIXELS) * MAP_COLUMNS + Math.floor(x / CELL_PIXELS);
    if (x < 0 || x >= MAP_COLUMNS * CELL_PIXELS || i < 0 || i >= cells.length) {
      tip.hidden = true;
      return;
    }
    tip.textContent = cellText(cells[i]);
    tip.style.left = (x + 14) + 'px';
    tip.style.top = (y + 14) + 'px';
    tip.hidden = false;
  });
  canvas.addEventListener('mouseleave', () => { tip.hidden = true; });
}

// ---- the timeline, the sizes, the gaps, the runs --------------------------------------------

function zoomAndPan(chart) {
  const canvas = chart.canvas;
  const x = chart.options.scales.x;
  canvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    const scale = chart.scales.x;
    const at = scale.getValueForPixel(event.offsetX);
    const factor = event.deltaY < 0 ? 0.8 : 1.25;
    x.min = at - (at - scale.min) * factor;
    x.max = at + (scale.max - at) * factor;
    chart.update('none');
  }, { passive: false });
  let dragFrom = null;
  canvas.addEventListener('mousedown', (event) => { dragFrom = event.offsetX; });
  window.addEventListener('mouseup', () => { dragFrom = null; });
  canvas.addEventListener('mousemove', (event) => {
    if (dragFrom === null) return;
    const scale = chart.scales.x;
    const shift = scale.getValueForPixel(dragFrom) - scale.getValueForPixel(event.offsetX);
    x.min = scale.min + shift;
    x.max = scale.max + shift;
    dragFrom = event.offsetX;
    chart.update('none');
  });
}

function drawTimeline() {
  const t = report.timeline;
  const note = document.getElementById('timeline-note');
  if (!t) { note.textContent = 'No timeline: the card was not read as a log.'; return; }
  const notes = [t.entries.toLocaleString('en') + ' entries, ' + t.points.length + ' points drawn (each stretch\'s earliest and latest entry, and every mark)'];
  if (t.steps_back_count) notes.push(t.steps_back_count + (t.steps_back_count === 1 ? ' step' : ' steps') + ' back in time');
  if (t.doubtful) notes.push('doubtful end: entries ' + t.doubtful.first[0] + '-' + t.doubtful.last[0]);
  if (t.torn_newest) notes.push('torn newest entry ' + t.torn_newest[0]);
  note.textContent = notes.join('; ') + '.';
  if (typeof Chart === 'undefined') { note.textContent += ' (This flashlog was built without its charting library: no chart.)'; return; }

  // A log without entries beside a salvage's runs (a card formatted over its flights): the runs,
  // which have no entry numbers, are seen against their slots.
  const runs = (report.salvage && report.salvage.runs) || [];
  let bySlot = t.entries === 0 && runs.length > 0;
  const xy = (p) => ({ x: bySlot ? p[1] : p[0], y: p[2] });
  // Only a gap well beyond the log's mean spacing is marked; the table lists the longest anyway.
  const span = report.log && report.log.time_span;
  const mean = span && t.entries > 1 ? span.seconds / (t.entries - 1) : 0;
  const gapPoints = [];
  for (const g of (report.gaps || []).filter((g) => g.seconds > 10 * mean && g.seconds > 1)) {
    gapPoints.push([g.after_entry, g.after_slot, g.from.seconds], [g.before_entry, g.before_slot, g.to.seconds]);
  }
  const runSegments = () => {
    const out = [];
    for (const r of runs) {
      if (!bySlot && r.first_entry === null) continue;
      const from = bySlot ? r.first_slot : r.first_entry;
      const to = bySlot ? r.last_slot : r.first_entry + r.entries - 1;
      out.push({ x: from, y: r.first_time.seconds }, { x: to, y: r.last_time.seconds }, { x: NaN, y: NaN });
    }
    return out;
  };
  // The window's ends as lines across the entries drawn (an open end has none).
  const windowLines = () => {
    const w = report.window;
    if (!w || !t.points.length) return [];
    const xs = t.points.map((p) => (bySlot ? p[1] : p[0]));
    const lo = Math.min(...xs), hi = Math.max(...xs);
    const out = [];
    for (const end of [w.from, w.until]) {
      if (end) out.push({ x: lo, y: end.seconds }, { x: hi, y: end.seconds }, { x: NaN, y: NaN });
    }
    return out;
  };
  const datasets = () => [
    { label: 'entries', data: t.points.map(xy), showLine: !bySlot, borderColor: '#2e7d32',
      backgroundColor: '#2e7d32', pointRadius: 1.5, borderWidth: 1, order: 3 },
    { label: 'gaps', data: gapPoints.map(xy), borderColor: '#1565c0', backgroundColor: '#1565c0', pointRadius: 4, order: 2 },
    { label: 'steps back', data: t.steps_back.map(xy), borderColor: '#7b1fa2', backgroundColor: '#7b1fa2', pointRadius: 5, order: 0 },
    { label: 'doubtful end', data: t.doubtful ? [t.doubtful.first, t.doubtful.last].map(xy) : [],
      borderColor: '#f9a825', backgroundColor: '#f9a825', pointRadius: 5, showLine: true },
    { label: 'torn newest', data: t.torn_newest ? [{ x: bySlot ? t.torn_newest[1] : t.torn_newest[0], y: t.points.length ? t.points[t.points.length - 1][2] : 0 }] : [],
      borderColor: '#d32f2f', backgroundColor: '#d32f2f', pointRadius: 6, pointStyle: 'crossRot' },
    { label: 'salvage runs', data: runSegments(), showLine: true, borderColor: '#ff6f00',
      backgroundColor: '#ff6f00', pointRadius: 3, borderDash: [4, 3] },
    { label: 'window', data: windowLines(), showLine: true, borderColor: '#00838f',
      backgroundColor: '#00838f', pointRadius: 0, borderWidth: 2, borderDash: [8, 4] },
  ];
  const chart = new Chart(document.getElementById('timeline'), {
    type: 'scatter',
    data: { datasets: datasets() },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false, spanGaps: false,
      scales: {
        x: { type: 'linear', title: { display: true, text: bySlot ? 'slot' : 'entry' } },
        y: { type: 'linear', title: { display: true, text: 'entry time (UTC)' },
             ticks: { precision: 0, callback: (v) => iso(v) } },
      },
      plugins: { tooltip: { callbacks: { label: (c) => c.dataset.label + ': ' + (bySlot ? 'slot ' : 'entry ') + c.parsed.x + ', ' + iso(c.parsed.y) } } },
    },
  });
  zoomAndPan(chart);
  const reset = () => { delete chart.options.scales.x.min; delete chart.options.scales.x.max; };
  document.getElementById('timeline-reset').addEventListener('click', () => { reset(); chart.update('none'); });
  const axis = document.getElementById('timeline-axis');
  axis.textContent = bySlot ? 'against entry' : 'against slot';
  axis.addEventListener('click', () => {
    bySlot = !bySlot;
    axis.textContent = bySlot ? 'against entry' : 'against slot';
    chart.options.scales.x.title.text = bySlot ? 'slot' : 'entry';
    chart.data.datasets = datasets();
    reset();
    chart.update('none');
  });
}

function drawSizes() {
  const s = report.sizes;
  if (!s || typeof Chart === 'undefined') return;
  const labels = s.bins.map((_, i) => (i * s.bin_bytes) + '-' + ((i + 1) * s.bin_bytes - 1));
  new Chart(document.getElementById('sizes'), {
    type: 'bar',
    data: { labels, datasets: [{ label: 'entries by length (bytes)', data: s.bins, backgroundColor: '#2e7d32' }] },
    options: { animation: false, maintainAspectRatio: false, plugins: { legend: { display: false } } },
  });
}

function showTables() {
  listTable('gaps', ['after entry', 'at', 'next entry', 'at', 'seconds'],
            (report.gaps || []).map((g) => [g.after_entry, g.from.iso, g.before_entry, g.to.iso, g.seconds]));
  const s = report.salvage;
  if (!s) return;
  document.getElementById('salvage-section').hidden = false;
  if (s.error) { listTable('runs', ['salvage'], [[s.error]]); return; }
  listTable('runs', ['run', 'slots', 'entries', 'bytes', 'from', 'to', 'log'],
            s.runs.map((r) => [r.run, r.first_slot + '-' + r.last_slot, r.entries, r.bytes,
                               r.first_time.iso, r.last_time.iso, r.current ? 'current' : 'earlier']));
}

showHeader();
showVerdict();
showCounts();
showRecord();
drawSlotMap();
showTables();
drawTimeline();
drawSizes();
document.getElementById('problems').textContent = (report.problems || []).join('; ');
// For programs that look at the page (the browser tests): where a slot's cell is drawn.
window.flashlogReport = { data: report, cellCentre, statusColours: STATUS_COLOURS };
