// The page in Debian's Chromium, headless, against the desktop library: it loads with no error
// and no request to another origin, its knobs work and change the sound, its renders equal the
// library's 128-frame calls bit for bit, live input reaches the output, and two nodes keep
// their own states.
// Environment: KESTROVAINE_WEB_DIR (build/wasm/web), KESTROVAINE_WEB_REFERENCE (the native
// reference program). Fails, saying what is missing, when a prerequisite is.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { defaults, knobs, presets, startPage, until } from './page_harness.mjs';

let harness;
const version = process.env.KESTROVAINE_VERSION;
let page;
let work;
let problems;
let native;

before(async () => {
  harness = await startPage();
  ({ page, work, problems, native } = harness);
  const { execFileSync } = await import('node:child_process');
  execFileSync(process.env.KESTROVAINE_WEB_REFERENCE, ['riff', join(work, 'riff.f32')]);
});

after(async () => {
  await harness?.close();
});

// Renders in the page and compares with a served native output, bit for bit.
async function renderMatches(path, knobValues, change) {
  return page.evaluate(async (refPath, values, change) => {
    const riff = await window.kestrovaine.demoRiff();
    let wet;
    if (change) {
      const context = new OfflineAudioContext({ numberOfChannels: 1, length: riff.length, sampleRate: 48000 });
      const buffer = new AudioBuffer({ numberOfChannels: 1, length: riff.length, sampleRate: 48000 });
      buffer.copyToChannel(riff, 0);
      const source = new AudioBufferSourceNode(context, { buffer });
      const node = await window.kestrovaine.createNode(context, values);
      const at = (change.block * 128) / 48000;
      for (const [symbol, v] of Object.entries(change.knobs)) node.parameters.get(symbol).setValueAtTime(v, at);
      source.connect(node).connect(context.destination);
      source.start(0);
      wet = (await context.startRendering()).getChannelData(0);
    } else {
      wet = await window.kestrovaine.render(riff, values);
    }
    const expected = new Uint32Array(await (await fetch(refPath)).arrayBuffer());
    const got = new Uint32Array(wet.buffer, wet.byteOffset, wet.length);
    let differing = 0;
    let first = -1;
    for (let i = 0; i < expected.length; ++i) {
      if (got[i] !== expected[i]) {
        if (first < 0) first = i;
        ++differing;
      }
    }
    return { length: got.length, expected: expected.length, differing, first };
  }, path, knobValues, change ?? null);
}

test('the page loads with no error and no request to another origin', async () => {
  assert.deepEqual(harness.outside, []);
  assert.deepEqual(problems, []);
  for (const file of ['/index.html', '/kestrovaine.wasm', '/knob-table.js']) {
    assert.ok(harness.served.includes(file) || (file === '/index.html' && harness.served.includes('/')), file);
  }
  assert.equal(await page.$eval('#version', (e) => e.textContent), `Kestrovaine ${version}`);
});

test('the demo riff is the command\'s, sample for sample', async () => {
  const result = await page.evaluate(async () => {
    const riff = await window.kestrovaine.demoRiff();
    const expected = new Uint32Array(await (await fetch('/reference/riff.f32')).arrayBuffer());
    const got = new Uint32Array(riff.buffer);
    return { length: got.length, expected: expected.length, same: got.every((v, i) => v === expected[i]) };
  });
  assert.equal(result.length, result.expected);
  assert.ok(result.same);
});

test('render equals the desktop library called in 128-frame blocks, bit for bit', async () => {
  const cases = [
    ['defaults', defaults],
    ...presets.map((p) => [p.symbol, p.knobs]),
    ['all-zero', Object.fromEntries(knobs.map((k) => [k.symbol, k.minimum]))],
    ['all-full', Object.fromEntries(knobs.map((k) => [k.symbol, k.maximum]))],
  ];
  for (const [name, values] of cases) {
    const result = await renderMatches(native(name, 'riff.f32', values), values);
    assert.equal(result.length, result.expected, name);
    assert.equal(result.differing, 0, `${name}: ${JSON.stringify(result)}`);
  }
  // Knobs moved mid-way as AudioParams, smoothed by the module from that quantum on.
  const [clean, full] = [presets[0].knobs, presets.at(-1).knobs];
  const change = { block: 1000, knobs: full };
  const result = await renderMatches(native('moved', 'riff.f32', clean, change), clean, change);
  assert.equal(result.differing, 0, `moved: ${JSON.stringify(result)}`);
});

test('the five knobs are there, turn by keyboard, mouse and touch, and change the sound', async () => {
  const dials = await page.$$eval('[role=slider][data-knob]', (all) =>
    all.map((d) => ({ label: document.getElementById(d.getAttribute('aria-labelledby')).textContent,
      min: d.getAttribute('aria-valuemin'), max: d.getAttribute('aria-valuemax'),
      value: d.getAttribute('aria-valuenow'), shown: d.parentElement.querySelector('output').textContent })));
  assert.deepEqual(dials.map((s) => s.label), ['Gain', 'Master', 'Bass', 'Middle', 'Treble']);
  for (const s of dials) assert.deepEqual([s.min, s.max, s.value, s.shown], ['0', '100', '50', '50']);
  const knobValues = () => page.evaluate(() => window.kestrovaine.knobs());

  await page.focus('#knob-gain');
  await page.keyboard.press('ArrowRight');
  assert.equal((await knobValues()).gain, 51);
  await page.keyboard.press('PageDown');
  assert.equal((await knobValues()).gain, 41);
  await page.keyboard.press('End');
  assert.equal((await knobValues()).gain, 100);
  assert.equal(await page.$eval('#knob-gain', (d) => [d.getAttribute('aria-valuenow'),
    d.parentElement.querySelector('output').textContent].join()), '100,100');
  // A drag down turns a knob down, a drag up turns it up; a double click sets its default.
  const drag = async (id, dy) => {
    const box = await (await page.$(id)).boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 10; ++i) await page.mouse.move(x, y + (dy * i) / 10);
    await page.mouse.up();
  };
  await drag('#knob-treble', 300);
  assert.equal((await knobValues()).treble, 0);
  await drag('#knob-treble', -40);
  assert.equal((await knobValues()).treble, 20);
  await page.click('#knob-treble', { count: 2 });
  assert.equal((await knobValues()).treble, 50);
  await page.setViewport({ width: 1000, height: 1200, hasTouch: true });
  const bass = await (await page.$('#knob-bass')).boundingBox();
  const [bx, by] = [bass.x + bass.width / 2, bass.y + bass.height / 2];
  await page.touchscreen.touchStart(bx, by);
  for (let i = 1; i <= 10; ++i) await page.touchscreen.touchMove(bx, by - 15 * i);
  await page.touchscreen.touchEnd();
  assert.equal((await knobValues()).bass, 100);
  await page.click('button[data-preset="crunch"]');
  assert.deepEqual(await knobValues(), presets[1].knobs);

  // Each knob alone, turned from 50, changes the rendered riff.
  const outputs = await page.evaluate(async (symbols) => {
    const riff = (await window.kestrovaine.demoRiff()).subarray(0, 48000);
    const base = await window.kestrovaine.render(riff, {});
    const changed = {};
    for (const symbol of symbols) {
      const wet = await window.kestrovaine.render(riff, { [symbol]: 90 });
      changed[symbol] = wet.some((v, i) => v !== base[i]);
    }
    return changed;
  }, knobs.map((k) => k.symbol));
  assert.deepEqual(outputs, Object.fromEntries(knobs.map((k) => [k.symbol, true])));
});

// A mono 32-bit float WAV file of raw float32 samples, as a player would open one.
function floatWav(rawPath, wavPath) {
  const data = readFileSync(rawPath);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(4 * 48000, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(wavPath, Buffer.concat([header, data]));
}

test('an opened file renders to a WAV download equal to the desktop library\'s; a dropped one opens', async () => {
  const crunch = presets.find((p) => p.symbol === 'crunch').knobs;
  const expected = native('file-crunch', 'riff.f32', crunch);
  floatWav(join(work, 'riff.f32'), join(work, 'riff.wav'));
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'deny' });
  await (await page.$('#file')).uploadFile(join(work, 'riff.wav'));
  await page.waitForSelector('#render:not([disabled])');
  await page.click('button[data-preset="crunch"]');
  await page.click('#render');
  await page.waitForSelector('#download:not(.hidden)');
  const result = await page.evaluate(async (refPath) => {
    const link = document.getElementById('download');
    const wav = await (await fetch(link.href)).arrayBuffer();
    const view = new DataView(wav);
    const chunks = {};
    for (let at = 12; at + 8 <= wav.byteLength;) {
      const id = String.fromCharCode(...new Uint8Array(wav, at, 4));
      chunks[id] = { at: at + 8, size: view.getUint32(at + 4, true) };
      at += 8 + chunks[id].size + (chunks[id].size & 1);
    }
    const fmt = chunks['fmt '].at;
    const data = new Uint8Array(wav, chunks.data.at, chunks.data.size).slice();
    const frames = new Float32Array(data.buffer);
    const channels = [0, 1].map((c) => frames.filter((_, i) => i % 2 === c));
    const want = new Float32Array(await (await fetch(refPath)).arrayBuffer());
    const same = (a) => a.length === want.length && a.every((v, i) => Object.is(v, want[i]));
    return { name: link.download, format: view.getUint16(fmt, true), channels: view.getUint16(fmt + 2, true),
      rate: view.getUint32(fmt + 4, true), same: channels.map(same) };
  }, expected);
  assert.deepEqual(result, { name: 'riff-crunch.wav', format: 3, channels: 2, rate: 48000, same: [true, true] });

  // A file dropped on the page is opened the same way.
  const dropped = await page.evaluate(async () => {
    const bytes = await (await fetch(document.getElementById('download').href)).arrayBuffer();
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'dropped.wav', { type: 'audio/wav' }));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer }));
    return new Promise((resolve) => {
      const poll = () => {
        const name = document.getElementById('file-name').textContent;
        if (name.startsWith('dropped.wav')) resolve(name);
        else setTimeout(poll, 20);
      };
      poll();
    });
  });
  assert.match(dropped, /^dropped\.wav \(9\.\d s, 48000 Hz, 2 channels\)$/);
});

test('render refuses what it cannot process, with a clear error', async () => {
  const cases = [
    ['no samples', 'new Float32Array(0)', '{}', /non-empty Float32Array/],
    ['not a Float32Array', '[0.1, 0.2]', '{}', /non-empty Float32Array/],
    ['a knob past its range', 'new Float32Array(128)', '{ gain: 101 }', /gain must be a number from 0 to 100/],
    ['a knob that is not a number', 'new Float32Array(128)', '{ treble: "loud" }', /treble must be a number from 0 to 100, not the string "loud"/],
    ['a knob set to null', 'new Float32Array(128)', '{ gain: null }', /gain must be a number from 0 to 100, not null/],
    ['a knob set to NaN', 'new Float32Array(128)', '{ bass: NaN }', /bass must be a number from 0 to 100, not NaN/],
    ['a misspelt knob', 'new Float32Array(128)', '{ gian: 100 }', /unknown knob "gian": the knobs are gain, master, bass, middle, treble/],
    ['null for the knobs', 'new Float32Array(128)', 'null', /knobs must be an object such as \{ gain: 60 \}, not null/],
    ['a number for the knobs', 'new Float32Array(128)', '60', /knobs must be an object .*, not 60/],
    ['a string for the knobs', 'new Float32Array(128)', '"crunch"', /knobs must be an object .*, not the string "crunch"/],
    ['an array for the knobs', 'new Float32Array(128)', '[60]', /knobs must be an object .*, not an array/],
    ['more than 30 minutes', 'new Float32Array(30 * 60 * 48000 + 1)', '{}',
      /render takes at most 30 minutes \(86400000 samples at 48000 Hz\), not 30\.0 minutes/],
  ];
  for (const [name, samples, values, message] of cases) {
    const error = await page.evaluate(
      (samples, values) => window.kestrovaine.render(eval(samples), eval(`(${values})`)).then(
        () => null, (e) => e.message), samples, values);
    assert.match(error ?? 'resolved', message, name);
  }
});

test('the tone stack\'s response follows the tone knobs and nothing else', async () => {
  // [knob, frequency where it acts, least swing in dB from 0 to 100]
  const cases = [['bass', 60, 6], ['middle', 500, 2], ['treble', 8000, 6], ['gain', 500, 0],
    ['master', 500, 0]];
  const swings = await page.evaluate(async (cases) => {
    const at = async (values, f) => (await window.kestrovaine.toneResponse(values, Float64Array.of(f)))[0];
    const out = [];
    for (const [knob, f] of cases) out.push((await at({ [knob]: 100 }, f)) - (await at({ [knob]: 0 }, f)));
    return out;
  }, cases);
  cases.forEach(([knob, , least], i) => {
    if (least === 0) assert.equal(swings[i], 0, knob);
    else assert.ok(Math.abs(swings[i]) > least, `${knob}: ${swings[i]} dB`);
  });
});

async function playAndListen(sourceValue) {
  await page.click(`input[name=source][value=${sourceValue}]`);
  await page.click('#play');
  return until(page, () => {
    const { input, output } = window.kestrovaine.levels();
    return window.kestrovaine.playing() === 'playing' && input > -40 && output > -40 && { input, output };
  });
}

// The output's mean power over a second, in dB.
const outputPower = () => page.evaluate(() => new Promise((resolve) => {
  let sum = 0;
  let count = 0;
  const started = performance.now();
  const poll = () => {
    const { outputRms } = window.kestrovaine.levels();
    if (Number.isFinite(outputRms)) {
      sum += 10 ** (outputRms / 10);
      ++count;
    }
    if (performance.now() - started < 1000) requestAnimationFrame(poll);
    else resolve(10 * Math.log10(sum / count));
  };
  poll();
}));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('the riff and live input play through the page\'s node, and A/B gives the dry input at the processed loudness', async () => {
  const riff = await playAndListen('riff');
  // Processed, the riff comes out at another level than it goes in.
  assert.ok(Math.abs(riff.output - riff.input) > 0.01, JSON.stringify(riff));
  // A knob turned while playing reaches the node's AudioParam.
  await page.focus('#knob-master');
  await page.keyboard.press('Home');
  await until(page, () => window.kestrovaine.node().parameters.get('master').value === 0);
  await page.click('button[data-preset="crunch"]');
  await pause(3000);
  const processed = await outputPower();
  await page.click('#bypass');
  // Dry, the output is the input scaled to the processed sound's loudness (12 dB more at crunch).
  const dry = await until(page, () => {
    const l = window.kestrovaine.levels();
    return l.input > -40 && Math.abs(l.output - l.input - l.match) < 0.3 && l;
  });
  assert.ok(dry.match > 6, JSON.stringify(dry));
  const dryPower = await outputPower();
  assert.ok(Math.abs(dryPower - processed) < 3, `processed ${processed} dB, dry ${dryPower} dB`);
  await page.click('#bypass');
  await page.click('#play');
  const live = await playAndListen('live');
  assert.ok(live.output > -40, JSON.stringify(live));
  await page.click('#play');
  assert.deepEqual(problems, []);
});

test('two nodes on one page keep their own states', async () => {
  const [a, b] = [presets[0].knobs, presets.at(-1).knobs];
  const result = await page.evaluate(async (a, b) => {
    const riff = (await window.kestrovaine.demoRiff()).subarray(0, 96000);
    const reversed = riff.slice().reverse();
    const alone = [await window.kestrovaine.render(riff, a), await window.kestrovaine.render(reversed, b)];
    const context = new OfflineAudioContext({ numberOfChannels: 2, length: riff.length, sampleRate: 48000 });
    const merger = new ChannelMergerNode(context, { numberOfInputs: 2 });
    const inputs = [riff, reversed];
    const knobSets = [a, b];
    for (let i = 0; i < 2; ++i) {
      const buffer = new AudioBuffer({ numberOfChannels: 1, length: riff.length, sampleRate: 48000 });
      buffer.copyToChannel(inputs[i], 0);
      const source = new AudioBufferSourceNode(context, { buffer });
      const node = await window.kestrovaine.createNode(context, knobSets[i]);
      source.connect(node).connect(merger, 0, i);
      source.start(0);
    }
    merger.connect(context.destination);
    const together = await context.startRendering();
    return [0, 1].map((i) => {
      const got = together.getChannelData(i);
      return got.every((v, n) => Object.is(v, alone[i][n])) && alone[i].some((v) => v !== 0);
    });
  }, a, b);
  assert.deepEqual(result, [true, true]);
});
