// The Watermark screen in Chromium, loaded by its tab of the main window
// page as in the program, against the fake page API: the pattern presets,
// the controls, the single save and the batch, whose written images are
// decoded here and searched for the mark.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, skipReason, until } from './harness.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const FOLDER = '/photos/Event';

// Runs in the page before its scripts: local photos come from data URLs the
// test makes in the page (window.__photos), an unknown path fails to load.
function photoAddresses() {
  window.__photos = {};
  const core = window.__PELNARA__.core;
  core.convertFileSrc = (p) => window.__photos[p] || 'data:image/png;base64,AAAA';
}

// The main page with the Watermark tab opened; every Fabric canvas the
// screen makes is recorded, so the test can read its objects.
async function openWatermark(answers = {}) {
  const p = await openPage(env, '/index.html', { answers, init: photoAddresses });
  p.alerts = [];
  p.page.on('dialog', (d) => { p.alerts.push(d.message()); d.accept(); });
  await p.page.evaluate(() => {
    window.__globalsBefore = Object.keys(window);
    window.__wmCanvases = [];
    const initialize = fabric.Canvas.prototype.initialize;
    fabric.Canvas.prototype.initialize = function (...args) {
      window.__wmCanvases.push(this);
      return initialize.apply(this, args);
    };
  });
  await p.page.click('.tab-btn[data-tab="watermark"]');
  await until(() => p.page.evaluate(() => window.__wmCanvases.length === 1), { what: 'the workspace canvas' });
  p.newGlobals = await p.page.evaluate(() =>
    Object.keys(window).filter((k) => !window.__globalsBefore.includes(k) && k !== '__globalsBefore' && k !== '__wmCanvases'));
  return p;
}

// A uniform dark photo of the given size and type, under `path`.
function addPhoto(p, path, width, height, type = 'image/jpeg') {
  return p.page.evaluate(([path, width, height, type]) => {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#404040';
    ctx.fillRect(0, 0, width, height);
    window.__photos[path] = c.toDataURL(type);
  }, [path, width, height, type]);
}

// What the workspace holds: the photo's displayed box, the master and the
// pattern copies, each by centre and angle.
function workspace(p) {
  return p.page.evaluate(() => {
    const c = window.__wmCanvases[0];
    const objects = c.getObjects();
    const photo = objects[0] && objects[0].type === 'image' && !objects[0].selectable ? objects[0] : null;
    const marks = objects.filter((o) => o !== photo);
    const round = (v) => Math.round(v * 1000) / 1000;
    const describe = (o) => ({ x: round(o.left), y: round(o.top), angle: round(o.angle), selectable: o.selectable,
      opacity: o.opacity, scale: round(o.scaleX) });
    return {
      width: c.getWidth(), height: c.getHeight(),
      photo: photo && { w: round(photo.getScaledWidth()), h: round(photo.getScaledHeight()), x: photo.left, y: photo.top },
      master: marks.length ? describe(marks[marks.length - 1]) : null,
      copies: marks.slice(0, -1).map(describe),
    };
  });
}

const setControl = (p, id, value, event = 'input') => p.page.evaluate(([id, value, event]) => {
  const input = document.querySelector('#watermark #' + id);
  input.value = String(value);
  input.dispatchEvent(new Event(event, { bubbles: true }));
}, [id, value, event]);
const control = (p, id) => p.page.evaluate((id) => document.querySelector('#watermark #' + id).value, id);
const text = (p, id) => p.page.evaluate((id) => document.querySelector('#watermark #' + id).textContent, id);
const click = (p, id) => p.page.click(`#watermark #${id}`);

async function singlePhoto(p, width, height) {
  await addPhoto(p, '/photos/one.jpg', width, height);
  await p.answer('select_retouch_target', [{ ok: '/photos/one.jpg' }]);
  await click(p, 'wmPrompt');
  await until(async () => (await workspace(p)).photo, { what: 'the photo' });
}

// Waits until the layout has run after a control changed.
async function settled(p, check) {
  return until(async () => { const w = await workspace(p); return check(w) ? w : null; }, { what: 'the layout' });
}

// The box of the red pixels of an image (a data URL), and its size.
function redBox(p, url) {
  return p.page.evaluate(async (url) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const { data } = ctx.getImageData(0, 0, c.width, c.height);
    let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
    for (let y = 0; y < c.height; y++) {
      for (let x = 0; x < c.width; x++) {
        const i = (y * c.width + x) * 4;
        if (data[i] > 150 && data[i + 1] < 110 && data[i + 2] < 110) {
          x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
        }
      }
    }
    return { w: c.width, h: c.height, x0, y0, x1, y1, type: url.slice(5, url.indexOf(';')) };
  }, url);
}

// The box the watermark objects cover on the workspace (scene coordinates,
// whatever the zoom).
function markRect(p) {
  return p.page.evaluate(() => {
    const c = window.__wmCanvases[0];
    const marks = c.getObjects().slice(1);
    const rects = marks.map((o) => o.getBoundingRect(true, true));
    return {
      x0: Math.min(...rects.map((r) => r.left)), y0: Math.min(...rects.map((r) => r.top)),
      x1: Math.max(...rects.map((r) => r.left + r.width)), y1: Math.max(...rects.map((r) => r.top + r.height)),
    };
  });
}

// The red pixels of a written photo `width` pixels wide lie inside the
// marks' box measured from the shown photo's corner and scaled by the
// photo's width over its shown width, and fill most of it: the same spot at
// the same relative size.
function assertSameSpot(box, rect, w, width) {
  const left = w.photo.x - w.photo.w / 2, top = w.photo.y - w.photo.h / 2;
  const factor = width / w.photo.w;
  const want = { x0: (rect.x0 - left) * factor, x1: (rect.x1 - left) * factor, y0: (rect.y0 - top) * factor,
    y1: (rect.y1 - top) * factor };
  const detail = `${JSON.stringify(box)} in ${JSON.stringify(want)}`;
  assert.ok(box.x0 >= want.x0 - 2 && box.x1 + 1 <= want.x1 + 2 && box.y0 >= want.y0 - 2 && box.y1 + 1 <= want.y1 + 2, detail);
  assert.ok(box.x1 + 1 - box.x0 > 0.9 * (want.x1 - want.x0), detail);
  assert.ok(box.y1 + 1 - box.y0 > 0.5 * (want.y1 - want.y0), detail);
}

function noErrors(p) {
  assert.deepEqual(p.pageErrors, []);
  return p.violations().then((v) => assert.deepEqual(v, []));
}

test('the presets lay the copies out around the master; corners are inset by half the spacing, at least 40',
  { skip: skipReason }, async () => {
    const p = await openWatermark();
    // The screen's script keeps its state to itself (another screen has an
    // appMode of its own).
    assert.deepEqual(p.newGlobals, []);
    await singlePhoto(p, 1200, 800);
    await click(p, 'wmAddText');
    let w = await settled(p, (w) => w.master);
    const cx = w.width / 2, cy = w.height / 2;
    // A new text resets the controls: alone, selectable, at Spacing 120.
    assert.deepEqual([w.master.x, w.master.y, w.copies.length, w.master.selectable], [cx, cy, 0, true]);
    assert.equal(await control(p, 'wmSpacing'), '120');
    assert.equal(await text(p, 'wmSpacingLabel'), '120px');

    await setControl(p, 'wmPreset', 'corners', 'change');
    for (const [spacing, pad] of [[200, 100], [80, 40], [100, 50], [600, 300]]) {
      await setControl(p, 'wmSpacing', spacing);
      w = await settled(p, (w) => w.copies.length === 3 && Math.abs(w.master.x - (cx - w.photo.w / 2 + pad)) < 0.01);
      const left = cx - w.photo.w / 2 + pad, right = cx + w.photo.w / 2 - pad;
      const top = cy - w.photo.h / 2 + pad, bottom = cy + w.photo.h / 2 - pad;
      const expected = [[left, top], [right, top], [left, bottom], [right, bottom]];
      [w.master, ...w.copies].forEach((o, k) => {
        assert.ok(Math.abs(o.x - expected[k][0]) < 0.01 && Math.abs(o.y - expected[k][1]) < 0.01,
          `spacing ${spacing}, mark ${k}: ${o.x},${o.y} against ${expected[k]}`);
      });
      assert.equal(w.master.selectable, true);
      assert.ok(w.copies.every((o) => o.selectable === false));
    }

    // Lattice presets: (2 cols + 1)(2 rows + 1) - 1 copies on steps of gap.
    await setControl(p, 'wmSpacing', 150);
    await setControl(p, 'wmPreset', 'grid', 'change');
    const cols = Math.ceil(w.width / 150) + 1, rows = Math.ceil(w.height / 150) + 1;
    w = await settled(p, (w) => w.copies.length === (2 * cols + 1) * (2 * rows + 1) - 1);
    assert.deepEqual([w.master.x, w.master.y], [cx, cy]);
    assert.ok(w.copies.some((o) => o.x === cx + 150 && o.y === cy - 150));
    await setControl(p, 'wmPreset', 'staggered', 'change');
    w = await settled(p, (w) => w.copies.some((o) => o.x === cx + 75 && o.y === cy - 150));
    assert.ok(w.copies.some((o) => o.x === cx + 75 && o.y === cy + 150));
    assert.ok(w.copies.some((o) => o.x === cx + 150 && o.y === cy + 300));
    await setControl(p, 'wmRotation', 10);
    await setControl(p, 'wmPreset', 'cross', 'change');
    w = await settled(p, (w) => w.master.angle === 55);
    const at = (x, y) => w.copies.find((o) => o.x === x && o.y === y).angle;
    assert.deepEqual([at(cx + 150, cy), at(cx + 150, cy + 150), at(cx - 150, cy + 300)], [-35, 55, -35]);
    await setControl(p, 'wmPreset', 'diagonal', 'change');
    w = await settled(p, (w) => w.copies.every((o) => o.angle === 55));
    await noErrors(p);
    await p.close();
  });

test('a rotation within 4 degrees snaps to 0; rotating by hand sets the control; opacity and size reach every copy',
  { skip: skipReason }, async () => {
    const p = await openWatermark();
    await singlePhoto(p, 800, 800);
    await click(p, 'wmAddText');
    await settled(p, (w) => w.master);
    await setControl(p, 'wmRotation', 20);
    await settled(p, (w) => w.master.angle === 20);
    for (const small of [3, -4, 4]) {
      await setControl(p, 'wmRotation', small);
      await until(async () => (await control(p, 'wmRotation')) === '0', { what: `${small} snapped` });
      const w = await workspace(p);
      assert.equal(await text(p, 'wmRotationLabel'), '0°');
      assert.equal(w.master.angle, 0);
    }
    await setControl(p, 'wmRotation', -5);
    await settled(p, (w) => w.master.angle === -5);

    // Under "diagonal" the control is the hand's angle less 45.
    await setControl(p, 'wmPreset', 'diagonal', 'change');
    await settled(p, (w) => w.master.angle === 40);
    for (const [hand, expected] of [[50, '5'], [260, '-145'], [30, '-15']]) {
      await p.page.evaluate((hand) => {
        const c = window.__wmCanvases[0];
        const master = c.getObjects().at(-1);
        master.rotate(hand);
        c.fire('object:rotating', { target: master });
      }, hand);
      await until(async () => (await control(p, 'wmRotation')) === expected, { what: `rotation ${expected}` });
      await settled(p, (w) => w.master.angle === 45 + Number(expected));
    }

    await setControl(p, 'wmOpacity', 0.4);
    await setControl(p, 'wmSize', 2);
    const w = await settled(p, (w) => w.master.opacity === 0.4 && w.master.scale === 2);
    assert.ok(w.copies.length > 8);
    assert.ok(w.copies.every((o) => o.opacity === 0.4 && o.scale === 2));
    assert.deepEqual([await text(p, 'wmOpacityLabel'), await text(p, 'wmSizeLabel')], ['40%', '200%']);

    // Clear forgets the design and resets the controls; a second Clear does nothing.
    await click(p, 'wmClear');
    const cleared = await workspace(p);
    assert.deepEqual([cleared.master, cleared.copies.length], [null, 0]);
    assert.deepEqual([await control(p, 'wmPreset'), await control(p, 'wmSpacing'), await control(p, 'wmSize')],
      ['single', '120', '1']);
    await click(p, 'wmClear');
    await noErrors(p);
    await p.close();
  });

test('bold and italic text is drawn with the family\'s own faces', { skip: skipReason }, async () => {
  const p = await openWatermark();
  await singlePhoto(p, 1000, 700);
  await setControl(p, 'wmFont', 'Montserrat', 'change');
  await click(p, 'wmAddText');
  await settled(p, (w) => w.master);
  await click(p, 'wmBold');
  await click(p, 'wmItalic');
  const measured = await until(() => p.page.evaluate(() => {
    const master = window.__wmCanvases[0].getObjects().at(-1);
    const loaded = [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Montserrat' && f.weight === '700'
      && f.style === 'italic' && f.status === 'loaded');
    if (!loaded || master.fontWeight !== 'bold' || master.fontStyle !== 'italic') return null;
    const ctx = document.createElement('canvas').getContext('2d');
    const width = (font) => { ctx.font = font; return ctx.measureText(master.text).width; };
    const size = master.fontSize;
    const out = {
      fabric: master.width, own: width(`italic 700 ${size}px "Montserrat"`), regular: width(`normal 400 ${size}px "Montserrat"`),
      family: master.fontFamily, buttons: ['wmBold', 'wmItalic'].map((id) =>
        document.querySelector('#watermark #' + id).classList.contains('ring-2')),
    };
    // Measured again once the face has come.
    return Math.abs(out.fabric - out.own) < 1.5 ? out : null;
  }), { what: 'the text measured with the bold italic face', timeoutMs: 10000 });
  assert.equal(measured.family, 'Montserrat');
  assert.deepEqual(measured.buttons, [true, true]);
  // The bold face is wider than the regular one; a faked bold keeps the
  // regular advances, which this would not match.
  assert.ok(measured.own - measured.regular > 5, JSON.stringify(measured));
  assert.ok(Math.abs(measured.fabric - measured.own) < 1.5, JSON.stringify(measured));
  await noErrors(p);
  await p.close();
});

test('the single save writes the photo\'s own pixel size through the save dialog, PNG for a .png name and JPEG otherwise; a cancel writes nothing',
  { skip: skipReason }, async () => {
    const p = await openWatermark({
      'plugin:dialog|save': [{ ok: null }, { ok: '/out/picked.jpg' }],
      export_watermark_image: [{ ok: '/out/picked.jpg' }, { err: 'File Save Error: disk full' }],
    });
    await click(p, 'wmExport');
    assert.deepEqual(p.alerts, ['Upload image first!']);
    await p.page.evaluate(() => { document.querySelector('#watermark #wmColor').value = '#ff0000'; });
    await singlePhoto(p, 1500, 1000);
    await click(p, 'wmAddText');
    await settled(p, (w) => w.master);

    await click(p, 'wmExport');
    await until(async () => !(await p.page.isDisabled('#watermark #wmExport')), { what: 'the button back' });
    assert.equal(await text(p, 'wmExportText'), 'Save Image');
    let calls = await p.commandCalls();
    const dialog = calls.find((c) => c.cmd === 'plugin:dialog|save');
    assert.deepEqual(dialog.args.options, {
      defaultPath: 'one.jpg', filters: [{ name: 'JPEG Image', extensions: ['jpg', 'jpeg'] }],
    });
    assert.ok(!calls.some((c) => c.cmd === 'export_watermark_image'));

    // Zoomed in: the file is the whole photo all the same, and the view stays.
    await p.page.keyboard.press('Control+=');
    await p.page.keyboard.press('Control+=');
    await click(p, 'wmExport');
    await until(async () => (await text(p, 'wmExportText')) === 'Saved!', { what: 'Saved!' });
    assert.equal(await p.page.evaluate(() => Math.round(window.__wmCanvases[0].getZoom() * 100) / 100), 1.21);
    calls = await p.commandCalls();
    const saved = calls.find((c) => c.cmd === 'export_watermark_image');
    assert.equal(saved.args.filePath, '/out/picked.jpg');
    const box = await redBox(p, saved.args.dataUrl);
    assert.deepEqual([box.type, box.w, box.h], ['image/jpeg', 1500, 1000]);
    assertSameSpot(box, await markRect(p), await workspace(p), 1500);
    await until(async () => (await text(p, 'wmExportText')) === 'Save Image', { what: 'the button back', timeoutMs: 4000 });

    // The bytes follow the chosen name, whatever the photo was.
    for (const [name, type] of [['/out/Hochzeit Müller 017.PNG', 'image/png'], ['/out/copy.png.jpeg', 'image/jpeg']]) {
      await p.answer('plugin:dialog|save', [{ ok: name }]);
      await p.answer('export_watermark_image', [{ ok: name }]);
      await click(p, 'wmExport');
      await until(async () => (await text(p, 'wmExportText')) === 'Saved!', { what: 'Saved!' });
      const written = (await p.commandCalls()).filter((c) => c.cmd === 'export_watermark_image').pop();
      assert.equal(written.args.filePath, name);
      const copy = await redBox(p, written.args.dataUrl);
      assert.deepEqual([copy.type, copy.w, copy.h], [type, 1500, 1000], name);
      assertSameSpot(copy, await markRect(p), await workspace(p), 1500);
      await until(async () => (await text(p, 'wmExportText')) === 'Save Image', { what: 'the button back', timeoutMs: 4000 });
    }

    await p.answer('export_watermark_image', [{ err: 'File Save Error: disk full' }]);
    await p.answer('plugin:dialog|save', [{ ok: '/out/again.jpg' }]);
    await click(p, 'wmExport');
    await until(async () => (await text(p, 'wmExportText')) === 'Failed', { what: 'Failed' });
    await noErrors(p);
    await p.close();
  });

// Batch mode over the folder's photos: opens the folder, designs on the
// first photo, then exports.
async function batchOver(p, photos) {
  for (const [name, w, h, type] of photos) await addPhoto(p, `${FOLDER}/${name}`, w, h, type);
  await p.answer('plugin:dialog|open', [{ ok: FOLDER }]);
  await p.answer('get_folder_images', [{ ok: photos.map(([name]) => `${FOLDER}/${name}`) }]);
  await click(p, 'wmModeSwitch');
  assert.equal(await text(p, 'wmExportText'), 'Export Batch');
  await click(p, 'wmPrompt');
  await until(async () => (await workspace(p)).photo, { what: 'the first photo' });
  assert.equal(await text(p, 'wmBadge'), `Image 1 / ${photos.length}`);
  await p.page.evaluate(() => { document.querySelector('#watermark #wmColor').value = '#ff0000'; });
  await click(p, 'wmAddText');
  await settled(p, (w) => w.master);
}

const batchCalls = async (p) => (await p.commandCalls()).filter((c) => c.cmd === 'save_batch_image');

test('a mark dragged to the lower right of a portrait photo lands on the same spot of every same-size photo',
  { skip: skipReason }, async () => {
    const p = await openWatermark();
    await batchOver(p, [['p1.jpg', 600, 900, 'image/jpeg'], ['p2.jpg', 600, 900, 'image/jpeg']]);
    let w = await workspace(p);
    assert.ok(w.width > w.photo.w * 1.3, 'a portrait photo in a wide workspace');
    // Drag the master with the mouse near the photo's lower-right corner.
    const rect = await p.page.evaluate(() => {
      const r = window.__wmCanvases[0].upperCanvasEl.getBoundingClientRect();
      return { x: r.left, y: r.top };
    });
    const from = { x: rect.x + w.master.x, y: rect.y + w.master.y };
    const to = { x: rect.x + w.photo.x + w.photo.w / 2 - 110, y: rect.y + w.photo.y + w.photo.h / 2 - 40 };
    await p.page.mouse.move(from.x, from.y);
    await p.page.mouse.down();
    await p.page.mouse.move(to.x, to.y, { steps: 12 });
    await p.page.mouse.up();
    w = await settled(p, (w) => Math.abs(w.master.x - (to.x - rect.x)) < 1);

    const shown = await markRect(p);

    await click(p, 'wmExport');
    await until(() => p.alerts.length === 1, { what: 'the completion alert' });
    assert.deepEqual(p.alerts, [`Process Complete! Images saved in: ${FOLDER}/Watermark`]);
    const saves = await batchCalls(p);
    assert.deepEqual(saves.map((c) => [c.args.fileName, c.args.rootPath]), [['p1.jpg', FOLDER], ['p2.jpg', FOLDER]]);
    const boxes = [];
    for (const save of saves) boxes.push(await redBox(p, save.args.dataUrl));
    for (const box of boxes) {
      assert.deepEqual([box.type, box.w, box.h], ['image/jpeg', 600, 900]);
      assertSameSpot(box, shown, w, 600);
      assert.ok(box.x1 > 500 && box.y1 > 840, 'lower right');
    }
    assert.deepEqual(boxes[0], boxes[1]);
    await noErrors(p);
    await p.close();
  });

test('a batch over a PNG and a JPEG writes both, each in its own format; failures are counted',
  { skip: skipReason }, async () => {
    const p = await openWatermark();
    await click(p, 'wmModeSwitch');
    await click(p, 'wmExport');
    assert.deepEqual(p.alerts, ['Please load a folder first!']);
    await click(p, 'wmModeSwitch');
    p.alerts.length = 0;
    await batchOver(p, [['a.png', 640, 480, 'image/png'], ['b.jpg', 480, 640, 'image/jpeg']]);

    await click(p, 'wmExport');
    await until(() => p.alerts.length === 1, { what: 'the completion alert' });
    assert.deepEqual(p.alerts, [`Process Complete! Images saved in: ${FOLDER}/Watermark`]);
    let saves = await batchCalls(p);
    assert.deepEqual(saves.map((c) => c.args.fileName), ['a.png', 'b.jpg']);
    const a = await redBox(p, saves[0].args.dataUrl);
    const b = await redBox(p, saves[1].args.dataUrl);
    assert.deepEqual([a.type, a.w, a.h], ['image/png', 640, 480]);
    assert.deepEqual([b.type, b.w, b.h], ['image/jpeg', 480, 640]);
    assert.ok(a.x1 > a.x0 && b.x1 > b.x0, 'the mark is on both');
    assert.equal(await text(p, 'wmBatchCount'), '2 / 2');

    // One save refused and one photo that cannot be loaded: both counted.
    await p.answer('save_batch_image', [{ err: 'File Save Error: disk full' }, { ok: `${FOLDER}/Watermark/b.jpg` }]);
    await p.page.evaluate((folder) => { delete window.__photos[`${folder}/b.jpg`]; }, FOLDER);
    p.alerts.length = 0;
    await click(p, 'wmExport');
    await until(() => p.alerts.length === 1, { what: 'the second alert' });
    assert.deepEqual(p.alerts, [
      `Process finished with errors: 0 of 2 images saved in: ${FOLDER}/Watermark; 1 could not be saved, 1 could not be loaded.`,
    ]);
    saves = await batchCalls(p);
    assert.equal(saves.length, 3);
    assert.ok(await p.page.isHidden('#watermark #wmBatchWindow'));
    await noErrors(p);
    await p.close();
  });

test('cancelling a batch saves the photo in progress, starts no other and shows no completion alert',
  { skip: skipReason }, async () => {
    const p = await openWatermark({ save_batch_image: [{ hold: true }] });
    await batchOver(p, [['a.jpg', 300, 200], ['b.jpg', 300, 200], ['c.jpg', 300, 200]]);
    await click(p, 'wmExport');
    await until(async () => (await batchCalls(p)).length === 1, { what: 'the first save' });
    assert.equal(await text(p, 'wmBatchLabel'), 'Processing: a.jpg');
    await click(p, 'wmBatchCancel');
    assert.ok(await p.page.isHidden('#watermark #wmBatchWindow'));
    const [first] = await batchCalls(p);
    await p.settle(first.id, { ok: `${FOLDER}/Watermark/a.jpg` });
    // The count moves once the saved photo is done; a next photo would be
    // named in the same step, before it loads and is saved.
    await until(async () => (await text(p, 'wmBatchCount')) === '1 / 3', { what: 'the first photo done' });
    assert.equal(await text(p, 'wmBatchLabel'), 'Processing: a.jpg');
    assert.equal((await batchCalls(p)).length, 1);
    assert.deepEqual(p.alerts, []);
    await noErrors(p);
    await p.close();
  });

test('zoom and pan keys act on the shown screen only; deleting the master leaves its copies until a new text',
  { skip: skipReason }, async () => {
    const p = await openWatermark();
    await singlePhoto(p, 1000, 800);
    await click(p, 'wmAddText');
    await settled(p, (w) => w.master);
    const zoom = () => p.page.evaluate(() => Math.round(window.__wmCanvases[0].getZoom() * 1000) / 1000);
    await p.page.keyboard.press('Control+=');
    assert.equal(await zoom(), 1.1);
    await p.page.keyboard.press('Control+-');
    assert.equal(await zoom(), 0.99);
    const box = await p.page.evaluate(() => {
      const r = window.__wmCanvases[0].upperCanvasEl.getBoundingClientRect();
      return { x: r.left + 20, y: r.top + 20 };
    });
    await p.page.mouse.move(box.x, box.y);
    await p.page.mouse.wheel(0, 100);
    await until(async () => (await zoom()) === Math.round(0.99 * Math.pow(0.999, 100) * 1000) / 1000, { what: 'the wheel zoom' });
    // Space held: a drag pans the view instead of moving anything.
    const before = await workspace(p);
    const shift = () => p.page.evaluate(() => window.__wmCanvases[0].viewportTransform.slice(4));
    const [x0, y0] = await shift();
    await p.page.keyboard.down(' ');
    await p.page.mouse.down();
    await p.page.mouse.move(box.x + 50, box.y + 30, { steps: 5 });
    await p.page.mouse.up();
    await p.page.keyboard.up(' ');
    const [x1, y1] = await shift();
    assert.deepEqual([Math.round(x1 - x0), Math.round(y1 - y0)], [50, 30]);
    assert.deepEqual((await workspace(p)).master, before.master);
    await p.page.mouse.dblclick(box.x, box.y);
    assert.equal(await zoom(), 1);

    // Another screen shown: the keys do nothing here.
    await p.page.click('.tab-btn[data-tab="createAlbums"]');
    await p.page.keyboard.press('Control+=');
    assert.equal(await zoom(), 1);
    await p.page.click('.tab-btn[data-tab="watermark"]');

    await setControl(p, 'wmPreset', 'grid', 'change');
    const grid = await settled(p, (w) => w.copies.length > 10);
    // Select the master (it is not movable under a pattern), then delete it.
    await p.page.mouse.click(box.x - 20 + grid.master.x, box.y - 20 + grid.master.y);
    await p.page.keyboard.press('Delete');
    let w = await workspace(p);
    assert.equal(w.copies.length + 1, grid.copies.length, 'the master is gone, its copies stay');
    await click(p, 'wmAddText');
    w = await settled(p, (w) => w.master && w.copies.length === 0);
    assert.equal(await control(p, 'wmPreset'), 'single');
    await noErrors(p);
    await p.close();
  });

test('a logo master is sized from the canvas width, follows the Size control, survives the next photo and is written',
  { skip: skipReason }, async () => {
    const p = await openWatermark();
    const logo = Buffer.from(await p.page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 40;
      c.height = 20;
      const ctx = c.getContext('2d');
      ctx.fillStyle = '#ff0000';
      ctx.fillRect(0, 0, 40, 20);
      return c.toDataURL('image/png').split(',')[1];
    }), 'base64');
    const choose = () => p.page.setInputFiles('#watermark #wmLogoFile', { name: 'logo.png', mimeType: 'image/png', buffer: logo });
    await choose();
    await until(() => p.alerts.length === 1, { what: 'the alert' });
    assert.deepEqual(p.alerts, ['Please upload background first!']);

    await batchOver(p, [['a.png', 800, 600, 'image/png'], ['b.png', 800, 600, 'image/png']]);
    await click(p, 'wmClear');
    await choose();
    let w = await settled(p, (w) => w.master && w.master.scale !== 1);
    const width = Math.max(80, w.width * 0.15);
    const scaled = () => p.page.evaluate(() => window.__wmCanvases[0].getObjects().at(-1).getScaledWidth());
    assert.ok(Math.abs((await scaled()) - width) < 1e-6);
    await setControl(p, 'wmSize', 0.5);
    await until(async () => Math.abs((await scaled()) - width / 2) < 1e-6, { what: 'half the size' });

    await click(p, 'wmNext');
    await until(async () => (await text(p, 'wmBadge')) === 'Image 2 / 2', { what: 'the next photo' });
    w = await settled(p, (w) => w.master && w.photo);
    assert.deepEqual([w.master.x, w.master.y], [w.width / 2, w.height / 2]);
    await click(p, 'wmNext');
    assert.equal(await text(p, 'wmBadge'), 'Image 2 / 2');

    await click(p, 'wmExport');
    await until(() => p.alerts.length === 2, { what: 'the completion alert' });
    const [save] = await batchCalls(p);
    const box = await redBox(p, save.args.dataUrl);
    // A solid logo: its written box is its shown box scaled to the photo.
    const factor = 800 / w.photo.w;
    assert.ok(Math.abs(box.x1 + 1 - box.x0 - (width / 2) * factor) <= 1.5, JSON.stringify(box));
    assert.ok(Math.abs((box.x0 + box.x1 + 1) / 2 - 400) <= 1 && Math.abs((box.y0 + box.y1 + 1) / 2 - 300) <= 1, JSON.stringify(box));
    await noErrors(p);
    await p.close();
  });
