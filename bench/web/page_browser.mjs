// What the page's benchmarks share: the built page folder served on 127.0.0.1, with extra files
// of a benchmark's own, and Debian's Chromium, headless, that reaches no other host.
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.svg': 'image/svg+xml' };

// The page folder from the command line (default build/wasm/web), or an exit with the reason.
export function pageFolder() {
  const webDir = process.argv[2] ?? 'build/wasm/web';
  if (!existsSync(join(webDir, 'kestrovaine.wasm'))) {
    console.error(`no ${webDir}/kestrovaine.wasm: build the wasm preset first`);
    process.exit(1);
  }
  return webDir;
}

// Serves webDir, and each path of extras (such as '/bench-marks.js') with its JavaScript text.
// Resolves to the server and its origin.
export async function servePage(webDir, extras = {}) {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    if (path in extras) {
      response.writeHead(200, { 'content-type': 'text/javascript' }).end(extras[path]);
      return;
    }
    const file = join(webDir, normalize(path === '/' ? 'index.html' : path));
    if (!existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Chromium through tests/web's puppeteer-core, or an exit with the reason.
export async function launchChromium(extraArgs = []) {
  let puppeteer;
  try {
    puppeteer = createRequire(new URL('../../tests/web/', import.meta.url))('puppeteer-core');
  } catch {
    console.error('no puppeteer-core: npm ci in tests/web (scripts/install-packages does it)');
    process.exit(1);
  }
  return puppeteer.launch({
    executablePath: process.env.KESTROVAINE_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--no-first-run', ...extraArgs,
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
}
