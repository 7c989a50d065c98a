// Writes the page's knob-table.js from the knob and preset tables compiled into kestrovaine.wasm,
// so that the page and the worklet list exactly what the command and the plugin list.
// Usage: node export-table.mjs KESTROVAINE_WASM OUTPUT_JS VERSION
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { instantiate, readCString } from './page/wasm-instance.js';

const [wasmPath, outputPath, version] = process.argv.slice(2);
if (!wasmPath || !outputPath || !version) {
  console.error('usage: node export-table.mjs KESTROVAINE_WASM OUTPUT_JS VERSION');
  process.exit(1);
}
const wasm = instantiate(new WebAssembly.Module(readFileSync(wasmPath)));
const table = JSON.parse(readCString(wasm, wasm.kvTableJson()));
const frozen = (value) => JSON.stringify(value, null, 2);
const text = `// Written by web/export-table.mjs from host/knob_table/knob_table.h at build time.
export const version = ${JSON.stringify(version)};
export const designRate = ${table.designRate};
export const knobs = Object.freeze(${frozen(table.knobs)});
export const presets = Object.freeze(${frozen(table.presets)});
`;
const temporary = `${outputPath}.partial`;
writeFileSync(temporary, text);
renameSync(temporary, outputPath);
