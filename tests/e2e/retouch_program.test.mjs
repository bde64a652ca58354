// The Ai Retouch screen in the real pelnara_studio with the real Engine under
// Xvfb, through WebDriver on the main window: photos picked through the
// dialog hook are smoothed by the Engine, shown in the split view, saved over
// their source and read back. A screenshot of the split view is kept in the
// build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withCameraExif } from '../support/images.mjs';
import { skip as notBuilt, sleep, startWorld, launch, followBoot, run, driveMainWindow, keepScreenshot } from './program_launch.mjs';

const skip = notBuilt || (!fs.existsSync('/usr/bin/convert') && 'ImageMagick not installed');
let world;
before(async () => { if (!skip) world = await startWorld('retouch-e2e'); });
after(async () => { if (world) await world.stop(); });

// ImageMagick's mean absolute error between two images, 0..1.
function meanError(a, b) {
  try {
    execFileSync('/usr/bin/compare', ['-metric', 'MAE', a, b, 'null:'], { stdio: 'pipe' });
    return 0;
  } catch (err) {
    const m = /\(([\d.e-]+)\)/.exec(String(err.stderr));
    if (!m) throw err;
    return Number(m[1]);
  }
}

// Each source is saved in its own format: JPEG as JPEG, PNG as PNG, and WebP
// (which WebKitGTK's canvas cannot encode) as lossless WebP made from the
// page's PNG by the back end. The camera photo is stored on its side
// (orientation 6) with the camera's EXIF, which the save keeps.
const SOURCES = [
  { name: 'bride portrait.jpg', signature: ['ffd8ff', 0], tolerance: 0.01 },
  { name: 'groom.png', signature: ['89504e47', 0], tolerance: 0 },
  { name: 'guests.webp', signature: ['57454250', 8], tolerance: 0 },
  { name: 'IMG_20240101_123456 Hochzeit.jpg', signature: ['ffd8ff', 0], tolerance: 0.01, camera: true },
];

// What ImageMagick reads of a saved photo's EXIF and size.
function exifOf(file) {
  return execFileSync('/usr/bin/identify', ['-format',
    '%[EXIF:Orientation]|%[EXIF:Make]|%[EXIF:Model]|%[EXIF:DateTimeOriginal]|%w x %h|%[EXIF:thumbnail:*]', file],
  { encoding: 'utf8' });
}

test('photos smoothed from the screen, shown beside their source and saved over it', { skip }, async () => {
  const photos = fs.mkdtempSync(path.join(world.root, 'photos-'));
  const pick = path.join(world.root, 'pick.json');
  const dialogProgram = path.join(world.root, 'pick-photo.sh');
  fs.writeFileSync(dialogProgram, `#!/bin/sh\ncat '${pick}'\n`, { mode: 0o755 });
  // The Engine inherits the program's temp folder; its single result lives
  // in a private folder there.
  const temp = fs.mkdtempSync(path.join(world.root, 'tmp-'));
  const single = path.join(temp, `pelnara-${os.userInfo().uid}`, 'Pelnara_Smooth.bmp');

  const program = await launch(world, 'retouch', { signedIn: true, env: { PELNARA_DIALOG_PROGRAM: dialogProgram, TMPDIR: temp } });
  const { session } = program;
  try {
    const boot = await followBoot(session);
    assert.ok(boot.closed || (boot.outcome && 'ok' in boot.outcome), JSON.stringify(boot));
    await driveMainWindow(session);
    assert.deepEqual(await run(session, `
      const $ = (id) => document.getElementById(id);
      window.__errors = [];
      window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
      window.__alerts = [];
      window.alert = (m) => window.__alerts.push(String(m));
      document.querySelector('.tab-btn[data-tab="revaveZedov"]').click();
      for (let i = 0; i < 400 && !($('retouchScreen') && $('retouchScreen').dataset.bound === 'true'); i++)
        await new Promise((r) => setTimeout(r, 50));
      return $('retouchScreen').dataset.bound;`), { ok: 'true' });

    for (const [index, source] of SOURCES.entries()) {
      const photo = path.join(photos, source.name);
      execFileSync('/usr/bin/convert', ['-size', '320x240', 'gradient:rgb(232,182,150)-rgb(150,105,85)',
        '-fill', 'rgb(30,28,26)', '-draw', 'rectangle 0,100 319,118', ...(source.camera ? ['-rotate', '-90'] : []),
        '-quality', '95', photo]);
      if (source.camera) {
        fs.writeFileSync(photo, withCameraExif(fs.readFileSync(photo), { orientation: 6 }));
        assert.equal(exifOf(photo), '6|Pelnara Optics|PX-100 Mark II|2024:01:01 12:34:56|240 x 320|'
          + 'exif:thumbnail:JPEGInterchangeFormat=162\nexif:thumbnail:JPEGInterchangeFormatLength=4\n');
      }
      const original = fs.readFileSync(photo);
      fs.writeFileSync(pick, JSON.stringify([photo]));

      const opened = await run(session, `
        const $ = (id) => document.getElementById(id);
        const until = async (what, f) => { for (let i = 0; i < 400; i++) { if (f()) return; await new Promise((r) => setTimeout(r, 50)); } throw new Error(what); };
        $('retouchPrompt').click();
        await until('the photo', () => !$('retouchViewer').classList.contains('hidden') && $('retouchBefore').complete &&
          $('retouchBefore').naturalWidth === 320);
        return [$('retouchBefore').naturalHeight, $('retouchPanel').inert];`);
      assert.deepEqual(opened, { ok: [240, false] }, source.name);

      const smoothed = await run(session, `
        const $ = (id) => document.getElementById(id);
        const until = async (what, f) => { for (let i = 0; i < 600; i++) { if (f()) return; await new Promise((r) => setTimeout(r, 50)); } throw new Error(what); };
        const before = $('retouchAfter').src;
        $('retouchSmooth').click();
        await until('the result', () => $('retouchAfter').src !== before && $('retouchAfter').src.includes('?t=') &&
          $('retouchAfter').complete && $('retouchAfter').naturalWidth === 320);
        await until('the overlay to close', () => $('retouchProgress').classList.contains('hidden'));
        // Fresh copies loaded for cross-origin use, so the canvas can be read.
        const pixels = async (src) => {
          const img = new Image();
          img.crossOrigin = 'anonymous';
          await new Promise((resolve, reject) => { img.onload = resolve; img.onerror = reject; img.src = src; });
          const c = document.createElement('canvas');
          c.width = 320; c.height = 240;
          const g = c.getContext('2d');
          g.drawImage(img, 0, 0);
          return g.getImageData(0, 0, 320, 240).data;
        };
        const a = await pixels($('retouchBefore').src), b = await pixels($('retouchAfter').src);
        let sum = 0;
        for (let i = 0; i < a.length; i += 4) sum += Math.abs(a[i] - b[i]);
        return { alerts: window.__alerts, mean: sum / (a.length / 4) };`);
      assert.ok(smoothed.ok, JSON.stringify(smoothed));
      assert.deepEqual(smoothed.ok.alerts, []);
      assert.ok(smoothed.ok.mean > 1, `the result differs from the source where skin was lifted: ${JSON.stringify(smoothed)}`);
      assert.ok(fs.existsSync(single), single);

      if (index === 0) {
        await sleep(900);  // the splitter's reveal
        await keepScreenshot(session, 'retouch');
      }

      const saved = await run(session, `
        const $ = (id) => document.getElementById(id);
        const until = async (what, f) => { for (let i = 0; i < 400; i++) { if (f()) return; await new Promise((r) => setTimeout(r, 50)); } throw new Error(what); };
        $('retouchSave').click();
        await until('the save dialog', () => !$('retouchSaveDialog').classList.contains('hidden'));
        $('retouchSaveNow').click();
        await until('the editor to close', () => !$('retouchPrompt').classList.contains('hidden'));
        await until('the save dialog to fade', () => $('retouchSaveDialog').classList.contains('hidden'));
        return { alerts: window.__alerts, errors: window.__errors };`);
      assert.deepEqual(saved, { ok: { alerts: [], errors: [] } }, source.name);

      // The photo now holds the Engine's result in its own format.
      const written = fs.readFileSync(photo);
      assert.notDeepEqual(written, original, source.name);
      const [hex, at] = source.signature;
      assert.equal(written.subarray(at, at + hex.length / 2).toString('hex'), hex, source.name);
      assert.ok(meanError(photo, single) <= source.tolerance, `${source.name} is the Engine result`);
      // The camera's EXIF stays; the pixels are upright, so the orientation reads 1, and the old thumbnail is gone.
      if (source.camera) assert.equal(exifOf(photo), '1|Pelnara Optics|PX-100 Mark II|2024:01:01 12:34:56|320 x 240|');
    }
  } finally {
    await program.stop();
  }
});
