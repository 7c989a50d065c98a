// What the page's browser tests share: the built page and the native reference found (or a clear
// failure), a local server for the page and, under /reference/, the files a test writes to its
// work folder, and Debian's Chromium, headless with a fresh profile, that aborts any request to
// another origin and records console errors, warnings and failed requests. Other hosts are
// refused by Chromium's own resolver rather than by Puppeteer's request interception, which can
// stall the module imports of a worker.
// Environment: KESTROVAINE_WEB_DIR (build/wasm/web), KESTROVAINE_WEB_REFERENCE (the native
// reference program), KESTROVAINE_COMMAND (the kestrovaine command, for the tests that use it).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { pathToFileURL } from 'node:url';

export const webDir = process.env.KESTROVAINE_WEB_DIR;
export const reference = process.env.KESTROVAINE_WEB_REFERENCE;
export const command = process.env.KESTROVAINE_COMMAND;
const chromium = process.env.KESTROVAINE_CHROMIUM ?? '/usr/bin/chromium';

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
  missing('no puppeteer-core: npm ci in tests/web (scripts/install-packages all --browser-tests does it)');
}

export const { knobs, presets } = await import(pathToFileURL(join(webDir, 'knob-table.js')).href);
export const defaults = Object.fromEntries(knobs.map((k) => [k.symbol, k.default]));

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.svg': 'image/svg+xml', '.f32': 'application/octet-stream' };

// autoplay: the browser's rule for sound, 'no-user-gesture-required' or Chromium's default
// 'document-user-activation-required'. init: a function run in the page before its scripts.
// Puppeteer's evaluate counts as a user gesture, which the browser remembers for the page: with
// gesture false the page is opened and waited for through evaluateQuietly only.
export async function startPage({ autoplay = 'no-user-gesture-required', viewport, init, gesture = true } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'kestrovaine-web-'));
  const served = [];
  const problems = [];
  const outside = [];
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
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: join(work, 'profile'),
    args: [
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      `--autoplay-policy=${autoplay}`,
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  const page = await browser.newPage();
  if (viewport) await page.setViewport(viewport);
  if (init) await page.evaluateOnNewDocument(init);
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith('data:') && !url.startsWith('blob:')) outside.push(url);
  });
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warn') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('requestfailed', (request) => problems.push(`failed: ${request.url()}`));
  const open = async () => {
    await page.goto(`${origin}/`, { waitUntil: 'load' });
    if (gesture) await page.evaluate(() => window.kestrovaine.ready);
    else await evaluateQuietly(page, 'window.kestrovaine.ready.then(() => true)');
  };
  await open();

  // The native output for these knobs over a raw float32 file in the work folder, served as
  // /reference/NAME.f32.
  const native = (name, input, knobValues, change) => {
    const output = join(work, `${name}.f32`);
    const args = (k) => knobs.map((info) => String(k[info.symbol]));
    const tail = change ? [String(change.block), ...args(change.knobs)] : [];
    execFileSync(reference, ['process', ...args(knobValues), join(work, input), output, ...tail]);
    return `/reference/${name}.f32`;
  };
  const close = async () => {
    await browser.close();
    server.close();
    rmSync(work, { recursive: true, force: true });
  };
  return { browser, page, origin, work, served, problems, outside, native, open, close };
}

// Resolves when fn (run in the page) returns a true value, which it gives back.
export async function until(page, fn, arg, timeout = 10000) {
  const handle = await page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  return handle.jsonValue();
}

// Evaluates an expression in the page without the user gesture that Puppeteer's evaluate gives.
export async function evaluateQuietly(page, expression) {
  const session = await page.createCDPSession();
  try {
    const { result, exceptionDetails } = await session.send('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true, userGesture: false,
    });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  } finally {
    await session.detach();
  }
}
