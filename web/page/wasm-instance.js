// One instance of kestrovaine.wasm: its own memory, hence its own module state. Used by the page,
// by each AudioWorklet processor and by the node-side tests and benchmark.

export function instantiate(module) {
  const imports = {
    env: { emscripten_notify_memory_growth() {} },
    wasi_snapshot_preview1: {
      proc_exit(code) {
        throw new Error(`kestrovaine.wasm stopped with exit code ${code}`);
      },
    },
  };
  const { exports } = new WebAssembly.Instance(module, imports);
  exports._initialize();
  return exports;
}

export function readCString(exports, address) {
  const bytes = new Uint8Array(exports.memory.buffer, address);
  return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
}
