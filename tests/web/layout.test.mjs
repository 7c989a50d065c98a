// The page at a desktop's and two phones' sizes: nothing wider than the screen, no text under
// 10 px (the tone picture's included), the presets on the first screen; focus that shows, the
// active preset pressed, the tone picture's axis fixed, meters that read over 0 dBFS and clip.
// With KESTROVAINE_SCREENSHOTS set to a folder, each size's screenshot is kept there.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startPage, until } from './page_harness.mjs';

let harness;
let page;

before(async () => {
  harness = await startPage();
  page = harness.page;
});

after(async () => {
  await harness?.close();
});

// What sticks out of the screen or reads too small, in the page as it is drawn now.
const faults = () => page.evaluate(() => {
  const found = [];
  const width = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > width) found.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} px in ${width}`);
  const name = (e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}${e.className && typeof e.className === 'string' ? `.${e.className.split(' ')[0]}` : ''}`;
  for (const e of document.body.querySelectorAll('*')) {
    if (e.closest('.hidden, [hidden]')) continue;
    const r = e.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < -0.5 || r.right > width + 0.5) found.push(`${name(e)} runs from ${r.left} to ${r.right} px of ${width}`);
    const panel = e.closest('.panel');
    if (panel && panel !== e) {
      const p = panel.getBoundingClientRect();
      if (r.left < p.left - 0.5 || r.right > p.right + 0.5) found.push(`${name(e)} leaves its panel`);
    }
  }
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const e = node.parentElement;
    if (!node.textContent.trim() || e.closest('.hidden, [hidden]')) continue;
    const size = parseFloat(getComputedStyle(e).fontSize);
    if (size < 10) found.push(`"${node.textContent.trim().slice(0, 20)}" at ${size} px`);
  }
  // The tone picture's labels, in CSS pixels.
  const canvas = document.getElementById('response');
  const drawn = parseFloat(canvas.getContext('2d').font) * canvas.clientWidth / canvas.width;
  if (!(drawn >= 10)) found.push(`the tone picture's labels at ${drawn} px`);
  return found;
});

const sizes = [[1280, 800], [390, 844], [360, 740], [320, 640]];

test('at a desktop\'s and phones\' sizes nothing overflows, no text is under 10 px, the presets are on the first screen', async () => {
  for (const [width, height] of sizes) {
    await page.setViewport({ width, height });
    await harness.open();
    // The tone picture is drawn for its new size on the next frames.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(await faults(), [], `${width}x${height}`);
    const presets = await page.$eval('#presets', (e) => e.getBoundingClientRect().bottom);
    if (height >= 800) assert.ok(presets <= height, `${width}x${height}: the presets end at ${presets} px`);
    if (process.env.KESTROVAINE_SCREENSHOTS) {
      await page.screenshot({ path: join(process.env.KESTROVAINE_SCREENSHOTS, `page-${width}x${height}.png`) });
    }
  }
  assert.deepEqual(harness.problems, []);
});

test('keyboard focus shows on "Open a file", and the active preset is pressed', async () => {
  await page.setViewport({ width: 1280, height: 800 });
  await harness.open();
  await page.focus('input[name=source][value=riff]');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'file');
  const outline = await page.$eval('label[for=file]', (e) => getComputedStyle(e).outlineStyle);
  assert.notEqual(outline, 'none');
  const pressed = () => page.$$eval('#presets button', (all) =>
    all.filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.dataset.preset));
  await page.click('button[data-preset="crunch"]');
  assert.deepEqual(await pressed(), ['crunch']);
  await page.focus('#knob-gain');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await pressed(), []);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await pressed(), ['crunch']);
});

test('the tone picture keeps its vertical axis whatever the knobs', async () => {
  // The left strip of the picture, where the decibel labels are.
  const axis = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const c = document.getElementById('response');
    const strip = c.getContext('2d').getImageData(0, 0, Math.round(40 * devicePixelRatio), c.height).data;
    let sum = 0;
    for (let i = 0; i < strip.length; ++i) sum = (sum * 31 + strip[i]) % 1000000007;
    resolve(sum);
  }))));
  const first = await axis();
  for (const [knob, key] of [['bass', 'End'], ['treble', 'Home'], ['middle', 'End']]) {
    await page.focus(`#knob-${knob}`);
    await page.keyboard.press(key);
    assert.equal(await axis(), first, `${knob} ${key}`);
  }
});

test('with every knob at 100 the output meter reads over 0 dBFS and its clip light comes on; the spectrum moves', async () => {
  for (const knob of ['gain', 'master', 'bass', 'middle', 'treble']) {
    await page.focus(`#knob-${knob}`);
    await page.keyboard.press('End');
  }
  const blank = await page.$eval('#scope', (c) => c.toDataURL());
  await page.click('#play');
  const reading = await until(page, () => {
    const text = document.getElementById('db-out').textContent;
    return document.getElementById('clip-out').classList.contains('on') && text.startsWith('+') && text;
  });
  assert.match(reading, /^\+\d+\.\d dBFS$/);
  assert.match(await page.$eval('#db-in', (e) => e.textContent), /^-\d+\.\d dBFS$/);
  assert.equal(await page.$eval('#clip-in', (e) => e.classList.contains('on')), false);
  assert.notEqual(await page.$eval('#scope', (c) => c.toDataURL()), blank);
  await page.click('#play');
});
