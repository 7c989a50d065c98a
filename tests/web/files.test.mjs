// Files as the command treats them: WAV decoded by the page's own code to libsndfile's samples,
// a file at another rate rendered through the design rate and back to its own, a download named
// after the input and the setting that sox reads without a warning, a WAV that ends early said to.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, statSync, truncateSync, copyFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { command, presets, reference, startPage, until } from './page_harness.mjs';

let harness;
let page;
let work;

before(async () => {
  harness = await startPage();
  ({ page, work } = harness);
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'deny' });
});

after(async () => {
  await harness?.close();
});

// [file, sox options for the output, what is in it]
const formats = [
  ['u8.wav', ['-r', '48000', '-c', '1', '-e', 'unsigned-integer', '-b', '8'], 'synth 0.2 whitenoise gain -1'],
  ['s16-stereo-44k.wav', ['-r', '44100', '-c', '2', '-b', '16'], 'synth 0.3 whitenoise gain -0.5'],
  // Both ends of the 16-bit range, where dividing by 32767 would differ.
  ['s16-full-scale.wav', ['-r', '48000', '-c', '1', '-b', '16'], 'synth 0.2 square 100 gain 0'],
  ['s24-96k.wav', ['-r', '96000', '-c', '1', '-b', '24'], 'synth 0.2 whitenoise gain -1'],
  ['s32-stereo.wav', ['-r', '48000', '-c', '2', '-b', '32', '-e', 'signed-integer'], 'synth 0.2 whitenoise gain -1'],
  ['f32.wav', ['-r', '22050', '-c', '1', '-b', '32', '-e', 'floating-point'], 'synth 0.2 whitenoise gain -1'],
  ['f64.wav', ['-r', '48000', '-c', '1', '-b', '64', '-e', 'floating-point'], 'synth 0.2 whitenoise gain -1'],
  ['s16-6ch-extensible.wav', ['-r', '48000', '-c', '6', '-b', '16'], 'synth 0.2 whitenoise gain -1'],
];

test('WAV files decode in the page to the samples libsndfile gives the command', async () => {
  for (const [name, options, what] of formats) {
    execFileSync('sox', ['-V1', '-D', '-R', '-n', ...options, join(work, name), ...what.split(' ')]);
    const [rate, channels] = execFileSync(reference, ['decode', join(work, name), join(work, `${name}.f32`)])
      .toString().trim().split(' ').map(Number);
    const result = await page.evaluate(async (name) => {
      const { readWav } = await import('/wav.js');
      const wav = readWav(await (await fetch(`/reference/${name}`)).arrayBuffer());
      const want = new Float32Array(await (await fetch(`/reference/${name}.f32`)).arrayBuffer());
      let differing = 0;
      for (let n = 0; n < wav.frames; ++n) {
        for (let c = 0; c < wav.channels; ++c) {
          if (!Object.is(wav.samples[c][n], want[n * wav.channels + c])) ++differing;
        }
      }
      return { rate: wav.rate, channels: wav.channels, samples: wav.frames * wav.channels, wanted: want.length,
        differing, endsEarly: wav.endsEarly };
    }, name);
    assert.deepEqual(result, { rate, channels, samples: result.wanted, wanted: result.wanted, differing: 0, endsEarly: null }, name);
  }
});

test('a WAV in an encoding the page does not read, and another format, are left to the browser\'s decoder', async () => {
  for (const [name, options] of [['ulaw.wav', ['-e', 'u-law']], ['take.flac', []]]) {
    execFileSync('sox', ['-V1', '-D', '-R', '-n', '-r', '44100', '-c', '1', ...options, join(work, name), 'synth', '0.5', 'pluck', 'E2']);
    await (await page.$('#file')).uploadFile(join(work, name));
    const opened = await until(page, (name) => window.kestrovaine.file()?.name === name && window.kestrovaine.file(), name);
    // The browser gives them at its context's rate.
    assert.deepEqual([opened.decoder, opened.rate, opened.frames], ['browser', 48000, 24000], name);
  }
});

// Opens a file by the page's file button, renders it with the preset and gives the download.
async function renderInPage(path, preset) {
  await (await page.$('#file')).uploadFile(path);
  const name = path.split('/').at(-1);
  await until(page, (name) => document.getElementById('file-name').textContent.startsWith(name), name);
  await page.click(`button[data-preset="${preset}"]`);
  const before = await page.$eval('#download', (a) => a.href);
  await page.click('#render');
  await until(page, (before) => {
    const a = document.getElementById('download');
    return !a.classList.contains('hidden') && a.href !== before && document.getElementById('render').disabled === false;
  }, before, 60000);
  return page.evaluate(async () => {
    const link = document.getElementById('download');
    const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
    return { name: link.download, bytes: Array.from(bytes), status: document.getElementById('status').textContent };
  });
}

function wavSamples(bytes) {
  const buffer = Buffer.from(bytes);
  let at = 12;
  let fmt = null;
  while (at + 8 <= buffer.length) {
    const id = buffer.toString('latin1', at, at + 4);
    const size = buffer.readUInt32LE(at + 4);
    if (id === 'fmt ') fmt = { channels: buffer.readUInt16LE(at + 10), rate: buffer.readUInt32LE(at + 12) };
    if (id === 'data') {
      const data = buffer.subarray(at + 8, at + 8 + size);
      return { ...fmt, samples: new Float32Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length)) };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// Compares two interleaved renders: their lengths, the largest difference and the difference's
// level against the signal's.
function compare(got, want) {
  let most = 0;
  let error = 0;
  let power = 0;
  for (let i = 0; i < want.length; ++i) {
    const d = Math.abs(got[i] - want[i]);
    most = Math.max(most, d);
    error += d * d;
    power += want[i] * want[i];
  }
  return { length: got.length, expected: want.length, most, errorDb: 10 * Math.log10(error / power) };
}

test('a 16-bit file at 48 kHz renders in the page to the command\'s output, bit for bit', async () => {
  const input = join(work, 'take48.wav');
  execFileSync('sox', ['-V1', '-D', '-R', '-n', '-r', '48000', '-c', '2', '-b', '16', input, 'synth', '2', 'pluck', 'E2', 'pluck', 'B2', 'gain', '-6']);
  const crunch = presets.find((p) => p.symbol === 'crunch').knobs;
  const knobArgs = Object.entries(crunch).flatMap(([k, v]) => [`--${k}`, String(v)]);
  execFileSync(command, ['render', input, '-o', join(work, 'take48-command.wav'), '-q', ...knobArgs]);
  const rendered = await renderInPage(input, 'crunch');
  assert.equal(rendered.name, 'take48-crunch.wav');
  const got = wavSamples(rendered.bytes);
  const want = wavSamples(readFileSync(join(work, 'take48-command.wav')));
  assert.deepEqual([got.rate, got.channels], [48000, 2]);
  assert.deepEqual(compare(got.samples, want.samples), { length: want.samples.length, expected: want.samples.length, most: 0, errorDb: -Infinity });
});

test('a 44.1 kHz file renders at its own rate, through 48 kHz and back, close to the command\'s', async () => {
  const input = join(work, 'take44.wav');
  execFileSync('sox', ['-V1', '-D', '-R', '-n', '-r', '44100', '-c', '1', '-b', '16', input, 'synth', '2', 'pluck', 'E2', 'pluck', 'B2', 'gain', '-6']);
  const full = presets.at(-1);
  const knobArgs = Object.entries(full.knobs).flatMap(([k, v]) => [`--${k}`, String(v)]);
  execFileSync(command, ['render', input, '-o', join(work, 'take44-command.wav'), '-q', ...knobArgs]);
  const rendered = await renderInPage(input, full.symbol);
  assert.equal(rendered.name, `take44-${full.symbol}.wav`);
  assert.match(rendered.status, /^Rendered 2\.0 s at 44100 Hz \(through 48000 Hz\)$/);
  const got = wavSamples(rendered.bytes);
  const want = wavSamples(readFileSync(join(work, 'take44-command.wav')));
  assert.deepEqual([got.rate, got.channels], [44100, 2]);
  const c = compare(got.samples, want.samples);
  console.log(`44.1 kHz, page against command: ${JSON.stringify(c)}`);
  assert.equal(c.length, c.expected);
  // The browser's converter is not libsoxr: the renders differ, far below the sound.
  assert.ok(c.errorDb < -30, JSON.stringify(c));
  // The download is a WAV that sox reads without a warning.
  const download = join(work, rendered.name);
  writeFileSync(download, Buffer.from(rendered.bytes));
  const soxi = spawnSync('soxi', [download], { encoding: 'utf8' });
  assert.equal(soxi.status, 0);
  assert.equal(soxi.stderr, '');
  assert.match(soxi.stdout, /Sample Rate\s+: 44100/);
});

test('a WAV that ends early is said to, and its frames render; a failed decode leaves nothing to render', async () => {
  const input = join(work, 'short.wav');
  copyFileSync(join(work, 'take48.wav'), input);
  truncateSync(input, statSync(input).size - 1001);
  await (await page.$('#file')).uploadFile(input);
  await until(page, () => document.getElementById('file-name').textContent.startsWith('short.wav'));
  const frames = Math.floor((statSync(input).size - 44) / 4);
  const claimed = 2 * 48000 * 4;
  assert.equal(await page.$eval('#status', (e) => e.textContent),
    `Loaded short.wav: it ends early (its header gives ${claimed} bytes of data, the file holds ${claimed - 1001})`);
  const rendered = await renderInPage(input, 'clean');
  assert.equal(rendered.status, `Rendered ${(frames / 48000).toFixed(1)} s; short.wav ends early (its header gives ${claimed} bytes of data, the file holds ${claimed - 1001}): rendered the ${frames} frames it holds`);
  assert.equal(wavSamples(rendered.bytes).samples.length, 2 * frames);

  writeFileSync(join(work, 'noise.wav'), Buffer.from('RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x02\x00'));
  await (await page.$('#file')).uploadFile(join(work, 'noise.wav'));
  await until(page, () => document.getElementById('status').textContent.startsWith('Cannot read noise.wav'));
  assert.equal(await page.$eval('#render', (b) => b.disabled), true);
  assert.equal(await page.$eval('#file-name', (e) => e.textContent), 'no file: open or drop one');
});

test('a long render shows its progress and can be cancelled', async () => {
  const input = join(work, 'long.wav');
  execFileSync('sox', ['-V1', '-D', '-R', '-n', '-r', '48000', '-c', '1', '-b', '16', input, 'synth', '90', 'pluck', 'E2', 'gain', '-6']);
  await (await page.$('#file')).uploadFile(input);
  await until(page, () => document.getElementById('file-name').textContent.startsWith('long.wav'));
  await page.click('#render');
  const share = await until(page, () => {
    const p = document.getElementById('progress');
    return !p.hidden && p.value > 0 && p.value;
  }, undefined, 30000);
  assert.ok(share > 0 && share < 1);
  assert.equal(await page.$eval('#cancel', (b) => b.hidden), false);
  await page.click('#cancel');
  await until(page, () => document.getElementById('status').textContent === 'Render cancelled');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('cancel').hidden,
    document.getElementById('progress').hidden, document.getElementById('render').disabled]), [true, true, false]);
});

test('the trim and the input channel render as the command\'s --input-gain and --input-channel', async () => {
  const input = join(work, 'take48.wav');
  const crunch = presets.find((p) => p.symbol === 'crunch').knobs;
  const knobArgs = Object.entries(crunch).flatMap(([k, v]) => [`--${k}`, String(v)]);
  // [trim steps of 0.5 dB, channel choice, the command's options]
  const cases = [
    [12, '2', ['--input-gain', '6', '--input-channel', '2']],
    [-7, 'mix', ['--input-gain', '-3.5', '--downmix']],
  ];
  for (const [steps, channel, options] of cases) {
    const output = join(work, `trim-${channel}.wav`);
    execFileSync(command, ['render', input, '-o', output, '-q', ...knobArgs, ...options]);
    await page.$eval('#trim', (t) => {
      t.value = '0';
      t.dispatchEvent(new Event('input'));
    });
    await page.focus('#trim');
    for (let i = 0; i < Math.abs(steps); ++i) await page.keyboard.press(steps > 0 ? 'ArrowRight' : 'ArrowLeft');
    await (await page.$('#file')).uploadFile(input);
    await until(page, () => document.getElementById('file-name').textContent.startsWith('take48.wav'));
    await page.select('#channel', channel);
    const rendered = await renderInPage(input, 'crunch');
    const got = wavSamples(rendered.bytes).samples;
    const want = wavSamples(readFileSync(output)).samples;
    assert.equal(compare(got, want).most, 0, options.join(' '));
  }
});

test('a channel the file does not have is refused, as the command refuses it', async () => {
  await (await page.$('#file')).uploadFile(join(work, 'take44.wav'));
  await until(page, () => window.kestrovaine.file()?.name === 'take44.wav');
  await page.select('#channel', '2');
  await page.click('#render');
  await until(page, () => document.getElementById('status').textContent.includes('no channel'));
  assert.equal(await page.$eval('#status', (e) => e.textContent), 'take44.wav has 1 channel: there is no channel 2');
  assert.equal(await page.$eval('#render', (b) => b.disabled), false);
  await page.select('#channel', '1');
});
