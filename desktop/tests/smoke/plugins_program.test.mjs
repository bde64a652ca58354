// The real program under a private Xvfb: the single-instance hand-over, the
// scheme's desktop entry, and the Engine's process (a stand-in) ended at
// exit, both after SIGTERM and after the last window closes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startXvfb, startDriver, Session } from './xvfb_driver.mjs';
import { makeSandbox, removeFolder } from '../../../tests/support/sandbox.mjs';

const buildDir = process.env.PELNARA_BUILD_DIR || path.resolve(import.meta.dirname, '../../../build');
const binary = path.join(buildDir, 'app', 'pelnara_studio');
const skip = !fs.existsSync(binary) && 'program not built';

let xvfb;
let root;

function freshEnv(name) {
  const sandbox = makeSandbox(name, { under: root });
  const dir = sandbox.root;
  const pids = path.join(dir, 'engine.pids');
  // A private install tree whose Engine is a stand-in that records its pid.
  const appDir = path.join(dir, 'app');
  fs.mkdirSync(path.join(appDir, 'bin', 'engine'), { recursive: true });
  const program = path.join(appDir, 'pelnara_studio');
  try {
    fs.linkSync(binary, program);
  } catch {
    fs.copyFileSync(binary, program);
    fs.chmodSync(program, 0o755);
  }
  const standin = path.join(appDir, 'bin', 'engine', 'Pelnara Engine');
  fs.writeFileSync(standin, `#!/bin/sh\necho $$ >> '${pids}'\nexec sleep 300\n`, { mode: 0o755 });
  return {
    dir,
    pids,
    program,
    sandbox,
    env: sandbox.childEnv({ DISPLAY: xvfb.display, GDK_BACKEND: 'x11' }),
  };
}

async function waitFor(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const standinPids = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(Number) : []);

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

const exited = (proc) => new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-plugins-smoke-'));
  xvfb = await startXvfb();
});

after(() => {
  if (xvfb) xvfb.stop();
  if (root) removeFolder(root);
});

test('a second start hands over its arguments and exits 0; SIGTERM ends the Engine', { skip }, async () => {
  const { env, pids, dir, program } = freshEnv('handover');
  const first = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  first.stderr.on('data', (chunk) => { stderr += chunk; });
  const firstExit = exited(first);
  try {
    const entryFile = path.join(env.XDG_DATA_HOME, 'applications', 'pelnara-studio.desktop');
    await waitFor('the desktop entry', () => fs.existsSync(entryFile));
    const entry = fs.readFileSync(entryFile, 'utf8');
    assert.match(entry, /^MimeType=x-scheme-handler\/pelnara;$/m);
    assert.ok(entry.includes(`\nExec="${fs.realpathSync(program)}" %u\n`), entry);
    const [engine] = await waitFor('the stand-in Engine', () => standinPids(pids).length === 1 && standinPids(pids));

    const cwd = fs.mkdtempSync(path.join(dir, 'cwd-'));
    const second = spawnSync(program, ['pelnara://login?access=a&state=b', 'two words'], { env, cwd, timeout: 20000 });
    assert.equal(second.status, 0, second.stderr.toString());
    await waitFor('the hand-over', () => stderr.includes('a second start handed over 3 arguments'));
    // The second start ran no setup step: no second Engine.
    assert.deepEqual(standinPids(pids), [engine]);
    assert.ok(running(engine));

    first.kill('SIGTERM');
    assert.deepEqual(await firstExit, { code: 0, signal: null });
    await waitFor('the Engine to end', () => !running(engine), 5000);
  } finally {
    first.kill('SIGKILL');
    for (const pid of standinPids(pids)) try { process.kill(pid, 'SIGKILL'); } catch {}
  }
});

test('closing the last window ends the Engine through the exit event', { skip }, async () => {
  const { sandbox, pids, program } = freshEnv('close');
  const driver = await startDriver(xvfb.display, sandbox);
  let session;
  try {
    session = await Session.create(driver.base, program);
    const [engine] = await waitFor('the stand-in Engine', () => standinPids(pids).length === 1 && standinPids(pids));
    assert.ok(running(engine));
    // The window may close before the driver has the script's answer; the
    // Engine ending is what counts.
    await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      setTimeout(() => window.__PELNARA__.window.getCurrentWindow().close(), 50);
      done(null);`).catch(() => {});
    await waitFor('the Engine to end', () => !running(engine), 10000);
  } finally {
    if (session) await session.close().catch(() => {});
    driver.stop();
    for (const pid of standinPids(pids)) try { process.kill(pid, 'SIGKILL'); } catch {}
  }
});
