// The AudioWorklet processor: one kestrovaine.wasm instance per node, Init once with the node's
// knobs, then one Process call per 128-frame render quantum. Everything process() touches is made
// in the constructor, so the audio thread never allocates.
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
    this.framesAddress = this.module.kvFrames();
    this.frames = new Float32Array(memory, this.framesAddress, 2 * this.quantum);
    this.knobsAddress = this.module.kvKnobs();
    this.knobBlock = new Float32Array(memory, this.knobsAddress, knobs.length);
    this.runFlag = this.module.kvRunFlag();
    this.symbols = knobs.map((k) => k.symbol);
    this.indices = Int32Array.from(knobs, (k) => k.index);
    for (const k of knobs) this.knobBlock[k.index] = initial[k.symbol] ?? k.default;
    this.module.KestrovaineInit(this.knobsAddress);
    this.dry = false;
    this.alive = true;
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'dry') this.dry = message.dry;
      else if (message.type === 'stop') this.alive = false;
    };
  }

  process(inputs, outputs, parameters) {
    const input = inputs[0].length > 0 ? inputs[0][0] : null;
    const output = outputs[0];
    const frames = this.frames;
    const n = this.quantum;
    for (let i = 0; i < n; ++i) {
      const x = input === null ? 0 : input[i];
      frames[2 * i] = x;
      frames[2 * i + 1] = x;
    }
    for (let k = 0; k < this.symbols.length; ++k) {
      this.knobBlock[this.indices[k]] = parameters[this.symbols[k]][0];
    }
    this.module.KestrovaineProcess(this.framesAddress, n, this.knobsAddress, 0, this.runFlag);
    for (let c = 0; c < output.length; ++c) {
      const channel = output[c];
      if (this.dry) {
        if (input === null) channel.fill(0);
        else channel.set(input);
      } else {
        for (let i = 0; i < n; ++i) channel[i] = frames[2 * i];
      }
    }
    return this.alive;
  }
}

registerProcessor('kestrovaine', KestrovaineProcessor);
