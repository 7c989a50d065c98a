// The AudioWorklet processor: one kestrovaine.wasm instance per node, Init once with the node's
// knobs, then one Process call per 128-frame render quantum (kvProcessQuantum). Everything
// process() touches is made in the constructor, so the audio thread never allocates.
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
    for (const k of knobs) this.knobBlock[k.index] = initial[k.symbol] ?? k.default;
    this.module.KestrovaineInit(this.module.kvKnobs());
    this.dry = false;
    this.alive = true;
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'dry') this.dry = message.dry;
      else if (message.type === 'stop') this.alive = false;
    };
  }

  // Samples and knob values move by typed-array copies only, so that not even V8's interpreter
  // boxes a number here before the function is optimised.
  process(inputs, outputs, parameters) {
    const input = inputs[0].length > 0 ? inputs[0][0] : null;
    if (input === null) this.input.fill(0);
    else this.input.set(input);
    for (let k = 0; k < this.symbols.length; ++k) {
      this.knobBlock.set(parameters[this.symbols[k]], this.indices[k]);
    }
    this.module.kvProcessQuantum();
    const output = outputs[0];
    for (let c = 0; c < output.length; ++c) {
      if (!this.dry) output[c].set(this.output);
      else if (input === null) output[c].fill(0);
      else output[c].set(input);
    }
    return this.alive;
  }
}

registerProcessor('kestrovaine', KestrovaineProcessor);
