// The AudioWorklet's process() must not allocate: any garbage it makes is collected on the audio
// thread sooner or later, in the middle of a render quantum. Runs process() many times, from a
// fresh processor on, and looks at V8's young generation, where every new object lands: after a
// collection it must stay empty but for the probe's own few kilobytes. A loop that adds one small
// object per call is measured the same way, so that the probe is known to see that.
// Usage: node --expose-gc processor_allocation.mjs WEB_DIR
import assert from 'node:assert/strict';
import { getHeapSpaceStatistics } from 'node:v8';
import { loadProcessor, makeNode } from './worklet_scope.mjs';

const calls = 2000;
// One 16-byte object per call would leave 32 kB.
const growthLimit = 8 * 1024;

const youngBytes = () =>
  getHeapSpaceStatistics().find((s) => s.space_name === 'new_space').space_used_size;

// The most the young generation grows over `calls` calls, in three runs from the very first call
// on: process() must allocate nothing even before V8 optimises it.
function allocationOf(step) {
  let most = 0;
  for (let run = 0; run < 3; ++run) {
    globalThis.gc();
    const before = youngBytes();
    for (let i = 0; i < calls; ++i) step(i);
    most = Math.max(most, youngBytes() - before);
  }
  return most;
}

if (typeof globalThis.gc !== 'function') {
  console.error('run with node --expose-gc');
  process.exit(1);
}
const loaded = await loadProcessor(process.argv[2]);
const node = makeNode(loaded, { gain: 80 });
// Quanta of a sine, made beforehand, so that feeding them makes nothing.
const quanta = Array.from({ length: 16 }, (_, q) =>
  Float32Array.from({ length: 128 }, (_, i) => 0.3 * Math.sin(0.05 * (128 * q + i))));

const measured = allocationOf((i) => {
  node.input.set(quanta[i % quanta.length]);
  node.run();
});
assert.ok(measured < growthLimit, `process() allocated ${measured} bytes in ${calls} calls`);

// Restarted by the page's start message, then idle between plays: neither path allocates.
node.processor.port.onmessage({ data: { type: 'start', knobs: { gain: 30 } } });
const restarted = allocationOf((i) => {
  node.input.set(quanta[i % quanta.length]);
  node.run();
});
assert.ok(restarted < growthLimit, `process() after a restart allocated ${restarted} bytes in ${calls} calls`);
node.processor.port.onmessage({ data: { type: 'idle' } });
const idle = allocationOf(() => node.run());
assert.ok(idle < growthLimit, `an idle process() allocated ${idle} bytes in ${calls} calls`);
assert.ok(node.output.every((v) => v === 0));
node.processor.port.onmessage({ data: { type: 'start', knobs: { gain: 80 } } });

let kept = null;
const control = allocationOf((i) => {
  node.input.set(quanta[i % quanta.length]);
  node.run();
  kept = { i };
});
assert.ok(kept.i > 0);
assert.ok(control > growthLimit, `the probe misses one object per call: ${control} bytes`);

// And it did process: the module's output is neither silence nor the input.
assert.ok(node.output.some((v) => v !== 0));
assert.ok(node.output.some((v, i) => v !== node.input[i]));
console.log(`young generation over ${calls} process() calls: ${measured} bytes ` +
  `(one object per call: ${control} bytes)`);
