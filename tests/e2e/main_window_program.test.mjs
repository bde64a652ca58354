// The main window's frame page in the real pelnara_studio under Xvfb,
// through WebDriver: every tab opens without a script error and, while its
// screen is not built, fetches nothing; the Watermark faces load; the
// compact switch really resizes the window and back. A screenshot of the
// main window is kept in the build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { x11Windows, isViewable } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { buildDir, skip, sleep, waitFor, startWorld, launch, followBoot } from './program_launch.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('main-window-e2e'); });
after(async () => { if (world) await world.stop(); });

const MAIN_TITLE = 'Pelnara Studio v13.7.1';
// Album Design last, so that the screenshot shows it.
const TABS = ['aiDesigner', 'revaveZedov', 'uploader', 'qr_album', 'converter', 'watermark', 'createAlbums'];
const FACES = ['Inter', 'Montserrat', 'Bebas Neue', 'Cinzel', 'Playfair Display', 'Pacifico', 'Dancing Script'];

function run(session, body) {
  return session.executeAsync(`
    const done = arguments[arguments.length - 1];
    (async () => { ${body} })().then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ failed: String(e) }));`);
}

test('the main window: tabs, fonts and the compact switch', { skip }, async () => {
  const program = await launch(world, 'main-window', { signedIn: true });
  const { session } = program;
  const display = world.xvfb.display;
  try {
    await followBoot(session);
    const main = await waitFor('the main window', () =>
      x11Windows(display).find((w) => w.name === MAIN_TITLE && isViewable(display, w.id)));
    const [handle] = await waitFor('the main window to be driven', async () => {
      const all = await session.call('GET', '/window/handles');
      return all.length === 1 && all;
    });
    await session.call('POST', '/window', { handle });
    await waitFor('the frame scripts', () => session.execute(
      "return document.readyState === 'complete' && document.getElementById('ModeSlider').style.left === '34.5%'"));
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
      const before = performance.getEntriesByType('resource').length;
      const shown = [];
      for (const tab of ${JSON.stringify(TABS)}) {
        document.querySelector('.tab-btn[data-tab="' + tab + '"]').click();
        await new Promise((r) => setTimeout(r, 200));
        shown.push([...document.querySelectorAll('.tab-content:not(.hidden)')].map((e) => e.id).join());
      }
      const fetched = performance.getEntriesByType('resource').slice(before).map((e) => e.name)
        .filter((n) => !n.endsWith('.woff2'));
      return { shown, errors, fetched };`);
    assert.deepEqual(tabs, { ok: { shown: TABS, errors: [], fetched: [] } });

    const fonts = await run(session, `
      const out = [];
      for (const family of ${JSON.stringify(FACES)}) {
        const faces = await document.fonts.load('16px "' + family + '"', 'Aą');
        out.push(family + ' ' + faces.filter((f) => f.status === 'loaded').length);
      }
      return out;`);
    assert.deepEqual(fonts, { ok: FACES.map((f) => `${f} 2`) });

    await sleep(300);
    const png = await session.call('GET', '/screenshot');
    fs.mkdirSync(path.join(buildDir, 'e2e'), { recursive: true });
    fs.writeFileSync(path.join(buildDir, 'e2e', 'main-window.png'), Buffer.from(png, 'base64'));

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
  } finally {
    await program.stop();
  }
});
