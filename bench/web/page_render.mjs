// How long the page takes to render five minutes of audio: window.kestrovaine.render in Debian's
// Chromium, headless, over the demo riff repeated to 5 minutes at 48 kHz, at the crunch setting.
// Prints the fastest of three renders, in wall-clock seconds, and the real-time factor.
// Usage: node bench/web/page_render.mjs [WEB_DIR]   (default: build/wasm/web)
import { launchChromium, pageFolder, servePage } from './page_browser.mjs';

const webDir = pageFolder();
const minutes = 5;
const { server, origin } = await servePage(webDir);
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.goto(`${origin}/`, { waitUntil: 'load' });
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
