// scripts/run --stand-in's entry point (tools/stand_in/run.mjs) with the
// built program under Xvfb: the signed-in main window, which the splash
// page's boot builds, against the stand-in cloud; stopped, it leaves no
// process and no sandbox.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startXvfb, x11Windows, isViewable } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { removeFolder } from '../support/sandbox.mjs';
import { buildDir, skip, waitFor, processesOf } from './program_launch.mjs';

const runner = path.resolve(import.meta.dirname, '../../tools/stand_in/run.mjs');

// Every process below `pid`, by walking the parents of all of them.
function descendants(pid) {
  const parents = new Map();
  for (const p of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      parents.set(Number(p), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const found = [];
  for (let i = 0, wanted = [pid]; i < wanted.length; i++) {
    for (const [child, parent] of parents) if (parent === wanted[i]) (found.push(child), wanted.push(child));
  }
  return found;
}

const alive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
};

test('the stand-in run boots to the signed-in main window and ends whole on a stop', { skip, timeout: 120000 }, async () => {
  const xvfb = await startXvfb();
  const under = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-stand-in-run-'));
  const run = spawn(process.execPath, [runner, '--under', under], {
    env: { ...process.env, DISPLAY: xvfb.display, GDK_BACKEND: 'x11', PELNARA_BUILD_DIR: buildDir },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const ended = once(run, 'exit');
  let appdata;
  try {
    const shown = (want) => x11Windows(xvfb.display).find((w) => want(w) && isViewable(xvfb.display, w.id));
    // Against the stand-in cloud the boot can end before a poll of the
    // windows sees the splash; the main window is only built by the splash
    // page's boot, so it stands for both.
    await waitFor('the main window', () => shown((w) => w.name === 'Pelnara Studio v13.7.1'), 60000);

    const [sandbox] = fs.readdirSync(under).filter((n) => n.startsWith('pelnara-stand-in-'));
    appdata = path.join(under, sandbox, 'appdata');
    assert.ok(fs.existsSync(path.join(appdata, 'com.pelnara.studio', 'auth.json')));
    const started = [...new Set([...descendants(run.pid), ...processesOf(appdata).map((p) => p.pid)])];
    const names = processesOf(appdata).map((p) => p.exe);
    assert.ok(names.includes('pelnara_studio') && names.includes('Pelnara Engine'), names.join(', '));

    run.kill('SIGTERM');
    const [code, signal] = await ended;
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    await waitFor('every process of the run to end', () => !started.some(alive), 10000);
    assert.deepEqual(fs.readdirSync(under), []);
  } finally {
    if (run.exitCode === null && run.signalCode === null) {
      run.kill('SIGTERM');
      await ended;
    }
    if (appdata) for (const p of processesOf(appdata)) try { process.kill(p.pid, 'SIGKILL'); } catch {}
    xvfb.stop();
    removeFolder(under);
  }
});
