// The page's speed: the module's WebAssembly build under node (the same kestrovaine.wasm the page
// serves), in 128-frame Process calls over the demo riff at the crunch setting, beside the native
// frames-in-turn loop (as the x86-64 baseline builds it, with the fused multiply-add in software,
// and as x86-64-v3 builds it, with the instruction) and the desktop library's Process; and the
// share of a render quantum's time (128 frames at 48 kHz) that one node's process() takes, its
// copies in and out included. Every figure is the fastest of five runs.
// Usage: node bench/web/wasm_bench.mjs [WEB_DIR [NATIVE_BENCH [NATIVE_BENCH_V3]]]
//   (defaults: build/wasm/web, build/default/bench/web/kestrovaine_web_native_bench and
//   kestrovaine_web_native_bench_v3 beside it)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { loadProcessor, makeNode } from '../../tests/web/worklet_scope.mjs';
import { instantiate } from '../../web/page/wasm-instance.js';

const [webDir = 'build/wasm/web', nativeBench = 'build/default/bench/web/kestrovaine_web_native_bench',
  nativeBenchV3 = `${nativeBench}_v3`] = process.argv.slice(2);
for (const path of [webDir, nativeBench, nativeBenchV3]) {
  if (!existsSync(path)) {
    console.error(`no ${path}: build the wasm and default presets first`);
    process.exit(1);
  }
}

const quantum = 128;
const rate = 48000;
const seconds = 3;
const loaded = await loadProcessor(webDir);
const crunch = (await import(pathToFileURL(resolve(webDir, 'knob-table.js')).href))
  .presets.find((p) => p.symbol === 'crunch').knobs;
const node = makeNode(loaded, crunch);
const wasm = node.processor.module;
// From an instance of its own, as the page does: making the riff grows that memory, which would
// detach the node's views.
const riff = (() => {
  const page = instantiate(new WebAssembly.Module(loaded.wasm));
  const address = page.kvDemoRiff();
  return new Float32Array(page.memory.buffer, address, page.kvDemoRiffLength()).slice();
})();

// The fastest of five runs of about `seconds` / 5 each, in ns of this thread's processor time per
// frame: on a shared machine the least disturbed run is the closest to the code's own cost, and
// time spent waiting for a core is not counted. A first run, not counted, lets V8 move the hot
// wasm functions from its baseline compiler to its optimising one.
function nsPerFrame(call) {
  const runs = [];
  for (let r = -1; r < 5; ++r) {
    let frames = 0;
    let offset = 0;
    const startClock = process.hrtime.bigint();
    const startCpu = process.cpuUsage();
    const end = startClock + BigInt(seconds * 1e9) / 5n;
    while (process.hrtime.bigint() < end) {
      for (let i = 0; i < 64; ++i) {
        if (offset + quantum > riff.length) offset = 0;
        call(offset);
        offset += quantum;
        frames += quantum;
      }
    }
    const cpu = process.cpuUsage(startCpu);
    if (r >= 0) runs.push(((cpu.user + cpu.system) * 1000) / frames);
  }
  return Math.min(...runs);
}

// Process alone: the samples written into the instance's interleaved buffer, then one call.
const framesAddress = wasm.kvFrames();
const rawFrames = new Float32Array(wasm.memory.buffer, framesAddress, 2 * quantum);
const raw = nsPerFrame((offset) => {
  for (let i = 0; i < quantum; ++i) rawFrames[2 * i] = rawFrames[2 * i + 1] = riff[offset + i];
  wasm.KestrovaineProcess(framesAddress, quantum, wasm.kvKnobs(), 0, wasm.kvRunFlag());
});
// The worklet's process(): the input copied in, the knobs read from the AudioParams, the output
// copied out.
const worklet = nsPerFrame((offset) => {
  node.input.set(riff.subarray(offset, offset + quantum));
  node.run();
});

const fastest = (bench, name) => {
  const report = JSON.parse(execFileSync(bench, ['--benchmark_format=json',
    '--benchmark_repetitions=5', `--benchmark_filter=${name}`]).toString());
  return Math.min(...report.benchmarks
    .filter((b) => b.run_name === `${name}/manual_time` && b.run_type === 'iteration')
    .map((b) => b.ns_per_frame));
};
const inTurn = fastest(nativeBench, 'BM_QuantumFramesInTurn');
const inTurnFused = fastest(nativeBenchV3, 'BM_QuantumFramesInTurn');
const desktop = fastest(nativeBench, 'BM_QuantumProcess');
const quantumNs = (quantum / rate) * 1e9;

const row = (what, ns) => console.log(`${what.padEnd(52)} ${ns.toFixed(1).padStart(8)} ns/frame` +
  `  ${(ns / inTurnFused).toFixed(2).padStart(6)} x frames in turn with the instruction`);
console.log(`128-frame calls over the demo riff at the crunch setting (node ${process.version})`);
row('native frames in turn, fused multiply-add instruction', inTurnFused);
row('native frames in turn, x86-64 baseline (software)', inTurn);
row('native Process (desktop library)', desktop);
row('WebAssembly Process', raw);
row('WebAssembly worklet process()', worklet);
console.log(`WebAssembly Process: ${(raw / inTurnFused).toFixed(2)} x native frames in turn with the ` +
  `instruction (goal at most 3), ${(raw / desktop).toFixed(1)} x the desktop library's Process`);
console.log(`one node's process() per 128-frame quantum: ${(worklet * quantum / 1000).toFixed(1)} us ` +
  `of ${(quantumNs / 1000).toFixed(1)} us, ${((100 * worklet * quantum) / quantumNs).toFixed(1)} %`);
