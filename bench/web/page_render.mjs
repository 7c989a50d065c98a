// How long the page takes to render five minutes of audio: window.kestrovaine.render in Debian's
// Chromium, headless, over the demo riff repeated to 5 minutes at 48 kHz, at the crunch setting.
// Prints the fastest of three renders, in wall-clock seconds, and the real-time factor.
// Usage: node bench/web/page_render.mjs [WEB_DIR]   (default: build/wasm/web)
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';

const webDir = process.argv[2] ?? 'build/wasm/web';
if (!existsSync(join(webDir, 'kestrovaine.wasm'))) {
  console.error(`no ${webDir}/kestrovaine.wasm: build the wasm preset first`);
  process.exit(1);
}
let puppeteer;
try {
  puppeteer = createRequire(new URL('../../tests/web/', import.meta.url))('puppeteer-core');
} catch {
  console.error('no puppeteer-core: npm ci in tests/web (scripts/install-packages does it)');
  process.exit(1);
}

const minutes = 5;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.svg': 'image/svg+xml' };
const server = createServer((request, response) => {
  const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
  const file = join(webDir, normalize(path === '/' ? 'index.html' : path));
  if (!existsSync(file)) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
  response.end(readFileSync(file));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const browser = await puppeteer.launch({
  executablePath: process.env.KESTROVAINE_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--no-first-run',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`, { waitUntil: 'load' });
  const seconds = await page.evaluate(async (minutes) => {
    await window.kestrovaine.ready;
    const riff = await window.kestrovaine.demoRiff();
    const samples = new Float32Array(minutes * 60 * 48000);
    for (let at = 0; at < samples.length; at += riff.length) {
      samples.set(riff.subarray(0, Math.min(riff.length, samples.length - at)), at);
    }
    const { presets } = await import('/knob-table.js');
    const crunch = presets.find((p) => p.symbol === 'crunch').knobs;
    const times = [];
    for (let run = 0; run < 3; ++run) {
      const started = performance.now();
      const wet = await window.kestrovaine.render(samples, crunch);
      times.push((performance.now() - started) / 1000);
      if (!wet.some((v) => v !== 0)) throw new Error('the render was silent');
    }
    return Math.min(...times);
  }, minutes);
  console.log(`${minutes} minutes rendered by the page in ${seconds.toFixed(1)} s ` +
    `(${((minutes * 60) / seconds).toFixed(1)}x real time, fastest of 3, Chromium ${await browser.version()})`);
} finally {
  await browser.close();
  server.close();
}
