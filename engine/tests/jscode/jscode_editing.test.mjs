// The AI magic and sheet editing scripts, rendered by the Engine's code and
// run in the fake Photoshop object model on sheets made here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import vm from 'node:vm';

import * as acorn from 'acorn';

import { buildLibrary, toHex, writeFake } from '../../../tests/fakes/photoshop/library.mjs';
import { createPhotoshop } from '../../../tests/fakes/photoshop/model.mjs';
import { renderEdit, renderFill, runTool } from './jscode_helpers.mjs';

const parseES3 = (source) => acorn.parse(source, { ecmaVersion: 3 });
const fromHex = (hex) => hex.match(/../g).map((d) => String.fromCharCode(parseInt(d, 16))).join('');
const MAGIC_STEP = 'Designed by Pelnara Studio';

function sandbox() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-edit-'));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  buildLibrary(dir);
  return dir;
}

const layer = (name, id, [l, t, w, h], extra = {}) => ({ name, id, bounds: [l, t, l + w, t + h], ...extra });
const BACKGROUND = layer('Background', 9, [0, 0, 10800, 3600], { background: true, source: 'D:/old.jpg' });

// A fake Photoshop with one sheet of these layers open (10800 x 3600 at 300 ppi).
function withSheet(root, layers, options = {}) {
  const ps = createPhotoshop({ sandbox: root, ...options });
  writeFake(root, 'D:/Work/Sheet.psd', { width: 10800, height: 3600, resolution: 300, layers });
  ps.runScript('app.open(new File("D:/Work/Sheet.psd"));');
  return ps;
}

const sheetLayers = (ps) => ps.snapshot()[0].layers;
const above = (layers, id) => layers[layers.findIndex((l) => l.id === id) - 1];
const photoName = (l) => (l && l.source ? l.source.replace(/^.*[\\/]/, '') : null);
const covers = (outer, inner) => outer[0] <= inner[0] + 1e-6 && outer[1] <= inner[1] + 1e-6 &&
  outer[2] >= inner[2] - 1e-6 && outer[3] >= inner[3] - 1e-6;
const centre = (b) => [(b[0] + b[2]) / 2, (b[1] + b[3]) / 2].map((v) => Math.round(v * 1000) / 1000);

const magic = (photos, orientations, smart = false) =>
  renderEdit('ai-magic', { photosInfo: { photosPath: photos, orientation: orientations, total: photos.length },
    smart_object: smart });

test('AI magic orders frames left first, and top first within half an inch', () => {
  const root = sandbox();
  // At 300 ppi half an inch is 150 pixels: 150 apart is within, 151 is not.
  for (const [x, firstFrame] of [[150, 2], [151, 1]]) {
    const ps = withSheet(root, [layer('A', 1, [0, 1000, 1000, 600], { selected: true }),
      layer('B', 2, [x, 0, 1000, 600], { selected: true }), BACKGROUND]);
    ps.runScript(magic(['D:/Shoot/h1.jpg', 'D:/Shoot/h2.jpg'], ['H', 'H']));
    assert.deepEqual(ps.state.alerts, [], `x ${x}`);
    const layers = sheetLayers(ps);
    const secondFrame = 3 - firstFrame;
    assert.equal(photoName(above(layers, firstFrame)), 'h1.jpg', `x ${x}: the first photo in the first frame`);
    assert.equal(photoName(above(layers, secondFrame)), 'h2.jpg', `x ${x}`);
    const record = JSON.parse(fromHex(ps.snapshot()[0].instructions.replace(/^SYS_/, '')));
    assert.deepEqual(record.IDs.map((e) => e.fID), [firstFrame, secondFrame], `x ${x}`);
    assert.equal(ps.state.rulerUnits, 'Units.PIXELS', 'left in pixels');
  }
});

test('AI magic: three H frames, photos H H V: confirmation, then filled in order as 3_0 with the exact record', () => {
  const root = sandbox();
  const frames = [layer('F1', 1, [0, 0, 1500, 1000], { selected: true }),
    layer('F2', 2, [2000, 0, 1500, 1000], { selected: true }), layer('F3', 3, [4000, 0, 1500, 1000], { selected: true })];
  const photos = ['D:/Shoot/h1.jpg', 'D:/Shoot/h2.jpg', 'D:/Shoot/v1.jpg'];
  const ps = withSheet(root, [...frames, BACKGROUND]);
  ps.runScript(magic(photos, ['H', 'H', 'V'], true));
  assert.deepEqual(ps.state.confirms, [{ title: 'Orientation Mismatch', noAsDefault: false,
    message: 'Orientation Mismatch Found!\n\nFrames: 3 Horizontal, 0 Vertical\nPhotos: 2 Horizontal, 1 Vertical\n\n' +
      'Kya aap bina match kiye fill karna chahte hain?' }]);
  assert.deepEqual(ps.state.alerts, []);
  const [sheet] = ps.snapshot();
  const placed = [1, 2, 3].map((id) => above(sheet.layers, id));
  assert.deepEqual(placed.map(photoName), ['h1.jpg', 'h2.jpg', 'v1.jpg']);
  for (const [i, photo] of placed.entries()) {
    assert.ok(photo.grouped && photo.kind === 'smartObject' && photo.historyStep === MAGIC_STEP);
    assert.ok(covers(photo.bounds, frames[i].bounds));
  }
  const json = `{"folderName":"3_0","frameOrientation":"H,H,H","IDs":[{"fID":1,"pID":${placed[0].id}},` +
    `{"fID":2,"pID":${placed[1].id}},{"fID":3,"pID":${placed[2].id}}]}`;
  assert.equal(sheet.instructions, `SYS_${toHex(json)}`);
  assert.deepEqual(ps.state.history.map((h) => h.name), [MAGIC_STEP]);
  assert.deepEqual(ps.state.palettes[0].statuses, ['Initializing Engine...', 'Building Template Layout...',
    'Filling Photos & Aligning...', 'Almost Done! Finalizing Layers...']);
  assert.equal(ps.state.palettes[0].values.at(-1), 100);
  assert.equal(ps.state.purged, 1);

  // The record round-trips through the reader of the compiled-theme fill:
  // saved as a theme, its recorded photo layers take the next photos.
  const folder = 'D:/Lib/NORVO_DATA/CustomTheme/Kids/12x36_Templates/3_0';
  writeFake(root, `${folder}/20240101120000.jpg`, { width: 600, height: 200 });
  writeFake(root, `${folder}/RawData/20240101120000.psd`, {
    width: sheet.width, height: sheet.height, resolution: sheet.resolution, instructions: sheet.instructions,
    layers: sheet.layers.map((l) => ({ name: l.name, id: l.id, bounds: l.bounds, grouped: l.grouped,
      background: l.background })),
  });
  const theme = createPhotoshop({ sandbox: root });
  theme.runScript(renderFill({ templatePath: `${folder}/20240101120000.jpg`,
    photos: ['D:/Shoot/h2.jpg', 'D:/Shoot/h1.jpg', 'D:/Shoot/h2.jpg'], photoinfo: { orientation: ['H', 'H', 'H'] } })
    .script);
  assert.deepEqual(theme.state.alerts, []);
  const filled = theme.snapshot()[0].layers;
  assert.deepEqual(placed.map((p) => photoName(above(filled, p.id))), ['h2.jpg', 'h1.jpg', 'h2.jpg']);
});

test('AI magic changes nothing after a count mismatch or a declined confirmation', () => {
  const root = sandbox();
  const frames = [layer('F1', 1, [0, 0, 1500, 1000], { selected: true }),
    layer('F2', 2, [2000, 0, 1000, 1500], { selected: true })];
  const cases = [
    ['count mismatch', ['D:/Shoot/h1.jpg'], ['H'], true,
      'Count Mismatch Detected!\n\nPhotos Selected : 1\nFrames Selected : 2\n\nPhotos and Frames count mismatch.\n' +
      'This template requires exact matching count.'],
    ['declined', ['D:/Shoot/h1.jpg', 'D:/Shoot/h2.jpg'], ['H', 'H'], false, null],
  ];
  for (const [label, photos, orientations, confirmAnswer, alert] of cases) {
    const ps = withSheet(root, [...frames, BACKGROUND], { confirmAnswer });
    const before = JSON.stringify(sheetLayers(ps));
    ps.runScript(magic(photos, orientations));
    assert.deepEqual(ps.state.alerts, alert ? [alert] : [], label);
    assert.equal(ps.state.confirms.length, alert ? 0 : 1, label);
    assert.equal(JSON.stringify(sheetLayers(ps)), before, `${label}: the layers are as they were`);
    assert.equal(ps.snapshot()[0].instructions, '', label);
    assert.deepEqual([ps.state.history.length, ps.state.purged], [0, 0], label);
    assert.ok(ps.state.palettes[0].closed, label);
  }
});

test('AI magic: a styled masked frame gives the photo no style, a styled plain frame gives its style', () => {
  const root = sandbox();
  const ps = withSheet(root, [
    layer('Masked', 1, [0, 0, 1500, 1000], { selected: true, style: 'stroke', hasMask: true }),
    layer('Plain', 2, [3000, 0, 1500, 1000], { selected: true, style: 'shadow' }), BACKGROUND]);
  ps.runScript(magic(['D:/Shoot/h1.jpg', 'D:/Shoot/missing.jpg'], ['H', 'H']));
  assert.deepEqual(ps.state.alerts, []);
  const layers = sheetLayers(ps);
  assert.deepEqual([photoName(above(layers, 1)), above(layers, 1).style], ['h1.jpg', null]);
  // The missing photo is passed over: the record holds only the filled frame.
  assert.equal(photoName(above(layers, 2)), null);
  const record = JSON.parse(fromHex(ps.snapshot()[0].instructions.slice(4)));
  assert.deepEqual([record.folderName, record.frameOrientation, record.IDs.length], ['1_0', 'H,H', 1]);

  const styled = withSheet(root, [layer('Plain', 2, [3000, 0, 1500, 1000], { selected: true, style: 'shadow' }),
    BACKGROUND]);
  styled.runScript(magic(['D:/Shoot/h1.jpg'], ['H']));
  assert.equal(above(sheetLayers(styled), 2).style, 'shadow');
});

// Two photos, each clipped above its own frame.
const SWAP_SHEET = (selected) => [
  layer('P1', 11, [0, 0, 1500, 1000], { grouped: true, source: 'D:/Shoot/h1.jpg', selected: selected.includes(11) }),
  layer('F1', 1, [0, 0, 1500, 1000]),
  layer('P2', 12, [3000, 0, 600, 900], { grouped: true, source: 'D:/Shoot/v1.jpg', selected: selected.includes(12) }),
  layer('F2', 2, [3000, 0, 600, 900], { selected: selected.includes(2) }), BACKGROUND];

test('swap: the two selected photos trade frames and each covers its new frame', () => {
  const root = sandbox();
  const ps = withSheet(root, SWAP_SHEET([11, 12]));
  ps.runScript(renderEdit('swap-images'));
  assert.deepEqual(ps.state.alerts, []);
  const layers = sheetLayers(ps);
  assert.deepEqual(layers.map((l) => l.name), ['P2', 'F1', 'P1', 'F2', 'Background']);
  const byName = Object.fromEntries(layers.map((l) => [l.name, l]));
  for (const [photo, frame] of [['P2', 'F1'], ['P1', 'F2']]) {
    assert.ok(covers(byName[photo].bounds, byName[frame].bounds), `${photo} covers ${frame}`);
    assert.deepEqual(centre(byName[photo].bounds), centre(byName[frame].bounds));
  }
  // Refitted: P2 (600 x 900) grew to cover 1500 x 1000, P1 shrank to 1350 x 900.
  assert.deepEqual(byName.P2.bounds, [0, -625, 1500, 1625]);
  assert.deepEqual(byName.P1.bounds, [2625, 0, 3975, 900]);
  assert.deepEqual(ps.state.history.map((h) => h.name), ['Pelnara Swapped']);
  assert.equal(ps.state.purged, 1);
});

test('swap with one or three selected layers asks for two', () => {
  const root = sandbox();
  for (const [selected, order] of [[[11], ['P1', 'F1', 'P2', 'F2']], [[11, 12, 2], ['F2', 'F1', 'P2', 'P1']]]) {
    const ps = withSheet(root, SWAP_SHEET(selected));
    ps.runScript(renderEdit('swap-images'));
    assert.deepEqual(ps.state.alerts, ['Please select 2 layers'], `${selected}`);
    assert.deepEqual(sheetLayers(ps).map((l) => l.name), [...order, 'Background'], `${selected}`);
    assert.equal(ps.state.history.length, 0);
  }
});

test('background change stretches the picked image of another aspect to the sheet', () => {
  const root = sandbox();
  const picked = 'D:/Lib/NORVO_DATA/12x36_Data/BACKGROUNDS/BG1.jpg';  // 4000 x 1000
  const script = renderEdit('bg-change', { bg_path: 'D:\\Lib\\NORVO_DATA\\12x36_Data\\BACKGROUNDS\\' });
  const ps = withSheet(root, [layer('Title', 5, [100, 100, 800, 200], { selected: true }), BACKGROUND],
    { openDialog: () => [picked] });
  ps.runScript(script);
  assert.deepEqual(ps.state.alerts, []);
  assert.deepEqual(ps.state.dialogs, [{ prompt: 'Select Background', folder: 'D:/Lib/NORVO_DATA/12x36_Data/BACKGROUNDS',
    multiSelect: false }]);
  assert.ok(ps.state.events.some((e) => e.event === 'resizeImage' && e.doc === 'BG1.jpg' && e.width === 10800 &&
    e.height === 3600 && e.resolution === 300), 'resized without keeping its aspect');
  const docs = ps.snapshot();
  assert.equal(docs.length, 1, 'the image is closed');
  assert.deepEqual(docs[0].layers.map((l) => [l.name, l.bounds, photoName(l), l.background]),
    [['Title', [100, 100, 900, 300], null, false], ['Layer 1', [0, 0, 10800, 3600], 'BG1.jpg', false]]);
  assert.deepEqual(ps.state.history.map((h) => h.name), ['Pelnara BG Changed']);
  assert.equal(ps.state.frontmost, 1);

  // Cancel keeps the layers (the old background already made a normal
  // layer, inside the step); without a document Photoshop still comes to the front.
  const cancelled = withSheet(root, [BACKGROUND]);
  cancelled.runScript(script);
  assert.deepEqual(sheetLayers(cancelled).map((l) => [l.id, l.bounds, l.source]), [[9, [0, 0, 10800, 3600], 'D:/old.jpg']]);
  assert.deepEqual(cancelled.state.history.map((h) => h.name), ['Pelnara BG Changed']);
  const empty = createPhotoshop({ sandbox: root });
  empty.runScript(script);
  assert.deepEqual([empty.state.frontmost, empty.state.history.length, empty.state.dialogs.length], [1, 0, 0]);
});

test('image change: same clip and style for a plain photo, a black silhouette under it for a masked one', () => {
  const root = sandbox();
  const frame = layer('F', 1, [0, 0, 1500, 1000]);
  const cases = [
    ['clipped with a style', [layer('P', 11, [-250, 0, 2000, 1333], { grouped: true, style: 'stroke', selected: true }),
      frame], { grouped: true, style: 'stroke' }, ['F']],
    ['not clipped', [layer('P', 11, [0, 0, 1500, 1000], { selected: true }), frame], { grouped: false, style: null },
      ['F']],
    ['masked', [layer('P', 11, [0, 0, 1500, 1000], { grouped: true, style: 'stroke', hasMask: true, selected: true }),
      frame], { grouped: true, style: null }, ['P', 'F']],
  ];
  for (const [label, layers, photo, rest] of cases) {
    const ps = withSheet(root, [...layers, BACKGROUND]);
    ps.runScript(renderEdit('change-image', { photoPath: 'D:\\Shoot\\\\h1.jpg' }));
    assert.deepEqual(ps.state.alerts, [], label);
    const after = sheetLayers(ps);
    assert.deepEqual(after.map((l) => l.name), ['h1', ...rest, 'Background'], label);
    assert.deepEqual([after[0].source, after[0].grouped, after[0].style], ['D:/Shoot/h1.jpg', photo.grouped, photo.style],
      label);
    assert.ok(covers(after[0].bounds, after[1].bounds), `${label}: the new photo covers what it is clipped to`);
    assert.deepEqual(ps.state.history.map((h) => h.name), ['Pelnara Image Change Applied'], label);
    assert.equal(ps.state.rulerUnits, 'Units.INCHES', `${label}: units put back`);
  }
  // The masked photo's own layer is left as a black pixel shape.
  const ps = withSheet(root, [...cases[2][1], BACKGROUND]);
  ps.runScript(renderEdit('change-image', { photoPath: 'D:/Shoot/h1.jpg' }));
  const silhouette = sheetLayers(ps)[1];
  assert.deepEqual([silhouette.id, silhouette.kind, silhouette.tone], [11, 'normal',
    { hue: 0, saturation: 0, lightness: -100 }]);

  const missing = withSheet(root, [...cases[1][1], BACKGROUND]);
  missing.runScript(renderEdit('change-image', { photoPath: 'D:/Shoot/none.jpg' }));
  assert.deepEqual(missing.state.alerts, ['File not found:\nD:/Shoot/none.jpg']);
  assert.deepEqual(sheetLayers(missing).map((l) => l.name), ['P', 'F', 'Background']);
});

test('image change on a stock sheet filled with pixel copies: only the active photo is replaced', () => {
  const root = sandbox();
  const ps = createPhotoshop({ sandbox: root });
  ps.runScript(renderFill({ photos: ['D:\\Shoot\\h1.jpg', 'D:\\Shoot\\v1.jpg', 'D:\\Shoot\\h2.jpg'],
    templatePath: 'D:\\Lib\\NORVO_DATA\\Wedding\\Pack_1\\12x36_Templates\\2_3\\a.jpg',
    photoinfo: { orientation: ['H', 'V', 'H'] }, resolution: '300', smart_object: false }).script);
  const photos = (layers) => layers.filter((l) => l.source && l.source.includes('Shoot'));
  const before = photos(sheetLayers(ps));
  // Pixel copies keep the name of the photo's own layer: all three share it.
  assert.equal(before.length, 3);
  assert.equal(new Set(before.map((l) => l.name)).size, 1);
  const target = before[1];
  const frame = sheetLayers(ps)[sheetLayers(ps).findIndex((l) => l.id === target.id) + 1];
  ps.runScript(`var d = app.activeDocument; for (var i = 0; i < d.layers.length; i++) {
    if (d.layers[i].id == ${target.id}) d.activeLayer = d.layers[i]; }`);
  assert.equal(photoName(target), 'v1.jpg');
  ps.runScript(renderEdit('change-image', { photoPath: 'D:/Shoot/v2.jpg' }));
  assert.deepEqual(ps.state.alerts, []);
  const after = sheetLayers(ps);
  const kept = before.filter((l) => l.id !== target.id);
  assert.deepEqual(photos(after).filter((l) => before.some((b) => b.id === l.id)).map((l) => [l.id, l.source, l.bounds]),
    kept.map((l) => [l.id, l.source, l.bounds]));
  const added = photos(after).filter((l) => !before.some((b) => b.id === l.id));
  assert.deepEqual(added.map((l) => [l.source, l.grouped]), [['D:/Shoot/v2.jpg', true]]);
  assert.equal(above(after, frame.id).id, added[0].id, 'the new photo sits on the changed photo\'s frame');
  assert.ok(covers(added[0].bounds, frame.bounds));
});

test('clip or text: the picked images go above the top-most art layer in one step "Pelnara (Clip Added)"', () => {
  const root = sandbox();
  const clips = ['D:/Lib/NORVO_DATA/NORVO_CLIPS/c1.png', 'D:/Lib/NORVO_DATA/NORVO_CLIPS/c2.png'];
  for (const clip of clips) writeFake(root, clip, { width: 500, height: 400 });
  const script = renderEdit('add-clip-or-text', { path: 'D:\\Lib\\NORVO_DATA\\NORVO_CLIPS' });
  const ps = withSheet(root, [layer('Title', 5, [0, 0, 800, 200]), layer('Norvo01', 1, [0, 0, 1500, 1000]),
    { ...BACKGROUND, selected: true }], { openDialog: () => clips });
  ps.runScript(script);
  assert.deepEqual(ps.state.alerts, []);
  assert.deepEqual(ps.state.dialogs, [{ prompt: 'Selecte Clip', folder: 'D:/Lib/NORVO_DATA/NORVO_CLIPS',
    multiSelect: true }]);
  const layers = sheetLayers(ps);
  assert.deepEqual(layers.map((l) => (/CLIPS/.test(l.source) ? photoName(l) : l.name)),
    ['c2.png', 'c1.png', 'Title', 'Norvo01', 'Background']);
  assert.ok(layers.slice(0, 2).every((l) => l.historyStep === 'Pelnara (Clip Added)'));
  assert.deepEqual(ps.state.history.map((h) => h.name), ['Pelnara (Clip Added)']);
  assert.equal(ps.snapshot().length, 1, 'the art files are closed');

  const cancelled = withSheet(root, [BACKGROUND]);
  cancelled.runScript(script);
  assert.deepEqual(sheetLayers(cancelled).map((l) => l.name), ['Background']);
});

const HOSTILE = 'D:\\x"y\'z\\\\\u2028");alert(1);//';

// Each editing script with the hostile value in every outside slot, beside
// a plain one: parsed as ES3, the slot is one string holding the value.
test('every editing script parses as ES3 and a hostile path stays one string literal', () => {
  const [form] = JSON.parse(runTool('forms', JSON.stringify([HOSTILE])));
  const firstValue = (script) => {
    const [declaration] = parseES3(script).body;
    const { init } = declaration.declarations[0];
    const value = vm.runInNewContext(`(${script.slice(init.start, init.end)})`);
    return typeof value === 'string' ? value : JSON.parse(vm.runInNewContext('JSON.stringify(v)', { v: value }));
  };
  for (const [endpoint, field] of [['bg-change', 'bg_path'], ['change-image', 'photoPath'], ['add-clip-or-text', 'path']]) {
    const hostile = renderEdit(endpoint, { [field]: HOSTILE });
    const plain = renderEdit(endpoint, { [field]: 'D:/a' });
    assert.equal(firstValue(hostile), form.normalised, endpoint);
    assert.equal(parseES3(hostile).body.length, parseES3(plain).body.length, `${endpoint}: no statement added`);
  }
  const hostileMagic = magic([HOSTILE], [HOSTILE]);
  assert.deepEqual(firstValue(hostileMagic), { photosPath: [HOSTILE], orientation: [HOSTILE], total: 1 });
  assert.equal(parseES3(hostileMagic).body.length, parseES3(magic([], [])).body.length);
  assert.equal(parseES3(renderEdit('ai-magic')).body[0].declarations[0].init.type, 'ObjectExpression');
  parseES3(renderEdit('swap-images'));
});
