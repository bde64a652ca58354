#!/usr/bin/env node
// Checks the include layering of the C and C++ code and how the pages reach
// the back end, against the table below. Prints every edge the table does not
// allow and exits 1.
//
//   node tools/check_layering/check_layering.mjs [--root <tree>]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The allowed edges. A layer may always include its own headers; code under a
// `tests` or `bench` folder is not a layer and may include any of them.
export const TABLE = {
  layers: [
    { name: 'base', dir: 'base', mayInclude: [] },
    { name: 'shell', dir: 'desktop/shell', mayInclude: ['base'] },
    { name: 'back end', dir: 'desktop/src', mayInclude: ['shell', 'base'] },
    { name: 'engine', dir: 'engine', mayInclude: ['base'] },
  ],
  // Public headers by their include prefix, wherever they sit.
  headerPrefixes: { 'pelnara/base/': 'base', 'pelnara/shell/': 'shell', 'pelnara/engine/': 'engine' },
  // Folders an include path such as "updater/updater.hpp" is looked up in.
  includeRoots: ['base/include', 'desktop/shell/include', 'desktop/src', 'engine'],
  notLayers: ['tests', 'bench'],
  // Pages reach the back end only through the page API, and only these
  // scripts touch it: bridge.js for every page that loads it, and the splash
  // page's own script (the splash page does not load bridge.js).
  pages: { dir: 'desktop/ui', pageApi: '__PELNARA__', mayUsePageApi: ['bridge.js', 'splash.js'] },
};

const SOURCE = /\.(c|cc|cpp|cxx|h|hh|hpp|hxx)$/;
const PAGE = /\.(js|mjs|html)$/;
const INCLUDE = /^\s*#\s*include\s*[<"]([^">]+)[">]/;

function walk(dir, out = []) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (e.isFile()) out.push(p);
  }
  return out;
}

const toPosix = (p) => p.split(path.sep).join('/');

function layerOf(table, rel) {
  if (rel.split('/').some((part) => table.notLayers.includes(part))) return null;
  let best = null;
  for (const layer of table.layers) {
    if ((rel === layer.dir || rel.startsWith(layer.dir + '/')) && (!best || layer.dir.length > best.dir.length))
      best = layer;
  }
  return best;
}

// The layer an include of `spec` from file `rel` reaches, or null when it is
// not one of ours (system, third-party or generated headers).
function targetOf(table, root, rel, spec) {
  const local = toPosix(path.normalize(path.join(path.dirname(rel), spec)));
  if (!local.startsWith('..') && fs.existsSync(path.join(root, local))) return { path: local, layer: layerOf(table, local) };
  for (const [prefix, name] of Object.entries(table.headerPrefixes)) {
    if (spec.startsWith(prefix)) return { path: spec, layer: table.layers.find((l) => l.name === name) };
  }
  for (const dir of table.includeRoots) {
    const candidate = `${dir}/${spec}`;
    if (fs.existsSync(path.join(root, candidate))) return { path: candidate, layer: layerOf(table, candidate) };
  }
  return null;
}

export function checkLayering(root, table = TABLE) {
  const problems = [];
  let edges = 0;
  for (const layer of table.layers) {
    for (const file of walk(path.join(root, layer.dir))) {
      const rel = toPosix(path.relative(root, file));
      if (!SOURCE.test(rel)) continue;
      const from = layerOf(table, rel);
      if (!from) continue;
      fs.readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
        const m = INCLUDE.exec(line);
        if (!m) return;
        const target = targetOf(table, root, rel, m[1]);
        if (!target || !target.layer) return;
        edges++;
        if (target.layer !== from && !from.mayInclude.includes(target.layer.name))
          problems.push(`${rel}:${i + 1}: ${from.name} includes ${target.layer.name} header "${m[1]}"`);
      });
    }
  }
  const { dir, pageApi, mayUsePageApi } = table.pages;
  for (const file of walk(path.join(root, dir))) {
    const rel = toPosix(path.relative(path.join(root, dir), file));
    if (!PAGE.test(rel) || mayUsePageApi.includes(rel)) continue;
    fs.readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
      if (line.includes(pageApi))
        problems.push(`${dir}/${rel}:${i + 1}: uses the page API ${pageApi}; pages call commands through bridge.js`);
    });
  }
  return { problems, edges };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--root');
  const root = at >= 0 ? path.resolve(args[at + 1] ?? '.') : path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
  const { problems, edges } = checkLayering(root);
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`check_layering: ${problems.length} edge(s) outside the table in tools/check_layering/check_layering.mjs`);
    process.exit(1);
  }
  console.log(`check_layering: ${edges} includes within the layering`);
}
