// The page's access to the module: the compiled kestrovaine.wasm, one AudioWorklet node per
// chain (each with its own instance), offline renders in one worker that keeps its instance, and
// the page's own instance for the demo riff and the tone stack's response.
import { designRate, knobs } from './knob-table.js';
import { instantiate } from './wasm-instance.js';

const processorUrl = new URL('./processor.js', import.meta.url);
const workerUrl = new URL('./render-worker.js', import.meta.url);
const wasmUrl = new URL('./kestrovaine.wasm', import.meta.url);

// The longest render accepted: 30 minutes at the design rate, 330 MB of samples in and out.
export const maxRenderMinutes = 30;
export const maxRenderFrames = maxRenderMinutes * 60 * designRate;

let loaded = null;

// The wasm bytes and compiled module (passed to every worklet and the render worker) and the
// page's own instance.
export function load() {
  loaded ??= (async () => {
    const response = await fetch(wasmUrl);
    if (!response.ok) throw new Error(`cannot load ${wasmUrl}: ${response.status}`);
    const bytes = await response.arrayBuffer();
    const module = await WebAssembly.compile(bytes);
    return { bytes, module, page: instantiate(module) };
  })();
  return loaded;
}

const worklets = new WeakMap();
const symbols = knobs.map((k) => k.symbol);

// A full set of knob values: the given ones over the defaults. Anything but an object of known
// knobs with numbers in range is refused, so that a typo never renders at the defaults.
export function knobValues(values = {}) {
  if (values === null || typeof values !== 'object' || Array.isArray(values)) {
    throw new TypeError(`knobs must be an object such as { gain: 60 }, not ${describe(values)}`);
  }
  for (const key of Object.keys(values)) {
    if (!symbols.includes(key)) {
      throw new TypeError(`unknown knob "${key}": the knobs are ${symbols.join(', ')}`);
    }
  }
  const full = {};
  for (const k of knobs) {
    const v = Object.hasOwn(values, k.symbol) ? values[k.symbol] : k.default;
    if (typeof v !== 'number' || !(v >= k.minimum && v <= k.maximum)) {
      throw new RangeError(`${k.symbol} must be a number from ${k.minimum} to ${k.maximum}, not ${describe(v)}`);
    }
    full[k.symbol] = v;
  }
  return full;
}

function describe(v) {
  if (v === null) return 'null';
  if (typeof v === 'string') return `the string ${JSON.stringify(v.length > 20 ? `${v.slice(0, 20)}…` : v)}`;
  if (Array.isArray(v)) return 'an array';
  if (typeof v === 'object') return 'an object';
  return String(v);
}

// A new node with its own module, Init with these knobs; its AudioParams carry later changes.
export async function createNode(context, values) {
  const initial = knobValues(values);
  const { bytes } = await load();
  if (!worklets.has(context)) worklets.set(context, context.audioWorklet.addModule(processorUrl));
  await worklets.get(context);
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

// Starts a node's module afresh (Init with these knobs) and resolves once it has, so that the
// first quantum of a new source meets the new state.
let restarts = 0;
export function restartNode(node, values) {
  const initial = knobValues(values);
  for (const k of knobs) node.parameters.get(k.symbol).value = initial[k.symbol];
  const id = ++restarts;
  return new Promise((resolve) => {
    node.port.addEventListener('message', function started(event) {
      if (event.data.type !== 'started' || event.data.id !== id) return;
      node.port.removeEventListener('message', started);
      resolve();
    });
    node.port.start();
    node.port.postMessage({ type: 'start', id, knobs: initial });
  });
}

export function idleNode(node) {
  node.port.postMessage({ type: 'idle' });
}

let worker = null;
let queue = Promise.resolve();

// The worker, once it has said it is ready for work.
function renderWorker() {
  if (worker) return worker;
  const starting = new Promise((resolve, reject) => {
    const w = new Worker(workerUrl, { type: 'module', name: 'kestrovaine render' });
    w.onmessage = (event) => {
      if (event.data.type === 'ready') resolve(w);
    };
    w.onerror = (event) => {
      event.preventDefault();
      w.terminate();
      reject(new Error(`the render failed: ${event.message || 'the render worker did not start'}`));
    };
  });
  starting.catch(() => {
    if (worker === starting) worker = null;
  });
  worker = starting;
  return starting;
}

function endWorker() {
  worker?.then((w) => w.terminate(), () => {});
  worker = null;
}

async function renderOnce(module, samples, values, onProgress, signal) {
  const w = await renderWorker();
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(new DOMException('the render was cancelled', 'AbortError'));
      return;
    }
    const finish = (action) => {
      w.onmessage = w.onerror = null;
      signal?.removeEventListener('abort', abort);
      action();
    };
    const abort = () => {
      endWorker();
      finish(() => reject(new DOMException('the render was cancelled', 'AbortError')));
    };
    signal?.addEventListener('abort', abort);
    w.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'progress') onProgress?.(message.done / message.total);
      else if (message.type === 'done') finish(() => resolve(message.samples));
      else {
        endWorker();
        finish(() => reject(new Error(message.message)));
      }
    };
    w.onerror = (event) => {
      event.preventDefault();
      endWorker();
      finish(() => reject(new Error(`the render failed: ${event.message || 'the render worker did not start'}`)));
    };
    const copy = samples.slice();
    w.postMessage({ wasm: module, samples: copy, knobs: values }, [copy.buffer]);
  });
}

// samples: one channel at the design rate. The module's frames as the page's node makes them,
// 128 frames a call, from Init with these knobs. options.onProgress gets the share done (0 to 1);
// options.signal (an AbortSignal) cancels. Renders run one after another.
export async function render(samples, values, options = {}) {
  if (!(samples instanceof Float32Array) || samples.length === 0) {
    throw new TypeError('render needs a non-empty Float32Array of samples');
  }
  if (samples.length > maxRenderFrames) {
    const minutes = (samples.length / designRate / 60).toFixed(1);
    throw new RangeError(`render takes at most ${maxRenderMinutes} minutes ` +
      `(${maxRenderFrames} samples at ${designRate} Hz), not ${minutes} minutes`);
  }
  const full = knobValues(values);
  const { module } = await load();
  const turn = queue.then(() => renderOnce(module, samples, full, options.onProgress, options.signal));
  queue = turn.catch(() => {});
  return turn;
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
