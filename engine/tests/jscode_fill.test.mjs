// The fill and version scripts, rendered by the Engine's code and run in the
// fake Photoshop object model against a sandbox library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { buildLibrary, toHex, writeFake } from '../../tests/fakes/photoshop/library.mjs';
import { createPhotoshop } from '../../tests/fakes/photoshop/model.mjs';
import { renderFill, runTool } from './jscode_helpers.mjs';

const STEP = 'Created by Pelnara Studio';

function sandbox() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-ps-'));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const inside = (inner, outer) => inner[0] >= outer[0] - 1e-6 && inner[1] >= outer[1] - 1e-6 &&
  inner[2] <= outer[2] + 1e-6 && inner[3] <= outer[3] + 1e-6;
const covers = (photo, frame) => inside(frame, photo);
const orientation = (b) => (b[3] - b[1] > b[2] - b[0] ? 'V' : 'H');

for (const smart of [false, true]) {
  test(`stock template fill builds the sheet and fills its slots (smart object ${smart})`, () => {
    const root = sandbox();
    buildLibrary(root);
    const ps = createPhotoshop({ sandbox: root });
    const photos = ['D:\\Shoot\\h1.jpg', 'D:\\Shoot\\v1.jpg', 'D:\\Shoot\\h2.jpg', 'D:\\Shoot\\v2.jpg',
      'D:\\Shoot\\missing.jpg'];
    const { script, kind } = renderFill({ photos, templatePath: 'D:\\Lib\\NORVO_DATA\\Wedding\\Pack_1\\12x36_Templates\\2_3\\a.jpg',
      photoinfo: { orientation: ['H', 'V', 'H', 'V', 'H'] }, resolution: '300', save_option: 'false', smart_object: smart });
    assert.equal(kind, 'stock');
    ps.runScript(script);

    assert.deepEqual(ps.state.alerts, []);
    const docs = ps.snapshot();
    assert.equal(docs.length, 1, 'the pages and the background are closed');
    const [sheet] = docs;
    assert.deepEqual([sheet.name, sheet.width, sheet.height, sheet.resolution], ['Pelnara', 10800, 3600, 300]);
    const byName = Object.fromEntries(sheet.layers.map((l) => [l.name, l]));
    const slots = ['Norvo01', 'Norvo02', 'Norvo03', 'Norvo04', 'Norvo05', 'Norvo06', 'Norvo07'];
    for (const name of slots) assert.ok(byName[name], `${name} exists`);
    for (const name of slots.slice(0, 3)) assert.ok(byName[name].bounds[0] >= 5400, `${name} on the right page`);
    for (const name of slots.slice(3)) assert.ok(byName[name].bounds[2] <= 5400, `${name} on the left page`);
    // The left page (150 ppi) was resized to half the sheet: its first slot doubled.
    assert.deepEqual(byName.Norvo04.bounds, [200, 200, 2200, 1400]);
    // Top to bottom: left page, right page, background.
    const names = sheet.layers.map((l) => l.name);
    assert.ok(names.indexOf('Norvo04') < names.indexOf('Title'));
    const bottom = sheet.layers[sheet.layers.length - 1];
    assert.ok(bottom.background && bottom.source.endsWith('BG1.jpg'), 'the background image is the background layer');
    assert.ok(covers(bottom.bounds, [0, 0, 10800, 3600]));

    // Reversed: v2 -> Norvo02, h2 -> Norvo01, v1 finds no vertical slot among 1..5, h1 -> Norvo03.
    const placed = {};
    sheet.layers.forEach((layer, i) => {
      if (!layer.source || !layer.source.includes('Shoot')) return;
      const frame = sheet.layers[i + 1];
      placed[frame.name] = layer.source.replace(/^.*[\\/]/, '');
      assert.equal(layer.grouped, true, 'clipped to its slot');
      assert.equal(layer.historyStep, STEP);
      assert.equal(layer.kind, smart ? 'smartObject' : 'normal');
      assert.ok(covers(layer.bounds, frame.bounds), `${layer.source} covers ${frame.name}`);
      const centre = (b) => [(b[0] + b[2]) / 2, (b[1] + b[3]) / 2];
      assert.deepEqual(centre(layer.bounds).map(Math.round), centre(frame.bounds).map(Math.round));
      assert.equal(orientation(frame.bounds), { 'h1.jpg': 'H', 'h2.jpg': 'H', 'v1.jpg': 'V', 'v2.jpg': 'V' }[placed[frame.name]]);
    });
    assert.deepEqual(placed, { Norvo01: 'h2.jpg', Norvo02: 'v2.jpg', Norvo03: 'h1.jpg' });
    assert.deepEqual(ps.state.history.map((h) => h.name), [STEP]);
    assert.equal(ps.state.displayDialogs, 'DialogModes.ALL');
    assert.equal(ps.state.rulerUnits, 'Units.INCHES');
    const [palette] = ps.state.palettes;
    assert.equal(palette.title, 'Pelnara Studio Engine');
    assert.deepEqual(palette.statuses, ['Initializing Engine...', 'Building Template Layout...',
      'Filling Photos & Aligning...', 'Almost Done! Finalizing Layers...']);
    assert.ok(palette.closed);
  });
}

test('a missing list file is reported and builds no sheet', () => {
  const root = sandbox();
  buildLibrary(root);
  const ps = createPhotoshop({ sandbox: root });
  ps.runScript(renderFill({ templatePath: 'D:/Lib/NORVO_DATA/Wedding/Pack_1/12x36_Templates/2_3/b.jpg' }).script);
  assert.deepEqual(ps.state.alerts, ['SAT Missing: d:\\lib\\norvo_data\\wedding\\pack_1\\12x36_templates\\2_3\\b.sat',
    'Error: SAT file missing or corrupted!']);
  assert.equal(ps.snapshot().length, 0);
  assert.equal(ps.state.rulerUnits, 'Units.INCHES');
});

function compiledTheme(root, instructions) {
  const folder = 'D:/Lib/NORVO_DATA/CustomTheme/Kids/12x36_Templates/1_1';
  writeFake(root, `${folder}/20240101120000.jpg`, { width: 600, height: 200 });
  writeFake(root, `${folder}/RawData/20240101120000.psd`, {
    width: 3600, height: 1200, resolution: 100, instructions,
    layers: [{ name: 'photo a', id: 11, bounds: [0, 0, 1000, 600], style: 'stroke' },
      { name: 'frame a', id: 1, bounds: [0, 0, 1000, 600] },
      { name: 'photo b', id: 12, bounds: [2000, 0, 2600, 1000] },
      { name: 'Background', id: 2, bounds: [0, 0, 3600, 1200], background: true }],
  });
  return `${folder}/20240101120000.jpg`;
}

function openOther(ps, root) {
  writeFake(root, 'D:/Work/Other.psd', { width: 100, height: 100, layers: [{ name: 'x', bounds: [0, 0, 10, 10] }] });
  ps.runScript('app.open(new File("D:/Work/Other.psd"));');
  return JSON.stringify(ps.snapshot());
}

test('compiled custom theme: photos go on the recorded photo layers by orientation', () => {
  const root = sandbox();
  buildLibrary(root);
  const record = '{"folderName":"1_1","frameOrientation":"H,V","IDs":[{"fID":1,"pID":11},{"fID":3,"pID":12}]}';
  const template = compiledTheme(root, `SYS_${toHex(record)}`);
  const ps = createPhotoshop({ sandbox: root });
  ps.runScript(renderFill({ templatePath: template, photos: ['D:/Shoot/v1.jpg', 'D:/Shoot/h1.jpg'],
    photoinfo: { orientation: ['V', 'H'] }, smart_object: true }).script);
  assert.deepEqual(ps.state.alerts, []);
  const [theme] = ps.snapshot();
  assert.equal(theme.name, '20240101120000.psd');
  const above = (id) => theme.layers[theme.layers.findIndex((l) => l.id === id) - 1];
  assert.match(above(11).source, /h1\.jpg$/);
  assert.equal(above(11).style, 'stroke', 'the slot\'s style is pasted onto the photo');
  assert.match(above(12).source, /v1\.jpg$/);
  assert.ok(above(12).grouped && above(12).historyStep === STEP);
});

test('compiled custom theme: a document that cannot be opened or a bad record touches nothing else', () => {
  const root = sandbox();
  buildLibrary(root);
  const cases = [
    ['missing document', null, 'File nahi mili!'],
    ['not hexadecimal', 'SYS_zz', /^Template Error: /],
    ['code instead of JSON', `SYS_${toHex('(function(){app.documents.add(1,1,1,"x")})()')}`, /^Template Error: /],
    ['pID not a number', `SYS_${toHex('{"IDs":[{"pID":"11"}]}')}`, /^Template Error: /],
    ['trailing text', `SYS_${toHex('{"IDs":[]} x')}`, /^Template Error: /],
  ];
  for (const [label, instructions, alert] of cases) {
    const template = compiledTheme(root, instructions ?? '');
    if (instructions === null) fs.rmSync(path.join(root, 'D/Lib/NORVO_DATA/CustomTheme/Kids/12x36_Templates/1_1/RawData'), { recursive: true });
    const ps = createPhotoshop({ sandbox: root });
    const before = openOther(ps, root);
    ps.runScript(renderFill({ templatePath: template, photos: ['D:/Shoot/h1.jpg'], photoinfo: { orientation: ['H'] } }).script);
    assert.equal(ps.state.alerts.length, 1, label);
    if (typeof alert === 'string') assert.equal(ps.state.alerts[0], alert, label);
    else assert.match(ps.state.alerts[0], alert, label);
    const others = ps.snapshot().filter((d) => d.name === 'Other.psd');
    assert.equal(JSON.stringify(others), JSON.stringify(JSON.parse(before)), `${label}: the other document is untouched`);
    assert.equal(ps.state.history.length, 0, label);
    assert.equal(ps.state.displayDialogs, 'DialogModes.ALL', label);
  }
});

test('page-file custom theme: a resized copy of the page is filled, the page stays closed', () => {
  const root = sandbox();
  buildLibrary(root);
  writeFake(root, 'D:/Lib/CustomTheme/Family/12x36_Templates/2_3/thumbnail/5.jpg', { width: 600, height: 200 });
  writeFake(root, 'D:/Lib/CustomTheme/Family/12x36_Templates/2_3/5.sa', {
    width: 3600, height: 1200, resolution: 100,
    layers: [{ name: 'Norvo01', bounds: [100, 100, 500, 700] }, { name: 'Norvo02', bounds: [600, 100, 1400, 600] },
      { name: 'Background', bounds: [0, 0, 3600, 1200], background: true }],
  });
  const ps = createPhotoshop({ sandbox: root });
  const rendered = renderFill({ templatePath: 'D:\\Lib\\CustomTheme\\Family\\12x36_Templates\\2_3\\thumbnail\\5.jpg',
    photos: ['D:/Shoot/h1.jpg', 'D:/Shoot/v1.jpg'], photoinfo: { orientation: ['H', 'V'] }, resolution: 300 });
  assert.equal(rendered.kind, 'custom_page');
  ps.runScript(rendered.script);
  const docs = ps.snapshot();
  assert.equal(docs.length, 1);
  assert.deepEqual([docs[0].name, docs[0].width, docs[0].height, docs[0].resolution], ['Pelnara', 10800, 3600, 300]);
  const sources = docs[0].layers.filter((l) => l.source && l.source.includes('Shoot'));
  assert.equal(sources.length, 2);
  assert.ok(sources.every((l) => l.historyStep === STEP && l.grouped));
  assert.equal(ps.state.fitOnScreen, 1);
  assert.equal(ps.state.rulerUnits, 'Units.INCHES');

  // A missing page file fills nothing, not even the open document.
  const other = createPhotoshop({ sandbox: root });
  const before = openOther(other, root);
  other.runScript(renderFill({ templatePath: 'D:/Lib/CustomTheme/Family/12x36_Templates/2_3/thumbnail/9.jpg',
    photos: ['D:/Shoot/h1.jpg'] }).script);
  assert.equal(JSON.stringify(other.snapshot()), before);
  assert.equal(other.state.history.length, 0);
});

test('the version script answers escaped JSON with the marketing year', () => {
  const script = runTool('render-status', '');
  const cases = [
    ['Adobe Photoshop', '25.1.0', 'CC2024'], ['Adobe Photoshop', '18.0', 'CC 2017'], ['Photoshop', '9', 'Unknown'],
    ['Odd "name" \\ with\nline 😀', '27.0.1 beta', 'CC2026'],
  ];
  for (const [appName, version, year] of cases) {
    const ps = createPhotoshop({ appName, version });
    const reply = JSON.parse(ps.runScript(script));
    assert.deepEqual(reply, { status: true, appName, version, majorVersion: version.split('.')[0], year });
  }
});
