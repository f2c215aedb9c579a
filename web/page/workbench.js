// The workbench page: a form of the 21 parameters, every change run on the
// server and drawn at once, the run's figures and its loop's poles and
// margins, pinned runs, sweeps, tuning and Save.
// Scripts drive it by the inputs' names, the figure cells' data-figure and
// <body data-state="ready" | "running" | "error"> with data-drawn counting the runs drawn.
"use strict";

const TOKEN = document.querySelector('meta[name="stagesim-token"]').content;
const TYPING_PAUSE_MS = 150;  // a typed number runs once the typing pauses
const PIN_COLOURS = ["#8e44ad", "#16a085", "#d35400", "#2c3e50", "#c0392b"];

const state = {
  start: null,           // the answer of /api/start
  values: {},            // the form's numbers by field name
  invalid: new Set(),    // fields (and "target") whose text is not a number
  target: null,          // mm the figures are taken against; null: each response's final value
  running: false,        // a run is on its way
  again: false,          // the values changed while it was
  changedAt: null,       // performance.now() of the first change not yet drawn
  current: null,         // {values, columns, bytes, figures, target, rows, rowInterval, diverged, loop}
  pins: [],              // {number, values, columns}
  plots: [],
  timings: [],           // change-to-drawn times, for the latency benchmark
  sweep: null,           // {names, rows, header, axes}
  typingTimer: null,
};
// For scripts: the change-to-drawn times, and the data a panel draws.
window.stagesimTimings = state.timings;
window.stagesimPlotData = (id) => state.plots[PANELS.findIndex((p) => p.id === id)].data.map((a) => Array.from(a));

// ---- the server ----

async function api(path, body) {
  const response = await fetch(path, {
    method: body === undefined ? "GET" : "POST",
    headers: {"X-Stagesim-Token": TOKEN, "Content-Type": "application/json"},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) {
    let message = response.status + " " + response.statusText;
    try { message = (await response.json()).error || message; } catch (e) { /* not JSON */ }
    const error = new Error(message);
    error.status = response.status;
    throw error;
  }
  return response;
}

// Reads a text/event-stream answer, handing each event to onEvent(name, data).
async function readEvents(response, onEvent) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffered = "";
  for (;;) {
    const {value, done} = await reader.read();
    if (done) break;
    buffered += decoder.decode(value, {stream: true});
    let end;
    while ((end = buffered.indexOf("\n\n")) >= 0) {
      const block = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      let name = "message", data = null;
      for (const line of block.split("\n")) {
        if (line.startsWith("event: ")) name = line.slice(7);
        else if (line.startsWith("data: ")) data = (data ?? "") + line.slice(6);
      }
      // A block without data is the server's heartbeat (":"), no event.
      if (data !== null) onEvent(name, JSON.parse(data));
    }
  }
}

// ---- the result table ----

function tableNumber(text) {
  if (text === "inf") return Infinity;
  if (text === "-inf") return -Infinity;
  return Number(text);  // "nan" gives NaN
}

// The six columns of a result table's bytes; what cannot be drawn is null.
// One split of the rows into numbers is the fastest way through 20,000 rows.
function parseTable(bytes) {
  const text = new TextDecoder("latin1").decode(bytes);
  const cells = text.slice(text.indexOf("\r\n") + 2).split(/[\t\r\n]+/);
  const rows = Math.floor(cells.length / 6);  // the last CR LF leaves one empty cell
  const columns = Array.from({length: 6}, () => new Array(rows));
  for (let r = 0, i = 0; r < rows; ++r) {
    for (let c = 0; c < 6; ++c, ++i) {
      const value = tableNumber(cells[i]);
      columns[c][r] = Number.isFinite(value) ? value : null;
    }
  }
  return {time: columns[0], nut: columns[1], stage: columns[2], current: columns[3],
          nutVelocity: columns[4], stageVelocity: columns[5]};
}

// ---- the form ----

function fieldRow(field) {
  const row = document.createElement("div");
  row.className = "field";
  row.dataset.field = field.name;
  const label = document.createElement("label");
  label.htmlFor = "field-" + field.name;
  label.textContent = field.name;
  const input = document.createElement("input");
  input.id = "field-" + field.name;
  input.name = field.name;
  input.inputMode = "decimal";
  input.dataset.integer = field.integer;
  const unit = document.createElement("span");
  unit.className = "unit";
  unit.textContent = field.unit || field.file_unit || "";
  if (!field.unit && field.file_unit) unit.title = "the unit the parameter file gives";
  const toggle = document.createElement("button");
  toggle.type = "button";
  toggle.className = "slider-toggle";
  toggle.textContent = "⇔";
  toggle.title = "a slider for " + field.name;
  toggle.dataset.sliderFor = field.name;
  const meaning = document.createElement("div");
  meaning.className = "meaning";
  meaning.textContent = field.meaning.replace(/`/g, "");
  row.append(label, input, unit, toggle, meaning);
  input.addEventListener("input", () => fieldTyped(field.name));
  input.addEventListener("change", () => fieldChanged(field.name));
  toggle.addEventListener("click", () => toggleSlider(field));
  return row;
}

function inputOf(name) { return document.querySelector(`#params input[name="${name}"]`); }

function readField(name) {
  const input = inputOf(name);
  const text = input.value.trim();
  const value = text === "" ? NaN : Number(text);
  const integer = input.dataset.integer === "true";
  const valid = Number.isFinite(value) && (!integer || Number.isInteger(value));
  input.classList.toggle("invalid", !valid);
  input.title = valid ? "" : (integer ? "a whole number" : "a number");
  if (valid) {
    state.values[name] = value;
    state.invalid.delete(name);
  } else {
    state.invalid.add(name);
  }
  return valid;
}

function setField(name, value) {
  inputOf(name).value = String(value);
  readField(name);
}

function fieldTyped(name) {
  markChanged();
  clearTimeout(state.typingTimer);
  state.typingTimer = setTimeout(() => fieldChanged(name), TYPING_PAUSE_MS);
}

function fieldChanged(name) {
  clearTimeout(state.typingTimer);
  readField(name);
  syncSlider(name);
  requestRun();
}

// The target field: empty for each response's final value, as the command line takes it.
function readTarget() {
  const input = document.getElementById("target");
  const text = input.value.trim();
  const value = text === "" ? null : Number(text);
  const valid = value === null || Number.isFinite(value);
  input.classList.toggle("invalid", !valid);
  input.title = valid ? "" : "a position in mm, or empty for each response's final value";
  if (valid) {
    state.target = value;
    state.invalid.delete("target");
  } else {
    state.invalid.add("target");
  }
}

function targetChanged() {
  clearTimeout(state.typingTimer);
  readTarget();
  requestRun();
}

// The target as the API takes it: left out for each response's final value.
function withTarget(request) {
  return state.target === null ? request : {...request, target: state.target};
}

function markChanged() {
  if (state.changedAt === null) state.changedAt = performance.now();
  document.body.dataset.state = "running";
}

// ---- sliders: linear or logarithmic over a range ----

const SLIDER_STEPS = 1000;

function toggleSlider(field) {
  const row = document.querySelector(`.field[data-field="${field.name}"]`);
  const existing = row.querySelector(".slider");
  if (existing) { existing.remove(); return; }
  const value = state.values[field.name];
  const useLog = value > 0 && !field.integer;
  const slider = document.createElement("div");
  slider.className = "slider";
  slider.innerHTML =
      `<input class="from" title="slider from"> <input type="range" min="0" max="${SLIDER_STEPS}">` +
      ` <input class="to" title="slider to"> <label><input type="checkbox" class="log"> log</label>`;
  row.append(slider);
  const [from, range, to] = slider.querySelectorAll("input");
  const log = slider.querySelector(".log");
  log.checked = useLog;
  from.value = String(useLog ? value / 10 : value === 0 ? -1 : Math.min(0, 2 * value));
  to.value = String(useLog ? value * 10 : value === 0 ? 1 : Math.max(0, 2 * value));
  range.dataset.field = field.name;
  const onRange = () => {
    markChanged();
    const v = sliderValue(slider, field.integer);
    if (v === null) return;
    setField(field.name, v);
    requestRun();
  };
  range.addEventListener("input", onRange);
  for (const control of [from, to, log]) control.addEventListener("change", () => syncSlider(field.name));
  syncSlider(field.name);
}

function sliderBounds(slider) {
  const from = Number(slider.querySelector(".from").value);
  const to = Number(slider.querySelector(".to").value);
  const log = slider.querySelector(".log").checked;
  const usable = Number.isFinite(from) && Number.isFinite(to) && from !== to && (!log || (from > 0 && to > 0));
  slider.querySelector(".from").classList.toggle("invalid", !usable);
  slider.querySelector(".to").classList.toggle("invalid", !usable);
  return usable ? {from, to, log} : null;
}

// The value at the slider's position, rounded to six digits so that it reads well.
function sliderValue(slider, integer) {
  const b = sliderBounds(slider);
  if (!b) return null;
  const k = Number(slider.querySelector('input[type="range"]').value) / SLIDER_STEPS;
  const v = b.log ? Math.exp(Math.log(b.from) + k * (Math.log(b.to) - Math.log(b.from)))
                  : b.from + k * (b.to - b.from);
  return integer ? Math.round(v) : Number(v.toPrecision(6));
}

function syncSlider(name) {
  const slider = document.querySelector(`.field[data-field="${name}"] .slider`);
  if (!slider) return;
  const b = sliderBounds(slider);
  const v = state.values[name];
  if (!b || v === undefined) return;
  const k = b.log ? (Math.log(v) - Math.log(b.from)) / (Math.log(b.to) - Math.log(b.from))
                  : (v - b.from) / (b.to - b.from);
  slider.querySelector('input[type="range"]').value = String(Math.round(Math.min(1, Math.max(0, k)) * SLIDER_STEPS));
}

// ---- running: one request at a time, the latest values next ----

function requestRun() {
  markChanged();
  if (state.invalid.size > 0) {
    document.body.dataset.state = "error";
    setStatus("not run: " + [...state.invalid].join(", ") + " " + (state.invalid.size > 1 ? "are not numbers" : "is not a number"), true);
    state.changedAt = null;
    return;
  }
  if (state.running) { state.again = true; return; }
  run();
}

async function run() {
  state.running = true;
  state.again = false;
  const values = {...state.values};
  const changedAt = state.changedAt;
  try {
    const requests = [
      api("/api/run", {params: values}).then((r) => r.arrayBuffer()),
      api("/api/metrics", withTarget({params: values})).then((r) => r.json()),
    ];
    if (state.start.stability) requests.push(api("/api/stability", {params: values}).then((r) => r.json()));
    const [table, metrics, loop] = await Promise.all(requests);
    const columns = parseTable(table);
    columns.setPoint = metrics.set_point_mm.length > 0 ? metrics.set_point_mm : columns.time.map(() => 0);
    state.current = {values, bytes: table, columns, figures: metrics.figures, target: metrics.target,
                     rows: metrics.rows, rowInterval: metrics.row_interval, diverged: metrics.diverged,
                     kick: metrics.kick, loop};
    drawRun();
    showFigures();
    if (loop) showStability(loop);
    showPins();
    offerDownload();
    const diverged = metrics.diverged ? `; diverged at ${metrics.diverged.at} s (${metrics.diverged.reason})` : "";
    setStatus(`${columns.time.length} rows${diverged}`, false);
    await nextFrame();
    if (changedAt !== null) state.timings.push(performance.now() - changedAt);
  } catch (error) {
    setStatus(error.message, true);
    state.running = false;
    state.changedAt = null;
    document.body.dataset.state = "error";
    if (state.again) requestRun();
    return;
  }
  state.running = false;
  if (state.again) {
    state.changedAt = state.changedAt === changedAt ? performance.now() : state.changedAt;
    run();
    return;
  }
  state.changedAt = null;
  document.body.dataset.drawn = String(Number(document.body.dataset.drawn || 0) + 1);
  document.body.dataset.state = "ready";
}

function nextFrame() { return new Promise((resolve) => requestAnimationFrame(() => resolve())); }

function setStatus(text, isError) {
  const status = document.getElementById("status");
  status.textContent = text;
  status.classList.toggle("error", isError);
}

// ---- plots: three panels on one time axis ----

const PANELS = [
  {id: "plot-position", unit: "mm", title: "position",
   series: [{key: "nut", label: "nut", stroke: "#1f77b4"}, {key: "stage", label: "stage", stroke: "#d62728"},
            {key: "setPoint", label: "set point", stroke: "#7f7f7f", unpinned: true}]},
  {id: "plot-current", unit: "A", title: "current",
   series: [{key: "current", label: "current", stroke: "#2ca02c"}]},
  {id: "plot-velocity", unit: "mm/s", title: "velocity",
   series: [{key: "nutVelocity", label: "nut", stroke: "#1f77b4"}, {key: "stageVelocity", label: "stage", stroke: "#d62728"}]},
];

function faded(colour) { return colour + "66"; }

function panelSeries(panel) {
  const series = [{label: "time (s)"}];
  for (const s of panel.series) series.push({label: `${s.label} (${panel.unit})`, stroke: s.stroke, width: 1.5});
  for (const pin of state.pins) {
    for (const s of panel.series.filter((s) => !s.unpinned)) {
      series.push({label: `pin ${pin.number} ${s.label}`, stroke: faded(pin.colour), width: 1.5, dash: [6, 3]});
    }
  }
  return series;
}

// The stage's target (the given one, or its final value) with the ±2 % band
// the settling time is taken in.
function drawTargetBand(u) {
  const run = state.current;
  if (!run || !run.figures) return;
  const initial = run.figures.stage_initial_mm;
  const final = typeof run.target === "number" ? run.target : run.figures.stage_final_mm;
  if (typeof initial !== "number" || typeof final !== "number") return;
  const band = 0.02 * Math.abs(final - initial);
  const ctx = u.ctx;
  const left = u.bbox.left, width = u.bbox.width;
  const top = u.valToPos(final + band, "y", true), bottom = u.valToPos(final - band, "y", true);
  ctx.save();
  ctx.fillStyle = "rgba(214, 39, 40, 0.10)";
  ctx.fillRect(left, Math.min(top, bottom), width, Math.max(1, Math.abs(bottom - top)));
  ctx.strokeStyle = "rgba(214, 39, 40, 0.7)";
  ctx.setLineDash([4, 4]);
  ctx.beginPath();
  const y = u.valToPos(final, "y", true);
  ctx.moveTo(left, y);
  ctx.lineTo(left + width, y);
  ctx.stroke();
  ctx.restore();
}

let syncingScale = false;

function syncX(u, key) {
  if (key !== "x" || syncingScale) return;
  syncingScale = true;
  for (const other of state.plots) {
    if (other !== u) other.setScale("x", {min: u.scales.x.min, max: u.scales.x.max});
  }
  syncingScale = false;
}

// Wheel zoom about the pointer and Shift+drag pan, on top of uPlot's drag zoom.
function addZoomAndPan(u) {
  const over = u.over;
  over.addEventListener("wheel", (e) => {
    e.preventDefault();
    const {min, max} = u.scales.x;
    const at = u.posToVal(e.offsetX, "x");
    const factor = e.deltaY < 0 ? 0.8 : 1.25;
    u.setScale("x", {min: at - (at - min) * factor, max: at + (max - at) * factor});
  }, {passive: false});
  over.parentElement.addEventListener("mousedown", (e) => {
    if (!e.shiftKey) return;
    e.stopPropagation();
    e.preventDefault();
    const startX = e.clientX, {min, max} = u.scales.x;
    const perPixel = (max - min) / u.bbox.width * devicePixelRatio;
    const move = (m) => {
      const shift = (m.clientX - startX) * perPixel;
      u.setScale("x", {min: min - shift, max: max - shift});
    };
    const up = () => { window.removeEventListener("mousemove", move); window.removeEventListener("mouseup", up); };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  }, true);
}

function plotWidth() {
  return Math.max(320, document.getElementById("plots-panel").clientWidth - 24);
}

function buildPlots() {
  for (const u of state.plots) u.destroy();
  state.plots = [];
  for (const panel of PANELS) {
    const element = document.getElementById(panel.id);
    element.innerHTML = "";
    const options = {
      title: panel.title,
      width: plotWidth(),
      height: 200,
      scales: {x: {time: false}},
      series: panelSeries(panel),
      axes: [{label: "time (s)"}, {label: panel.unit, size: 60}],
      cursor: {sync: {key: "stagesim"}, drag: {x: true, y: false}},
      hooks: {setScale: [syncX], draw: panel.id === "plot-position" ? [drawTargetBand] : []},
    };
    const u = new uPlot(options, [[], ...options.series.slice(1).map(() => [])], element);
    addZoomAndPan(u);
    state.plots.push(u);
  }
}

function sameTimes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

function drawRun() {
  const run = state.current.columns;
  PANELS.forEach((panel, p) => {
    let data = [run.time, ...panel.series.map((s) => run[s.key])];
    for (const pin of state.pins) {
      const pinned = [pin.columns.time, ...panel.series.filter((s) => !s.unpinned).map((s) => pin.columns[s.key])];
      if (sameTimes(pinned[0], data[0])) {
        data = data.concat(pinned.slice(1));
      } else {
        data = uPlot.join([data, pinned]);  // on one time axis, gaps where a run has no row
      }
    }
    const u = state.plots[p];
    // A view zoomed into the run stays; a view of the whole run follows the new one.
    const shown = u.data[0];
    const zoomed = shown.length > 0 && (u.scales.x.min > shown[0] || u.scales.x.max < shown[shown.length - 1]);
    const x = zoomed ? {min: u.scales.x.min, max: u.scales.x.max} : null;
    u.setData(data, !zoomed);
    if (x) u.setScale("x", x);
  });
}

// ---- figures and requirements ----

const FIGURE_UNITS = [["_percent", "%"], ["_mm", "mm"], ["_time_s", "s"], ["_s", "s"], ["_a", "A"]];

function figureLabel(name) {
  for (const [suffix, unit] of FIGURE_UNITS) {
    if (name.endsWith(suffix)) return {label: name.slice(0, -suffix.length).replace(/_/g, " ") + (suffix === "_time_s" ? " time" : ""), unit};
  }
  return {label: name.replace(/_/g, " "), unit: ""};
}

function buildFigures() {
  const body = document.querySelector("#figures tbody");
  body.innerHTML = "";
  for (const name of state.start.figures) {
    const {label, unit} = figureLabel(name);
    const row = document.createElement("tr");
    row.dataset.row = name;
    row.innerHTML = `<th scope="row"></th><td class="value"></td><td class="unit"></td>`;
    row.children[0].textContent = label;
    row.children[0].title = name;
    row.children[1].dataset.figure = name;
    row.children[2].textContent = unit;
    body.append(row);
  }
}

function showFigures() {
  const {rows, rowInterval} = state.current;
  document.getElementById("figures-rows").textContent =
      rows === 1 ? "its one row" : `its ${rows} rows, one every ${rowInterval} s`;
  for (const cell of document.querySelectorAll("#figures td[data-figure]")) {
    const value = state.current.figures[cell.dataset.figure];
    const defined = typeof value === "number";
    cell.textContent = defined ? String(value) : "not defined";
    cell.dataset.defined = defined;
  }
  // The first step's kick, which no row may show, said in one line.
  const kick = document.getElementById("kick");
  kick.textContent = state.current.kick || "";
  kick.hidden = !state.current.kick;
  checkRequirements();
}

// "overshoot <= 10": a figure by its name or by a word of it (the stage's
// first when both have it), a comparison and a number.
function parseRequirement(line) {
  const m = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*(<=|>=|<|>)\s*(\S+)\s*$/.exec(line);
  if (!m) return {line, error: "write FIGURE <= VALUE or FIGURE >= VALUE"};
  const limit = Number(m[3]);
  if (!Number.isFinite(limit)) return {line, error: m[3] + " is not a number"};
  const names = state.start.figures;
  let matches = names.includes(m[1]) ? [m[1]] : names.filter((n) => n.includes(m[1]));
  if (matches.length > 1) {
    const stage = matches.filter((n) => n.startsWith("stage_"));
    if (stage.length >= 1) matches = [stage[0]];
  }
  if (matches.length !== 1) {
    return {line, error: matches.length === 0 ? `no figure is called ${m[1]}` : `${m[1]} could be ${matches.join(", ")}`};
  }
  return {line, figure: matches[0], op: m[2], limit};
}

function requirementMet(r, value) {
  if (typeof value !== "number") return false;
  switch (r.op) {
    case "<=": return value <= r.limit;
    case ">=": return value >= r.limit;
    case "<": return value < r.limit;
    default: return value > r.limit;
  }
}

function checkRequirements() {
  const list = document.getElementById("requirement-list");
  list.innerHTML = "";
  for (const row of document.querySelectorAll("#figures tr")) row.classList.remove("met", "unmet");
  const lines = document.getElementById("requirements").value.split("\n").filter((l) => l.trim() !== "");
  for (const line of lines) {
    const r = parseRequirement(line);
    const item = document.createElement("li");
    if (r.error) {
      item.textContent = `${line.trim()}: ${r.error}`;
      item.className = "unparsed";
    } else {
      const value = state.current ? state.current.figures[r.figure] : undefined;
      const met = requirementMet(r, value);
      item.textContent = `${r.figure} ${r.op} ${r.limit}: ${typeof value === "number" ? value : "not defined"}`;
      item.className = met ? "met" : "unmet";
      item.dataset.requirement = r.figure;
      document.querySelector(`#figures tr[data-row="${r.figure}"]`).classList.add(met ? "met" : "unmet");
    }
    list.append(item);
  }
}

// ---- pins: earlier runs kept as faded overlays ----

function differences(pinned, now) {
  const parts = [];
  for (const field of state.start.fields) {
    const a = pinned[field.name], b = now[field.name];
    if (a !== b) parts.push(`${field.name} ${a} (now ${b})`);
  }
  return parts.length ? parts.join(", ") : "the same values";
}

function pinRun() {
  if (!state.current) return;
  const number = state.pins.length ? state.pins[state.pins.length - 1].number + 1 : 1;
  state.pins.push({number, colour: PIN_COLOURS[(number - 1) % PIN_COLOURS.length],
                   values: {...state.current.values}, columns: state.current.columns});
  buildPlots();
  drawRun();
  showPins();
}

function showPins() {
  const list = document.getElementById("pins");
  list.innerHTML = "";
  for (const pin of state.pins) {
    const item = document.createElement("li");
    item.dataset.pin = pin.number;
    item.style.borderColor = pin.colour;
    const text = document.createElement("span");
    text.className = "pin-label";
    text.textContent = `pin ${pin.number}: ${differences(pin.values, state.values)}`;
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "×";
    remove.title = "unpin";
    remove.addEventListener("click", () => {
      state.pins = state.pins.filter((p) => p !== pin);
      buildPlots();
      drawRun();
      showPins();
    });
    item.append(text, remove);
    list.append(item);
  }
}

// ---- save and download ----

async function save() {
  try {
    const answer = await (await api("/api/save", {params: state.values})).json();
    setStatus(answer.changed.length ? `saved ${answer.changed.join(", ")} into ${answer.file}`
                                    : `${answer.file} already holds these values`, false);
    document.body.dataset.saved = String(Number(document.body.dataset.saved || 0) + 1);
  } catch (error) {
    setStatus("not saved: " + error.message, true);
  }
}

function offerDownload() {
  const link = document.getElementById("download");
  if (!state.current) return;
  if (link.href.startsWith("blob:")) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([state.current.bytes], {type: "application/octet-stream"}));
}

// ---- stability: the loop's poles in the z-plane, its margins ----

// label, data-figure (the sweep CSV's name where it has one), unit, and the value in the answer.
const LOOP_ROWS = [
  ["spectral radius", "spectral_radius", "per step", (a) => a.spectral_radius],
  ["gain margin", "gain_margin_db", "dB", (a) => a.gain_margin && a.gain_margin.db],
  ["gain margin, as a factor", "gain_margin_ratio", "", (a) => a.gain_margin && a.gain_margin.ratio],
  ["phase crossover", "gain_margin_frequency_hz", "Hz", (a) => a.gain_margin && a.gain_margin.frequency_hz],
  ["phase margin", "phase_margin_deg", "deg", (a) => a.phase_margin && a.phase_margin.degrees],
  ["gain crossover", "phase_margin_frequency_hz", "Hz", (a) => a.phase_margin && a.phase_margin.frequency_hz],
  ["delay margin", "delay_margin_steps", "steps", (a) => a.delay_margin && a.delay_margin.steps],
  ["delay margin", "delay_margin_s", "s", (a) => a.delay_margin && a.delay_margin.seconds],
  ["dominant mode", "dominant_frequency_hz", "Hz", (a) => a.dominant_mode.natural_frequency_hz],
  ["its damping ratio", "dominant_damping_ratio", "", (a) => a.dominant_mode.damping_ratio],
  ["its decay time (1/e)", "dominant_decay_time_s", "s", (a) => a.dominant_mode.decay_time_s],
  ["its doubling time", "dominant_doubling_time_s", "s", (a) => a.dominant_mode.doubling_time_s],
];
const POLE_COLOURS = {stable: "#1f5fbf", marginal: "#b06f00", unstable: "#c5221f"};

function buildStability() {
  // Under the verdict: the loop's poles, the states options add, the bound a limit sets.
  const loopLine = document.createElement("p");
  loopLine.id = "stability-loop";
  document.getElementById("stability-verdict").after(loopLine);
  const body = document.querySelector("#loop tbody");
  body.innerHTML = "";
  for (const [label, name, unit] of LOOP_ROWS) {
    const row = document.createElement("tr");
    row.innerHTML = `<th scope="row"></th><td class="value"></td><td class="unit"></td>`;
    row.children[0].textContent = label;
    row.children[1].dataset.figure = name;
    row.children[2].textContent = unit;
    body.append(row);
  }
}

function shortNumber(v, digits = 3) { return Number(v.toPrecision(digits)).toString(); }

function verdictText(a) {
  const mode = a.dominant_mode;
  const where = mode.pair ? `the pair at ${shortNumber(mode.natural_frequency_hz)} Hz` : `the real pole at z = ${shortNumber(mode.re, 6)}`;
  switch (a.verdict) {
    case "stable":
      return `stable: slowest mode ${where}, ${shortNumber(a.growth_over_run)} of its size after the run's ${a.step_count} steps`;
    case "marginal":
      return `marginal: ${where} lies on the unit circle, neither decaying nor growing`;
    default:
      return `unstable: ${where} doubles every ${shortNumber(mode.doubling_time_s)} s, ` +
             `${shortNumber(a.growth_over_run)} times its size after the run's ${a.step_count} steps`;
  }
}

// The poles as `stagesim stability` counts them: 5 of the stage and the control
// law, one for each step of a control delay and one for a derivative filter.
function loopText(a) {
  const added = [];
  if (a.control_delay_steps) added.push(`${a.control_delay_steps} of the control delay`);
  if (a.derivative_filter) added.push(`1 of the derivative filter (a = ${shortNumber(a.derivative_filter.coefficient, 6)})`);
  let text = `${a.poles.length} closed-loop poles`;
  if (added.length > 0) text += `: 5 of the stage and the control law, ${added.join(", ")}`;
  if (a.current_limit) text += `; holds while ${a.current_limit.holds_while}`;
  return text;
}

function poleColour(magnitude) {
  const marginal = 1e-9;
  return magnitude > 1 + marginal ? POLE_COLOURS.unstable : magnitude < 1 - marginal ? POLE_COLOURS.stable : POLE_COLOURS.marginal;
}

// The view of the poles near z = 1 (where the slow modes are): their box with
// the point 1 on the circle, magnified.
function nearView(poles) {
  let near = poles.filter((p) => Math.hypot(p.re - 1, p.im) < 0.5);
  if (near.length === 0) near = poles.slice(0, 1);
  const res = [1, ...near.map((p) => p.re)], ims = [0, ...near.map((p) => p.im)];
  const [x0, x1, y0, y1] = [Math.min(...res), Math.max(...res), Math.min(...ims), Math.max(...ims)];
  return {cx: (x0 + x1) / 2, cy: (y0 + y1) / 2, half: Math.max(1e-6, 0.6 * Math.max(x1 - x0, y1 - y0))};
}

function fullView(poles) {
  return {cx: 0, cy: 0, half: Math.max(1.15, ...poles.map((p) => 1.1 * p.magnitude))};
}

function zPlaneMap(canvas, view) {
  const scale = canvas.width / 2 / view.half;
  return {scale, x: (re) => canvas.width / 2 + (re - view.cx) * scale, y: (im) => canvas.height / 2 - (im - view.cy) * scale};
}

// The unit circle (stable inside, shaded), the axes and each pole as a cross.
function drawZPlane(canvas, poles, view, title) {
  const ctx = canvas.getContext("2d");
  const m = zPlaneMap(canvas, view);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.beginPath();
  ctx.arc(m.x(0), m.y(0), m.scale, 0, 2 * Math.PI);
  ctx.fillStyle = "#eef6ee";
  ctx.fill();
  ctx.strokeStyle = "#555";
  ctx.lineWidth = 1.2;
  ctx.stroke();
  ctx.strokeStyle = "#ccc";
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(0, m.y(0)); ctx.lineTo(canvas.width, m.y(0));
  ctx.moveTo(m.x(0), 0); ctx.lineTo(m.x(0), canvas.height);
  ctx.stroke();
  const marks = [];
  ctx.lineWidth = 2;
  for (const p of poles) {
    const x = m.x(p.re), y = m.y(p.im);
    if (x < -5 || x > canvas.width + 5 || y < -5 || y > canvas.height + 5) continue;
    ctx.strokeStyle = poleColour(p.magnitude);
    ctx.beginPath();
    ctx.moveTo(x - 5, y - 5); ctx.lineTo(x + 5, y + 5);
    ctx.moveTo(x - 5, y + 5); ctx.lineTo(x + 5, y - 5);
    ctx.stroke();
    marks.push({x, y, re: p.re, im: p.im, colour: ctx.strokeStyle});
  }
  ctx.fillStyle = "#333";
  ctx.font = "10px sans-serif";
  ctx.fillText(title, 4, 12);
  ctx.fillText(`${shortNumber(view.cx - view.half, 6)} … ${shortNumber(view.cx + view.half, 6)}`, 4, canvas.height - 4);
  canvas.dataset.poles = String(marks.length);
  canvas.stagesimMarks = marks;
}

function clearZPlane(canvas, text) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = "#888";
  ctx.font = "11px sans-serif";
  ctx.fillText(text, 6, canvas.height / 2);
  canvas.dataset.poles = "0";
  canvas.stagesimMarks = [];
}

function showStability(answer) {
  const panel = document.getElementById("stability-panel");
  const verdict = document.getElementById("stability-verdict");
  const planes = [document.getElementById("zplane"), document.getElementById("zplane-near")];
  const cells = document.querySelectorAll("#loop td[data-figure]");
  if (!answer.defined) {
    panel.dataset.state = "undefined";
    verdict.textContent = "the loop is not defined: " + answer.reason;
    document.getElementById("stability-loop").textContent = "";
    for (const canvas of planes) clearZPlane(canvas, "no poles: the loop is not defined");
    for (const cell of cells) {
      cell.textContent = "not defined";
      cell.dataset.defined = false;
      cell.nextElementSibling.textContent = "";
    }
    return;
  }
  panel.dataset.state = answer.verdict;
  verdict.textContent = verdictText(answer);
  document.getElementById("stability-loop").textContent = loopText(answer);
  drawZPlane(planes[0], answer.poles, fullView(answer.poles), "z-plane");
  drawZPlane(planes[1], answer.poles, nearView(answer.poles), "near z = 1");
  LOOP_ROWS.forEach(([, , unit, valueOf], i) => {
    const value = valueOf(answer);
    const defined = typeof value === "number";
    cells[i].textContent = defined ? String(value) : "none";
    cells[i].dataset.defined = defined;
    cells[i].nextElementSibling.textContent = defined ? unit : "";
  });
}

// For scripts: the crosses drawn on a z-plane, in CSS pixels from its top left.
window.stagesimPoleMarks = (id) => {
  const canvas = document.getElementById(id);
  const box = canvas.getBoundingClientRect();
  return (canvas.stagesimMarks || []).map((m) => ({...m, x: m.x * box.width / canvas.width, y: m.y * box.height / canvas.height}));
};

// ---- sweep: a heat map of one figure over two axes ----

const VIRIDIS = ["#440154", "#482878", "#3e4989", "#31688e", "#26828e", "#1f9e89", "#35b779", "#6ece58", "#b5de2b", "#fde725"];

function colourAt(k) {
  const x = Math.min(1, Math.max(0, k)) * (VIRIDIS.length - 1);
  const i = Math.min(VIRIDIS.length - 2, Math.floor(x));
  const mix = (a, b) => Math.round(parseInt(a, 16) + (parseInt(b, 16) - parseInt(a, 16)) * (x - i));
  const [a, b] = [VIRIDIS[i], VIRIDIS[i + 1]];
  return `rgb(${mix(a.slice(1, 3), b.slice(1, 3))},${mix(a.slice(3, 5), b.slice(3, 5))},${mix(a.slice(5, 7), b.slice(5, 7))})`;
}

function sweepAxis(axis) {
  const get = (what) => document.querySelector(`[name="sweep-${axis}-${what}"]`);
  return {name: get("name").value, from: get("from").value.trim(), to: get("to").value.trim(),
          count: get("count").value.trim(), log: get("log").checked};
}

async function runSweep() {
  const panel = document.getElementById("sweep-panel");
  const progress = document.getElementById("sweep-progress");
  const note = document.getElementById("sweep-note");
  const axes = [sweepAxis("x"), sweepAxis("y")];
  const vary = axes.map((a) => `${a.name}=${a.from}:${a.to}:${a.count}${a.log ? ":log" : ""}`);
  panel.dataset.state = "running";
  progress.value = 0;
  note.textContent = "running " + vary.join(" ");
  try {
    const response = await api("/api/sweep", withTarget({params: state.values, vary}));
    let csv = null, kick = null;
    await readEvents(response, (name, data) => {
      if (name === "progress") { progress.max = Math.max(1, data.total); progress.value = data.done; }
      if (name === "result") { csv = data.csv; kick = data.kick; }
      if (name === "error") throw new Error(data.error);
    });
    if (csv === null) throw new Error("the sweep ended without a result");
    state.sweep = parseSweep(csv, axes);
    panel.dataset.state = "done";
    note.textContent = `${state.sweep.rows.length} runs${kick ? "; " + kick : ""}. Click a cell to load its values.`;
    drawHeatmap();
  } catch (error) {
    panel.dataset.state = "error";
    note.textContent = "sweep failed: " + error.message;
  }
}

function parseSweep(csv, axes) {
  const lines = csv.split("\n").filter((l) => l !== "" && !l.startsWith("#"));
  const header = lines[0].split(",");
  const rows = lines.slice(1).map((l) => l.split(","));
  const counts = axes.map((a) => Number(a.count));
  return {header, rows, axes, counts, column: (name) => header.indexOf(name)};
}

function heatmapGeometry(canvas, sweep) {
  const margin = {left: 22, right: 70, top: 8, bottom: 22};
  const [nx, ny] = sweep.counts;
  const width = canvas.width - margin.left - margin.right, height = canvas.height - margin.top - margin.bottom;
  return {margin, nx, ny, cw: width / nx, ch: height / ny, width, height};
}

function sweepCell(sweep, ix, iy) { return sweep.rows[ix * sweep.counts[1] + iy]; }

function drawHeatmap() {
  const sweep = state.sweep;
  if (!sweep) return;
  const canvas = document.getElementById("heatmap");
  const ctx = canvas.getContext("2d");
  const g = heatmapGeometry(canvas, sweep);
  const figure = document.querySelector('[name="sweep-figure"]').value;
  const logColour = document.querySelector('[name="sweep-log-color"]').checked;
  const column = sweep.column(figure), diverged = sweep.column("diverged");
  const scale = (v) => (logColour ? (v > 0 ? Math.log10(v) : NaN) : v);
  const values = sweep.rows.map((r) => (r[column] === "" ? NaN : scale(Number(r[column]))));
  const finite = values.filter(Number.isFinite);
  const lo = finite.length ? Math.min(...finite) : 0, hi = finite.length ? Math.max(...finite) : 1;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  for (let ix = 0; ix < g.nx; ++ix) {
    for (let iy = 0; iy < g.ny; ++iy) {
      const index = ix * g.ny + iy;
      const x = g.margin.left + ix * g.cw, y = g.margin.top + (g.ny - 1 - iy) * g.ch;
      if (sweep.rows[index][diverged] === "1") {
        ctx.fillStyle = "#999";
        ctx.fillRect(x, y, g.cw + 0.5, g.ch + 0.5);
        ctx.strokeStyle = "#666";
        ctx.beginPath();
        ctx.moveTo(x, y + g.ch);
        ctx.lineTo(x + g.cw, y);
        ctx.stroke();
      } else if (!Number.isFinite(values[index])) {
        ctx.fillStyle = "#ddd";
        ctx.fillRect(x, y, g.cw + 0.5, g.ch + 0.5);
      } else {
        ctx.fillStyle = colourAt(hi > lo ? (values[index] - lo) / (hi - lo) : 0.5);
        ctx.fillRect(x, y, g.cw + 0.5, g.ch + 0.5);
      }
    }
  }
  drawStabilityBoundary(ctx, sweep, g);
  drawCurrentPoint(ctx, sweep, g);
  // The colour bar.
  const barX = canvas.width - g.margin.right + 12;
  for (let k = 0; k < g.height; ++k) {
    ctx.fillStyle = colourAt(1 - k / g.height);
    ctx.fillRect(barX, g.margin.top + k, 12, 1);
  }
  ctx.fillStyle = "#222";
  ctx.font = "10px sans-serif";
  const label = (v) => (logColour ? "1e" + v.toFixed(1) : Number(v.toPrecision(3)).toString());
  ctx.fillText(label(hi), barX + 15, g.margin.top + 8);
  ctx.fillText(label(lo), barX + 15, g.margin.top + g.height);
  // The axes: each name with its range.
  const [xAxis, yAxis] = sweep.axes;
  const axisText = (a) => `${a.name} ${a.from} … ${a.to}${a.log ? " (log)" : ""}`;
  ctx.fillText(axisText(xAxis), g.margin.left, canvas.height - 7);
  ctx.save();
  ctx.translate(14, g.margin.top + g.height);
  ctx.rotate(-Math.PI / 2);
  ctx.fillText(axisText(yAxis), 0, 0);
  ctx.restore();
  canvas.dataset.figure = figure;
}

// Where the sweep gives each run's spectral radius, the line between the
// cells predicted stable (below 1) and the others.
function drawStabilityBoundary(ctx, sweep, g) {
  const radius = sweep.column("spectral_radius");
  if (radius < 0) return;
  const stable = (ix, iy) => Number(sweepCell(sweep, ix, iy)[radius]) < 1;
  ctx.save();
  ctx.strokeStyle = "#fff";
  ctx.lineWidth = 2;
  ctx.beginPath();
  for (let ix = 0; ix < g.nx; ++ix) {
    for (let iy = 0; iy < g.ny; ++iy) {
      const x = g.margin.left + ix * g.cw, y = g.margin.top + (g.ny - 1 - iy) * g.ch;
      if (ix + 1 < g.nx && stable(ix, iy) !== stable(ix + 1, iy)) { ctx.moveTo(x + g.cw, y); ctx.lineTo(x + g.cw, y + g.ch); }
      if (iy + 1 < g.ny && stable(ix, iy) !== stable(ix, iy + 1)) { ctx.moveTo(x, y); ctx.lineTo(x + g.cw, y); }
    }
  }
  ctx.stroke();
  ctx.restore();
}

// A ring around the cell whose values the form holds.
function drawCurrentPoint(ctx, sweep, g) {
  const [xName, yName] = sweep.axes.map((a) => a.name);
  const xi = sweep.column(xName), yi = sweep.column(yName);
  for (let ix = 0; ix < g.nx; ++ix) {
    for (let iy = 0; iy < g.ny; ++iy) {
      const row = sweepCell(sweep, ix, iy);
      if (Number(row[xi]) === state.values[xName] && Number(row[yi]) === state.values[yName]) {
        ctx.strokeStyle = "#e00";
        ctx.lineWidth = 2;
        ctx.strokeRect(g.margin.left + ix * g.cw + 1, g.margin.top + (g.ny - 1 - iy) * g.ch + 1, g.cw - 2, g.ch - 2);
      }
    }
  }
}

// For scripts: where cell (ix, iy) of the map lies, in CSS pixels from the canvas' top left.
window.stagesimHeatmapCell = (ix, iy) => {
  const canvas = document.getElementById("heatmap");
  const g = heatmapGeometry(canvas, state.sweep);
  const box = canvas.getBoundingClientRect();
  return {x: (g.margin.left + (ix + 0.5) * g.cw) * box.width / canvas.width,
          y: (g.margin.top + (g.ny - 0.5 - iy) * g.ch) * box.height / canvas.height};
};

function heatmapClicked(event) {
  const sweep = state.sweep;
  if (!sweep) return;
  const canvas = event.currentTarget;
  const box = canvas.getBoundingClientRect();
  const g = heatmapGeometry(canvas, sweep);
  const px = (event.clientX - box.left) * canvas.width / box.width - g.margin.left;
  const py = (event.clientY - box.top) * canvas.height / box.height - g.margin.top;
  const ix = Math.floor(px / g.cw), iy = g.ny - 1 - Math.floor(py / g.ch);
  if (ix < 0 || ix >= g.nx || iy < 0 || iy >= g.ny) return;
  const row = sweepCell(sweep, ix, iy);
  markChanged();
  for (const axis of sweep.axes) {
    setField(axis.name, Number(row[sweep.column(axis.name)]));
    syncSlider(axis.name);
  }
  document.getElementById("sweep-note").textContent =
      sweep.axes.map((a) => `${a.name} = ${row[sweep.column(a.name)]}`).join(", ") + " loaded";
  requestRun();
  drawHeatmap();
}

function fillSelect(select, names, chosen) {
  select.innerHTML = "";
  for (const name of names) {
    const option = document.createElement("option");
    option.value = option.textContent = name;
    select.append(option);
  }
  select.value = chosen;
}

function buildSweepControls() {
  const numeric = state.start.fields.map((f) => f.name);
  fillSelect(document.querySelector('[name="sweep-x-name"]'), numeric, "position_gain");
  fillSelect(document.querySelector('[name="sweep-y-name"]'), numeric, "velocity_gain");
  fillSelect(document.querySelector('[name="sweep-figure"]'), state.start.figures, "stage_settling_time_s");
  document.getElementById("sweep-run").addEventListener("click", runSweep);
  document.querySelector('[name="sweep-figure"]').addEventListener("change", drawHeatmap);
  document.querySelector('[name="sweep-log-color"]').addEventListener("change", drawHeatmap);
  document.getElementById("heatmap").addEventListener("click", heatmapClicked);
}

// ---- tune: the search of `stagesim tune`, its best loaded into the form ----

function tuneAxis(axis) {
  const get = (what) => document.querySelector(`[name="tune-${axis}-${what}"]`);
  const log = get("log").checked ? ":log" : "";
  return `${get("name").value}=${get("from").value.trim()}:${get("to").value.trim()}${log}`;
}

// The requirements typed above and the tune's own, in tune's words; those it
// cannot take are said.
function tuneRequirements() {
  const words = [], left = [];
  const own = document.querySelector('[name="tune-require"]').value.split(",");
  for (const line of document.getElementById("requirements").value.split("\n").concat(own)) {
    if (line.trim() === "") continue;
    const r = parseRequirement(line);
    if (r.error || (r.op !== "<=" && r.op !== ">=")) left.push(line.trim());
    else words.push(`${r.figure}${r.op}${r.limit}`);
  }
  return {words, left};
}

async function runTune() {
  const panel = document.getElementById("tune-panel");
  const note = document.getElementById("tune");
  const requirements = tuneRequirements();
  // By default the search starts the rate term from the first count, so the
  // first step's kick does not do the work (and the best is loaded so).
  const bumpless = document.querySelector('[name="tune-bumpless"]').checked;
  const params = bumpless ? {...state.values, bumpless_start: 1} : state.values;
  const request = withTarget({params, vary: [tuneAxis("a"), tuneAxis("b")],
                              minimize: document.querySelector('[name="tune-figure"]').value,
                              require: requirements.words,
                              budget: Number(document.querySelector('[name="tune-budget"]').value)});
  panel.dataset.state = "running";
  note.textContent = "searching" + (requirements.left.length ? ` (not taken: ${requirements.left.join("; ")})` : "");
  try {
    let result = null;
    await readEvents(await api("/api/tune", request), (name, data) => {
      if (name === "progress") {
        const best = data.best ? `best ${data.best.objective} (${data.best.feasible ? "meets" : "misses"} the requirements)` : "no best yet";
        note.textContent = `generation ${data.generation}, ${data.runs} runs: ${best}`;
      }
      if (name === "result") result = data;
      if (name === "error") throw new Error(data.error);
    });
    if (result === null) throw new Error("the search ended without a result");
    const values = Object.entries(result.values);
    markChanged();
    if (bumpless) setField("bumpless_start", 1);
    for (const [name, value] of values) { setField(name, value); syncSlider(name); }
    note.textContent = `${result.feasible ? "meets the requirements" : "closest found, misses a requirement"}: ` +
        values.map(([n, v]) => `${n} = ${v}`).join(", ") +
        `; ${result.objective.figure} ${result.objective.value} after ${result.runs} runs` +
        (result.kick ? `; ${result.kick}` : "");
    panel.dataset.state = result.feasible ? "done" : "unmet";
    requestRun();
  } catch (error) {
    panel.dataset.state = "error";
    note.textContent = "tune failed: " + error.message;
  }
}

function buildTuneControls() {
  const fields = state.start.fields.filter((f) => !f.integer).map((f) => f.name);
  fillSelect(document.querySelector('[name="tune-a-name"]'), fields, "position_gain");
  fillSelect(document.querySelector('[name="tune-b-name"]'), fields, "velocity_gain");
  fillSelect(document.querySelector('[name="tune-figure"]'), state.start.figures, "stage_settling_time_s");
  document.getElementById("tune-run").addEventListener("click", runTune);
}

// ---- start ----

async function start() {
  try {
    state.start = await (await api("/api/start")).json();
  } catch (error) {
    setStatus("cannot start: " + error.message, true);
    document.body.dataset.state = "error";
    return;
  }
  document.getElementById("params-file").textContent = state.start.params_file || "the example (nothing to save into)";
  const form = document.getElementById("params");
  // The 21 fields, then the model options a file may add as a group of their own.
  const options = document.createElement("fieldset");
  options.id = "model-options";
  const legend = document.createElement("legend");
  legend.textContent = "Model options (off at 0)";
  options.append(legend);
  for (const field of state.start.fields) (field.model_option ? options : form).append(fieldRow(field));
  form.append(options);
  form.addEventListener("submit", (e) => e.preventDefault());
  for (const field of state.start.fields) setField(field.name, state.start.values[field.name]);
  const saveButton = document.getElementById("save");
  saveButton.disabled = !state.start.can_save;
  saveButton.addEventListener("click", save);
  document.getElementById("pin").addEventListener("click", pinRun);
  document.getElementById("requirements").addEventListener("input", checkRequirements);
  const target = document.getElementById("target");
  target.addEventListener("input", () => {
    markChanged();
    clearTimeout(state.typingTimer);
    state.typingTimer = setTimeout(targetChanged, TYPING_PAUSE_MS);
  });
  target.addEventListener("change", targetChanged);
  if (state.start.stability) buildStability();
  else document.getElementById("stability-verdict").textContent = "Poles and margins come with stagesim stability.";
  if (state.start.tune) buildTuneControls();
  else document.getElementById("tune").textContent = "Tuning comes with stagesim tune.";
  buildFigures();
  buildSweepControls();
  buildPlots();
  window.addEventListener("resize", () => { for (const u of state.plots) u.setSize({width: plotWidth(), height: 200}); });
  requestRun();
}

start();
