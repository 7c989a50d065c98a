// The WebAssembly module called with Process calls of many lengths, short and across its blocks of
// frames, gives the desktop library's output bit for bit, with gain and master moving part way.
// Under node, from the wasm preset's kestrovaine.wasm.
// Environment: KESTROVAINE_WEB_DIR (build/wasm/web), KESTROVAINE_WEB_REFERENCE (the native
// reference program).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { instantiate } from '../../web/page/wasm-instance.js';

const webDir = process.env.KESTROVAINE_WEB_DIR;
const reference = process.env.KESTROVAINE_WEB_REFERENCE;
for (const path of [join(webDir ?? '', 'kestrovaine.wasm'), reference ?? '']) {
  if (!existsSync(path)) {
    console.error(`cannot test the module's calls: no ${path} (build the wasm and default presets)`);
    process.exit(1);
  }
}

const work = mkdtempSync(join(tmpdir(), 'kestrovaine-calls-'));
after(() => rmSync(work, { recursive: true, force: true }));

const quantum = 128;
// Every length from 1 to 9, the block's 64 and its neighbours, two blocks and a quantum.
const lengths = [1, 2, 3, 4, 5, 6, 7, 8, 9, 63, 64, 65, 66, 127, 128, 100, 31];
// Knob positions in the order of the knob block: gain, master, bass, middle, treble. Only gain and
// master change, at a call boundary: they step once a frame, whatever the calls' lengths.
const before = [70, 40, 55, 45, 60];
const moved = [15, 90, 55, 45, 60];
const changeQuantum = 40;

function floats(path) {
  const bytes = readFileSync(path);
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
}

test('calls of any length give the library\'s bits, across blocks and with gain and master moving', () => {
  const riff = join(work, 'riff.f32');
  execFileSync(reference, ['riff', riff]);
  const input = floats(riff).slice(0, 90 * quantum);
  const piece = join(work, 'piece.f32');
  writeFileSync(piece, input);
  const expectedPath = join(work, 'expected.f32');
  execFileSync(reference, ['process', ...before, piece, expectedPath, changeQuantum, ...moved]);
  const expected = new Uint32Array(floats(expectedPath).slice().buffer);

  const wasm = instantiate(new WebAssembly.Module(readFileSync(join(webDir, 'kestrovaine.wasm'))));
  const knobs = new Float32Array(wasm.memory.buffer, wasm.kvKnobs(), 5);
  knobs.set(before);
  wasm.KestrovaineInit(wasm.kvKnobs());
  const framesAt = wasm.kvFrames();
  const frames = new Float32Array(wasm.memory.buffer, framesAt, 2 * quantum);
  const output = new Float32Array(input.length);
  let call = 0;
  for (let start = 0; start < input.length; ++call) {
    const change = changeQuantum * quantum;
    if (start === change) knobs.set(moved);
    const limit = start < change ? change : input.length;
    const length = Math.min(lengths[call % lengths.length], limit - start);
    for (let i = 0; i < length; ++i) frames[2 * i] = frames[2 * i + 1] = input[start + i];
    wasm.KestrovaineProcess(framesAt, length, wasm.kvKnobs(), 0, wasm.kvRunFlag());
    for (let i = 0; i < length; ++i) {
      assert.equal(frames[2 * i + 1], frames[2 * i], `both samples of frame ${start + i}`);
      output[start + i] = frames[2 * i];
    }
    start += length;
  }
  const got = new Uint32Array(output.buffer);
  const first = got.findIndex((v, i) => v !== expected[i]);
  assert.equal(first, -1, `frame ${first} differs from the library's (call lengths ${lengths})`);
});
