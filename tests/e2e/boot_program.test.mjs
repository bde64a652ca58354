// The real pelnara_studio with the real Engine and the stand-in cloud under a
// private Xvfb: the staged boot from the splash to the main window, the
// Engine time-out, the sign-in panel, and the Engine ended at exit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { x11Windows, isViewable } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { binary, skip, sleep, waitFor, processesOf, startWorld, launch as launchIn, followBoot, mainWindowOnScreen, driveMainWindow, keepScreenshot } from './program_launch.mjs';

let world, xvfb, root;

before(async () => {
  if (skip) return;
  world = await startWorld('boot-e2e');
  ({ xvfb, root } = world);
});

after(async () => {
  if (world) await world.stop();
});

const launch = (name, options) => launchIn(world, name, options);

test('a signed-in start boots to the main window and the Engine ends at exit', { skip }, async () => {
  const run = await launch('full', { signedIn: true });
  try {
    const seen = await followBoot(run.session);
    assert.deepEqual(seen.percents, [10, 30, 45, 60, 95, 100]);
    const main = await mainWindowOnScreen(xvfb.display);
    assert.equal(main.height, 270);
    await waitFor('the splash to close', () =>
      !x11Windows(xvfb.display).some((w) => w.name === 'Pelnara Studio' && w.width === 550 && isViewable(xvfb.display, w.id)));

    const processes = processesOf(run.appdata);
    const studio = processes.find((p) => p.exe === 'pelnara_studio');
    const engine = processes.find((p) => p.exe === 'Pelnara Engine');
    assert.ok(studio && engine, JSON.stringify(processes));
    process.kill(studio.pid, 'SIGTERM');
    await waitFor('the Engine to end', () => !processesOf(run.appdata).some((p) => p.pid === engine.pid), 10000);
  } finally {
    await run.stop();
  }
});

test('the main window takes the compact size it is given and stays on the screen', { skip }, async () => {
  const run = await launch('compact', { signedIn: true });
  try {
    await followBoot(run.session);
    const main = await mainWindowOnScreen(xvfb.display);
    await driveMainWindow(run.session);
    for (const [width, height] of [[1200, 95], [1100, 400], [1200, 95]]) {
      const answer = await run.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        window.__PELNARA__.core.invoke('resize_window_command', { width: ${width}, height: ${height} })
          .then((v) => done({ ok: v }), (e) => done({ error: String(e) }));`);
      assert.deepEqual(answer, { ok: null });
      // The 1280 x 800 screen of Xvfb: centred, above the bottom edge.
      const want = { width, height, x: Math.round((1280 - width) / 2) - 7, y: 800 - height - 70 };
      const seen = await waitFor(`the main window at ${width} x ${height}`, () => {
        const w = x11Windows(xvfb.display).find((x) => x.id === main.id);
        return w && w.width === width && w.height === height && w.x === want.x && w.y === want.y && w;
      }, 5000).catch(() => x11Windows(xvfb.display).find((x) => x.id === main.id));
      console.log(execFileSync('xprop', ['-id', main.id, 'WM_NORMAL_HINTS'], { env: { ...process.env, DISPLAY: xvfb.display } }).toString());
      assert.deepEqual({ width: seen.width, height: seen.height, x: seen.x, y: seen.y }, want);
      assert.ok(seen.y + seen.height <= 800);
    }
  } finally {
    await run.stop();
  }
});

test('without a stored session the splash offers sign-in', { skip }, async () => {
  const run = await launch('signin', { signedIn: false });
  try {
    const seen = await followBoot(run.session);
    assert.deepEqual(seen.percents, [10, 30]);
    assert.match(seen.outcome.error, /LOGIN_REQUIRED/);
    const shown = await waitFor('the sign-in panel', () =>
      run.session.execute("return !document.getElementById('login-state').classList.contains('hidden')"));
    assert.ok(shown);
    const panel = await run.session.execute(
      "return [document.getElementById('loading-state').classList.contains('hidden'), document.getElementById('percent-text').textContent]");
    assert.deepEqual(panel, [true, '30%']);
    await sleep(500);  // let the web view paint the panel it now shows
    await keepScreenshot(run.session, 'splash-sign-in');
  } finally {
    await run.stop();
  }
});

test('with the Engine missing the boot fails with the Engine time-out', { skip }, async () => {
  const bare = fs.mkdtempSync(path.join(root, 'no-engine-'));
  const program = path.join(bare, 'pelnara_studio');
  fs.copyFileSync(binary, program);
  fs.chmodSync(program, 0o755);
  const run = await launch('no-engine', { signedIn: true, program });
  try {
    const seen = await followBoot(run.session, 40000);
    assert.deepEqual(seen.percents, [10]);
    assert.match(seen.outcome.error, /Pelnara_ENGINE_TIMEOUT/);
  } finally {
    await run.stop();
  }
});
