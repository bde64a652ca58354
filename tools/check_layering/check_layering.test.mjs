// The layering check over small trees made here: a tree that keeps to the
// table passes, and each forbidden edge added to it is named and fails the run.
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
  'desktop/ui/bridge.js': 'const invoke = window.__PELNARA__.core.invoke;\n',
  'desktop/ui/splash.js': 'const api = window.__PELNARA__;\n',
  'desktop/ui/index.html': '<script src="bridge.js"></script>\n',
  'desktop/ui/album/album.js': 'window.electronAPI.getSizes();\n',
};

function makeTree(t, extra = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-layering-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const [file, text] of Object.entries({ ...GOOD_TREE, ...extra })) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  }
  return root;
}

function check(root) {
  const run = spawnSync(process.execPath, [checker, '--root', root], { encoding: 'utf8' });
  return { status: run.status, output: run.stdout + run.stderr };
}

test('a tree within the table passes and its edges are counted', (t) => {
  const run = check(makeTree(t));
  assert.equal(run.status, 0, run.output);
  assert.match(run.output, /10 includes within the layering/);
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
];

for (const [name, file, text, finding] of FORBIDDEN) {
  test(`fails when ${name}`, (t) => {
    const run = check(makeTree(t, { [file]: text }));
    assert.equal(run.status, 1, run.output);
    assert.match(run.output, finding);
    assert.match(run.output, /1 edge\(s\) outside the table/);
  });
}
