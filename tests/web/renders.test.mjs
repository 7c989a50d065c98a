// window.kestrovaine.render many times over in one tab: every render equals the desktop library's
// output, a render that fails says so instead of giving silence, and a cancelled render leaves
// the next one whole.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { presets, reference, startPage } from './page_harness.mjs';

let harness;
let page;
// A quarter of a second of the riff, and the library's output for it at each preset.
let references;

before(async () => {
  harness = await startPage();
  page = harness.page;
  const riff = join(harness.work, 'riff.f32');
  execFileSync(reference, ['riff', riff]);
  writeFileSync(join(harness.work, 'piece.f32'), readFileSync(riff).subarray(0, 4 * 12000));
  references = presets.map((p) => ({ knobs: p.knobs, path: harness.native(p.symbol, 'piece.f32', p.knobs) }));
});

after(async () => {
  await harness?.close();
});

// In the page: renders `count` times, cycling through the references, and gives the first
// render that is silent or differs from its reference.
const renderMany = (count) => page.evaluate(async (references, count) => {
  const piece = new Float32Array(await (await fetch('/reference/piece.f32')).arrayBuffer());
  const wanted = await Promise.all(references.map(async (r) =>
    new Uint32Array(await (await fetch(r.path)).arrayBuffer())));
  for (let i = 0; i < count; ++i) {
    const r = i % references.length;
    const wet = await window.kestrovaine.render(piece, references[r].knobs);
    const got = new Uint32Array(wet.buffer);
    if (!wet.some((v) => v !== 0)) return { render: i, silent: true };
    if (got.length !== wanted[r].length || got.some((v, n) => v !== wanted[r][n])) return { render: i, differs: true };
  }
  return { renders: count };
}, references, count);

test('300 renders in one tab each equal the library\'s output', async () => {
  assert.deepEqual(await renderMany(300), { renders: 300 });
  assert.deepEqual(harness.problems, []);
});

test('a cancelled render rejects with AbortError after showing progress, and the renders after it are whole', async () => {
  const result = await page.evaluate(async () => {
    const long = new Float32Array(48000 * 120).map((_, i) => 0.3 * Math.sin(i / 20));
    const controller = new AbortController();
    const shares = [];
    const render = window.kestrovaine.render(long, { gain: 80 }, {
      signal: controller.signal,
      onProgress: (share) => {
        shares.push(share);
        controller.abort();
      },
    });
    const outcome = await render.then(() => 'resolved', (e) => e.name);
    return { outcome, shares: shares.length, first: shares[0] };
  });
  assert.equal(result.outcome, 'AbortError');
  assert.ok(result.shares >= 1 && result.first > 0 && result.first < 1, JSON.stringify(result));
  assert.deepEqual(await renderMany(3), { renders: 3 });
});

test('a render that cannot run fails with a clear error, and the next render works', async () => {
  const error = await page.evaluate(async () => {
    // A cancelled render ends the worker; the next render starts another, which is kept from
    // loading.
    const controller = new AbortController();
    await window.kestrovaine.render(new Float32Array(48000 * 60), {}, {
      signal: controller.signal, onProgress: () => controller.abort(),
    }).catch(() => {});
    const real = window.Worker;
    // A worker whose script is not there, as when the page's files are half deployed.
    window.Worker = class extends real {
      constructor(url, options) {
        super(new URL('./no-such-worker.js', url), options);
      }
    };
    try {
      await window.kestrovaine.render(new Float32Array(4800), {});
      return null;
    } catch (e) {
      return e.message;
    } finally {
      window.Worker = real;
    }
  });
  assert.match(error ?? 'it resolved', /^the render failed/);
  assert.deepEqual(await renderMany(3), { renders: 3 });
});
