// The fill and version scripts, rendered by the Engine's code and run in the
// fake Photoshop object model against a sandbox library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { buildCustomPage, buildLibrary, toHex, writeFake } from '../../../tests/fakes/photoshop/library.mjs';
import { createPhotoshop } from '../../../tests/fakes/photoshop/model.mjs';
import { checkCustomPageSheet, checkStockSheet, FILL_STEP as STEP, renderFill, runTool } from './jscode_helpers.mjs';


function sandbox() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-ps-'));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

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
    // Reversed: v2 -> Norvo02, h2 -> Norvo01, v1 finds no vertical slot among 1..5, h1 -> Norvo03.
    assert.deepEqual(checkStockSheet(ps, { smart }), { Norvo01: 'h2.jpg', Norvo02: 'v2.jpg', Norvo03: 'h1.jpg' });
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
  buildCustomPage(root);
  const ps = createPhotoshop({ sandbox: root });
  const rendered = renderFill({ templatePath: 'D:\\Lib\\CustomTheme\\Family\\12x36_Templates\\2_3\\thumbnail\\5.jpg',
    photos: ['D:/Shoot/h1.jpg', 'D:/Shoot/v1.jpg'], photoinfo: { orientation: ['H', 'V'] }, resolution: 300 });
  assert.equal(rendered.kind, 'custom_page');
  ps.runScript(rendered.script);
  checkCustomPageSheet(ps);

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
