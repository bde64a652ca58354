// scripts/check_style in a small repository made here, with the project's
// .clang-format and .clang-tidy: only code changed since main is checked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Laid out by hand on purpose, so it does not follow .clang-format.
const OLD_CODE = 'int old_style( int a ){return a+1;}\n';
const BADLY_LAID_OUT = 'int added( int b ){return b*2;}\n';
const WELL_LAID_OUT = 'int added(int b) { return b * 2; }\n';
const TIDY_FINDING = '#define TWICE(x) x * 2\nint twice(int b) { return TWICE(b); }\n';

function sandbox(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-style-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const home = path.join(root, 'home');
  const work = path.join(root, 'work');
  fs.mkdirSync(home);
  fs.mkdirSync(path.join(work, 'scripts'), { recursive: true });
  const env = {
    PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), GIT_CONFIG_NOSYSTEM: '1',
    GIT_AUTHOR_NAME: 'T', GIT_AUTHOR_EMAIL: 't@localhost', GIT_COMMITTER_NAME: 'T', GIT_COMMITTER_EMAIL: 't@localhost',
    PELNARA_JOBS: '2',
  };
  const git = (...args) => execFileSync('git', args, { cwd: work, env, encoding: 'utf8' });
  for (const file of ['scripts/check_style', '.clang-format', '.clang-tidy'])
    fs.copyFileSync(path.join(repo, file), path.join(work, file));
  const write = (file, text) => {
    fs.mkdirSync(path.dirname(path.join(work, file)), { recursive: true });
    fs.writeFileSync(path.join(work, file), text);
  };
  // A compile database that knows src/built.cpp only.
  write('build/compile_commands.json', JSON.stringify([{
    directory: work, file: path.join(work, 'src/built.cpp'), command: `c++ -std=c++20 -c ${path.join(work, 'src/built.cpp')}`,
  }], null, 2));
  write('.gitignore', 'build/\n');
  write('src/built.cpp', OLD_CODE);
  write('src/unbuilt.cpp', OLD_CODE);
  git('init', '-q', '-b', 'main');
  git('add', '-A');
  git('commit', '-q', '-m', 'start');
  const check = () => spawnSync('bash', ['scripts/check_style'], { cwd: work, env, encoding: 'utf8' });
  return { git, write, check };
}

test('on main, and on a branch whose changes are laid out well, nothing is reported', (t) => {
  const s = sandbox(t);
  let run = s.check();
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.equal(run.stdout + run.stderr, '');
  s.git('checkout', '-q', '-b', 'topic');
  s.write('src/built.cpp', OLD_CODE + WELL_LAID_OUT);
  s.git('commit', '-qam', 'add');
  run = s.check();
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.equal(run.stdout, '');
});

test('a changed line that is laid out otherwise fails with the diff of that line only', (t) => {
  const s = sandbox(t);
  s.git('checkout', '-q', '-b', 'topic');
  s.write('src/unbuilt.cpp', OLD_CODE + BADLY_LAID_OUT);
  // Uncommitted work counts too.
  for (const commit of [false, true]) {
    if (commit) s.git('commit', '-qam', 'add');
    const run = s.check();
    assert.equal(run.status, 1, run.stdout + run.stderr);
    assert.match(run.stdout, /do not follow \.clang-format/);
    assert.ok(run.stdout.includes(`-${BADLY_LAID_OUT}+${WELL_LAID_OUT}`), run.stdout);
    assert.ok(!run.stdout.includes(`-${OLD_CODE}`), 'the unchanged line is not reported');
  }
});

test('a clang-tidy finding in a changed file that the build compiles fails; origin/main serves without main', (t) => {
  const s = sandbox(t);
  s.git('checkout', '-q', '-b', 'topic');
  s.write('src/unbuilt.cpp', OLD_CODE + TIDY_FINDING);
  s.git('commit', '-qam', 'not compiled: not for clang-tidy');
  let run = s.check();
  assert.equal(run.status, 0, run.stdout + run.stderr);

  s.write('src/built.cpp', OLD_CODE + TIDY_FINDING);
  s.git('commit', '-qam', 'compiled');
  s.git('update-ref', 'refs/remotes/origin/main', 'main');
  s.git('branch', '-q', '-D', 'main');
  run = s.check();
  assert.equal(run.status, 1, run.stdout + run.stderr);
  assert.match(run.stdout, /clang-tidy findings \(\.clang-tidy\) in src\/built\.cpp:/);
  assert.match(run.stdout, /built\.cpp:2:\d+: error: .*\[bugprone-macro-parentheses[,\]]/);
  assert.doesNotMatch(run.stdout, /unbuilt/);
});
