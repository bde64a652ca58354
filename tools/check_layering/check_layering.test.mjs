// The layering check over small trees made here: a tree that keeps to the
// table passes, and each forbidden edge added to it is named and fails the run;
// with a CMake file-API reply beside the tree, so does an include of a module
// the including target does not link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const checker = path.join(path.dirname(fileURLToPath(import.meta.url)), 'check_layering.mjs');

// A tree with one file per layer and only allowed edges.
const GOOD_TREE = {
  'base/include/pelnara/base/text.hpp': '#pragma once\n#include <string>\n',
  'base/src/text.cpp': '#include "pelnara/base/text.hpp"\n',
  'desktop/shell/include/pelnara/shell/app.hpp': '#pragma once\n#include "pelnara/base/text.hpp"\n',
  'desktop/shell/src/core_app.hpp': '#pragma once\n',
  'desktop/shell/src/core_app.cpp': '#include "core_app.hpp"\n#include "pelnara/shell/app.hpp"\n',
  'desktop/src/updater/updater.hpp': '#pragma once\n#include "pelnara/base/text.hpp"\n',
  'desktop/src/updater/plugin.cpp': '#include "updater/updater.hpp"\n#include "pelnara/shell/app.hpp"\n',
  'desktop/src/updater/tests/plugin_test.cpp': '#include "updater/updater.hpp"\n',
  'desktop/shell/tests/app_test.cpp': '#include "updater/updater.hpp"\n',
  'engine/core/photoshop/include/pelnara/engine/photoshop.hpp': '#pragma once\n#include "pelnara/base/text.hpp"\n',
  'engine/http/router.hpp': '#pragma once\n#include <httplib.h>\n#include "pelnara/build_settings.hpp"\n',
  'engine/server.cpp': '#include "http/router.hpp"\n#include "pelnara/engine/photoshop.hpp"\n',
  'engine/core/decript.hpp': '#pragma once\n#include "pelnara/base/text.hpp"\n',
  'engine/core/upload/upload_job.cpp': '#include "core/decript.hpp"\n#include "pelnara/engine/photoshop.hpp"\n',
  'engine/api/cloud.hpp': '#pragma once\n#include "http/router.hpp"\n',
  'engine/api/bridge_check.cpp': '#include "http/router.hpp"\n#include "core/decript.hpp"\n',
  'desktop/src/lib/folders.hpp': '#pragma once\n#include "pelnara/base/text.hpp"\n',
  'desktop/src/lib/folders.cpp': '#include "lib/folders.hpp"\n',
  'desktop/src/py_bridge/engine_client.hpp': '#pragma once\n#include "pelnara/base/text.hpp"\n',
  'desktop/src/py_bridge/engine_client.cpp': '#include "engine_client.hpp"\n',
  'desktop/src/boot/setup.hpp': '#pragma once\n#include "pelnara/shell/app.hpp"\n',
  'desktop/src/boot/setup.cpp': '#include "boot/setup.hpp"\n#include "py_bridge/engine_client.hpp"\n',
  'desktop/src/program/startup.cpp':
    '#include "updater/updater.hpp"\n#include "boot/setup.hpp"\n#include "py_bridge/engine_client.hpp"\n#include "lib/folders.hpp"\n',
  'desktop/tests/boot/setup_test.cpp': '#include "program/startup.hpp"\n#include "updater/updater.hpp"\n',
  'desktop/ui/bridge.js': 'const invoke = window.__PELNARA__.core.invoke;\n',
  'desktop/ui/splash.js': 'const api = window.__PELNARA__;\n',
  'desktop/ui/index.html': '<script src="bridge.js"></script>\n',
  'desktop/ui/album/album.js': 'window.electronAPI.getSizes();\n',
};

// The GOOD_TREE's targets as CMake's file API describes them: their sources
// (one generated, outside the tree) and the targets they depend on; the
// program's start-up reaches lib only through the links of its links.
const GOOD_TARGETS = [
  { name: 'pelnara_lib', sources: ['desktop/src/lib/folders.cpp'], deps: [] },
  { name: 'pelnara_core', sources: ['/build/generated/catalogue.cpp'], deps: ['pelnara_lib'] },
  { name: 'pelnara_updater', sources: ['desktop/src/updater/plugin.cpp', 'desktop/src/updater/updater.hpp'], deps: [] },
  { name: 'pelnara_py_bridge', sources: ['desktop/src/py_bridge/engine_client.cpp'], deps: ['pelnara_core'] },
  { name: 'pelnara_boot', sources: ['desktop/src/boot/setup.cpp'], deps: ['pelnara_py_bridge'] },
  { name: 'pelnara_startup', sources: ['desktop/src/program/startup.cpp'], deps: ['pelnara_updater', 'pelnara_boot'] },
  { name: 'boot_tests', sources: ['desktop/tests/boot/setup_test.cpp'], deps: ['pelnara_boot'] },
];

function makeTree(t, extra = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-layering-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const [file, text] of Object.entries({ ...GOOD_TREE, ...extra })) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  }
  return root;
}

// Writes the file-API reply for `targets` into <root>/build, as CMake lays it
// out: an index naming the code model, which names one file per target.
function writeReply(root, targets) {
  const reply = path.join(root, 'build/.cmake/api/v1/reply');
  fs.mkdirSync(reply, { recursive: true });
  const write = (name, value) => fs.writeFileSync(path.join(reply, name), JSON.stringify(value));
  const id = (name) => `${name}::@6890427a1f51a3e7e1df`;
  write('index-2026-01-01T00-00-00-0000.json', {
    objects: [{ kind: 'codemodel', version: { major: 2, minor: 4 }, jsonFile: 'codemodel-v2-1.json' }],
  });
  write('codemodel-v2-1.json', {
    paths: { source: root, build: path.join(root, 'build') },
    configurations: [{ name: 'RelWithDebInfo', targets: targets.map((t) => ({ name: t.name, id: id(t.name), jsonFile: `target-${t.name}.json` })) }],
  });
  for (const t of targets) {
    write(`target-${t.name}.json`, {
      name: t.name,
      id: id(t.name),
      type: 'STATIC_LIBRARY',
      sources: t.sources.map((p) => ({ path: p })),
      dependencies: t.deps.map((d) => ({ id: id(d) })),
    });
  }
}

function check(root) {
  const run = spawnSync(process.execPath, [checker, '--root', root], { encoding: 'utf8' });
  return { status: run.status, output: run.stdout + run.stderr };
}

test('a tree within the table passes and its edges are counted', (t) => {
  const run = check(makeTree(t));
  assert.equal(run.status, 0, run.output);
  assert.match(run.output, /27 includes within the layering/);
  assert.match(run.output, /no CMake file-API reply in .*build.*the includes are not compared with the links/);
});

test('with the links beside it, a tree within them passes', (t) => {
  const root = makeTree(t);
  writeReply(root, GOOD_TARGETS);
  const run = check(root);
  assert.equal(run.status, 0, run.output);
  assert.match(run.output, /every module's includes within the links of 7 targets/);
  assert.doesNotMatch(run.output, /no CMake file-API reply/);
});

const FORBIDDEN = [
  ['the shell includes a back-end header', 'desktop/shell/include/pelnara/shell/updater.hpp',
    '#pragma once\n#include "updater/updater.hpp"\n', /desktop\/shell\/include\/pelnara\/shell\/updater\.hpp:2: shell includes back end header "updater\/updater\.hpp"/],
  ['base includes a shell header', 'base/src/text.cpp',
    '#include "pelnara/base/text.hpp"\n#include "pelnara/shell/app.hpp"\n', /base\/src\/text\.cpp:2: base includes shell header/],
  ['the engine includes a shell header', 'engine/server.cpp',
    '#include "pelnara/shell/app.hpp"\n', /engine\/server\.cpp:1: engine includes shell header/],
  ['the engine includes a back-end header', 'engine/http/router.hpp',
    '#include "updater/updater.hpp"\n', /engine\/http\/router\.hpp:1: engine includes back end header/],
  ['the back end includes an engine header', 'desktop/src/updater/plugin.cpp',
    '#include "pelnara/engine/photoshop.hpp"\n', /desktop\/src\/updater\/plugin\.cpp:1: back end includes engine header/],
  ['a screen script calls the page API itself', 'desktop/ui/album/album.js',
    'window.__PELNARA__.core.invoke("get_sizes");\n', /desktop\/ui\/album\/album\.js:1: uses the page API __PELNARA__/],
  ['an inline page script calls the page API', 'desktop/ui/index.html',
    '<script>\n  window.__PELNARA__.core.invoke("exit_app");\n</script>\n', /desktop\/ui\/index\.html:2: uses the page API/],
  ['the Engine\'s domain code includes the HTTP framework', 'engine/core/decript.hpp',
    '#pragma once\n#include "http/router.hpp"\n', /engine\/core\/decript\.hpp:2: engine\/core includes engine\/http header "http\/router\.hpp"/],
  ['a domain module includes a router', 'engine/core/upload/upload_job.cpp',
    '#include "core/decript.hpp"\n#include "api/cloud.hpp"\n', /engine\/core\/upload\/upload_job\.cpp:2: engine\/core includes engine\/api header/],
  ['a feature module includes the updater', 'desktop/src/lib/folders.cpp',
    '#include "lib/folders.hpp"\n#include "updater/updater.hpp"\n', /desktop\/src\/lib\/folders\.cpp:2: includes desktop\/src\/updater header "updater\/updater\.hpp"; only desktop\/src\/program may/],
  ['a module includes the program\'s assembly', 'desktop/src/boot/setup.cpp',
    '#include "boot/setup.hpp"\n#include "../program/startup.cpp"\n', /desktop\/src\/boot\/setup\.cpp:2: includes desktop\/src\/program header "\.\.\/program\/startup\.cpp"; nothing else may/],
  ['a module that sends the Engine nothing includes the Engine bridge', 'desktop/src/lib/folders.cpp',
    '#include "py_bridge/engine_client.hpp"\n', /desktop\/src\/lib\/folders\.cpp:1: includes desktop\/src\/py_bridge header .*only desktop\/src\/boot, desktop\/src\/common, desktop\/src\/program may/],
];

for (const [name, file, text, finding] of FORBIDDEN) {
  test(`fails when ${name}`, (t) => {
    const run = check(makeTree(t, { [file]: text }));
    assert.equal(run.status, 1, run.output);
    assert.match(run.output, finding);
    assert.match(run.output, /1 edge\(s\) outside the table/);
  });
}

// Includes of a module its target does not link, each with a graph that
// otherwise holds: the finding names the including file and line, the target
// and the module.
const UNLINKED = [
  ['a module includes one it does not link', { 'desktop/src/lib/folders.cpp': '#include "lib/folders.hpp"\n#include "boot/setup.hpp"\n' },
    GOOD_TARGETS, /desktop\/src\/lib\/folders\.cpp:2: pelnara_lib includes desktop\/src\/boot header "boot\/setup\.hpp" but does not link boot/],
  ['a header of the module includes one its target does not link', { 'desktop/src/lib/folders.hpp': '#pragma once\n#include "boot/setup.hpp"\n' },
    GOOD_TARGETS, /desktop\/src\/lib\/folders\.hpp:2: pelnara_lib includes desktop\/src\/boot header "boot\/setup\.hpp" but does not link boot/],
  ['the assembly includes a module it lost from its links', {},
    GOOD_TARGETS.map((t) => (t.name === 'pelnara_startup' ? { ...t, deps: ['pelnara_boot'] } : t)),
    /desktop\/src\/program\/startup\.cpp:1: pelnara_startup includes desktop\/src\/updater header "updater\/updater\.hpp" but does not link updater/],
];

for (const [name, extra, targets, finding] of UNLINKED) {
  test(`fails when ${name}`, (t) => {
    const root = makeTree(t, extra);
    writeReply(root, targets);
    const run = check(root);
    assert.equal(run.status, 1, run.output);
    assert.match(run.output, finding);
    assert.match(run.output, /1 edge\(s\) outside the table/);
  });
}

test('without the links the include rules still run', (t) => {
  const run = check(makeTree(t, { 'desktop/src/lib/folders.cpp': '#include "updater/updater.hpp"\n' }));
  assert.equal(run.status, 1, run.output);
  assert.match(run.output, /no CMake file-API reply/);
  assert.match(run.output, /desktop\/src\/lib\/folders\.cpp:1: includes desktop\/src\/updater header/);
});
