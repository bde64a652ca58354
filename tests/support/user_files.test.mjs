// The check scripts/test runs around the suites, on a made-up home: each
// kind of change to a watched file is named, and nothing else is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const CHECK = path.join(import.meta.dirname, 'user_files.mjs');

function home() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-user-files-'));
  const at = (...parts) => path.join(root, 'home', ...parts);
  fs.mkdirSync(at('.local', 'share', 'com.pelnara.studio'), { recursive: true });
  fs.mkdirSync(at('.local', 'share', 'applications'), { recursive: true });
  fs.mkdirSync(at('.config'), { recursive: true });
  fs.writeFileSync(at('.local', 'share', 'com.pelnara.studio', 'pelnara_studio.db'), 'db');
  fs.writeFileSync(at('.local', 'share', 'applications', 'pelnara-studio.desktop'), '[Desktop Entry]\n');
  fs.writeFileSync(at('.config', 'mimeapps.list'), '[Default Applications]\n');
  fs.mkdirSync(path.join(root, 'appdata', 'com.pelnara.studio'), { recursive: true });
  fs.writeFileSync(path.join(root, 'appdata', 'com.pelnara.studio', 'auth.json'), '{}');
  const env = { PATH: process.env.PATH, HOME: at(), APPDATA: path.join(root, 'appdata') };
  const run = (command) => spawnSync(process.execPath, [CHECK, command, path.join(root, 'snapshot.json')], { env, encoding: 'utf8' });
  return { root, at, env, run };
}

// A second later than anything written so far, so a rewrite is seen even on
// a file system with coarse times.
const later = (file) => fs.utimesSync(file, new Date(Date.now() + 2000), new Date(Date.now() + 2000));

const cases = [
  ['nothing changed', () => {}, null],
  ['a change outside the watched files', (h) => fs.writeFileSync(h.at('.config', 'other.list'), 'x'), null],
  ['the desktop entry rewritten', (h) => fs.writeFileSync(h.at('.local', 'share', 'applications', 'pelnara-studio.desktop'), 'Exec=/build/x\n'),
    /pelnara-studio\.desktop: changed \(size, sha256/],
  ['the desktop entry rewritten with the same text', (h) => later(h.at('.local', 'share', 'applications', 'pelnara-studio.desktop')),
    /pelnara-studio\.desktop: changed \(mtime\)/],
  ['mimeapps.list edited', (h) => fs.appendFileSync(h.at('.config', 'mimeapps.list'), 'x-scheme-handler/pelnara=pelnara-studio.desktop\n'),
    /\.config\/mimeapps\.list: changed/],
  ['mimeapps.list removed', (h) => fs.rmSync(h.at('.config', 'mimeapps.list')), /\.config\/mimeapps\.list: removed/],
  ['a database made in the default data folder', (h) => fs.writeFileSync(h.at('.local', 'share', 'com.pelnara.studio', 'new.db'), ''),
    /com\.pelnara\.studio\/new\.db: created/],
  ['auth.json under APPDATA replaced', (h) => fs.writeFileSync(path.join(h.env.APPDATA, 'com.pelnara.studio', 'auth.json'), '{"at":1}'),
    /appdata\/com\.pelnara\.studio\/auth\.json: changed/],
  ['the application-data folder made private', (h) => fs.chmodSync(h.at('.local', 'share', 'com.pelnara.studio'), 0o700),
    /share\/com\.pelnara\.studio: changed \(mode\)/],
  ['the web view cache written in the real cache folder', (h) => {
    fs.mkdirSync(h.at('.cache', 'pelnara_studio'), { recursive: true });
    fs.writeFileSync(h.at('.cache', 'pelnara_studio', 'entry'), 'x');
  }, /\.cache\/pelnara_studio: created/],
];

for (const [name, change, expected] of cases) {
  test(`user files check: ${name}`, (t) => {
    const h = home();
    t.after(() => fs.rmSync(h.root, { recursive: true, force: true }));
    assert.equal(h.run('snapshot').status, 0);
    change(h);
    const out = h.run('compare');
    if (!expected) {
      assert.equal(out.status, 0, out.stderr);
      return;
    }
    assert.equal(out.status, 1, out.stderr);
    assert.match(out.stderr, /^The tests changed the user's own files/);
    assert.match(out.stderr, expected);
  });
}

test('user files check: the desktop entry and MIME defaults follow XDG_DATA_HOME and XDG_CONFIG_HOME', (t) => {
  const h = home();
  t.after(() => fs.rmSync(h.root, { recursive: true, force: true }));
  h.env.XDG_DATA_HOME = path.join(h.root, 'data');
  h.env.XDG_CONFIG_HOME = path.join(h.root, 'config');
  assert.equal(h.run('snapshot').status, 0);
  fs.mkdirSync(path.join(h.env.XDG_DATA_HOME, 'applications'), { recursive: true });
  fs.writeFileSync(path.join(h.env.XDG_DATA_HOME, 'applications', 'pelnara-studio.desktop'), '');
  fs.mkdirSync(h.env.XDG_CONFIG_HOME);
  fs.writeFileSync(path.join(h.env.XDG_CONFIG_HOME, 'mimeapps.list'), '');
  const out = h.run('compare');
  assert.equal(out.status, 1);
  assert.match(out.stderr, /data\/applications\/pelnara-studio\.desktop: created/);
  assert.match(out.stderr, /config\/mimeapps\.list: created/);
});
