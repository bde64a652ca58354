// One watermark batch from the Watermark screen of the real pelnara_studio
// under Xvfb, through WebDriver: the folder comes through the dialog hook,
// the photos through the asset protocol, the copies are written by
// save_batch_image; the written files are decoded here (ImageMagick) and the
// marks looked for where the screen placed them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { x11Windows } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { skip, waitFor, startWorld, launch, followBoot, run, MAIN_TITLE, mainWindowOnScreen, driveMainWindow } from './program_launch.mjs';

const CONVERT = '/usr/bin/convert';
const skipReason = skip || (!fs.existsSync(CONVERT) && 'ImageMagick not installed');

let world;
before(async () => { if (!skipReason) world = await startWorld('watermark-e2e'); });
after(async () => { if (world) await world.stop(); });

// The file's pixels as RGB rows.
function decode(file) {
  const [w, h] = execFileSync('/usr/bin/identify', ['-format', '%w %h', file]).toString().split(' ').map(Number);
  const rgb = execFileSync(CONVERT, [file, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  return { w, h, rgb };
}

const isRed = (rgb, i) => rgb[i] > 150 && rgb[i + 1] < 110 && rgb[i + 2] < 110;

test('a batch from the Watermark screen writes each photo with the corner marks where the preview had them',
  { skip: skipReason }, async () => {
    const photos = path.join(world.root, 'Event Photos');
    fs.mkdirSync(photos);
    // Same shape, two sizes; a PNG and a JPEG.
    execFileSync(CONVERT, ['-size', '600x900', 'xc:#404040', path.join(photos, 'a.png')]);
    execFileSync(CONVERT, ['-size', '1200x1800', 'xc:#404040', '-quality', '95', path.join(photos, 'b.jpg')]);
    const dialogProgram = path.join(world.root, 'answer-folder.sh');
    fs.writeFileSync(dialogProgram, `#!/bin/sh\nprintf '%s' '${JSON.stringify([photos])}'\n`, { mode: 0o755 });

    const program = await launch(world, 'watermark', { signedIn: true, env: { PELNARA_DIALOG_PROGRAM: dialogProgram } });
    const { session } = program;
    const display = world.xvfb.display;
    try {
      await followBoot(session);
      await mainWindowOnScreen(display);
      await driveMainWindow(session, 'window.fabric');
      // The main window starts as a strip; the workspace needs room for a
      // portrait photo.
      assert.deepEqual(await run(session, 'await window.electronAPI.resizeWindow(1400, 900);'), { ok: null });
      await waitFor('the main window at 1400 x 900', () =>
        x11Windows(display).find((w) => w.name === MAIN_TITLE && w.width === 1400 && w.height === 900), 10000);
      await waitFor('the page at its new size', () => session.execute('return window.innerHeight === 900'));

      // Record the screen's Fabric canvases and its alerts, then open it.
      const opened = await run(session, `
        window.__wmCanvases = [];
        const initialize = fabric.Canvas.prototype.initialize;
        fabric.Canvas.prototype.initialize = function (...args) { window.__wmCanvases.push(this); return initialize.apply(this, args); };
        window.__alerts = [];
        window.alert = (m) => window.__alerts.push(String(m));
        window.__errors = [];
        window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
        document.querySelector('.tab-btn[data-tab="watermark"]').click();
        for (let i = 0; i < 100 && window.__wmCanvases.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        const q = (id) => document.querySelector('#watermark #' + id);
        q('wmModeSwitch').click();
        q('wmPrompt').click();
        const c = window.__wmCanvases[0];
        for (let i = 0; i < 200 && c.getObjects().length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        return { canvases: window.__wmCanvases.length, objects: c.getObjects().length, badge: q('wmBadge').textContent,
          exportText: q('wmExportText').textContent };`);
      assert.deepEqual(opened, { ok: { canvases: 1, objects: 1, badge: 'Image 1 / 2', exportText: 'Export Batch' } });

      // A small red text at the four corners, Spacing 200: inset by 100
      // pixels of the shown photo.
      const design = await run(session, `
        const q = (id) => document.querySelector('#watermark #' + id);
        const set = (id, value, event) => { q(id).value = String(value); q(id).dispatchEvent(new Event(event)); };
        q('wmColor').value = '#ff0000';
        q('wmAddText').click();
        set('wmSize', 0.5, 'input');
        set('wmSpacing', 200, 'input');
        set('wmPreset', 'corners', 'change');
        const c = window.__wmCanvases[0];
        for (let i = 0; i < 100 && c.getObjects().length < 5; i++) await new Promise((r) => setTimeout(r, 50));
        await document.fonts.ready;
        const [photo, ...marks] = c.getObjects();
        return {
          photo: { left: photo.left - photo.getScaledWidth() / 2, top: photo.top - photo.getScaledHeight() / 2,
            width: photo.getScaledWidth(), height: photo.getScaledHeight() },
          marks: marks.map((o) => ({ x: o.left, y: o.top, box: o.getBoundingRect(true, true) })),
        };`);
      assert.ok(design.ok, JSON.stringify(design));
      const { photo, marks } = design.ok;
      assert.equal(marks.length, 4);
      const xs = [...new Set(marks.map((m) => Math.round((m.x - photo.left) * 1000) / 1000))].sort((a, b) => a - b);
      const ys = [...new Set(marks.map((m) => Math.round((m.y - photo.top) * 1000) / 1000))].sort((a, b) => a - b);
      const round = (v) => Math.round(v * 1000) / 1000;
      assert.deepEqual([xs, ys], [[100, round(photo.width - 100)], [100, round(photo.height - 100)]]);

      const done = await run(session, `
        document.querySelector('#watermark #wmExport').click();
        for (let i = 0; i < 400 && window.__alerts.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        return { alerts: window.__alerts, errors: window.__errors };`);
      assert.deepEqual(done, { ok: { alerts: [`Process Complete! Images saved in: ${photos}/Watermark`], errors: [] } });

      assert.deepEqual(fs.readdirSync(path.join(photos, 'Watermark')).sort(), ['a.png', 'b.jpg']);
      const magic = (name) => fs.readFileSync(path.join(photos, 'Watermark', name)).subarray(0, 4).toString('hex');
      assert.equal(magic('a.png'), '89504e47');
      assert.equal(magic('b.jpg').slice(0, 6), 'ffd8ff');

      for (const [name, width, height] of [['a.png', 600, 900], ['b.jpg', 1200, 1800]]) {
        const image = decode(path.join(photos, 'Watermark', name));
        assert.deepEqual([image.w, image.h], [width, height], name);
        const factor = width / photo.width;
        // Each mark's box on the written photo, a little wider for a JPEG's edges.
        const slack = name.endsWith('.jpg') ? 3 : 1;
        const boxes = marks.map(({ box }) => ({
          x0: (box.left - photo.left) * factor - slack, y0: (box.top - photo.top) * factor - slack,
          x1: (box.left + box.width - photo.left) * factor + slack, y1: (box.top + box.height - photo.top) * factor + slack,
        }));
        const inside = new Array(boxes.length).fill(0);
        let stray = 0;
        for (let y = 0; y < image.h; y++) {
          for (let x = 0; x < image.w; x++) {
            if (!isRed(image.rgb, (y * image.w + x) * 3)) continue;
            const k = boxes.findIndex((b) => x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1);
            if (k < 0) stray++;
            else inside[k]++;
          }
        }
        assert.equal(stray, 0, `${name}: red outside the marks`);
        // Every mark is drawn, at the photo's scale: its red covers a good
        // part of its box.
        for (const [k, count] of inside.entries()) {
          const b = boxes[k];
          assert.ok(count > 0.08 * (b.x1 - b.x0) * (b.y1 - b.y0), `${name}: mark ${k} has ${count} red pixels`);
        }
      }
      // The photos themselves are left as they were.
      assert.deepEqual([decode(path.join(photos, 'a.png')).w, decode(path.join(photos, 'b.jpg')).w], [600, 1200]);
    } finally {
      await program.stop();
    }
  });
