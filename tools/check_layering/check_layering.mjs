#!/usr/bin/env node
// Checks the include layering of the C and C++ code and how the pages reach
// the back end, against the table below, and compares each desktop module's
// includes with what its CMake target links. Prints every edge the table or
// the links do not allow and exits 1.
//
//   node tools/check_layering/check_layering.mjs [--root <tree>] [--build <build folder>]
//
// The link part reads CMake's file API reply in the build folder (default
// <tree>/build; scripts/build asks for it). Without a reply it is skipped
// with a message and the rest still runs.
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
  // Inside a layer. A folder may always include its own headers.
  modules: {
    // Code under `from` includes nothing under these folders.
    forbidden: [
      { from: 'engine/core', to: ['engine/http', 'engine/api'], why: "the Engine's domain code knows neither the HTTP framework nor the routers" },
    ],
    // The headers under `dir` are included only from these folders.
    includedOnlyBy: [
      { dir: 'desktop/src/program', by: [], why: "the program's assembly; no module includes it" },
      { dir: 'desktop/src/updater', by: ['desktop/src/program'], why: 'the assembly installs the updater' },
      { dir: 'desktop/src/py_bridge', by: ['desktop/src/boot', 'desktop/src/common', 'desktop/src/program'], why: 'only the modules that send the Engine requests' },
    ],
  },
  // Each module (a folder under `dir`) includes only modules its target links.
  links: { dir: 'desktop/src' },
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
const under = (rel, dir) => rel === dir || rel.startsWith(dir + '/');
const isTestCode = (table, rel) => rel.split('/').some((part) => table.notLayers.includes(part));

function layerOf(table, rel) {
  if (isTestCode(table, rel)) return null;
  let best = null;
  for (const layer of table.layers) {
    if (under(rel, layer.dir) && (!best || layer.dir.length > best.dir.length)) best = layer;
  }
  return best;
}

// The file an include of `spec` from file `rel` reaches, with its layer, or
// null when it is not one of ours (system, third-party or generated headers).
// `path` is the file in the tree, or the spec itself for a public header
// found by its prefix only.
function targetOf(table, root, rel, spec) {
  const local = toPosix(path.normalize(path.join(path.dirname(rel), spec)));
  if (!local.startsWith('..') && fs.existsSync(path.join(root, local))) return { path: local, layer: layerOf(table, local) };
  for (const dir of table.includeRoots) {
    const candidate = `${dir}/${spec}`;
    if (fs.existsSync(path.join(root, candidate))) return { path: candidate, layer: layerOf(table, candidate) };
  }
  for (const [prefix, name] of Object.entries(table.headerPrefixes)) {
    if (spec.startsWith(prefix)) return { path: spec, layer: table.layers.find((l) => l.name === name) };
  }
  return null;
}

// Every include of ours in a file, by line.
function includesOf(table, root, rel, cache) {
  if (cache.has(rel)) return cache.get(rel);
  const found = [];
  let text = '';
  try {
    text = fs.readFileSync(path.join(root, rel), 'utf8');
  } catch {
    // a generated or vanished file: nothing to follow
  }
  text.split('\n').forEach((line, i) => {
    const m = INCLUDE.exec(line);
    if (!m) return;
    const target = targetOf(table, root, rel, m[1]);
    if (target) found.push({ line: i + 1, spec: m[1], target });
  });
  cache.set(rel, found);
  return found;
}

function moduleRuleProblems(table, rel, inc) {
  const problems = [];
  const to = inc.target.path;
  for (const rule of table.modules.forbidden) {
    if (!under(rel, rule.from)) continue;
    const hit = rule.to.find((dir) => under(to, dir));
    if (hit) problems.push(`${rel}:${inc.line}: ${rule.from} includes ${hit} header "${inc.spec}" (${rule.why})`);
  }
  for (const rule of table.modules.includedOnlyBy) {
    if (!under(to, rule.dir) || under(rel, rule.dir) || rule.by.some((dir) => under(rel, dir))) continue;
    const who = rule.by.length ? `only ${rule.by.join(', ')} may` : 'nothing else may';
    problems.push(`${rel}:${inc.line}: includes ${rule.dir} header "${inc.spec}"; ${who} (${rule.why})`);
  }
  return problems;
}

// The targets of CMake's file API reply in `build`, or null without one:
// [{name, sources: [paths relative to the tree], deps: [names]}].
export function readTargets(build) {
  const replyDir = path.join(build, '.cmake/api/v1/reply');
  let indexes;
  try {
    indexes = fs.readdirSync(replyDir).filter((f) => /^index-.*\.json$/.test(f)).sort();
  } catch {
    return null;
  }
  if (!indexes.length) return null;
  const read = (file) => JSON.parse(fs.readFileSync(path.join(replyDir, file), 'utf8'));
  const index = read(indexes[indexes.length - 1]);
  const object = index.objects.find((o) => o.kind === 'codemodel' && o.version.major === 2);
  if (!object) return null;
  const model = read(object.jsonFile);
  const configuration = model.configurations[0];
  const names = new Map(configuration.targets.map((t) => [t.id, t.name]));
  return configuration.targets.map((t) => {
    const target = read(t.jsonFile);
    return {
      name: target.name,
      // Sources in the tree are given relative to it; generated ones absolutely.
      sources: (target.sources ?? []).filter((s) => !path.isAbsolute(s.path)).map((s) => toPosix(s.path)),
      deps: (target.dependencies ?? []).map((d) => names.get(d.id)).filter(Boolean),
    };
  });
}

// Each target's compiled files under the modules' folder, and every header of
// another module they reach (through our own headers too), against the
// modules of the targets it links.
function linkProblems(table, root, targets, cache) {
  const dir = table.links.dir;
  const moduleOf = (rel) => (under(rel, dir) && !isTestCode(table, rel) ? rel.slice(dir.length + 1).split('/')[0] : null);
  const byName = new Map(targets.map((t) => [t.name, t]));
  const modulesOf = (t) => new Set(t.sources.map(moduleOf).filter((m) => m && !SOURCE.test(m)));
  const built = new Set(targets.flatMap((t) => [...modulesOf(t)]));
  const problems = [];
  for (const target of targets) {
    const own = target.sources.filter((s) => moduleOf(s) && SOURCE.test(s));
    if (!own.length) continue;
    const linked = new Set();
    const seenTargets = new Set();
    const stack = [target.name];
    while (stack.length) {
      const t = byName.get(stack.pop());
      if (!t || seenTargets.has(t.name)) continue;
      seenTargets.add(t.name);
      for (const m of modulesOf(t)) linked.add(m);
      stack.push(...t.deps);
    }
    const seenFiles = new Set();
    const files = [...own];
    while (files.length) {
      const rel = files.pop();
      if (seenFiles.has(rel)) continue;
      seenFiles.add(rel);
      for (const inc of includesOf(table, root, rel, cache)) {
        const to = inc.target.path;
        if (!fs.existsSync(path.join(root, to))) continue;
        const m = moduleOf(to);
        if (m && built.has(m) && !linked.has(m))
          problems.push(`${rel}:${inc.line}: ${target.name} includes ${dir}/${m} header "${inc.spec}" but does not link ${m}`);
        if (under(to, dir)) files.push(to);
      }
    }
  }
  return [...new Set(problems)];
}

// `build`: the build folder with the file API reply; null skips the link part.
export function checkLayering(root, table = TABLE, build = null) {
  const problems = [];
  const cache = new Map();
  let edges = 0;
  for (const layer of table.layers) {
    for (const file of walk(path.join(root, layer.dir))) {
      const rel = toPosix(path.relative(root, file));
      if (!SOURCE.test(rel)) continue;
      const from = layerOf(table, rel);
      if (!from || from !== layer) continue;
      for (const inc of includesOf(table, root, rel, cache)) {
        if (!inc.target.layer) continue;
        edges++;
        if (inc.target.layer !== from && !from.mayInclude.includes(inc.target.layer.name))
          problems.push(`${rel}:${inc.line}: ${from.name} includes ${inc.target.layer.name} header "${inc.spec}"`);
        else if (inc.target.layer === from) problems.push(...moduleRuleProblems(table, rel, inc));
      }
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
  const targets = build ? readTargets(build) : null;
  if (targets) problems.push(...linkProblems(table, root, targets, cache));
  return { problems, edges, linkedTargets: targets ? targets.length : null };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const at = args.indexOf(name);
    return at >= 0 ? path.resolve(args[at + 1] ?? '.') : null;
  };
  const root = option('--root') ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
  const build = option('--build') ?? path.join(root, 'build');
  const { problems, edges, linkedTargets } = checkLayering(root, TABLE, build);
  if (linkedTargets === null)
    console.log(`check_layering: no CMake file-API reply in ${build} (build with scripts/build first); the includes are not compared with the links`);
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`check_layering: ${problems.length} edge(s) outside the table in tools/check_layering/check_layering.mjs`);
    process.exit(1);
  }
  console.log(`check_layering: ${edges} includes within the layering`);
  if (linkedTargets !== null) console.log(`check_layering: every module's includes within the links of ${linkedTargets} targets`);
}
