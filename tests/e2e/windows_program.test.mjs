// The real pelnara_studio under Xvfb, driven through WebDriver in each of its
// windows: the settings window owned by the main window, which is
// insensitive meanwhile, a save that closes it back to an enabled main
// window, and select_folder answered through the dialog hook.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { x11Windows, isViewable } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { buildDir, skip as notBuilt, sleep, waitFor, startWorld, launch, followBoot, run, invoke, mainWindowOnScreen, driveMainWindow, besideMainWindow, backToMainWindow } from './program_launch.mjs';

const clickTool = path.join(buildDir, 'tests', 'e2e', 'e2e_x_click');
const skip = notBuilt || (!fs.existsSync(clickTool) && 'click tool not built');
let world;
before(async () => { if (!skip) world = await startWorld('windows-e2e'); });
after(async () => { if (world) await world.stop(); });

function xprop(display, id, property) {
  return execFileSync('xprop', ['-id', id, property], { env: { ...process.env, DISPLAY: display } }).toString();
}

// A click that goes the way a user's does, through the X server and the
// toolkit (a WebDriver click reaches the web view directly, past the
// window's sensitivity): at the left end of the main window, clear of the
// centred settings window.
function clickMain(display, main) {
  execFileSync(clickTool, [String(main.x + 40), String(main.y + Math.floor(main.height / 2))],
    { env: { ...process.env, DISPLAY: display } });
}

test('the settings window: owned, modal over the main window, saves and closes back', { skip }, async () => {
  const dialogLog = path.join(world.root, 'dialog-request.json');
  const picked = fs.mkdtempSync(path.join(world.root, 'albums-'));
  const dialogProgram = path.join(world.root, 'answer-dialog.sh');
  fs.writeFileSync(dialogProgram, `#!/bin/sh\nprintf '%s' "$1" > '${dialogLog}'\nprintf '["%s"]' '${picked}'\n`, { mode: 0o755 });
  const program = await launch(world, 'windows', { signedIn: true, env: { PELNARA_DIALOG_PROGRAM: dialogProgram } });
  const { session } = program;
  const display = world.xvfb.display;
  try {
    const boot = await followBoot(session);
    assert.ok(boot.closed || (boot.outcome && 'ok' in boot.outcome), JSON.stringify(boot));
    const main = await mainWindowOnScreen(display);
    const mainHandle = await driveMainWindow(session);
    assert.deepEqual(await run(session, `
      window.__clicks = 0;
      document.addEventListener('click', () => { window.__clicks += 1; });
      window.__compact = [];
      await window.__PELNARA__.event.listen('toggle-compact-mode', (e) => window.__compact.push(e.payload));`), { ok: null });
    clickMain(display, main);
    await waitFor('the control click', () => session.execute('return window.__clicks === 1'), 5000);

    assert.deepEqual(await invoke(session, 'open_settings_window'), { ok: null });
    const settingsHandle = await besideMainWindow(session, 'settings', mainHandle);
    const settings = await waitFor('the settings window on the screen', () =>
      x11Windows(display).find((w) => w.name === 'Settings - Pelnara Studio' && isViewable(display, w.id)));
    assert.deepEqual([settings.width, settings.height], [680, 700]);
    assert.match(xprop(display, settings.id, 'WM_TRANSIENT_FOR'), new RegExp(`window id # ${main.id}\\b`));
    assert.match(xprop(display, settings.id, '_NET_WM_STATE'), /_NET_WM_STATE_SKIP_TASKBAR/);

    // The main window takes no input while the settings window exists.
    clickMain(display, main);
    await sleep(300);
    assert.equal(await session.execute('return window.__clicks'), 1);
    assert.deepEqual(await invoke(session, 'plugin:window|is_enabled'), { ok: false });

    await session.call('POST', '/window', { handle: settingsHandle });
    await waitFor('the settings form', () => session.execute("return document.body.classList.contains('ready')"), 10000);
    assert.deepEqual(await invoke(session, 'plugin:window|is_enabled', { label: 'main' }), { ok: false });
    const save = await session.call('POST', '/element', { using: 'css selector', value: '#save' });
    await session.call('POST', `/element/${Object.values(save)[0]}/click`, {});

    await backToMainWindow(session, 'settings', mainHandle, 10000);
    assert.deepEqual(await invoke(session, 'plugin:window|is_enabled'), { ok: true });
    assert.deepEqual(await session.execute('return window.__compact'), [false]);
    clickMain(display, main);
    await waitFor('a click on the enabled main window', () => session.execute('return window.__clicks === 2'), 5000);

    const stored = JSON.parse(fs.readFileSync(path.join(program.sandbox.appFolder, 'pelnaraSettings'), 'utf8'));
    assert.deepEqual(stored.paths, { cutout_path: '', data_path: '', psd_path: '' });
    assert.deepEqual(Object.keys(stored.hotkeys).sort(), ['import', 'ready', 'refresh', 'reset']);
    assert.deepEqual(stored.options, { btn_mode: false, save_jpg: false, smart_object: true });

    // The controls palette is driven like every other window.
    assert.deepEqual(await invoke(session, 'open_controls_window'), { ok: null });
    const controlsHandle = await besideMainWindow(session, 'controls', mainHandle);
    await session.call('POST', '/window', { handle: controlsHandle });
    const tab = await session.call('POST', '/element', { using: 'css selector', value: '#n-f' });
    await session.call('POST', `/element/${Object.values(tab)[0]}/click`, {});
    assert.deepEqual(await session.execute("return [...document.querySelectorAll('.active')].map((e) => e.id)"), ['n-f']);
    assert.deepEqual(await invoke(session, 'plugin:event|listen', { event: 'x', target: { kind: 'Any' }, handler: 1 }),
      { failed: 'Command plugin:event|listen not allowed by ACL' });
    await session.call('POST', '/window', { handle: mainHandle });
    assert.deepEqual(await invoke(session, 'plugin:window|is_enabled'), { ok: true });

    // select_folder through the dialog hook: a plain folder dialog.
    assert.deepEqual(await invoke(session, 'select_folder'), { ok: picked });
    assert.deepEqual(JSON.parse(fs.readFileSync(dialogLog, 'utf8')),
      { kind: 'openFolder', title: '', filters: [], defaultPath: null });
  } finally {
    await program.stop();
  }
});
