// A stand-in for the AudioWorkletGlobalScope, enough to load the page's processor under node and
// call its process() as the audio thread would: one render quantum of one input and one output.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

export async function loadProcessor(webDir) {
  const wasmPath = join(webDir, 'kestrovaine.wasm');
  if (!existsSync(wasmPath)) {
    console.error(`no ${wasmPath}: build it with cmake --preset wasm && cmake --build --preset wasm`);
    process.exit(1);
  }
  let processorClass = null;
  globalThis.sampleRate = 48000;
  globalThis.AudioWorkletProcessor = class {
    constructor() {
      this.port = { onmessage: null, postMessage() {} };
    }
  };
  globalThis.registerProcessor = (name, cls) => {
    processorClass = cls;
  };
  await import(pathToFileURL(join(webDir, 'processor.js')).href);
  const { knobs } = await import(pathToFileURL(join(webDir, 'knob-table.js')).href);
  return { processorClass, knobs, wasm: readFileSync(wasmPath) };
}

// One node's processor with its quantum's buffers, made once.
export function makeNode({ processorClass, knobs, wasm }, knobValues = {}) {
  const processor = new processorClass({ processorOptions: { wasm, knobs: knobValues } });
  const input = new Float32Array(128);
  const output = new Float32Array(128);
  const parameters = {};
  for (const k of knobs) parameters[k.symbol] = Float32Array.of(knobValues[k.symbol] ?? k.default);
  const inputs = [[input]];
  const outputs = [[output]];
  return {
    processor,
    input,
    output,
    parameters,
    run() {
      return processor.process(inputs, outputs, parameters);
    },
  };
}
