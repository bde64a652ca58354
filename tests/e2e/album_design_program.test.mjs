// The Album Design screen in the real pelnara_studio under Xvfb, through
// WebDriver on the main window, with the real Engine and the stand-in
// Photoshop peer: a photo folder picked through the dialog hook, three
// photos selected, a template double-clicked; the fill script the peer
// received, the folder's state file and the cards' badges afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startPeer } from '../fakes/photoshop/peer.mjs';
import { skip, sleep, waitFor, startWorld, launch, followBoot, driveMainWindow, keepScreenshot } from './program_launch.mjs';
import { removeFolder } from '../support/sandbox.mjs';
import { solidPng } from '../support/images.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('album-design-e2e'); });
after(async () => { if (world) await world.stop(); });


const layer = (name, l, t, w, h, extra = {}) => ({ name, bounds: [l, t, l + w, t + h], ...extra });

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, typeof content === 'string' || Buffer.isBuffer(content) ? content : JSON.stringify(content));
}

// The library deep below the peer's sandbox (the fill script looks up the
// list file by the lower-cased preview path, so the sandbox's own path is
// lower case), a stock 1_2 template of two pages and three photos.
function buildWorkspace() {
  const top = path.join(os.tmpdir(), `pelnara-album-${crypto.randomBytes(6).toString('hex')}`);
  fs.mkdirSync(top, { mode: 0o700 });
  const lib = path.join(top, 'studio', 'disk', 'NORVO_DATA');
  const folder = path.join(lib, 'Wedding_Theme', 'Pack_1', '12x36_Templates', '1_2');
  write(path.join(folder, 'a.jpg'), { width: 600, height: 200 });
  write(path.join(folder, 'a.sat'), 'R_1_1\nL_0_1\nBG1\n');
  write(path.join(lib, '12x36_Data', 'RAW_DATA', 'Pack_1', 'R_1_1.sa'), {
    width: 5400, height: 3600, resolution: 300,
    layers: [layer('Norvo01', 300, 300, 2000, 1200), layer('Norvo02', 2600, 300, 1200, 2000),
      layer('Background', 0, 0, 5400, 3600, { background: true })],
  });
  write(path.join(lib, '12x36_Data', 'RAW_DATA', 'Pack_1', 'L_0_1.sa'), {
    width: 5400, height: 3600, resolution: 300, layers: [layer('Norvo01', 300, 300, 1200, 2000)],
  });
  write(path.join(lib, '12x36_Data', 'BACKGROUNDS', 'BG1.jpg'), { width: 4000, height: 1000, resolution: 300 });
  const shoot = path.join(top, 'Shoot');
  const photos = [['01_wide.png', 330, 220], ['02_tall.png', 220, 330], ['03_square.png', 240, 240]].map(([name, w, h]) => {
    write(path.join(shoot, name), solidPng(w, h, [0x80, 0x80, 0x80]));
    return path.join(shoot, name);
  });
  return { top, lib, template: path.join(folder, 'a.jpg'), shoot, photos };
}

// The folder's project state: reversed Base64 of the JSON record.
function projectState(folder) {
  const file = path.join(folder, '.thumbs', 'project_state.bin');
  if (!fs.existsSync(file)) return null;
  const text = fs.readFileSync(file, 'utf8');
  return JSON.parse(Buffer.from([...text].reverse().join(''), 'base64').toString('utf8'));
}

test('Album Design: add a folder, select three photos, double-click a template', { skip }, async () => {
  const space = buildWorkspace();
  const registry = path.join(world.root, 'automation');
  fs.mkdirSync(registry, { mode: 0o700 });
  const peer = await startPeer({ registry, sandbox: space.top });
  const dialogProgram = path.join(world.root, 'pick-folder.sh');
  fs.writeFileSync(dialogProgram, `#!/bin/sh\nprintf '%s' '${JSON.stringify([space.shoot])}'\n`, { mode: 0o755 });
  const settings = {
    paths: { data_path: space.lib, psd_path: path.join(space.top, 'psd'), cutout_path: '' },
    hotkeys: {}, options: { save_jpg: false, smart_object: false, btn_mode: false },
    size_option: { size: '12x36', resolution: 300 },
  };
  const program = await launch(world, 'album-design', {
    signedIn: true,
    env: { PELNARA_DIALOG_PROGRAM: dialogProgram, PELNARA_AUTOMATION_DIR: registry },
    appFiles: { pelnaraSettings: JSON.stringify(settings) },
  });
  const { session } = program;
  try {
    await followBoot(session);
    await driveMainWindow(session, "document.getElementById('SizeSelect').value === '12x36_Templates'");

    // "+" through a real click; the dialog hook answers with the photo folder.
    const add = await session.call('POST', '/element', { using: 'css selector', value: '#addPathBtn' });
    await session.call('POST', `/element/${Object.values(add)[0]}/click`, {});
    await waitFor('three loaded thumbnails', () => session.execute(`
      const imgs = [...document.querySelectorAll('#thumbnailGridContainer .album-photo img')];
      return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0) &&
        document.getElementById('loadingModal').classList.contains('hidden');`), 30000);
    assert.equal(await session.execute("return document.getElementById('folderInput').value"), space.shoot);

    // A plain click on the first photo, Shift + click on the third.
    const first = await session.call('POST', '/element', { using: 'css selector', value: '#thumbnailGridContainer .album-photo' });
    await session.call('POST', `/element/${Object.values(first)[0]}/click`, {});
    await session.execute(`document.querySelectorAll('#thumbnailGridContainer .album-photo')[2]
      .dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true }));`);
    assert.deepEqual(await session.execute(`return [...document.querySelectorAll('#thumbnailGridContainer .selection-badge')]
      .map((b) => b.classList.contains('hidden') ? '' : b.textContent)`), ['#1', '#2', '#3']);
    const shown = await waitFor('the template card', () => session.execute(`
      const cards = [...document.querySelectorAll('#TemplatesGridContainer .template-card')];
      return cards.length === 1 && document.getElementById('loadingModal2').classList.contains('hidden') &&
        cards.map((c) => c.dataset.path);`), 15000);
    assert.deepEqual(shown, [space.template]);

    await session.execute(`document.querySelector('#TemplatesGridContainer .template-card')
      .dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
    await waitFor('the fill script', () => peer.scripts.length === 1, 20000);
    const [script] = peer.scripts;
    const literal = (items) => `[${items.map((i) => `'${i}'`).join(', ')}]`;
    assert.ok(script.includes(literal(space.photos)), 'the three photos');
    assert.ok(script.includes(literal(['H', 'V', 'V'])), 'their orientations');
    assert.ok(script.includes(`"${space.lib}/12x36_Data/RAW_DATA/Pack_1/"`), 'the page folder under the deep root');
    // The stand-in ran it: one sheet with each photo placed in a slot.
    assert.deepEqual(peer.photoshop.state.alerts, []);
    const sheets = peer.photoshop.snapshot();
    assert.equal(sheets.length, 1);
    const placed = sheets[0].layers.filter((l) => l.source && l.source.includes('Shoot')).map((l) => path.basename(l.source));
    assert.deepEqual(placed.sort(), space.photos.map((p) => path.basename(p)));

    const state = await waitFor('the project state with the sheet', () => {
      const s = projectState(space.shoot);
      return s && s.usedImages.length === 3 && s.usedTemplates.length === 1 && s;
    }, 15000);
    assert.deepEqual([state.usedTemplates, state.usedImages], [[space.template], space.photos]);

    const badges = await waitFor('the USED badges', () => session.execute(`
      const photos = [...document.querySelectorAll('#thumbnailGridContainer .album-photo .thumb-used')]
        .filter((b) => !b.classList.contains('hidden')).map((b) => b.innerText);
      const templates = [...document.querySelectorAll('#TemplatesGridContainer .template-used-badge')]
        .filter((b) => !b.classList.contains('hidden')).map((b) => b.innerText);
      return photos.length === 3 && templates.length === 1 &&
        !document.getElementById('photoshop-loader').classList.contains('show') && { photos, templates };`), 10000);
    assert.deepEqual(badges, { photos: ['USED', 'USED', 'USED'], templates: ['USED: SHEET'] });

    await sleep(300);
    await keepScreenshot(session, 'album-design');
  } finally {
    await program.stop();
    await peer.close();
    removeFolder(space.top);
  }
});
