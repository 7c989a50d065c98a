// The AudioWorklet's process() must not allocate: any garbage it makes is collected on the audio
// thread sooner or later, in the middle of a render quantum. Runs process() many times and looks
// at V8's young generation, where every new object lands: after a collection it must stay empty
// but for V8's own few kilobytes. A loop that allocates one small object per call is measured the
// same way first, so that the probe is known to see that.
// Usage: node --expose-gc processor_allocation.mjs WEB_DIR
import assert from 'node:assert/strict';
import { getHeapSpaceStatistics } from 'node:v8';
import { loadProcessor, makeNode } from './worklet_scope.mjs';

const warmUpCalls = 3000;
const calls = 2000;
// One 16-byte object per call would leave 32 kB.
const growthLimit = 8 * 1024;

const youngBytes = () =>
  getHeapSpaceStatistics().find((s) => s.space_name === 'new_space').space_used_size;

// The least the young generation grows over `calls` calls, in three tries: the compiler's own
// transitions happen once and must not count, while an allocation in the loop shows every time.
function allocationOf(step) {
  for (let i = 0; i < warmUpCalls; ++i) step();
  let least = Infinity;
  for (let attempt = 0; attempt < 3; ++attempt) {
    globalThis.gc();
    const before = youngBytes();
    for (let i = 0; i < calls; ++i) step();
    least = Math.min(least, youngBytes() - before);
  }
  return least;
}

if (typeof globalThis.gc !== 'function') {
  console.error('run with node --expose-gc');
  process.exit(1);
}
const loaded = await loadProcessor(process.argv[2]);
const node = makeNode(loaded, { gain: 80 });
let phase = 0;
const signal = () => {
  for (let i = 0; i < 128; ++i) node.input[i] = 0.3 * Math.sin(0.05 * ++phase);
};

let kept = null;
const control = allocationOf(() => {
  signal();
  node.run();
  kept = { phase };
});
assert.ok(kept.phase > 0);
assert.ok(control > growthLimit, `the probe misses one object per call: ${control} bytes`);

const measured = allocationOf(() => {
  signal();
  node.run();
});
assert.ok(measured < growthLimit, `process() allocated ${measured} bytes in ${calls} calls`);

// And it did process: the module's output is neither silence nor the input.
assert.ok(node.output.some((v) => v !== 0));
assert.ok(node.output.some((v, i) => v !== node.input[i]));
console.log(`young generation over ${calls} process() calls: ${measured} bytes ` +
  `(one object per call: ${control} bytes)`);
