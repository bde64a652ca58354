// The template composer on small script folders made here: the enum and the
// table it generates (compiled and read back), and what it refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.PELNARA_BUILD_DIR ?? path.join(repo, 'build');
const composer = path.join(buildDir, 'tools', 'compose_scripts', 'compose_scripts');

function scriptFolder(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-compose-'));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, 'scripts', name)), { recursive: true });
    fs.writeFileSync(path.join(root, 'scripts', name), text);
  }
  const out = {
    root,
    enumHeader: path.join(root, 'public', 'pelnara', 'engine', 'jscode_templates.hpp'),
    tableHeader: path.join(root, 'private', 'pelnara', 'engine', 'jscode_composed.hpp'),
    jsx: path.join(root, 'jsx'),
  };
  out.run = () => spawnSync(composer, [path.join(root, 'scripts'), out.enumHeader, out.tableHeader, out.jsx],
    { encoding: 'utf8' });
  return out;
}

const SHARED = {
  'routines/a.jsx': '//@include "routines/b.jsx"\nfunction a() { return b(); }\n',
  'routines/b.jsx': 'function b() { return "%s"; }\n',
};

test('every top-level script is a template: enum in name order, table of composed texts and slots', (t) => {
  const folder = scriptFolder({
    ...SHARED,
    'zeta.jsx': 'var z = %s;\n//@include "routines/a.jsx"\n//@include "routines/b.jsx"\nz + a();\n',
    'alpha.jsx': 'app.name;\n',
  });
  t.after(() => fs.rmSync(folder.root, { recursive: true, force: true }));
  const run = folder.run();
  assert.equal(run.status, 0, run.stderr);
  assert.match(fs.readFileSync(folder.enumHeader, 'utf8'), /enum class Template \{ alpha, zeta \};/);
  const zeta = 'var z = %s;\nfunction b() { return "%s"; }\nfunction a() { return b(); }\nz + a();\n';
  assert.equal(fs.readFileSync(path.join(folder.jsx, 'zeta.jsx'), 'utf8'), zeta);
  assert.deepEqual(fs.readdirSync(folder.jsx).sort(), ['alpha.jsx', 'zeta.jsx']);

  // The generated table, compiled and read back through the enum.
  const reader = path.join(folder.root, 'reader.cpp');
  fs.writeFileSync(reader, `#include <iostream>
#include "pelnara/engine/jscode_composed.hpp"
using namespace pelnara::engine::jscode;
int main() {
  for (auto which : {Template::alpha, Template::zeta}) {
    const auto& e = composed::templates[static_cast<int>(which)];
    std::cout << (e.which == which) << "|" << e.name << "|" << e.slots << "|" << e.text << "|";
  }
}
`);
  const program = path.join(folder.root, 'reader');
  execFileSync('g++', ['-std=c++20', '-I', path.join(folder.root, 'public'), '-I', path.join(folder.root, 'private'),
    reader, '-o', program]);
  assert.equal(execFileSync(program, { encoding: 'utf8' }), `1|alpha|0|app.name;\n|1|zeta|2|${zeta}|`);
});

test('outputs whose content is unchanged are not rewritten', (t) => {
  const folder = scriptFolder({ ...SHARED, 'one.jsx': '//@include "routines/a.jsx"\n' });
  t.after(() => fs.rmSync(folder.root, { recursive: true, force: true }));
  assert.equal(folder.run().status, 0);
  const outputs = [folder.enumHeader, folder.tableHeader, path.join(folder.jsx, 'one.jsx')];
  const old = new Date(2000, 0, 1);
  for (const file of outputs) fs.utimesSync(file, old, old);
  assert.equal(folder.run().status, 0);
  for (const file of outputs) assert.equal(fs.statSync(file).mtimeMs, old.getTime(), file);
  fs.writeFileSync(path.join(folder.root, 'scripts', 'routines', 'b.jsx'), 'function b() { return 1; }\n');
  assert.equal(folder.run().status, 0);
  assert.equal(fs.statSync(folder.enumHeader).mtimeMs, old.getTime(), 'the enum is the same');
  assert.notEqual(fs.statSync(folder.tableHeader).mtimeMs, old.getTime(), 'the text changed');
  assert.match(fs.readFileSync(folder.tableHeader, 'utf8'), /return 1;[^]*, 0\},/);
});

test('refused: a percent sign that is not a slot, a name that is not a C++ name, a missing include, no template', (t) => {
  const cases = [
    [{ 'bad.jsx': 'var p = "50%";\n' }, /bad: a percent sign that is not a slot at offset 11/],
    [{ 'spaced.jsx': 'var p = % s;\n' }, /spaced: a percent sign that is not a slot at offset 8/],
    [{ 'two words.jsx': 'x;\n' }, /two words\.jsx: a template's file name must be letters, digits and _/],
    [{ '1st.jsx': 'x;\n' }, /1st\.jsx: a template's file name/],
    [{ 'lost.jsx': '//@include "routines/none.jsx"\n' }, /cannot read .*routines\/none\.jsx/],
    [{ 'open.jsx': '//@include "routines/a.jsx\n' }, /bad include in open\.jsx/],
    [{ 'close.jsx': 'var s = ")PELNARA_SCRIPT";\n' }, /close: holds the header's string delimiter/],
    [{ 'routines/only.jsx': 'x;\n', 'notes.txt': 'x' }, /no template in /],
  ];
  for (const [files, error] of cases) {
    const folder = scriptFolder(files);
    t.after(() => fs.rmSync(folder.root, { recursive: true, force: true }));
    const run = folder.run();
    assert.equal(run.status, 1, Object.keys(files).join());
    assert.match(run.stderr, error);
    assert.ok(!fs.existsSync(folder.enumHeader) && !fs.existsSync(folder.tableHeader), 'nothing half written');
  }
});
