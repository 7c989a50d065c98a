// How many of the page's nodes one AudioWorklet runs in real time in Debian's Chromium, headless.
// Headless Chromium has no audio device but still runs a real-time AudioContext, on a fake output
// that pulls quanta at the wall clock's pace. Each trial opens the page in a fresh browser
// context (its own renderer, so no wasm memories are left over from the last trial), makes one
// AudioContext at 48 kHz with N nodes from window.kestrovaine.createNode at the crunch setting,
// each fed the demo riff in a loop, and lets it play. Two small processors of this script, in the
// same worklet scope, stamp the time before and after the N nodes in every quantum (the riff
// goes through the first to every node, and every node into the second), so the mean of the
// differences is the nodes' processing time per quantum; the worklet scope has no `performance`,
// and `Temporal.Now` is coarsened to 100 us there, which the mean over thousands of quanta averages
// out. N fits when that stays under 80 % of the quantum's 2666.7 us and the context's
// playbackStats count no underrun while it is measured, in one of three runs. N doubles from 1
// until it does not fit, then bisects. Details of each trial go to stderr; stdout gets one line.
// Usage: node bench/web/worklet_nodes.mjs [WEB_DIR]   (default: build/wasm/web)
import { launchChromium, pageFolder, servePage } from './page_browser.mjs';

const webDir = pageFolder();
const goal = 40;
const share = 0.8;
const runs = 3;
const warmSeconds = 2;
const measureSeconds = 3;
// Every node's wasm memory reserves its own guarded address range, and a renderer has room for
// about 120 of them.
const most = 96;

const marks = `
let started = 0;
const clock = () => Number(Temporal.Now.instant().epochNanoseconds) / 1000;
registerProcessor('bench-start', class extends AudioWorkletProcessor {
  process(inputs, outputs) {
    started = clock();
    if (inputs[0].length > 0) outputs[0][0].set(inputs[0][0]);
    return true;
  }
});
registerProcessor('bench-end', class extends AudioWorkletProcessor {
  constructor() {
    super();
    this.busy = 0;
    this.quanta = 0;
    this.port.onmessage = () => {
      this.port.postMessage({ busy: this.busy, quanta: this.quanta });
      this.busy = 0;
      this.quanta = 0;
    };
  }
  process() {
    this.busy += clock() - started;
    this.quanta += 1;
    return true;
  }
});
`;

const { server, origin } = await servePage(webDir, { '/bench-marks.js': marks });
const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);

async function trial(count) {
  const context = await browser.createBrowserContext();
  try {
    const page = await context.newPage();
    await page.goto(`${origin}/`, { waitUntil: 'load' });
    return await page.evaluate(async (count, warmSeconds, measureSeconds) => {
      await window.kestrovaine.ready;
      const { presets } = await import('/knob-table.js');
      const crunch = presets.find((p) => p.symbol === 'crunch').knobs;
      const riff = await window.kestrovaine.demoRiff();
      const audio = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
      try {
        await audio.audioWorklet.addModule('/bench-marks.js');
        const buffer = new AudioBuffer({ length: riff.length, sampleRate: 48000, numberOfChannels: 1 });
        buffer.copyToChannel(riff, 0);
        const source = new AudioBufferSourceNode(audio, { buffer, loop: true });
        const mono = { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1,
          channelCountMode: 'explicit' };
        const start = new AudioWorkletNode(audio, 'bench-start', mono);
        const end = new AudioWorkletNode(audio, 'bench-end', mono);
        const failures = [];
        source.connect(start);
        end.connect(audio.destination);
        for (let n = 0; n < count; ++n) {
          const node = await window.kestrovaine.createNode(audio, crunch);
          node.onprocessorerror = (event) => failures.push(String(event.message ?? event.type));
          start.connect(node).connect(end);
        }
        const sleep = (seconds) => new Promise((resolve) => setTimeout(resolve, seconds * 1000));
        const totals = () => new Promise((resolve) => {
          end.port.onmessage = (event) => resolve(event.data);
          end.port.postMessage('totals');
        });
        source.start();
        await audio.resume();
        await sleep(warmSeconds);
        await totals();
        const before = audio.playbackStats.toJSON();
        const wall = performance.now();
        const played = audio.currentTime;
        await sleep(measureSeconds);
        const { busy, quanta } = await totals();
        const after = audio.playbackStats.toJSON();
        return {
          perQuantum: busy / quanta,
          quanta,
          underruns: after.underrunEvents - before.underrunEvents,
          pace: (audio.currentTime - played) / ((performance.now() - wall) / 1000),
          failures,
        };
      } finally {
        await audio.close();
      }
    }, count, warmSeconds, measureSeconds);
  } finally {
    await context.close();
  }
}

const quantumMicroseconds = (128 / 48000) * 1e6;
const known = new Map();
async function fits(count) {
  if (known.has(count)) return known.get(count);
  let fit = false;
  for (let run = 0; run < runs && !fit; ++run) {
    const t = await trial(count);
    if (t.failures.length > 0) throw new Error(`a node with ${count} in the worklet failed: ${t.failures[0]}`);
    const load = t.perQuantum / quantumMicroseconds;
    fit = load <= share && t.underruns === 0;
    console.error(`${count} nodes: ${t.perQuantum.toFixed(1)} us of ${quantumMicroseconds.toFixed(1)} us a quantum ` +
      `(${(100 * load).toFixed(1)} %) over ${t.quanta} quanta, ${t.underruns} underruns, ` +
      `played at ${t.pace.toFixed(3)}x the wall clock: ${fit ? 'fits' : 'does not fit'}`);
  }
  known.set(count, fit);
  return fit;
}

try {
  let good = 0;
  let bad = 1;
  while (bad <= most && (await fits(bad))) {
    good = bad;
    bad = Math.min(bad * 2, bad === most ? most + 1 : most);
  }
  while (bad - good > 1) {
    const middle = Math.floor((good + bad) / 2);
    if (await fits(middle)) good = middle;
    else bad = middle;
  }
  const figure = good === most ? `${most} or more` : String(good);
  console.log(`nodes that fit in one AudioWorklet in Chromium: ${figure} (goal ${goal})`);
} finally {
  await browser.close();
  server.close();
}
