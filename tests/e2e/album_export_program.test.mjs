// The AI Designer's road to Photoshop in the real pelnara_studio under Xvfb,
// with the real Engine and the stand-in Photoshop automation peer: two
// sheets made in the AI Designer, one unchecked in the album editor and
// saved, then exported through the export window. The peer receives the
// album export script with the window's size and resolution and both
// records, and writes the file of the checked sheet only; the export window
// closes and the main window takes input again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skip as notBuilt, waitFor, startWorld, launch, followBoot, run, invoke, driveMainWindow, besideMainWindow, backToMainWindow, keepScreenshot } from './program_launch.mjs';
import { startPeer } from '../fakes/photoshop/peer.mjs';
import { writeFake } from '../fakes/photoshop/library.mjs';

const skip = notBuilt || (!fs.existsSync('/usr/bin/convert') && 'ImageMagick convert missing');
let world;
before(async () => { if (!skip) world = await startWorld('album-export-e2e'); });
after(async () => { if (world) await world.stop(); });

// Clicks inside the page; `ctrl` holds Ctrl, as a user's Ctrl + click does.
const click = (session, selector, { index = 0, ctrl = false } = {}) => run(session, `
  const el = document.querySelectorAll(${JSON.stringify(selector)})[${index}];
  if (!el) throw new Error('no ' + ${JSON.stringify(selector)} + ' #' + ${index});
  el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: ${ctrl} }));`);
const count = (session, selector) => session.execute(`return document.querySelectorAll(${JSON.stringify(selector)}).length`);

// A stock template of one horizontal and one vertical photo in a library
// the fake Photoshop reads, and four real photos (H, V, H, V).
function buildShoot(sandbox) {
  const lib = path.join(sandbox, 'lib', 'NORVO_DATA');
  const rel = (p) => path.relative(sandbox, p);
  const folder = path.join(lib, 'Wedding_Theme', 'Pack_1', '12x36_Templates', '1_1');
  fs.mkdirSync(folder, { recursive: true });
  execFileSync('/usr/bin/convert', ['-size', '600x200', 'xc:#557799', path.join(folder, 'a.jpg')]);
  writeFake(sandbox, rel(path.join(folder, 'a.SAT')), 'R_1_1\nL_1_1\nBG1\n');
  const layer = (name, l, t, w, h, extra = {}) => ({ name, bounds: [l, t, l + w, t + h], ...extra });
  const raw = path.join(lib, '12x36_Data', 'RAW_DATA', 'Pack_1');
  writeFake(sandbox, rel(path.join(raw, 'R_1_1.sa')), { width: 5400, height: 3600, resolution: 300,
    layers: [layer('Norvo01', 300, 300, 2000, 1200), layer('Background', 0, 0, 5400, 3600, { background: true })] });
  writeFake(sandbox, rel(path.join(raw, 'L_1_1.sa')), { width: 5400, height: 3600, resolution: 300,
    layers: [layer('Norvo01', 300, 300, 1200, 2000)] });
  writeFake(sandbox, rel(path.join(lib, '12x36_Data', 'BACKGROUNDS', 'BG1.jpg')), { width: 4000, height: 1000, resolution: 300 });
  const shoot = path.join(sandbox, 'shoot');
  fs.mkdirSync(shoot);
  ['300x200', '200x300', '300x200', '200x300'].forEach((size, i) =>
    execFileSync('/usr/bin/convert', ['-size', size, 'xc:#998877', path.join(shoot, `p${i + 1}.jpg`)]));
  const exportFolder = path.join(sandbox, 'export');
  fs.mkdirSync(exportFolder);
  return { lib, shoot, exportFolder, template: path.join(folder, 'a.jpg') };
}

// The folder's stored queue: project_state.bin is reversed Base64 of JSON.
function storedQueue(folder) {
  const text = fs.readFileSync(path.join(folder, '.thumbs', 'project_state.bin'), 'utf8');
  return JSON.parse(Buffer.from([...text].reverse().join(''), 'base64').toString('utf8')).aiDesigner;
}

test('two sheets made, one unchecked and saved, exported through the export window to the peer', { skip }, async () => {
  // The export script lower-cases the template's list-file path, as on
  // Windows; the stand-in resolves case-insensitively only inside its
  // sandbox, so the sandbox's own path is lower case.
  const sandbox = path.join(os.tmpdir(), `pelnara-e2e-photoshop-${crypto.randomBytes(6).toString('hex')}`);
  fs.mkdirSync(sandbox, { mode: 0o700 });
  const registry = path.join(world.root, 'automation');
  const peer = await startPeer({ registry, sandbox });
  const shoot = buildShoot(sandbox);
  const dialogProgram = path.join(world.root, 'answer-dialog.sh');
  fs.writeFileSync(dialogProgram, `#!/bin/sh\nprintf '["%s"]' '${shoot.shoot}'\n`, { mode: 0o755 });
  await world.cloud.control('script', { path: 'get-available-sizes', sticky: { result: {
    data: [{ Size: '10x30', Label: '10 x 30' }, { Size: '12x36', Label: '12 x 36' }],
    user_profile: { id: 42, first_name: 'Test', role: 'studio' } } } });
  const program = await launch(world, 'album-export', { signedIn: true,
    env: { PELNARA_DIALOG_PROGRAM: dialogProgram, PELNARA_AUTOMATION_DIR: registry } });
  const { session } = program;
  try {
    fs.writeFileSync(path.join(program.sandbox.appFolder, 'pelnaraSettings'), JSON.stringify({
      paths: { data_path: shoot.lib, psd_path: shoot.exportFolder, cutout_path: '' }, hotkeys: {},
      options: { save_jpg: false, smart_object: false, btn_mode: false }, size_option: { size: '12x36', resolution: 300 },
    }));
    const boot = await followBoot(session);
    assert.ok(boot.closed || (boot.outcome && 'ok' in boot.outcome), JSON.stringify(boot));
    const mainHandle = await driveMainWindow(session, 'window.albumDesign');
    await run(session, `
      window.__errors = [];
      window.addEventListener('error', (e) => window.__errors.push(String(e.message)));`);

    await click(session, '.tab-btn[data-tab="aiDesigner"]');
    await waitFor('the AI Designer and its selectors', () => session.execute(
      "return typeof window.countAiVerticalHorizontal === 'function' && document.getElementById('AiSizeSelect').value === '12x36_Templates'"));
    await click(session, '#AiaddPathBtn');
    await waitFor('four photo cards', async () => (await count(session, '#AithumbnailGridContainer .ai-photo')) === 4);

    for (const [first, second, expected] of [[0, 1, 1], [2, 3, 2]]) {
      await click(session, '#AithumbnailGridContainer .ai-photo', { index: first });
      await click(session, '#AithumbnailGridContainer .ai-photo', { index: second, ctrl: true });
      await waitFor(`the templates of sheet ${expected}`, async () =>
        (await count(session, '#AiTemplatesGridContainer .ai-template')) === 1);
      await click(session, '#AiTemplatesGridContainer .ai-template', { ctrl: true });
      await waitFor(`sheet ${expected} on disk`, () => {
        try { return storedQueue(shoot.shoot).length === expected; } catch { return false; }
      });
    }
    const made = storedQueue(shoot.shoot);
    assert.deepEqual(made.map((s) => [s.sheetNumber, s.photos.map((p) => path.basename(p)), s.orientations, s.template]),
      [[1, ['p1.jpg', 'p2.jpg'], ['H', 'V'], shoot.template], [2, ['p3.jpg', 'p4.jpg'], ['H', 'V'], shoot.template]]);

    // The editor: sheet 1 unchecked and saved.
    await click(session, '#AieditAlbumBtn');
    await waitFor('the editor list', async () => (await count(session, '#EdSheetList .editor-sheet')) === 2);
    await click(session, '#EdSheetList .editor-sheet-export', { index: 0 });
    await click(session, '#EdSaveBtn');
    await waitFor('the save dialog', async () => (await count(session, '#albumEditorModal .custom-confirm-overlay')) === 1);
    assert.deepEqual(storedQueue(shoot.shoot).map((s) => s.shouldExport), [false, true]);
    await click(session, '#albumEditorModal .custom-confirm-overlay .confirm-ok');
    await click(session, '#EdExitBtn');

    await click(session, '#AiexportBtn');
    const exportHandle = await besideMainWindow(session, 'export', mainHandle);
    assert.deepEqual(await invoke(session, 'plugin:window|is_enabled'), { ok: false });
    await session.call('POST', '/window', { handle: exportHandle });
    await waitFor('the export totals', () => session.execute(
      "return document.getElementById('totalPhotos').textContent === '4' && document.getElementById('albumSize').value === '12x36'"));
    assert.deepEqual(await session.execute(`return ['totalSheets', 'exportPath', 'resolution']
      .map((id) => { const el = document.getElementById(id); return el.value === undefined ? el.textContent : el.value; })`),
    ['1', shoot.exportFolder, '200']);
    await click(session, '#startExport');
    await waitFor('the confirmation', async () => (await count(session, '.custom-confirm-overlay .confirm-ok')) === 1);
    assert.equal(await session.execute("return document.querySelector('.custom-confirm-overlay p').textContent"),
      'You are currently using Adobe Photoshop (CC2024).\n\nDo you want to continue with this version?');
    await click(session, '.custom-confirm-overlay .confirm-ok');

    await backToMainWindow(session, 'export', mainHandle, 15000);
    assert.deepEqual(await invoke(session, 'plugin:window|is_enabled'), { ok: true });

    await waitFor('the export in the peer', () => peer.photoshop.state.alerts.includes('Export Finished Successfully!'), 20000);
    const script = peer.scripts.find((s) => s.includes('var exportRequest = '));
    const sent = JSON.parse(/^var exportRequest = (.*);$/m.exec(script)[1]);
    assert.deepEqual([sent.height, sent.width, sent.res, sent.path, sent.psd, sent.jpg], [12, 36, 200, shoot.exportFolder, true, false]);
    assert.deepEqual(sent.data, storedQueue(shoot.shoot));
    assert.deepEqual(sent.data.map((s) => [s.sheetNumber, s.shouldExport]), [[1, false], [2, true]]);
    assert.deepEqual(fs.readdirSync(shoot.exportFolder), ['Sheet_2.psd'], JSON.stringify(peer.photoshop.state.alerts));
    assert.deepEqual(await session.execute('return window.__errors'), []);

    await keepScreenshot(session, 'ai-designer');
  } finally {
    await program.stop();
    await peer.close();
    fs.rmSync(sandbox, { recursive: true, force: true });
  }
});
