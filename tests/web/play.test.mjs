// Play and Stop clicked as a person does, quickly and more than once, and with sources changed
// and files opened while playing: one source sounds at a time, and the state shown is the state
// heard. The page's sources are counted by wrapping the browser's own, not by asking the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { evaluateQuietly, reference, startPage, until } from './page_harness.mjs';

// Counts the buffer sources started and not yet stopped, and the live input tracks still open.
function countSources() {
  window.sounding = new Set();
  const { start, stop } = AudioBufferSourceNode.prototype;
  AudioBufferSourceNode.prototype.start = function (...args) {
    window.sounding.add(this);
    this.addEventListener('ended', () => window.sounding.delete(this));
    return start.apply(this, args);
  };
  AudioBufferSourceNode.prototype.stop = function (...args) {
    window.sounding.delete(this);
    return stop.apply(this, args);
  };
  window.tracks = [];
  const getUserMedia = MediaDevices.prototype.getUserMedia;
  MediaDevices.prototype.getUserMedia = async function (...args) {
    const stream = await getUserMedia.apply(this, args);
    window.tracks.push(...stream.getTracks());
    return stream;
  };
  window.heard = () => window.sounding.size + window.tracks.filter((t) => t.readyState === 'live').length;
}

// What the page shows and what sounds: its Play button, its status line, the sources the browser
// runs and the output's level.
const stateExpression = `({
  button: document.getElementById('play').textContent,
  status: document.getElementById('status').textContent,
  sources: window.heard(),
  output: Math.max(-999, window.kestrovaine.levels().output),
  notice: document.getElementById('audio-state').hidden ? null : document.getElementById('audio-state').textContent,
})`;
const state = (page) => evaluateQuietly(page, stateExpression);

const settle = (page) => new Promise((resolve) => setTimeout(resolve, 600)).then(() => state(page));

function assertPlaying(s, what) {
  assert.equal(s.button, 'Stop', `${what}: ${JSON.stringify(s)}`);
  assert.match(s.status, /^Playing/, what);
  assert.equal(s.sources, 1, `${what}: ${JSON.stringify(s)}`);
}

function assertStopped(s, what, status = 'Stopped') {
  assert.equal(s.button, 'Play', `${what}: ${JSON.stringify(s)}`);
  assert.equal(s.status, status, `${what}: ${JSON.stringify(s)}`);
  assert.equal(s.sources, 0, `${what}: ${JSON.stringify(s)}`);
}

describe('with sound allowed', () => {
  let harness;
  let page;
  before(async () => {
    harness = await startPage({ init: countSources });
    page = harness.page;

    const riff = join(harness.work, 'riff.f32');
    execFileSync(reference, ['riff', riff]);
    // The riff's first two seconds as a 16-bit WAV file.
    const samples = new Float32Array(readFileSync(riff).buffer.slice(0, 4 * 96000));
    const pcm = Buffer.alloc(2 * samples.length);
    samples.forEach((v, i) => pcm.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32768))), 2 * i));
    const header = Buffer.alloc(44);
    header.write('RIFF', 0);
    header.writeUInt32LE(36 + pcm.length, 4);
    header.write('WAVEfmt ', 8);
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20);
    header.writeUInt16LE(1, 22);
    header.writeUInt32LE(48000, 24);
    header.writeUInt32LE(96000, 28);
    header.writeUInt16LE(2, 32);
    header.writeUInt16LE(16, 34);
    header.write('data', 36);
    header.writeUInt32LE(pcm.length, 40);
    writeFileSync(join(harness.work, 'take.wav'), Buffer.concat([header, pcm]));
  });
  after(async () => {
    await harness?.close();
  });

  test('clicks on Play: one plays, two stop, three play one source', async () => {
    // [clicks, playing afterwards]
    for (const [clicks, plays] of [[1, true], [1, false], [2, false], [3, true], [2, true], [3, false]]) {
      await page.click('#play', { count: 1, delay: 0 });
      for (let i = 1; i < clicks; ++i) await page.click('#play', { delay: 0 });
      const s = await settle(page);
      const what = `${clicks} clicks`;
      if (plays) {
        assertPlaying(s, what);
        assert.ok(s.output > -40, `${what}: ${JSON.stringify(s)}`);
      } else {
        assertStopped(s, what);
        assert.equal(s.output, -999, `${what}: ${JSON.stringify(s)}`);
      }
    }
  });

  test('another source while playing replaces the one playing, live input too', async () => {
    await page.click('input[name=source][value=live]');
    await page.click('#play');
    assertPlaying(await settle(page), 'live');
    await page.click('input[name=source][value=riff]');
    await page.click('input[name=source][value=live]');
    await page.click('input[name=source][value=riff]');
    const s = await settle(page);
    assertPlaying(s, 'riff after quick changes');
    assert.equal(await page.evaluate(() => window.tracks.filter((t) => t.readyState === 'live').length), 0);
    await page.click('#play');
    assertStopped(await settle(page), 'stopped');
  });

  test('a file opened while the riff plays is what plays next', async () => {
    await page.click('#play');
    assertPlaying(await settle(page), 'riff');
    await (await page.$('#file')).uploadFile(join(harness.work, 'take.wav'));
    await until(page, () => document.getElementById('file-name').textContent.startsWith('take.wav'));
    const s = await settle(page);
    assertPlaying(s, 'file');
    assert.equal(await page.evaluate(() => document.querySelector('input[name=source]:checked').value), 'file');
    assert.equal(await page.evaluate(() => [...window.sounding][0].buffer.length), 96000);
    // A file that does not decode stops the file it replaces, which is no longer there to render.
    writeFileSync(join(harness.work, 'broken.wav'), Buffer.from('RIFF\x04\x00\x00\x00WAVEjunk'));
    await (await page.$('#file')).uploadFile(join(harness.work, 'broken.wav'));
    await until(page, () => document.getElementById('status').textContent.startsWith('Cannot read broken.wav'));
    const failed = await settle(page);
    assertStopped(failed, 'after a failed decode', failed.status);
    assert.match(failed.status, /^Cannot read broken\.wav: /);
    assert.equal(await page.$eval('#render', (b) => b.disabled), true);
    assert.equal(await page.evaluate(() => window.kestrovaine.file()), null);
  });
});

describe('with Chromium\'s rule that sound waits for a gesture', () => {
  let harness;
  let page;
  before(async () => {
    harness = await startPage({ init: countSources, autoplay: 'document-user-activation-required', gesture: false });
    page = harness.page;
  });
  after(async () => {
    await harness?.close();
  });

  test('a Play without a gesture says why it waits, and a click then plays one source', async () => {
    // A click made by script carries no user activation.
    await evaluateQuietly(page, "document.getElementById('play').click()");
    let s = await settle(page);
    assert.match(s.status, /^Waiting for sound: the browser lets a page play only after a click or a key press on it\. Click Play\.$/);
    assert.equal(s.notice, 'Sound is suspended: the browser plays a page\'s sound only after a click or a key press on it. Click Play.');
    assert.equal(s.sources, 0, JSON.stringify(s));
    assert.equal(s.button, 'Play', JSON.stringify(s));
    await page.click('#play');
    s = await settle(page);
    assertPlaying(s, 'after the click');
    assert.equal(s.notice, null);
    await page.click('#play');
    assertStopped(await settle(page), 'stopped');
  });
});
