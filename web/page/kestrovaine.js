// The page's access to the module: the compiled kestrovaine.wasm, one AudioWorklet node per
// chain (each with its own instance), offline renders, and the page's own instance for the demo
// riff and the tone stack's response.
import { designRate, knobs } from './knob-table.js';
import { instantiate } from './wasm-instance.js';

const processorUrl = new URL('./processor.js', import.meta.url);
const wasmUrl = new URL('./kestrovaine.wasm', import.meta.url);

let loaded = null;

// The wasm bytes (passed to every worklet) and the page's own instance.
export function load() {
  loaded ??= (async () => {
    const response = await fetch(wasmUrl);
    if (!response.ok) throw new Error(`cannot load ${wasmUrl}: ${response.status}`);
    const bytes = await response.arrayBuffer();
    const module = await WebAssembly.compile(bytes);
    return { bytes, page: instantiate(module) };
  })();
  return loaded;
}

const worklets = new WeakMap();

function knobValues(values = {}) {
  const full = {};
  for (const k of knobs) {
    const v = values[k.symbol] ?? k.default;
    if (typeof v !== 'number' || !(v >= k.minimum && v <= k.maximum)) {
      throw new RangeError(`${k.symbol} must be a number from ${k.minimum} to ${k.maximum}`);
    }
    full[k.symbol] = v;
  }
  return full;
}

// A new node with its own module, Init with these knobs; its AudioParams carry later changes.
export async function createNode(context, values) {
  const { bytes } = await load();
  if (!worklets.has(context)) worklets.set(context, context.audioWorklet.addModule(processorUrl));
  await worklets.get(context);
  const initial = knobValues(values);
  return new AudioWorkletNode(context, 'kestrovaine', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    channelCount: 1,
    channelCountMode: 'explicit',
    channelInterpretation: 'speakers',
    parameterData: initial,
    processorOptions: { wasm: bytes, knobs: initial },
  });
}

// samples: one channel at the design rate. The same processor as the live page, in an
// OfflineAudioContext.
export async function render(samples, values) {
  if (!(samples instanceof Float32Array) || samples.length === 0) {
    throw new TypeError('render needs a non-empty Float32Array of samples');
  }
  const context = new OfflineAudioContext({
    numberOfChannels: 1,
    length: samples.length,
    sampleRate: designRate,
  });
  const buffer = new AudioBuffer({ numberOfChannels: 1, length: samples.length, sampleRate: designRate });
  buffer.copyToChannel(samples, 0);
  const source = new AudioBufferSourceNode(context, { buffer });
  const node = await createNode(context, values);
  source.connect(node).connect(context.destination);
  source.start(0);
  const result = await context.startRendering();
  return result.getChannelData(0).slice();
}

export async function demoRiff() {
  const { page } = await load();
  const address = page.kvDemoRiff();
  return new Float32Array(page.memory.buffer, address, page.kvDemoRiffLength()).slice();
}

// The tone stack's magnitude in dB at the given frequencies, from the coefficients the module's
// Init writes for these knobs (in the page's own instance).
export async function toneResponse(values, frequencies) {
  const { page } = await load();
  const count = Math.min(frequencies.length, page.kvResponsePoints());
  const block = new Float32Array(page.memory.buffer, page.kvKnobs(), knobs.length);
  const full = knobValues(values);
  for (const k of knobs) block[k.index] = full[k.symbol];
  new Float64Array(page.memory.buffer, page.kvResponseFrequencies(), count).set(
    frequencies.subarray(0, count));
  page.kvToneResponse(count);
  return new Float64Array(page.memory.buffer, page.kvResponseDecibels(), count).slice();
}

// A mono 32-bit float WAV file.
export function wavFile(samples, rate = designRate) {
  const dataBytes = samples.length * 4;
  const view = new DataView(new ArrayBuffer(44 + dataBytes));
  const text = (offset, s) => [...s].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 3, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 4, true);
  view.setUint16(32, 4, true);
  view.setUint16(34, 32, true);
  text(36, 'data');
  view.setUint32(40, dataBytes, true);
  new Float32Array(view.buffer, 44).set(samples);
  return new Blob([view.buffer], { type: 'audio/wav' });
}
