// The main window's frame page in the real pelnara_studio under Xvfb,
// through WebDriver: every tab opens without a script error, a built screen's
// markup is in and each of its scripts is added once; the Watermark faces
// load; the compact switch really resizes the window and back. A screenshot
// of the main window, and one of every screen at 1400 x 900, are kept in the
// build folder (build/e2e/).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { x11Windows } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { screenTabs } from '../../desktop/tests/pages/harness.mjs';
import { buildDir, skip, sleep, waitFor, startWorld, launch, followBoot, run, invoke, mainWindowOnScreen, driveMainWindow, keepScreenshot } from './program_launch.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('main-window-e2e'); });
after(async () => { if (world) await world.stop(); });

// The screens as index.html lists them, Album Design last, so that the screenshot shows it.
const TABS = screenTabs().map((t) => t.tab).filter((t) => t !== 'createAlbums').concat('createAlbums');
const FACES = ['Inter', 'Montserrat', 'Bebas Neue', 'Cinzel', 'Playfair Display', 'Pacifico', 'Dancing Script'];

test('the main window: tabs, fonts and the compact switch', { skip }, async () => {
  const program = await launch(world, 'main-window', { signedIn: true });
  const { session } = program;
  const display = world.xvfb.display;
  try {
    await followBoot(session);
    const main = await mainWindowOnScreen(display);
    await driveMainWindow(session, "document.getElementById('ModeSlider').style.left === '34.5%'");
    // The frame ran to its end at start: its shared functions are there and
    // the page opened on Album Design.
    assert.deepEqual(await session.execute(`return [typeof window.showConfirm, typeof window.initializeAllSelectors,
      [...document.querySelectorAll('.tab-content:not(.hidden)')].map((e) => e.id)]`),
    ['function', 'function', ['createAlbums']]);

    const tabs = await run(session, `
      const errors = [];
      window.addEventListener('error', (e) => errors.push(String(e.message)));
      const consoleError = console.error;
      console.error = (...a) => { errors.push(a.map(String).join(' ')); consoleError(...a); };
      const shown = [];
      for (const tab of ${JSON.stringify(TABS)}) {
        document.querySelector('.tab-btn[data-tab="' + tab + '"]').click();
        await new Promise((r) => setTimeout(r, 200));
        shown.push([...document.querySelectorAll('.tab-content:not(.hidden)')].map((e) => e.id).join());
      }
      // Built screens: their markup is in and each of their scripts is added once.
      const built = [...document.querySelectorAll('.tab-btn[data-fragment]')].map((b) => b.dataset.tab + ' '
        + document.getElementById(b.dataset.tab).dataset.loaded + ' '
        + b.dataset.scripts.split(' ').map((src) => document.querySelectorAll('script[src="' + src + '"]').length).join());
      return { shown, errors, built };`);
    assert.ok(tabs.ok && tabs.ok.built.includes('watermark true 1'), JSON.stringify(tabs));
    assert.ok(tabs.ok.built.every((b) => /^\S+ true 1(,1)*$/.test(b)), JSON.stringify(tabs));
    assert.deepEqual({ ...tabs.ok, built: undefined }, { shown: TABS, errors: [], built: undefined });
    // The AI Designer's four scripts came from the registry and started.
    assert.deepEqual(await session.execute(`return [typeof window.countAiVerticalHorizontal,
      !!document.getElementById('albumEditorModal')]`), ['function', true]);

    const fonts = await run(session, `
      const out = [];
      for (const family of ${JSON.stringify(FACES)}) {
        const faces = await document.fonts.load('16px "' + family + '"', 'Aą');
        out.push(family + ' ' + faces.filter((f) => f.status === 'loaded').length);
      }
      return out;`);
    assert.deepEqual(fonts, { ok: FACES.map((f) => `${f} 2`) });

    await sleep(300);
    await keepScreenshot(session, 'main-window');

    const screenWidth = await session.execute('return window.screen.width');
    for (const [compact, width, height] of [[true, 1200, 95], [false, screenWidth, 270]]) {
      assert.deepEqual(await run(session, `await window.electronAPI.emitEvent('toggle-compact-mode', ${compact});`), { ok: null });
      const seen = await waitFor(`the main window at ${width} x ${height}`, () => {
        const w = x11Windows(display).find((x) => x.id === main.id);
        return w && w.width === width && w.height === height && w;
      }, 10000);
      assert.deepEqual([seen.width, seen.height], [width, height]);
      assert.equal(await session.execute("return document.body.classList.contains('compact-mode')"), compact);
    }

    // A picture of every screen at a working size, for the README.
    assert.deepEqual(await invoke(session, 'resize_window_command', { width: 1400, height: 900 }), { ok: null });
    await waitFor('the main window at 1400 x 900', () => {
      const w = x11Windows(display).find((x) => x.id === main.id);
      return w && w.width === 1400 && w.height === 900;
    }, 10000);
    const screens = path.join(buildDir, 'e2e', 'screens');
    fs.mkdirSync(screens, { recursive: true });
    for (const tab of TABS) {
      await session.execute(`document.querySelector('.tab-btn[data-tab="${tab}"]').click()`);
      await sleep(700);
      fs.writeFileSync(path.join(screens, `${tab}.png`), Buffer.from(await session.call('GET', '/screenshot'), 'base64'));
    }
  } finally {
    await program.stop();
  }
});
