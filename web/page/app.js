// The page: knobs and settings from the knob table, the three sources, play/stop, the A/B
// switch, the offline render to WAV and the tone stack's picture. window.kestrovaine is the
// entry point the browser tests use.
import { designRate, knobs, presets, version } from './knob-table.js';
import * as kv from './kestrovaine.js';

const $ = (id) => document.getElementById(id);
const values = Object.fromEntries(knobs.map((k) => [k.symbol, k.default]));
const sliders = {};
$('version').textContent = `Kestrovaine ${version}`;

let context = null;
let node = null;
let source = null;
let stream = null;
let dry = false;
let fileBuffer = null;
let riffBuffer = null;
const analysers = {};

function status(text) {
  $('status').textContent = text;
}

function fail(error) {
  status(error.message ?? String(error));
  console.warn(error);
}

function setKnob(symbol, value) {
  values[symbol] = value;
  sliders[symbol].input.value = String(value);
  sliders[symbol].output.textContent = String(value);
  if (node) node.parameters.get(symbol).setValueAtTime(value, context.currentTime);
  scheduleResponse();
}

for (const k of knobs) {
  const box = document.createElement('div');
  box.className = 'knob';
  const label = document.createElement('label');
  label.htmlFor = `knob-${k.symbol}`;
  label.textContent = k.label;
  const input = document.createElement('input');
  Object.assign(input, {
    type: 'range', id: `knob-${k.symbol}`, min: k.minimum, max: k.maximum, step: 1,
    value: k.default, title: k.description,
  });
  input.dataset.knob = k.symbol;
  const output = document.createElement('output');
  output.htmlFor = input.id;
  output.textContent = String(k.default);
  input.addEventListener('input', () => setKnob(k.symbol, Number(input.value)));
  box.append(label, input, output);
  $('knobs').append(box);
  sliders[k.symbol] = { input, output };
}

for (const p of presets) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = p.label;
  button.dataset.preset = p.symbol;
  button.addEventListener('click', () => {
    for (const k of knobs) setKnob(k.symbol, p.knobs[k.symbol]);
  });
  $('presets').append(button);
}

function chosenSource() {
  return document.querySelector('input[name="source"]:checked').value;
}

function audioContext() {
  if (!context) {
    context = new AudioContext({ sampleRate: designRate, latencyHint: 'interactive' });
    analysers.input = new AnalyserNode(context, { fftSize: 2048 });
    analysers.output = new AnalyserNode(context, { fftSize: 2048 });
    for (const a of Object.values(analysers)) a.samples = new Float32Array(a.fftSize);
    analysers.output.connect(context.destination);
  }
  return context;
}

async function sourceNode(ctx) {
  const kind = chosenSource();
  if (kind === 'live') {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: {
        echoCancellation: false,
        noiseSuppression: false,
        autoGainControl: false,
        channelCount: 1,
        latency: 0,
      },
    });
    return new MediaStreamAudioSourceNode(ctx, { mediaStream: stream });
  }
  let buffer = fileBuffer;
  if (kind === 'riff') {
    if (!riffBuffer) {
      const samples = await kv.demoRiff();
      riffBuffer = new AudioBuffer({ numberOfChannels: 1, length: samples.length, sampleRate: designRate });
      riffBuffer.copyToChannel(samples, 0);
    }
    buffer = riffBuffer;
  } else if (!buffer) {
    throw new Error('Open or drop an audio file first.');
  }
  const player = new AudioBufferSourceNode(ctx, { buffer, loop: true });
  player.start();
  return player;
}

async function play() {
  stop();
  const ctx = audioContext();
  await ctx.resume();
  const created = await kv.createNode(ctx, values);
  const input = await sourceNode(ctx);
  node = created;
  source = input;
  node.port.postMessage({ type: 'dry', dry });
  source.connect(analysers.input);
  source.connect(node).connect(analysers.output);
  $('play').textContent = 'Stop';
  const name = document.querySelector('input[name="source"]:checked').parentElement.textContent.trim();
  // What the browser reports of its own buffering, for a player who hears the delay.
  const latency = (ctx.baseLatency ?? 0) + (ctx.outputLatency ?? 0);
  status(`Playing: ${name}${latency > 0 ? ` (output latency about ${Math.round(latency * 1000)} ms)` : ''}`);
}

function stop() {
  if (source) {
    if (source.stop) source.stop();
    source.disconnect();
  }
  if (stream) for (const track of stream.getTracks()) track.stop();
  if (node) {
    node.port.postMessage({ type: 'stop' });
    node.disconnect();
  }
  source = node = stream = null;
  $('play').textContent = 'Play';
}

$('play').addEventListener('click', () => {
  if (node) {
    stop();
    status('Stopped');
  } else {
    play().catch((e) => {
      stop();
      fail(e);
    });
  }
});

// Another source while playing plays that one instead.
for (const radio of document.querySelectorAll('input[name="source"]')) {
  radio.addEventListener('change', () => {
    if (node) play().catch((e) => {
      stop();
      fail(e);
    });
  });
}

$('bypass').addEventListener('click', () => {
  dry = !dry;
  $('bypass').setAttribute('aria-pressed', String(dry));
  $('bypass').textContent = dry ? 'A/B: dry' : 'A/B: processed';
  if (node) node.port.postMessage({ type: 'dry', dry });
});

async function openFile(file) {
  try {
    const bytes = await file.arrayBuffer();
    fileBuffer = await audioContext().decodeAudioData(bytes);
    $('file-name').textContent = `${file.name} (${fileBuffer.duration.toFixed(1)} s)`;
    $('render').disabled = false;
    document.querySelector('input[name="source"][value="file"]').checked = true;
    status(`Loaded ${file.name}`);
  } catch (e) {
    fail(new Error(`Cannot decode ${file.name}: ${e.message}`));
  }
}

$('file').addEventListener('change', () => {
  if ($('file').files.length) openFile($('file').files[0]);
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

// The file's channels mixed to one, as the module has one input.
function mono(buffer) {
  const out = new Float32Array(buffer.length);
  for (let c = 0; c < buffer.numberOfChannels; ++c) {
    const channel = buffer.getChannelData(c);
    for (let i = 0; i < out.length; ++i) out[i] += channel[i] / buffer.numberOfChannels;
  }
  return out;
}

let downloadUrl = null;
$('render').addEventListener('click', async () => {
  $('render').disabled = true;
  status('Rendering…');
  try {
    const wet = await kv.render(mono(fileBuffer), { ...values });
    if (downloadUrl) URL.revokeObjectURL(downloadUrl);
    downloadUrl = URL.createObjectURL(kv.wavFile(wet));
    const link = $('download');
    link.href = downloadUrl;
    link.classList.remove('hidden');
    link.click();
    status(`Rendered ${(wet.length / designRate).toFixed(1)} s`);
  } catch (e) {
    fail(e);
  } finally {
    $('render').disabled = false;
  }
});

function peakDb(analyser) {
  if (!analyser || !node) return -Infinity;
  analyser.getFloatTimeDomainData(analyser.samples);
  let peak = 0;
  for (const v of analyser.samples) peak = Math.max(peak, Math.abs(v));
  return 20 * Math.log10(peak);
}

function levels() {
  return { input: peakDb(analysers.input), output: peakDb(analysers.output) };
}

function showLevels() {
  const { input, output } = levels();
  $('level-in').value = Math.max(-60, input);
  $('level-out').value = Math.max(-60, output);
  requestAnimationFrame(showLevels);
}
requestAnimationFrame(showLevels);

const responseFrequencies = new Float64Array(256).map(
  (_, i, all) => 20 * Math.pow(1000, i / (all.length - 1)));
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
  const g = canvas.getContext('2d');
  const { width, height } = canvas;
  const pad = { left: 44, right: 10, top: 10, bottom: 24 };
  const top = Math.ceil((Math.max(...db) + 3) / 10) * 10;
  const bottom = Math.min(top - 30, Math.floor((Math.min(...db) - 3) / 10) * 10);
  const x = (f) => pad.left + ((width - pad.left - pad.right) * Math.log(f / 20)) / Math.log(1000);
  const y = (v) => pad.top + ((height - pad.top - pad.bottom) * (top - v)) / (top - bottom);
  g.clearRect(0, 0, width, height);
  g.font = '12px system-ui, sans-serif';
  g.strokeStyle = '#3b352d';
  g.fillStyle = '#a79c8a';
  g.lineWidth = 1;
  for (const f of [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
    g.beginPath();
    g.moveTo(x(f), pad.top);
    g.lineTo(x(f), height - pad.bottom);
    g.stroke();
    g.textAlign = f === 20 ? 'left' : f === 20000 ? 'right' : 'center';
    g.fillText(f >= 1000 ? `${f / 1000}k` : String(f), x(f), height - 6);
  }
  g.textAlign = 'left';
  for (let v = bottom; v <= top; v += 10) {
    g.beginPath();
    g.moveTo(pad.left, y(v));
    g.lineTo(width - pad.right, y(v));
    g.stroke();
    g.fillText(`${v} dB`, 2, y(v) + 4);
  }
  g.strokeStyle = '#e0a43a';
  g.lineWidth = 2;
  g.beginPath();
  responseFrequencies.forEach((f, i) => (i ? g.lineTo : g.moveTo).call(g, x(f), y(db[i])));
  g.stroke();
}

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
  node: () => node,
};
