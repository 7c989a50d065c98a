// The page: knobs and settings from the knob table, the three sources, play/stop, the A/B switch,
// meters, the offline render of a file and the tone stack's picture. window.kestrovaine is the
// entry point the browser tests use.
import { designRate, knobs, presets, version } from './knob-table.js';
import * as kv from './kestrovaine.js';
import { createKnob } from './knob.js';
import { readWav, WavEncodingError, writeWav } from './wav.js';

const $ = (id) => document.getElementById(id);
const values = Object.fromEntries(knobs.map((k) => [k.symbol, k.default]));
const dials = {};
// A/B's crossfade, and how slowly the dry side's level follows the processed one.
const fadeSeconds = 0.03;
const matchSeconds = 2;
$('version').textContent = `Kestrovaine ${version}`;

let context = null;
let graph = null;
// state: stopped, waiting (for the browser to allow sound), starting or playing.
let playing = { state: 'stopped', generation: 0, source: null, stream: null, kind: null };
let dry = false;
let file = null;
let riffBuffer = null;
let renderJob = null;
const match = { wet: 0, input: 0, gain: 1, updated: 0 };

function status(text) {
  $('status').textContent = text;
}

function fail(error) {
  status(error.message ?? String(error));
  console.warn(error);
}

function setKnob(symbol, value) {
  values[symbol] = value;
  dials[symbol].show(value);
  if (graph) graph.node.parameters.get(symbol).setValueAtTime(value, context.currentTime);
  showPreset();
  scheduleResponse();
}

for (const k of knobs) {
  const knob = createKnob({
    id: `knob-${k.symbol}`, label: k.label, minimum: k.minimum, maximum: k.maximum,
    value: k.default, defaultValue: k.default, description: k.description,
    onChange: (v) => setKnob(k.symbol, v),
  });
  knob.dial.dataset.knob = k.symbol;
  $('knobs').append(knob.element);
  dials[k.symbol] = knob;
}

for (const p of presets) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = p.label;
  button.dataset.preset = p.symbol;
  button.setAttribute('aria-pressed', 'false');
  button.addEventListener('click', () => {
    for (const k of knobs) setKnob(k.symbol, p.knobs[k.symbol]);
  });
  $('presets').append(button);
}

function presetOf(knobValues) {
  return presets.find((p) => knobs.every((k) => p.knobs[k.symbol] === knobValues[k.symbol]));
}

function showPreset() {
  const active = presetOf(values);
  for (const button of $('presets').querySelectorAll('button')) {
    button.setAttribute('aria-pressed', String(button.dataset.preset === active?.symbol));
  }
}
showPreset();

function chosenSource() {
  return document.querySelector('input[name="source"]:checked').value;
}

function trimGain() {
  // As the command's --input-gain: the gain in single precision from 10^(dB/20).
  return Math.fround(10 ** (Number($('trim').value) / 20));
}

function chosenChannel() {
  const v = $('channel').value;
  return v === 'mix' ? 'mix' : Number(v) - 1;
}

function audioContext() {
  if (!context) {
    context = new AudioContext({ sampleRate: designRate, latencyHint: 'interactive' });
    context.addEventListener('statechange', showAudioState);
  }
  return context;
}

// The one node and the graph around it, made once per context: source → trim → node → wet ⟍
// mix → destination, and trim → dry (level-matched) ⟋, with analysers after the trim, the node
// and the mix.
let chainMade = null;
function chain(ctx) {
  chainMade ??= makeChain(ctx);
  chainMade.catch(() => {
    chainMade = null;
  });
  return chainMade;
}

async function makeChain(ctx) {
  const node = await kv.createNode(ctx, values);
  const g = {
    node,
    trim: new GainNode(ctx, { gain: trimGain(), channelCount: 1, channelCountMode: 'explicit' }),
    wet: new GainNode(ctx, { gain: dry ? 0 : 1 }),
    dry: new GainNode(ctx, { gain: dry ? match.gain : 0 }),
    mix: new GainNode(ctx),
    inLevel: new AnalyserNode(ctx, { fftSize: 2048 }),
    wetLevel: new AnalyserNode(ctx, { fftSize: 2048 }),
    outLevel: new AnalyserNode(ctx, { fftSize: 2048, smoothingTimeConstant: 0.6 }),
  };
  for (const a of [g.inLevel, g.wetLevel, g.outLevel]) a.samples = new Float32Array(a.fftSize);
  g.spectrum = new Float32Array(g.outLevel.frequencyBinCount);
  g.trim.connect(g.inLevel);
  g.trim.connect(node).connect(g.wet).connect(g.mix);
  node.connect(g.wetLevel);
  g.trim.connect(g.dry).connect(g.mix);
  g.mix.connect(g.outLevel);
  g.mix.connect(ctx.destination);
  kv.idleNode(node);
  graph = g;
  return g;
}

function showPlaying() {
  const on = playing.state === 'starting' || playing.state === 'playing';
  $('play').textContent = on ? 'Stop' : 'Play';
  $('play').setAttribute('aria-pressed', String(on));
  showAudioState();
}

function showAudioState() {
  const suspended = context !== null && context.state !== 'running' && playing.state !== 'stopped';
  $('audio-state').hidden = !suspended;
  if (suspended) {
    $('audio-state').textContent = `Sound is ${context.state}: the browser plays a page's sound ` +
      'only after a click or a key press on it. Click Play.';
  }
}

function sourceName(kind) {
  return document.querySelector(`input[name="source"][value="${kind}"]`).parentElement.textContent.trim();
}

// The file's chosen channel, or all of them averaged, as the command takes its input.
function fileChannel(f, choice) {
  if (choice !== 'mix' && choice >= f.channels) {
    throw new Error(`${f.name} has ${f.channels === 1 ? '1 channel' : `${f.channels} channels`}: ` +
      `there is no channel ${choice + 1}`);
  }
  if (choice !== 'mix') return f.samples[choice];
  const out = new Float32Array(f.frames);
  for (let n = 0; n < f.frames; ++n) {
    let sum = 0;
    for (let c = 0; c < f.channels; ++c) sum += f.samples[c][n];
    out[n] = sum / f.channels;
  }
  return out;
}

// Samples at another rate through the browser's own converter (its decoder's, not the source
// node's linear one), cut or padded to the given length. Silence before and after the samples
// lets the converter's filter start and end on them as on the rest: the lead is a whole number of
// the two rates' common periods, so that it is a whole number of samples at both.
async function convertRate(samples, from, to, length) {
  const gcd = (a, b) => (b === 0 ? a : gcd(b, a % b));
  const period = from / gcd(from, to);
  const periods = Math.ceil(1024 / period);
  const lead = period * periods;
  const padded = new Float32Array(lead + samples.length + 2048);
  padded.set(samples, lead);
  const ctx = new OfflineAudioContext({ numberOfChannels: 1, length: 1, sampleRate: to });
  const decoded = (await ctx.decodeAudioData(writeWav([padded], from))).getChannelData(0);
  const skip = (to / gcd(from, to)) * periods;
  const out = new Float32Array(length);
  out.set(decoded.subarray(skip, skip + length));
  return out;
}

async function playBuffer(ctx, kind) {
  if (kind === 'riff') {
    if (!riffBuffer) {
      const samples = await kv.demoRiff();
      riffBuffer = new AudioBuffer({ numberOfChannels: 1, length: samples.length, sampleRate: designRate });
      riffBuffer.copyToChannel(samples, 0);
    }
    return riffBuffer;
  }
  if (!file) throw new Error('Open or drop an audio file first.');
  const f = file;
  const choice = chosenChannel();
  const key = `${choice}`;
  f.playable ??= {};
  if (!f.playable[key]) {
    const mono = fileChannel(f, choice);
    const samples = f.rate === designRate ? mono
      : await convertRate(mono, f.rate, designRate, Math.round((f.frames * designRate) / f.rate));
    const buffer = new AudioBuffer({ numberOfChannels: 1, length: samples.length, sampleRate: designRate });
    buffer.copyToChannel(samples, 0);
    f.playable[key] = buffer;
  }
  return f.playable[key];
}

async function liveInput(ctx) {
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: {
      echoCancellation: false,
      noiseSuppression: false,
      autoGainControl: false,
      channelCount: { ideal: 2 },
      latency: 0,
    },
  });
  const input = new MediaStreamAudioSourceNode(ctx, { mediaStream: stream });
  const choice = chosenChannel();
  let out = input;
  if (choice !== 'mix') {
    out = new ChannelSplitterNode(ctx, { numberOfOutputs: 2 });
    input.connect(out);
  }
  return { stream, input, out, output: choice === 'mix' ? 0 : Math.min(choice, 1) };
}

function endSource(p) {
  if (p.source) {
    try {
      p.source.stop?.();
    } catch {
      // A source that never started has nothing to stop.
    }
    p.source.disconnect();
  }
  if (p.split) p.split.disconnect();
  if (p.stream) for (const track of p.stream.getTracks()) track.stop();
  p.source = p.split = p.stream = null;
}

// One source at a time: every Play or Stop starts a new generation, and a start that finds
// itself overtaken gives back whatever it made.
async function play(kind = chosenSource()) {
  endSource(playing);
  const generation = playing.generation + 1;
  playing = { state: 'starting', generation, source: null, split: null, stream: null, kind };
  const current = () => playing.generation === generation;
  showPlaying();
  const ctx = audioContext();
  if (ctx.state !== 'running') {
    const resumed = ctx.resume();
    // Only a page nobody has clicked or typed on yet is held by the rule; elsewhere a slow
    // resume is just a slow start, which a click stops.
    const held = !(navigator.userActivation?.hasBeenActive ?? false);
    const waited = held && await Promise.race([resumed.then(() => false),
      new Promise((resolve) => setTimeout(() => resolve(true), 150))]);
    if (waited && current()) {
      playing.state = 'waiting';
      showPlaying();
      status('Waiting for sound: the browser lets a page play only after a click or a key ' +
        'press on it. Click Play.');
    }
    await resumed;
    if (!current()) return;
    playing.state = 'starting';
    showPlaying();
  }
  const g = await chain(ctx);
  if (!current()) return;
  await kv.restartNode(g.node, values);
  if (!current()) return;
  if (kind === 'live') {
    const live = await liveInput(ctx);
    if (!current()) {
      for (const track of live.stream.getTracks()) track.stop();
      return;
    }
    playing.stream = live.stream;
    playing.source = live.input;
    if (live.out !== live.input) playing.split = live.out;
    live.out.connect(g.trim, live.output);
  } else {
    const buffer = await playBuffer(ctx, kind);
    if (!current()) return;
    const player = new AudioBufferSourceNode(ctx, { buffer, loop: true });
    player.connect(g.trim);
    player.start();
    playing.source = player;
  }
  playing.state = 'playing';
  showPlaying();
  // What the browser reports of its own buffering, for a player who hears the delay.
  const latency = (ctx.baseLatency ?? 0) + (ctx.outputLatency ?? 0);
  status(`Playing: ${sourceName(kind)}${latency > 0 ? ` (output latency about ${Math.round(latency * 1000)} ms)` : ''}`);
}

function stop() {
  endSource(playing);
  playing = { state: 'stopped', generation: playing.generation + 1, source: null, split: null, stream: null, kind: null };
  if (graph) kv.idleNode(graph.node);
  showPlaying();
}

function start(kind) {
  play(kind).catch((e) => {
    stop();
    fail(e);
  });
}

$('play').addEventListener('click', () => {
  if (playing.state === 'playing' || playing.state === 'starting') {
    stop();
    status('Stopped');
  } else {
    start();
  }
});

// Another source, or another input channel, while playing plays that instead.
for (const radio of document.querySelectorAll('input[name="source"]')) {
  radio.addEventListener('change', () => {
    if (playing.state !== 'stopped') start();
  });
}
$('channel').addEventListener('change', () => {
  if (playing.state !== 'stopped' && playing.kind !== 'riff') start(playing.kind);
});

$('trim').addEventListener('input', () => {
  $('trim-value').textContent = `${Number($('trim').value) > 0 ? '+' : ''}${$('trim').value} dB`;
  if (graph) graph.trim.gain.setValueAtTime(trimGain(), context.currentTime);
});

$('bypass').addEventListener('click', () => {
  dry = !dry;
  $('bypass').setAttribute('aria-pressed', String(dry));
  $('bypass').textContent = dry ? 'A/B: dry' : 'A/B: processed';
  if (!graph) return;
  const t = context.currentTime;
  for (const [param, target] of [[graph.wet.gain, dry ? 0 : 1], [graph.dry.gain, dry ? match.gain : 0]]) {
    param.cancelScheduledValues(t);
    param.setValueAtTime(param.value, t);
    param.linearRampToValueAtTime(target, t + fadeSeconds);
  }
  match.updated = t + fadeSeconds;
});

function channelChoices(count) {
  const select = $('channel');
  const before = select.value;
  select.replaceChildren();
  for (let c = 1; c <= Math.max(count, 2); ++c) select.append(new Option(`Channel ${c}`, String(c)));
  select.append(new Option('All, mixed', 'mix'));
  select.value = [...select.options].some((o) => o.value === before) ? before : '1';
}

function fileStem(name) {
  return name.replace(/\.[^.]*$/, '') || 'audio';
}

async function decode(bytes) {
  try {
    const wav = readWav(bytes);
    if (wav) return { ...wav, decoder: 'page' };
  } catch (e) {
    if (!(e instanceof WavEncodingError)) throw e;
  }
  // Other formats: the browser's decoder, which gives them at the context's rate.
  const buffer = await audioContext().decodeAudioData(bytes);
  const samples = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c));
  return { rate: buffer.sampleRate, channels: buffer.numberOfChannels, frames: buffer.length, samples,
    endsEarly: null, decoder: 'browser' };
}

async function openFile(picked) {
  const wasPlayingFile = playing.state !== 'stopped' && playing.kind === 'file';
  const wasPlaying = playing.state !== 'stopped';
  try {
    file = null;
    $('render').disabled = true;
    $('download').classList.add('hidden');
    if (wasPlayingFile) stop();
    const decoded = await decode(await picked.arrayBuffer());
    if (decoded.frames === 0) throw new Error('it holds no samples');
    file = { ...decoded, name: picked.name, stem: fileStem(picked.name) };
    channelChoices(file.channels);
    const seconds = (file.frames / file.rate).toFixed(1);
    const shape = `${seconds} s, ${file.rate} Hz, ${file.channels === 1 ? 'mono' : `${file.channels} channels`}`;
    $('file-name').textContent = `${picked.name} (${shape})`;
    $('render').disabled = false;
    document.querySelector('input[name="source"][value="file"]').checked = true;
    const early = file.endsEarly ? `: it ends early (${file.endsEarly})` : '';
    if (wasPlaying) start('file');
    else status(`Loaded ${picked.name}${early}`);
    if (file.endsEarly) $('file-name').textContent += ' · ends early';
  } catch (e) {
    $('file-name').textContent = 'no file: open or drop one';
    fail(new Error(`Cannot read ${picked.name}: ${e.message}`));
  }
}

$('file').addEventListener('change', () => {
  if ($('file').files.length) openFile($('file').files[0]);
  $('file').value = '';
});
const drop = $('drop');
drop.addEventListener('dragover', (e) => {
  e.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer.files.length) openFile(e.dataTransfer.files[0]);
});

function settingName(knobValues) {
  const preset = presetOf(knobValues);
  if (preset) return preset.symbol;
  return knobs.map((k) => `${k.symbol}${knobValues[k.symbol]}`).join('-');
}

let downloadUrl = null;

// As the command renders a file: the chosen channel, the trim, the design rate and back to the
// file's own, two equal channels of 32-bit float.
async function renderFile() {
  const f = file;
  const knobValues = { ...values };
  const trimDb = Number($('trim').value);
  const controller = new AbortController();
  renderJob = controller;
  $('render').disabled = true;
  $('cancel').hidden = false;
  $('progress').hidden = false;
  $('progress').value = 0;
  status(`Rendering ${f.name}…`);
  try {
    let mono = fileChannel(f, chosenChannel());
    if (trimDb !== 0) {
      const gain = trimGain();
      mono = mono.map((v) => v * gain);
    }
    const designLength = Math.round((f.frames * designRate) / f.rate);
    const atDesign = f.rate === designRate ? mono : await convertRate(mono, f.rate, designRate, designLength);
    const wet = await kv.render(atDesign, knobValues, {
      signal: controller.signal,
      onProgress: (share) => {
        $('progress').value = share;
      },
    });
    const back = f.rate === designRate ? wet : await convertRate(wet, designRate, f.rate, f.frames);
    if (controller.signal.aborted) throw new DOMException('cancelled', 'AbortError');
    if (downloadUrl) URL.revokeObjectURL(downloadUrl);
    downloadUrl = URL.createObjectURL(new Blob([writeWav([back, back], f.rate)], { type: 'audio/wav' }));
    const link = $('download');
    link.href = downloadUrl;
    link.download = `${f.stem}-${settingName(knobValues)}.wav`;
    link.textContent = `Download ${link.download}`;
    link.classList.remove('hidden');
    link.click();
    const rate = f.rate === designRate ? '' : ` at ${f.rate} Hz (through ${designRate} Hz)`;
    const early = f.endsEarly ? `; ${f.name} ends early (${f.endsEarly}): rendered the ${f.frames} frames it holds` : '';
    status(`Rendered ${(f.frames / f.rate).toFixed(1)} s${rate}${early}`);
  } catch (e) {
    if (e.name === 'AbortError') status('Render cancelled');
    else fail(e);
  } finally {
    renderJob = null;
    $('render').disabled = file === null;
    $('cancel').hidden = true;
    $('progress').hidden = true;
  }
}

$('render').addEventListener('click', () => {
  if (file && !renderJob) renderFile();
});
$('cancel').addEventListener('click', () => renderJob?.abort());

function measure(analyser) {
  analyser.getFloatTimeDomainData(analyser.samples);
  let peak = 0;
  let power = 0;
  for (const v of analyser.samples) {
    peak = Math.max(peak, Math.abs(v));
    power += v * v;
  }
  return { peak, power: power / analyser.samples.length };
}

const silentLevels = { input: -Infinity, output: -Infinity, inputRms: -Infinity, outputRms: -Infinity };
let lastLevels = silentLevels;
const decibels = (v) => 10 * Math.log10(v);

function levels() {
  return { ...lastLevels, match: 20 * Math.log10(match.gain) };
}

const meters = {
  input: { bar: $('meter-in'), hold: $('hold-in'), text: $('db-in'), clip: $('clip-in'), held: -Infinity, heldAt: 0, clipAt: -Infinity },
  output: { bar: $('meter-out'), hold: $('hold-out'), text: $('db-out'), clip: $('clip-out'), held: -Infinity, heldAt: 0, clipAt: -Infinity },
};
const meterFloor = -60;
const meterTop = 12;
const holdMs = 1500;
const clipMs = 3000;
const meterShare = (db) => (100 * (Math.min(meterTop, Math.max(meterFloor, db)) - meterFloor)) / (meterTop - meterFloor);

function showMeter(m, db, now) {
  if (db >= m.held || now - m.heldAt > holdMs) {
    m.held = db;
    m.heldAt = now;
  }
  if (db >= 0) m.clipAt = now;
  // The bar's colours stand still on the scale (-12 and 0 dBFS) and the level uncovers them.
  m.bar.style.clipPath = `inset(0 ${100 - meterShare(db)}% 0 0)`;
  m.hold.style.left = `${meterShare(m.held)}%`;
  m.hold.hidden = !(m.held > meterFloor);
  m.text.textContent = m.held > -120 ? `${m.held >= 0 ? '+' : ''}${m.held.toFixed(1)} dBFS` : '−∞ dBFS';
  m.clip.classList.toggle('on', now - m.clipAt < clipMs);
}

function followMatch(wet, input) {
  if (!(input.power > 1e-9)) return;
  const a = Math.exp(-1 / (60 * matchSeconds));
  match.wet = match.wet === 0 ? wet.power : a * match.wet + (1 - a) * wet.power;
  match.input = match.input === 0 ? input.power : a * match.input + (1 - a) * input.power;
  match.gain = Math.min(100, Math.max(0.01, Math.sqrt(match.wet / match.input)));
  const t = context.currentTime;
  if (dry && t > match.updated + 0.25) {
    match.updated = t;
    graph.dry.gain.cancelScheduledValues(t);
    graph.dry.gain.setTargetAtTime(match.gain, t, 0.25);
  }
}

function drawSpectrum() {
  const canvas = $('scope');
  const g = canvas.getContext('2d');
  fitCanvas(canvas);
  const { width, height } = canvas;
  g.clearRect(0, 0, width, height);
  if (!graph || playing.state !== 'playing') return;
  graph.outLevel.getFloatFrequencyData(graph.spectrum);
  const bins = graph.spectrum.length;
  const binHz = context.sampleRate / 2 / bins;
  g.strokeStyle = '#e0a43a';
  g.lineWidth = Math.max(1, canvas.width / canvas.clientWidth);
  g.beginPath();
  for (let i = 0; i <= width; i += 2) {
    const f = 30 * Math.pow(20000 / 30, i / width);
    const db = graph.spectrum[Math.min(bins - 1, Math.round(f / binHz))];
    const y = height * Math.min(1, Math.max(0, -db / 100));
    if (i === 0) g.moveTo(i, y);
    else g.lineTo(i, y);
  }
  g.stroke();
}

function showLevels(now) {
  if (graph && playing.state === 'playing') {
    const input = measure(graph.inLevel);
    const output = measure(graph.outLevel);
    followMatch(measure(graph.wetLevel), input);
    lastLevels = {
      input: 20 * Math.log10(input.peak), output: 20 * Math.log10(output.peak),
      inputRms: decibels(input.power), outputRms: decibels(output.power),
    };
  } else {
    lastLevels = silentLevels;
  }
  showMeter(meters.input, lastLevels.input, now);
  showMeter(meters.output, lastLevels.output, now);
  drawSpectrum();
  requestAnimationFrame(showLevels);
}
requestAnimationFrame(showLevels);

// A canvas drawn at the screen's own pixels, so that its text keeps its size on a phone.
function fitCanvas(canvas) {
  const scale = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * scale);
  const height = Math.round(canvas.clientHeight * scale);
  if (width > 0 && (canvas.width !== width || canvas.height !== height)) {
    canvas.width = width;
    canvas.height = height;
  }
  return scale;
}

const responseFrequencies = new Float64Array(256).map(
  (_, i, all) => 20 * Math.pow(1000, i / (all.length - 1)));
// The picture's fixed vertical axis: the tone stack spans -48.5 to -0.1 dB over all its knobs.
const responseTop = 0;
const responseBottom = -50;
let responsePending = false;

function scheduleResponse() {
  if (responsePending) return;
  responsePending = true;
  requestAnimationFrame(() => {
    responsePending = false;
    drawResponse().catch(fail);
  });
}

async function drawResponse() {
  const db = await kv.toneResponse(values, responseFrequencies);
  const canvas = $('response');
  const scale = fitCanvas(canvas);
  const g = canvas.getContext('2d');
  const { width, height } = canvas;
  const pad = { left: 44 * scale, right: 10 * scale, top: 10 * scale, bottom: 22 * scale };
  const x = (f) => pad.left + ((width - pad.left - pad.right) * Math.log(f / 20)) / Math.log(1000);
  const y = (v) => pad.top + ((height - pad.top - pad.bottom) * (responseTop - v)) / (responseTop - responseBottom);
  const narrow = canvas.clientWidth < 480;
  g.clearRect(0, 0, width, height);
  g.font = `${12 * scale}px system-ui, sans-serif`;
  g.strokeStyle = '#3b352d';
  g.fillStyle = '#a79c8a';
  g.lineWidth = scale;
  const marks = narrow ? [20, 100, 1000, 10000] : [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000];
  for (const f of marks) {
    g.beginPath();
    g.moveTo(x(f), pad.top);
    g.lineTo(x(f), height - pad.bottom);
    g.stroke();
    g.textAlign = f === 20 ? 'left' : f === 20000 ? 'right' : 'center';
    g.fillText(f >= 1000 ? `${f / 1000}k` : String(f), x(f), height - 6 * scale);
  }
  g.textAlign = 'left';
  for (let v = responseBottom; v <= responseTop; v += 10) {
    g.beginPath();
    g.moveTo(pad.left, y(v));
    g.lineTo(width - pad.right, y(v));
    g.stroke();
    g.fillText(`${v} dB`, 2 * scale, y(v) + 4 * scale);
  }
  g.save();
  g.beginPath();
  g.rect(pad.left, pad.top, width - pad.left - pad.right, height - pad.top - pad.bottom);
  g.clip();
  g.strokeStyle = '#e0a43a';
  g.lineWidth = 2 * scale;
  g.beginPath();
  responseFrequencies.forEach((f, i) => (i ? g.lineTo : g.moveTo).call(g, x(f), y(db[i])));
  g.stroke();
  g.restore();
}
new ResizeObserver(scheduleResponse).observe($('response'));

channelChoices(2);
const ready = kv.load().then(() => drawResponse());
ready.catch(fail);

window.kestrovaine = {
  ready,
  render: kv.render,
  createNode: kv.createNode,
  demoRiff: kv.demoRiff,
  toneResponse: kv.toneResponse,
  knobs: () => ({ ...values }),
  levels,
  node: () => graph?.node ?? null,
  playing: () => playing.state,
  file: () => file && { name: file.name, rate: file.rate, channels: file.channels, frames: file.frames, decoder: file.decoder, endsEarly: file.endsEarly },
};
