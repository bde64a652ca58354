// The PSD save, compile and album export scripts, rendered by the Engine's
// code and run in the fake Photoshop object model.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { buildCustomPage, buildLibrary, writeFake } from '../../../tests/fakes/photoshop/library.mjs';
import { createPhotoshop } from '../../../tests/fakes/photoshop/model.mjs';
import { FILL_STEP, renderEdit, renderFill } from './jscode_helpers.mjs';

const STOCK = 'D:\\Lib\\NORVO_DATA\\Wedding\\Pack_1\\12x36_Templates\\2_3\\a.jpg';
const fromHex = (hex) => hex.match(/../g).map((d) => String.fromCharCode(parseInt(d, 16))).join('');
const layer = (name, id, [l, t, w, h], extra = {}) => ({ name, id, bounds: [l, t, l + w, t + h], ...extra });
const photoSources = (layers) => layers.filter((l) => l.source && l.source.includes('Shoot')).map((l) => l.source);

function sandbox() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-export-'));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  buildLibrary(dir);
  buildCustomPage(dir);
  fs.mkdirSync(path.join(dir, 'D', 'Export'), { recursive: true });
  return dir;
}
// A file the fake wrote: a drive path of the sandbox, or an absolute one in it.
const marker = (root, p) => JSON.parse(fs.readFileSync(p.startsWith(root) ? p
  : path.join(root, ...p.replace(/^([A-Z]):/, '$1').split('/'))));
const listed = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);

function openUserDocument(ps, root) {
  writeFake(root, 'D:/Work/Mine.psd', { width: 1000, height: 500, resolution: 300,
    layers: [layer('Mine', 1, [0, 0, 100, 100])] });
  ps.runScript('app.open(new File("D:/Work/Mine.psd"));');
}

const exportBody = (data, overrides = {}) => ({ path: 'D:/Export', width: 36, height: 12, res: 300,
  smart_object: false, jpg: true, psd: true, data, ...overrides });
const sheet = (sheetNumber, template, extra = {}) => ({ id: 1700000000000 + sheetNumber, sheetNumber, template,
  photos: ['D:\\Shoot\\h1.jpg', 'D:\\Shoot\\v1.jpg'], orientations: ['H', 'V'], status: 'pending', shouldExport: true,
  ...extra });

test('album export: marked sheets of each kind saved as Sheet_<n>.psd and .jpg, the skipped one counted', () => {
  const root = sandbox();
  const pageTheme = 'D:/Lib/CustomTheme/Family/12x36_Templates/2_3/thumbnail/5.jpg';
  for (const [jpg, files] of [[true, ['Sheet_1.jpg', 'Sheet_1.psd', 'Sheet_3.jpg', 'Sheet_3.psd']],
    [false, ['Sheet_1.psd', 'Sheet_3.psd']]]) {
    fs.rmSync(path.join(root, 'D', 'Export'), { recursive: true, force: true });
    fs.mkdirSync(path.join(root, 'D', 'Export'));
    const ps = createPhotoshop({ sandbox: root });
    // The page-file theme with forward slashes, as the pages of this platform join them.
    ps.runScript(renderEdit('album-export', exportBody([sheet(1, STOCK), sheet(2, STOCK, { shouldExport: false }),
      sheet(3, pageTheme, { photos: ['D:/Shoot/v2.jpg', 'D:/Shoot/h2.jpg'], orientations: ['V', 'H'] })], { jpg })));
    assert.deepEqual(ps.state.alerts, ['Export Finished Successfully!'], `jpg ${jpg}`);
    assert.deepEqual(listed(path.join(root, 'D', 'Export')), files);
    assert.deepEqual(ps.snapshot(), [], 'every sheet closed');
    assert.deepEqual(ps.state.saves.map((s) => [s.path, s.doc, s.format, s.asCopy, s.options]), [
      ['D:/Export/Sheet_1.psd', 'Norvo_Final', 'PSD', true, {}],
      ...(jpg ? [['D:/Export/Sheet_1.jpg', 'Norvo_Final', 'JPEG', true, { quality: 12 }]] : []),
      ['D:/Export/Sheet_3.psd', 'Pelnara', 'PSD', true, {}],
      ...(jpg ? [['D:/Export/Sheet_3.jpg', 'Pelnara', 'JPEG', true, { quality: 12 }]] : []),
    ]);
    const stock = marker(root, 'D:/Export/Sheet_1.psd');
    assert.deepEqual([stock.width, stock.height, stock.resolution], [10800, 3600, 300]);
    assert.deepEqual(photoSources(stock.layers).sort(), ['D:\\Shoot\\h1.jpg', 'D:\\Shoot\\v1.jpg']);
    const page = marker(root, 'D:/Export/Sheet_3.psd');
    assert.deepEqual([page.width, page.height], [10800, 3600]);
    assert.deepEqual(photoSources(page.layers).sort(), ['D:/Shoot/h2.jpg', 'D:/Shoot/v2.jpg']);
    assert.deepEqual(ps.state.history.map((h) => [h.name, h.doc]), [[FILL_STEP, 'Norvo_Final'], [FILL_STEP, 'Pelnara']]);
    const [palette] = ps.state.palettes;
    assert.deepEqual(palette.statuses, ['Initializing...', 'Processing Sheet 1 of 3', 'Processing Sheet 3 of 3']);
    assert.deepEqual(palette.values, [1, 3]);
    assert.ok(palette.closed);
    assert.deepEqual([ps.state.displayDialogs, ps.state.rulerUnits, ps.state.notifiersEnabled, ps.state.purged],
      ['DialogModes.NO', 'Units.INCHES', false, 1]);
  }
});

test('album export: a sheet that cannot open its document leaves the user\'s open document unsaved and open', () => {
  const root = sandbox();
  writeFake(root, 'D:/Lib/CustomTheme/Kids/12x36_Templates/1_0/bad.jpg', { width: 60, height: 20 });
  writeFake(root, 'D:/Lib/CustomTheme/Kids/12x36_Templates/1_0/RawData/bad.psd', { width: 600, height: 200,
    instructions: 'SYS_7b7d', layers: [layer('F', 5, [0, 0, 100, 50])] });
  const cases = [
    ['missing list file', 'D:/Lib/NORVO_DATA/Wedding/Pack_1/12x36_Templates/2_3/b.jpg',
      ['SAT Missing: d:\\lib\\norvo_data\\wedding\\pack_1\\12x36_templates\\2_3\\b.sat']],
    ['missing page file', 'D:/Lib/CustomTheme/Family/12x36_Templates/2_3/thumbnail/6.jpg', []],
    ['missing theme document', 'D:/Lib/CustomTheme/Kids/12x36_Templates/1_0/none.jpg', ['File nahi mili!']],
    ['refused theme record', 'D:\\Lib\\CustomTheme\\Kids\\12x36_Templates\\1_0\\bad.jpg',
      ['Template Error: the theme record has no IDs list']],
  ];
  for (const [label, template, alerts] of cases) {
    const ps = createPhotoshop({ sandbox: root });
    openUserDocument(ps, root);
    ps.runScript(renderEdit('album-export', exportBody([sheet(1, template)])));
    assert.deepEqual(ps.state.alerts, [...alerts, 'Export Finished Successfully!'], label);
    assert.deepEqual(ps.state.saves, [], label);
    assert.deepEqual(ps.snapshot().map((d) => [d.name, d.active]), [['Mine.psd', true]], label);
    assert.deepEqual(listed(path.join(root, 'D', 'Export')), [], label);
  }
});

test('a stock sheet that fails halfway is closed unsaved with its open page, in the fill and in the export', () => {
  const root = sandbox();
  const NO_MEMORY = 'Could not complete the Image Size command because there is not enough memory (RAM).';
  const DAMAGED = 'Could not complete your request because the file appears to be damaged.';
  const faults = [
    // The left page is open and half-resized when it fails.
    ['the left page cannot be resized', ({ op, doc }) => op === 'resizeImage' && doc === 'L_2_2.sa', NO_MEMORY],
    // Both pages are in the sheet; the background image will not open.
    ['a damaged background image', ({ op, path: p }) => op === 'open' && /BG1\.jpg$/.test(p), DAMAGED],
  ];
  const fill = renderFill({ photos: ['D:\\Shoot\\h1.jpg', 'D:\\Shoot\\v1.jpg'], templatePath: STOCK,
    photoinfo: { orientation: ['H', 'V'] }, resolution: '300', smart_object: false }).script;
  const albumExport = renderEdit('album-export', exportBody([sheet(1, STOCK), sheet(2, STOCK)], { jpg: false }));
  for (const [label, matches, message] of faults) {
    for (const [caller, script, lastAlert, saved] of [
      ['fill', fill, 'Error: SAT file missing or corrupted!', []],
      // Only the first sheet fails: the next one is built and saved.
      ['export', albumExport, 'Export Finished Successfully!', ['Sheet_2.psd']],
    ]) {
      fs.rmSync(path.join(root, 'D', 'Export'), { recursive: true, force: true });
      fs.mkdirSync(path.join(root, 'D', 'Export'));
      let failures = 0;
      const ps = createPhotoshop({ sandbox: root,
        fault: (what) => (failures === 0 && matches(what) ? (failures++, message) : null) });
      openUserDocument(ps, root);
      ps.runScript(script);
      const what = `${caller}: ${label}`;
      assert.equal(failures, 1, what);
      assert.deepEqual(ps.state.alerts, [`Template Error: Error: ${message}`, lastAlert], what);
      assert.deepEqual(ps.snapshot().map((d) => [d.name, d.active, d.layers.map((l) => l.name)]),
        [['Mine.psd', true, ['Mine']]], what);
      assert.deepEqual(ps.state.saves.map((s) => s.path), saved.map((n) => `D:/Export/${n}`), what);
      assert.deepEqual(listed(path.join(root, 'D', 'Export')), saved, what);
    }
  }
});

test('a page or background the user has open stays as it is, whether the sheet is built or fails', () => {
  const root = sandbox();
  const fill = renderFill({ photos: ['D:\\Shoot\\h1.jpg', 'D:\\Shoot\\v1.jpg'], templatePath: STOCK,
    photoinfo: { orientation: ['H', 'V'] }, resolution: '300', smart_object: false }).script;
  // The library files the fill opens: its pages and its background.
  const probe = createPhotoshop({ sandbox: root });
  probe.runScript(fill);
  const library = probe.state.events.filter((e) => e.event === 'open' && /\.(sa|jpg)$/.test(e.path) &&
    !e.path.includes('Shoot')).map((e) => e.path);
  assert.ok(library.some((p) => p.endsWith('.sa')) && library.some((p) => p.endsWith('BG1.jpg')), library.join());
  const NO_MEMORY = 'Could not complete the Image Size command because there is not enough memory (RAM).';
  for (const [label, fault] of [['built', () => null],
    ['failing at the first resize', ({ op }) => (op === 'resizeImage' ? NO_MEMORY : null)]]) {
    const ps = createPhotoshop({ sandbox: root, fault });
    for (const file of library) ps.runScript(`app.open(new File(${JSON.stringify(file)}));`);
    const before = ps.snapshot();
    ps.runScript(fill);
    if (label !== 'built') assert.equal(ps.state.alerts[0], `Template Error: Error: ${NO_MEMORY}`, label);
    const mine = ps.snapshot().filter((d) => before.some((b) => b.name === d.name && b.file === d.file));
    assert.deepEqual(mine.map((d) => [d.name, d.width, d.height, d.layers.map((l) => l.name)]),
      before.map((d) => [d.name, d.width, d.height, d.layers.map((l) => l.name)]), label);
  }
});

test('album export: stock folders from NORVO_DATA, the pack and the size, whatever the album size', () => {
  const root = sandbox();
  const folder = 'E:/Work/NORVO_DATA/Wedding/Pack_2/12x30_Templates/3_2';
  writeFake(root, `${folder}/x.jpg`, { width: 60, height: 20 });
  writeFake(root, `${folder}/x.sat`, 'R_1_0\nL_1_0\nBG\n');
  for (const side of ['R_1_0', 'L_1_0'])
    writeFake(root, `E:/Work/NORVO_DATA/12x30_Data/RAW_DATA/Pack_2/${side}.sa`, { width: 1800, height: 1200,
      resolution: 100, layers: [layer('Norvo01', 1, [100, 100, 800, 500])] });
  writeFake(root, 'E:/Work/NORVO_DATA/12x30_Data/BACKGROUNDS/BG.jpg', { width: 3600, height: 1200, resolution: 100 });
  const template = folder.replace(/\//g, '\\') + '\\x.jpg';
  const ps = createPhotoshop({ sandbox: root });
  ps.runScript(renderEdit('album-export', exportBody([sheet(4, template)], { res: 100, jpg: false })));
  assert.deepEqual(ps.state.alerts, ['Export Finished Successfully!']);
  // Both slots are horizontal: only the horizontal photo is placed.
  assert.deepEqual(ps.state.events.filter((e) => e.event === 'open').map((e) => e.path), [
    'E:/Work/NORVO_DATA/12x30_Data/RAW_DATA/Pack_2/R_1_0.sa', 'E:/Work/NORVO_DATA/12x30_Data/RAW_DATA/Pack_2/L_1_0.sa',
    'E:/Work/NORVO_DATA/12x30_Data/BACKGROUNDS/BG.jpg', 'D:\\Shoot\\h1.jpg']);
  const saved = marker(root, 'D:/Export/Sheet_4.psd');
  assert.deepEqual([saved.width, saved.height, saved.resolution], [3600, 1200, 100], 'the request\'s size');
  assert.equal(saved.layers.filter((l) => /^Norvo0[12]$/.test(l.name)).length, 2);

  // A fault stops the export; what was saved stays, what follows is not built.
  for (const [bad, error] of [['D:/Lib/NORVO_DATA/Wedding/Pack/12x36_Templates/2_3/a.jpg', 'no NORVO_DATA folder'],
    [STOCK, 'the sheet has no sheet number']]) {
    fs.rmSync(path.join(root, 'D', 'Export'), { recursive: true, force: true });
    fs.mkdirSync(path.join(root, 'D', 'Export'));
    const run = createPhotoshop({ sandbox: root });
    const badSheet = bad === STOCK ? sheet('../../x', STOCK) : sheet(2, bad);
    run.runScript(renderEdit('album-export', exportBody([sheet(1, STOCK), badSheet, sheet(3, STOCK)], { jpg: false })));
    assert.equal(run.state.alerts.length, 1);
    assert.ok(run.state.alerts[0].startsWith('System Error: ') && run.state.alerts[0].includes(error), run.state.alerts[0]);
    assert.deepEqual(listed(path.join(root, 'D', 'Export')), ['Sheet_1.psd']);
    assert.ok(run.state.palettes[0].closed);
    assert.deepEqual([run.state.rulerUnits, run.state.purged], ['Units.INCHES', 1]);
  }
});

const PSD_OPTIONS = { embedColorProfile: true, alphaChannels: true, layers: true, annotations: true, spotColors: true };
const JPEG_OPTIONS = { quality: 12, embedColorProfile: true, formatOptions: 'FormatOptions.OPTIMIZEDBASELINE',
  matte: 'MatteType.NONE' };

test('PSD save: overwrite confirmation, save dialog, JPEG copy and close', () => {
  const root = sandbox();
  // The Engine's own folders, absolute paths inside the sandbox.
  const save = path.join(root, 'Save');
  const other = path.join(root, 'Other');
  fs.mkdirSync(other);
  const opened = (folder) => {
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(`${folder}/old.psd`, JSON.stringify({ width: 900, height: 300, resolution: 300,
      layers: [layer('Norvo01', 1, [0, 0, 300, 200]), layer('Background', 2, [0, 0, 900, 300], { background: true })] }));
    return `${folder}/old.psd`;
  };
  const OVERWRITE = 'File already exists in save folder.\nOverwrite?';
  const cases = [
    // label, the document's file, confirmation answer, save dialog answer, automatic, JPEG, expected saves
    ['confirmed overwrite', opened(save), true, null, false, true, ['Save/001.psd', 'Save/JPG/001.jpg'], [OVERWRITE], 0],
    ['declined, saved elsewhere', opened(save), false, `${other}/mine.psd`, false, false, ['Other/mine.psd'], [OVERWRITE],
      1],
    ['declined, dialog cancelled', opened(save), false, null, false, true, [], [OVERWRITE], 1],
    ['another folder', 'D:/Work/elsewhere.psd', true, `${save}/001.psd`, false, true,
      ['Save/001.psd', 'Save/JPG/001.jpg'], [], 1],
    ['automatic', 'D:/Work/elsewhere.psd', false, null, true, false, ['Save/001.psd'], [], 0],
    ['a folder that is gone', 'D:/Work/elsewhere.psd', true, `${root}/gone/x.psd`, false, false, [], [], 1],
  ];
  writeFake(root, 'D:/Work/elsewhere.psd', { width: 900, height: 300, resolution: 300,
    layers: [layer('Norvo01', 1, [0, 0, 300, 200])] });
  for (const [label, file, confirmAnswer, answer, auto, withJpg, saves, confirms, dialogs] of cases) {
    const before = fs.readFileSync(path.join(root, 'Save', 'old.psd'), 'utf8');
    const ps = createPhotoshop({ sandbox: root, confirmAnswer, saveDialog: () => answer });
    ps.runScript(`app.open(new File(${JSON.stringify(file)}));`);
    ps.runScript(renderEdit('save-psd', { save_path: save, save_with_jpg: withJpg, auto_save: auto }));
    assert.deepEqual(ps.state.confirms.map((c) => c.message), confirms, label);
    assert.deepEqual(ps.state.dialogs, dialogs ? [{ prompt: 'Save PSD As', file: `${save}/001.psd` }] : [], label);
    assert.deepEqual(ps.state.saves.map((s) => s.path.slice(root.length + 1)), saves, label);
    for (const s of ps.state.saves) {
      assert.equal(s.asCopy, true, label);
      assert.deepEqual(s.options, s.format === 'PSD' ? PSD_OPTIONS : JPEG_OPTIONS, label);
    }
    if (saves.some((s) => s.endsWith('.jpg'))) {
      assert.ok(marker(root, `${save}/001.psd`).layers.some((l) => l.name === 'Norvo01'), 'the PSD keeps its layers');
      assert.deepEqual(marker(root, `${save}/JPG/001.jpg`).layers.map((l) => l.source), ['flattened']);
    }
    assert.equal(ps.snapshot().length, saves.length ? 0 : 1, `${label}: closed only when saved`);
    assert.deepEqual(ps.state.alerts, label === 'a folder that is gone' ? ['Something went wrong'] : [], label);
    if (ps.state.alerts.length) assert.deepEqual(ps.state.alertTitles, ['Error']);
    assert.equal(fs.readFileSync(path.join(root, 'Save', 'old.psd'), 'utf8'), before, 'the file it was opened from');
    for (const f of ['001.psd', 'JPG/001.jpg']) fs.rmSync(path.join(save, f), { force: true });
  }
  // With no document open nothing happens.
  const empty = createPhotoshop({ sandbox: root });
  empty.runScript(renderEdit('save-psd', { save_path: save }));
  assert.deepEqual([empty.state.saves, empty.state.alerts, empty.state.confirms], [[], [], []]);
});

const NOW = new Date(2024, 0, 2, 3, 4, 5).getTime();
const THEMES = 'D:/Lib/NORVO_DATA/CustomTheme';
const FRAMES = [layer('F1', 1, [0, 0, 1500, 1000], { selected: true }),
  layer('F2', 2, [2000, 0, 1500, 1000], { selected: true }), layer('F3', 3, [4000, 0, 1500, 1000], { selected: true }),
  layer('Background', 9, [0, 0, 10800, 3600], { background: true })];
const H_PHOTOS = ['D:/Shoot/h1.jpg', 'D:/Shoot/h2.jpg', 'D:/Shoot/h1.jpg'];

// A sheet designed with AI magic: three horizontal frames filled, record 3_0.
function designedSheet(root, options) {
  const ps = createPhotoshop({ sandbox: root, clock: () => NOW, ...options });
  writeFake(root, 'D:/Work/Sheet.psd', { width: 10800, height: 3600, resolution: 300, layers: FRAMES });
  ps.runScript('app.open(new File("D:/Work/Sheet.psd"));');
  ps.runScript(renderEdit('ai-magic', { photosInfo: { photosPath: H_PHOTOS, orientation: ['H', 'H', 'H'] } }));
  assert.deepEqual(ps.state.alerts, []);
  return ps;
}
const compile = (ps) => ps.runScript(renderEdit('save-as-manual-psd', { data_path: 'D:\\Lib\\NORVO_DATA\\' }));
const newCategory = (name) => (d) => {
  d.select(d.panel('Step 1: Category').list, 'Add New Category');
  d.type(d.panel('Step 1: Category').fields[0], name);
  d.click('Compile PSD');
};

test('compile after AI magic writes the preview and RawData document, which the fill and the export then use', () => {
  const root = sandbox();
  const ps = designedSheet(root, { scriptDialog: newCategory('Kids') });
  const record = ps.snapshot()[0].instructions;
  compile(ps);
  const folder = `${THEMES}/Kids/12x36_Templates/3_0`;
  assert.deepEqual(ps.state.alerts, []);
  assert.deepEqual(ps.state.saves.map((s) => [s.path, s.format, s.asCopy, s.options]), [
    [`${folder}/20240102030405.jpg`, 'JPEG', true, { quality: 4 }],
    [`${folder}/RawData/20240102030405.psd`, 'PSD', false, { layers: true, maximizeCompatibility: false }]]);
  assert.deepEqual(marker(root, `${folder}/20240102030405.jpg`).layers.map((l) => l.source), ['flattened']);
  const raw = marker(root, `${folder}/RawData/20240102030405.psd`);
  assert.equal(raw.instructions, record, 'the theme record travels in the document');
  assert.deepEqual(ps.snapshot(), [], 'the duplicate and the document are closed');
  const [dialog] = ps.state.windows;
  assert.deepEqual([dialog.title, dialog.bounds, dialog.result], ['Pelnara - Smart PSD Saver', [750, 220, 1150, 720], 1]);
  const [, palette] = ps.state.palettes;
  assert.equal(palette.title, 'Compling PSD');
  assert.deepEqual(palette.statuses, ['Initializing Engine...', 'Updating your psd...', 'Creating Thumbnail...',
    'Saving psd file...']);
  assert.deepEqual(palette.values, [20, 60, 90]);
  assert.equal(ps.state.purged, 2, 'after the AI magic and after the compile');

  // /DefaultFill on the preview takes the compiled branch: its recorded photo layers take the photos.
  const ids = JSON.parse(fromHex(record.slice(4))).IDs.map((e) => e.pID);
  ps.runScript(renderFill({ templatePath: `${folder}/20240102030405.jpg`, photos: ['D:/Shoot/h2.jpg', 'D:/Shoot/h2.jpg',
    'D:/Shoot/h2.jpg'], photoinfo: { orientation: ['H', 'H', 'H'] } }).script);
  assert.deepEqual(ps.state.alerts, []);
  const [filled] = ps.snapshot();
  assert.equal(filled.name, '20240102030405.psd');
  assert.deepEqual(ids.map((id) => filled.layers[filled.layers.findIndex((l) => l.id === id) - 1].source),
    ['D:/Shoot/h2.jpg', 'D:/Shoot/h2.jpg', 'D:/Shoot/h2.jpg']);
  assert.equal(ps.state.history.at(-1).name, FILL_STEP);

  // Compiled again within the same second into the now existing category:
  // the stamp moves on and the first theme stays.
  const first = fs.readFileSync(path.join(root, 'D', ...`${folder}/RawData/20240102030405.psd`.slice(3).split('/')));
  const again = designedSheet(root, { scriptDialog: (d) => {
    assert.deepEqual(d.itemsOf(d.panel('Step 1: Category').list), ['Kids', 'Add New Category']);
    assert.deepEqual(d.itemsOf(d.panel('Step 2: Size').list), ['12x36_Templates', 'Add New Size']);
    assert.deepEqual(d.shown('edittext'), [], 'no category or size fields for existing folders');
    d.click('Compile PSD');
  } });
  compile(again);
  assert.deepEqual(again.state.saves.map((s) => s.path), [`${folder}/20240102030406.jpg`,
    `${folder}/RawData/20240102030406.psd`]);
  assert.deepEqual(fs.readFileSync(path.join(root, 'D', ...`${folder}/RawData/20240102030405.psd`.slice(3).split('/'))),
    first);

  // The album export fills a compiled theme outside any named history step.
  const exporting = createPhotoshop({ sandbox: root });
  exporting.runScript(renderEdit('album-export', exportBody([sheet(7, `${folder}/20240102030406.jpg`.replace(/\//g, '\\'),
    { photos: H_PHOTOS, orientations: ['H', 'H', 'H'] })], { jpg: false })));
  assert.deepEqual(exporting.state.alerts, ['Export Finished Successfully!']);
  assert.deepEqual(exporting.state.history, []);
  assert.equal(photoSources(marker(root, 'D:/Export/Sheet_7.psd').layers).length, 6, 'three more photos placed');
});

test('compile: a stamp taken by either file moves on', () => {
  const root = sandbox();
  const folder = `${THEMES}/Kids/12x36_Templates/3_0`;
  writeFake(root, `${folder}/RawData/20240102030405.psd`, { width: 10, height: 10 });
  writeFake(root, `${folder}/20240102030406.jpg`, { width: 10, height: 10 });
  const ps = designedSheet(root, { scriptDialog: newCategory('Kids') });
  compile(ps);
  assert.equal(ps.state.saves[0].path, `${folder}/20240102030407.jpg`);
});

test('compile dialog: checks, the two-character size fields, Cancel, and a sheet without a record', () => {
  const root = sandbox();
  // A category without size folders: the size list offers only a new size.
  fs.mkdirSync(path.join(root, 'D', 'Lib', 'NORVO_DATA', 'CustomTheme', 'Family'), { recursive: true });
  const sizeFields = (d) => d.panel('Step 2: Size').fields;
  const cases = [
    ['empty dimension', (d) => {
      assert.deepEqual(d.shown('edittext').length, 2, 'the size fields, and no category field');
      d.type(sizeFields(d)[1], '');
      d.click('Compile PSD');
      d.click('Cancel');
    }, ['Dimensions khali nahi ho sakti!'], null],
    ['empty category', (d) => {
      d.select(d.panel('Step 1: Category').list, 'Add New Category');
      assert.equal(d.shown('edittext').length, 3, 'the category field shows');
      d.click('Compile PSD');
      d.type(d.panel('Step 1: Category').fields[0], 'Add New Category');
      d.click('Compile PSD');
      d.click('Cancel');
    }, ['Details incomplete hain!', 'Details incomplete hain!'], null],
    ['fields cut to two characters', (d) => {
      d.select(d.panel('Step 1: Category').list, 'Add New Category');
      d.type(d.panel('Step 1: Category').fields[0], 'Baby');
      d.type(sizeFields(d)[0], '123');
      d.type(sizeFields(d)[1], '4567');
      assert.deepEqual(sizeFields(d).map((f) => f.text), ['12', '45']);
      d.click('Compile PSD');
    }, [], `${THEMES}/Baby/12x45_Templates/3_0/20240102030405.jpg`],
  ];
  for (const [label, play, alerts, saved] of cases) {
    const ps = designedSheet(root, { scriptDialog: play });
    compile(ps);
    assert.deepEqual(ps.state.alerts, alerts, label);
    assert.deepEqual(ps.state.saves.map((s) => s.path).slice(0, 1), saved ? [saved] : [], label);
    assert.equal(ps.snapshot().length, saved ? 0 : 1, `${label}: the document stays open unless compiled`);
    assert.equal(ps.state.palettes.length, saved ? 2 : 1, label);
  }

  // Without a record nothing is asked; a record whose folder name is not two counts is refused.
  const plain = createPhotoshop({ sandbox: root, scriptDialog: () => assert.fail('no dialog') });
  plain.runScript('app.open(new File("D:/Work/Sheet.psd"));');
  compile(plain);
  assert.deepEqual(plain.state.alerts, ['First Complete With Pelnara Studio!']);
  const hex = [...'{"folderName":"../x","IDs":[]}'].map((c) => c.charCodeAt(0).toString(16)).join('');
  writeFake(root, 'D:/Work/Forged.psd', { width: 100, height: 100, instructions: `SYS_${hex}`,
    layers: [layer('F', 1, [0, 0, 10, 10])] });
  const forged = createPhotoshop({ sandbox: root, scriptDialog: () => assert.fail('no dialog') });
  forged.runScript('app.open(new File("D:/Work/Forged.psd"));');
  assert.throws(() => compile(forged), /folderName/);
  assert.deepEqual(forged.state.saves, []);
  assert.ok(!fs.existsSync(path.join(root, 'D', 'Lib', 'NORVO_DATA', 'x')));
});
