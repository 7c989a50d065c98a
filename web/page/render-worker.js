// Offline renders, one at a time, in one kestrovaine.wasm instance kept for the worker's life:
// Init with the render's knobs, then one Process call per 128 frames, as the worklet makes them.
// The page ends the worker to cancel a render.
import { knobs } from './knob-table.js';
import { instantiate } from './wasm-instance.js';

let module = null;
let views = null;
const progressInterval = 250;

function setUp(compiled) {
  module = instantiate(compiled);
  const memory = module.memory.buffer;
  const quantum = module.kvQuantumFrames();
  views = {
    quantum,
    input: new Float32Array(memory, module.kvInput(), quantum),
    output: new Float32Array(memory, module.kvOutput(), quantum),
    knobs: new Float32Array(memory, module.kvKnobs(), knobs.length),
  };
}

function render(samples, values) {
  const { quantum, input, output } = views;
  for (const k of knobs) views.knobs[k.index] = values[k.symbol];
  module.KestrovaineInit(module.kvKnobs());
  const wet = new Float32Array(samples.length);
  let reported = performance.now();
  for (let first = 0; first < samples.length; first += quantum) {
    const count = Math.min(quantum, samples.length - first);
    // Past the end the module hears silence, as a node does once its source has ended.
    if (count < quantum) input.fill(0);
    input.set(samples.subarray(first, first + count));
    module.kvProcessQuantum();
    wet.set(count < quantum ? output.subarray(0, count) : output, first);
    const now = performance.now();
    if (now - reported >= progressInterval) {
      reported = now;
      postMessage({ type: 'progress', done: first + count, total: samples.length });
    }
  }
  return wet;
}

onmessage = (event) => {
  const { wasm, samples, knobs: values } = event.data;
  try {
    if (module === null) setUp(wasm);
    const wet = render(samples, values);
    postMessage({ type: 'done', samples: wet }, [wet.buffer]);
  } catch (error) {
    postMessage({ type: 'error', message: `the render failed: ${error.message ?? error}` });
  }
};

// Sent once the worker's imports have loaded and run; the page sends work after it.
postMessage({ type: 'ready' });
