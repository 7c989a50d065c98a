// The AudioWorklet processor: one kestrovaine.wasm instance per node, Init with the node's knobs,
// then one Process call per 128-frame render quantum (kvProcessQuantum). Everything process()
// touches is made in the constructor, so the audio thread never allocates. The page keeps one
// node for all its playing: a start message runs Init again, idle makes it quiet and cheap.
import { knobs } from './knob-table.js';
import { instantiate } from './wasm-instance.js';

class KestrovaineProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return knobs.map((k) => ({
      name: k.symbol,
      defaultValue: k.default,
      minValue: k.minimum,
      maxValue: k.maximum,
      automationRate: 'k-rate',
    }));
  }

  constructor(options) {
    super();
    const { wasm, knobs: initial = {} } = options.processorOptions;
    const module = wasm instanceof WebAssembly.Module ? wasm : new WebAssembly.Module(wasm);
    this.module = instantiate(module);
    this.quantum = this.module.kvQuantumFrames();
    // The memory never grows in this instance: nothing here calls what allocates.
    const memory = this.module.memory.buffer;
    this.input = new Float32Array(memory, this.module.kvInput(), this.quantum);
    this.output = new Float32Array(memory, this.module.kvOutput(), this.quantum);
    this.knobBlock = new Float32Array(memory, this.module.kvKnobs(), knobs.length);
    this.symbols = knobs.map((k) => k.symbol);
    this.indices = knobs.map((k) => k.index);
    this.start(initial);
    this.alive = true;
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'start') {
        this.start(message.knobs);
        this.port.postMessage({ type: 'started', id: message.id });
      } else if (message.type === 'idle') {
        this.running = false;
      } else if (message.type === 'stop') {
        this.alive = false;
      }
    };
  }

  start(values) {
    for (const k of knobs) this.knobBlock[k.index] = values[k.symbol] ?? k.default;
    this.module.KestrovaineInit(this.module.kvKnobs());
    this.running = true;
  }

  // Samples and knob values move by typed-array copies only, so that not even V8's interpreter
  // boxes a number here before the function is optimised.
  process(inputs, outputs, parameters) {
    const output = outputs[0];
    if (!this.running) {
      for (let c = 0; c < output.length; ++c) output[c].fill(0);
      return this.alive;
    }
    if (inputs[0].length > 0) this.input.set(inputs[0][0]);
    else this.input.fill(0);
    for (let k = 0; k < this.symbols.length; ++k) {
      this.knobBlock.set(parameters[this.symbols[k]], this.indices[k]);
    }
    this.module.kvProcessQuantum();
    for (let c = 0; c < output.length; ++c) output[c].set(this.output);
    return this.alive;
  }
}

registerProcessor('kestrovaine', KestrovaineProcessor);
