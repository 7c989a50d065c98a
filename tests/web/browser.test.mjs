// The page in Debian's Chromium, headless, against the desktop library: it loads with no error
// and no request to another origin, its knobs work and change the sound, its renders equal the
// library's 128-frame calls bit for bit, live input reaches the output, and two nodes keep
// their own states.
// Environment: KESTROVAINE_WEB_DIR (build/wasm/web), KESTROVAINE_WEB_REFERENCE (the native
// reference program). Fails, saying what is missing, when a prerequisite is.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';

const webDir = process.env.KESTROVAINE_WEB_DIR;
const reference = process.env.KESTROVAINE_WEB_REFERENCE;
const chromium = process.env.KESTROVAINE_CHROMIUM ?? '/usr/bin/chromium';
const version = process.env.KESTROVAINE_VERSION;

function missing(what) {
  console.error(`cannot test the page: ${what}`);
  process.exit(1);
}
if (!webDir || !existsSync(join(webDir, 'kestrovaine.wasm'))) {
  missing(`no page at ${webDir}: build it with cmake --preset wasm && cmake --build --preset wasm`);
}
if (!reference || !existsSync(reference)) missing(`no reference program at ${reference}`);
if (!existsSync(chromium)) missing(`no ${chromium} (Debian's chromium package)`);
let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch {
  missing('no puppeteer-core: npm ci in tests/web (scripts/install-packages does it)');
}

const { knobs, presets } = await import(pathToFileURL(join(webDir, 'knob-table.js')).href);
const defaults = Object.fromEntries(knobs.map((k) => [k.symbol, k.default]));
const work = mkdtempSync(join(tmpdir(), 'kestrovaine-web-'));
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.svg': 'image/svg+xml', '.f32': 'application/octet-stream' };
// The page, and under /reference/ the native outputs it is compared with.
const served = [];
const server = createServer((request, response) => {
  const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
  served.push(path);
  const file = path.startsWith('/reference/')
    ? join(work, normalize(path.slice('/reference/'.length)))
    : join(webDir, normalize(path === '/' ? 'index.html' : path));
  if (!existsSync(file)) {
    problems.push(`not found: ${path}`);
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
  response.end(readFileSync(file));
});
let origin;
let browser;
let page;
const problems = [];
const outside = [];

function native(name, input, knobValues, change) {
  const output = join(work, `${name}.f32`);
  const args = (k) => knobs.map((info) => String(k[info.symbol]));
  const tail = change ? [String(change.block), ...args(change.knobs)] : [];
  execFileSync(reference, ['process', ...args(knobValues), join(work, input), output, ...tail]);
  return `/reference/${name}.f32`;
}

before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  execFileSync(reference, ['riff', join(work, 'riff.f32')]);
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: join(work, 'profile'),
    args: [
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  page = await browser.newPage();
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const url = request.url();
    if (url.startsWith(`${origin}/`) || url.startsWith('data:') || url.startsWith('blob:')) {
      request.continue();
    } else {
      outside.push(url);
      request.abort();
    }
  });
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warn') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('requestfailed', (request) => problems.push(`failed: ${request.url()}`));
  await page.goto(`${origin}/`, { waitUntil: 'load' });
  await page.evaluate(() => window.kestrovaine.ready);
});

after(async () => {
  await browser?.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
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
  assert.deepEqual(outside, []);
  assert.deepEqual(problems, []);
  for (const file of ['/index.html', '/kestrovaine.wasm', '/knob-table.js']) {
    assert.ok(served.includes(file) || (file === '/index.html' && served.includes('/')), file);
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

test('the five knobs are there, work by keyboard, mouse and touch, and change the sound', async () => {
  const sliders = await page.$$eval('input[type=range][data-knob]', (all) =>
    all.map((s) => ({ label: s.labels[0].textContent, min: s.min, max: s.max, value: s.value })));
  assert.deepEqual(sliders.map((s) => s.label), ['Gain', 'Master', 'Bass', 'Middle', 'Treble']);
  for (const s of sliders) assert.deepEqual([s.min, s.max, s.value], ['0', '100', '50']);

  await page.focus('#knob-gain');
  await page.keyboard.press('ArrowRight');
  assert.equal((await page.evaluate(() => window.kestrovaine.knobs())).gain, 51);
  await page.keyboard.press('End');
  assert.equal((await page.evaluate(() => window.kestrovaine.knobs())).gain, 100);
  const box = await (await page.$('#knob-treble')).boundingBox();
  await page.mouse.click(box.x + 2, box.y + box.height / 2);
  assert.equal((await page.evaluate(() => window.kestrovaine.knobs())).treble, 0);
  await page.setViewport({ width: 1000, height: 1200, hasTouch: true });
  const bass = await (await page.$('#knob-bass')).boundingBox();
  await page.touchscreen.tap(bass.x + bass.width - 2, bass.y + bass.height / 2);
  assert.equal((await page.evaluate(() => window.kestrovaine.knobs())).bass, 100);
  await page.click('button[data-preset="crunch"]');
  assert.deepEqual(await page.evaluate(() => window.kestrovaine.knobs()), presets[1].knobs);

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
    const wav = await (await fetch(document.getElementById('download').href)).arrayBuffer();
    const got = new Uint32Array(wav, 44);
    const want = new Uint32Array(await (await fetch(refPath)).arrayBuffer());
    const format = new DataView(wav).getUint16(20, true);
    return { format, length: got.length, expected: want.length, same: got.every((v, i) => v === want[i]) };
  }, expected);
  assert.deepEqual(result, { format: 3, length: result.expected, expected: result.expected, same: true });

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
  assert.match(dropped, /^dropped\.wav \(9\.\d s\)$/);
});

test('render refuses what it cannot process, with a clear error', async () => {
  const cases = [
    ['no samples', 'new Float32Array(0)', '{}', /non-empty Float32Array/],
    ['not a Float32Array', '[0.1, 0.2]', '{}', /non-empty Float32Array/],
    ['a knob past its range', 'new Float32Array(128)', '{ gain: 101 }', /gain must be a number from 0 to 100/],
    ['a knob that is not a number', 'new Float32Array(128)', '{ treble: "loud" }', /treble must be/],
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
  await page.waitForFunction(() => window.kestrovaine.node() !== null);
  const heard = await page.waitForFunction(() => {
    const { input, output } = window.kestrovaine.levels();
    return input > -40 && output > -40 && { input, output };
  }, { timeout: 10000, polling: 50 });
  const levels = await heard.jsonValue();
  return levels;
}

test('the riff and live input play through the page\'s node, and A/B gives the dry input', async () => {
  const riff = await playAndListen('riff');
  assert.ok(riff.output > -40, JSON.stringify(riff));
  // Processed, the riff comes out at another level than it goes in; dry, out is in.
  assert.ok(Math.abs(riff.output - riff.input) > 0.01, JSON.stringify(riff));
  // A knob turned while playing reaches the node's AudioParam.
  await page.focus('#knob-master');
  await page.keyboard.press('Home');
  await page.waitForFunction(() => window.kestrovaine.node().parameters.get('master').value === 0,
    { timeout: 5000, polling: 50 });
  await page.click('button[data-preset="crunch"]');
  await page.click('#bypass');
  await page.waitForFunction(() => {
    const { input, output } = window.kestrovaine.levels();
    return input > -40 && Math.abs(output - input) < 0.01;
  }, { timeout: 10000, polling: 50 });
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
