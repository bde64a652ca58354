// The AI Designer screen and its album editor in the main window's page
// (Chromium, the program's registry and policy, the fake page API): the
// sheet queue with its numbers, badges and locks, release and replace by
// Ctrl + click, the counters, the editor's working copy, Save and Delete,
// and the queue's one folder on disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, skipReason, until } from './harness.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const LIB = '/lib';
const SIZE_FOLDER = `${LIB}/Wedding_Theme/Pack_1/12x36_Templates`;
const TREE = {
  [LIB]: ['Wedding_Theme'],
  [`${LIB}/Wedding_Theme`]: ['Pack_1'],
  [`${LIB}/Wedding_Theme/Pack_1`]: ['12x36_Templates'],
};
const TEMPLATES = {
  [`${SIZE_FOLDER}/1_1`]: ['/t/1_1/a.jpg', '/t/1_1/b.jpg', '/t/1_1/c.jpg'],
  [`${SIZE_FOLDER}/1_2`]: ['/t/1_2/a.jpg', '/t/1_2/b.jpg'],
  [`${SIZE_FOLDER}/2_0`]: ['/t/2_0/a.jpg'],
};

// Thumbnails as pictures of a known shape: a name starting with h is
// 220 x 147, with v 147 x 220; "broken" never loads.
function pictures() {
  window.__PELNARA__.core.convertFileSrc = (p) => {
    const name = String(p).split('/').pop();
    if (name.startsWith('broken')) return 'pelnara-asset://localhost/missing';
    const [w, h] = name.startsWith('h') ? [220, 147] : [147, 220];
    return 'data:image/svg+xml,' + encodeURIComponent(
      `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="${w}" height="${h}" fill="#777"/></svg>`);
  };
}

const photo = (folder, name) => ({ original: `${folder}/${name}.jpg`, thumb: `${folder}/.thumbs/${name}.jpg.webp` });
const sheet = (sheetNumber, photos, orientations, template, extra = {}) => ({
  id: 1700000000000 + sheetNumber, sheetNumber, photos, orientations, template, status: 'pending', shouldExport: true,
  ...extra,
});

// With clock, the page runs on the paused clock (see openPage).
async function openDesigner({ folders = {}, queues = {}, picks = ['/shoot'], answers = {}, clock = false } = {}) {
  const p = await openPage(env, '/index.html', {
    clock,
    init: pictures,
    answers: {
      get_global_settings: [{ ok: { paths: { data_path: LIB } } }],
      get_sub_folders: [{ byArg: { arg: 'folderPath', values: TREE, otherwise: [] } }],
      'plugin:dialog|open': picks.map((ok) => ({ ok })),
      get_ai_designer_state: [{ byArg: { arg: 'folderPath', values: queues, otherwise: [] } }],
      get_thumbnails: [{ byArg: { arg: 'folderPath', values: folders, otherwise: [] } }],
      get_templates: [{ byArg: { arg: 'basePath', values: TEMPLATES, otherwise: [] } }],
      load_favorite_template: [{ ok: [] }],
      save_ai_designer_state: [{ ok: true }],
      ...answers,
    },
  });
  p.alerts = [];
  p.page.on('dialog', (d) => { p.alerts.push(d.message()); d.dismiss(); });
  await p.page.click('.tab-btn[data-tab="aiDesigner"]');
  await p.until(() => p.page.evaluate(() => typeof window.countAiVerticalHorizontal === 'function' &&
    document.getElementById('AiSizeSelect').value === '12x36_Templates'), { what: 'the AI Designer' });
  return p;
}

async function addFolder(p, count) {
  await p.page.click('#AiaddPathBtn');
  await p.until(async () => (await p.page.locator('#AithumbnailGridContainer .ai-photo').count()) === count,
    { what: `${count} photo cards` });
}

const photoCard = (p, i) => p.page.locator('#AithumbnailGridContainer .ai-photo').nth(i);
const templateCard = (p, i) => p.page.locator('#AiTemplatesGridContainer .ai-template').nth(i);

// Selects the photos (a plain click, then Ctrl + clicks) and waits for the
// template panel to show that many cards.
async function select(p, indices, templates) {
  await photoCard(p, indices[0]).click();
  for (const i of indices.slice(1)) await photoCard(p, i).click({ modifiers: ['Control'] });
  await until(async () => (await p.page.locator('#AiTemplatesGridContainer .ai-template').count()) === templates,
    { what: `${templates} template cards` });
}

const saves = async (p) => (await p.commandCalls()).filter((c) => c.cmd === 'save_ai_designer_state').map((c) => c.args);
const queue = (p) => p.page.evaluate(() => JSON.parse(JSON.stringify(window.aiProcessingQueue)));
const numbers = async (p) => (await queue(p)).map((s) => s.sheetNumber);

function grid(p) {
  return p.page.evaluate(() => [...document.querySelectorAll('#AithumbnailGridContainer .ai-photo')].map((c) => {
    const badge = c.querySelector('.ai-sheet-badge');
    const number = c.querySelector('.thumb-number');
    return [badge.classList.contains('hidden') ? '' : badge.textContent,
      number.classList.contains('hidden') ? '' : number.textContent,
      getComputedStyle(c).outlineColor === 'rgb(239, 68, 68)' && getComputedStyle(c).outlineWidth === '3px'];
  }));
}
const overlays = (p) => p.page.evaluate(() => [...document.querySelectorAll('#AiTemplatesGridContainer .ai-ready')]
  .map((o) => (o.classList.contains('hidden') ? '' : getComputedStyle(o).textTransform === 'uppercase' && o.textContent)));

const SHOOT = ['h1', 'v1', 'h2', 'v2', 'h3', 'v3'].map((n) => photo('/shoot', n));

test('a released sheet number is given again to the next sheet, which is appended; badges, locks, overlays',
  { skip: skipReason }, async () => {
    const onDisk = [sheet(1, ['/elsewhere/a.jpg'], ['H'], '/t/x.jpg'), sheet(3, ['/shoot/h3.jpg'], ['H'], '/t/y.jpg')];
    const p = await openDesigner({ folders: { '/shoot': SHOOT }, queues: { '/shoot': onDisk } });
    await addFolder(p, 6);
    assert.deepEqual((await grid(p))[4], ['S3-1', '', true]);
    // A photo of a sheet ignores clicks.
    await photoCard(p, 4).click();
    assert.equal((await grid(p))[4][1], '');

    await select(p, [1, 0], 3);
    assert.deepEqual((await grid(p)).slice(0, 2), [['', '#1', false], ['', '#2', false]]);
    await templateCard(p, 0).click({ modifiers: ['Control'] });
    await until(async () => (await saves(p)).length === 1, { what: 'the first save' });
    const [first] = await saves(p);
    assert.equal(first.folderPath, '/shoot');
    const added = first.data.at(-1);
    assert.equal(typeof added.id, 'number');
    assert.deepEqual({ ...added, id: 0 }, { id: 0, sheetNumber: 2, photos: ['/shoot/h1.jpg', '/shoot/v1.jpg'],
      orientations: ['H', 'V'], template: '/t/1_1/a.jpg', status: 'pending', shouldExport: true });
    assert.deepEqual(first.data.map((s) => s.sheetNumber), [1, 3, 2]);
    assert.deepEqual((await grid(p)).slice(0, 2), [['S2-1', '', true], ['S2-2', '', true]]);
    assert.deepEqual(await overlays(p), ['Ready: Sheet 2', '', '']);
    const favourites = (await p.commandCalls()).filter((c) => c.cmd === 'save_favorite_template').map((c) => c.args);
    assert.deepEqual(favourites, [{ folderPath: `${SIZE_FOLDER}/1_1`, favArray: ['/t/1_1/a.jpg'] }]);

    // Release sheet 2 (its template shows its overlay): the photos are free
    // and selected again, nothing is saved.
    await templateCard(p, 0).click({ modifiers: ['Control'] });
    await until(async () => (await numbers(p)).join() === '1,3', { what: 'the release' });
    assert.deepEqual((await grid(p)).slice(0, 2), [['', '#1', false], ['', '#2', false]]);
    assert.deepEqual(await overlays(p), ['', '', '']);
    assert.equal((await saves(p)).length, 1);

    // Another group gets the free number 2, after sheet 3 in the queue.
    await select(p, [2, 3], 3);
    await templateCard(p, 2).click({ modifiers: ['Control'] });
    await until(async () => (await saves(p)).length === 2, { what: 'the second save' });
    assert.deepEqual((await saves(p))[1].data.map((s) => [s.sheetNumber, s.photos]),
      [[1, ['/elsewhere/a.jpg']], [3, ['/shoot/h3.jpg']], [2, ['/shoot/h2.jpg', '/shoot/v2.jpg']]]);
    assert.deepEqual((await grid(p)).map((g) => g[0]), ['', '', 'S2-1', 'S2-2', 'S3-1', '']);
    assert.deepEqual(p.alerts, []);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

test('right after sheet 4, a Ctrl + click on another template moves it there; on its own template it releases it',
  { skip: skipReason }, async () => {
    const onDisk = [1, 2, 3].map((n) => sheet(n, [`/old/${n}.jpg`], ['V'], `/t/old${n}.jpg`));
    const p = await openDesigner({ folders: { '/shoot': SHOOT }, queues: { '/shoot': onDisk } });
    await addFolder(p, 6);
    await select(p, [0, 1], 3);
    await templateCard(p, 0).click({ modifiers: ['Control'] });
    await until(async () => (await saves(p)).length === 1, { what: 'sheet 4 saved' });
    assert.deepEqual(await numbers(p), [1, 2, 3, 4]);

    await templateCard(p, 1).click({ modifiers: ['Control'] });
    await until(async () => (await queue(p))[3].template === '/t/1_1/b.jpg', { what: 'the replace' });
    assert.deepEqual(await overlays(p), ['', 'Ready: Sheet 4', '']);
    assert.deepEqual((await grid(p)).slice(0, 2), [['S4-1', '', true], ['S4-2', '', true]]);

    await templateCard(p, 1).click({ modifiers: ['Control'] });
    await until(async () => (await numbers(p)).length === 3, { what: 'the release' });
    assert.deepEqual(await overlays(p), ['', '', '']);
    assert.deepEqual((await grid(p)).slice(0, 2), [['', '#1', false], ['', '#2', false]]);
    // Release and replace stay in memory.
    assert.equal((await saves(p)).length, 1);
    assert.equal((await saves(p))[0].data[3].template, '/t/1_1/a.jpg');
    await p.close();
  });

test('counters against the target, badges in sheet order on reload, Hide Used', { skip: skipReason }, async () => {
  const photos = Array.from({ length: 40 }, (_, i) => photo('/big', `${i % 2 ? 'v' : 'h'}${String(i).padStart(2, '0')}`));
  const paths = photos.map((x) => x.original);
  const onDisk = [sheet(1, paths.slice(0, 10), Array(10).fill('H'), '/t/a.jpg'),
    sheet(2, paths.slice(10, 19), Array(9).fill('H'), '/t/b.jpg'),
    sheet(3, [paths[21], paths[19], ...paths.slice(22, 29)], Array(9).fill('H'), '/t/c.jpg')];
  const p = await openDesigner({ folders: { '/big': photos }, queues: { '/big': onDisk }, picks: ['/big'] });
  await addFolder(p, 40);
  const counters = () => p.page.evaluate(() => ['AitotalCount', 'AiusedCount', 'AiremCount', 'AisheetCount', 'AiavgCount']
    .map((id) => document.getElementById(id).textContent));
  assert.deepEqual(await counters(), ['40', '28', '12', '3/0', '0']);
  for (const [target, sheets, avg] of [['10', '3/10', '1.7'], ['3', '3/3', 'OVER'], ['0', '3/0', '0'], ['', '3/0', '0'],
    ['x', '3/0', '0']]) {
    await p.page.fill('#AitargetInput', target).catch(() => p.page.evaluate((t) => {
      const el = document.getElementById('AitargetInput');
      el.value = t;
      el.dispatchEvent(new Event('input'));
    }, target));
    assert.deepEqual((await counters()).slice(3), [sheets, avg], `target ${target}`);
  }
  const badges = (await grid(p)).map((g) => g[0]);
  assert.deepEqual([badges[19], badges[20], badges[21], badges[22], badges[9]], ['S3-2', '', 'S3-1', 'S3-3', 'S1-10']);
  await p.page.check('#AihideUsedCheckbox');
  assert.equal(await p.page.locator('#AithumbnailGridContainer .ai-photo:visible').count(), 12);
  await p.page.uncheck('#AihideUsedCheckbox');
  assert.equal(await p.page.locator('#AithumbnailGridContainer .ai-photo:visible').count(), 40);
  await p.close();
});

test('the queue is loaded from and saved to the first folder only; a thumbnail that does not load counts as V in both',
  { skip: skipReason }, async () => {
    const other = [photo('/other', 'h9'), photo('/other', 'broken1'), photo('/other', 'h8')];
    const p = await openDesigner({ folders: { '/shoot': SHOOT, '/other': other }, picks: ['/shoot', '/other'],
      queues: { '/other': [sheet(7, ['/x.jpg'], ['H'], '/t/z.jpg')] } });
    await addFolder(p, 6);
    await addFolder(p, 3);
    const loaded = (await p.commandCalls()).filter((c) => c.cmd === 'get_ai_designer_state').map((c) => c.args);
    assert.deepEqual(loaded, [{ folderPath: '/shoot' }]);
    assert.deepEqual(await p.page.evaluate(() => [...document.getElementById('AifolderInput').options].map((o) => o.value)),
      ['/shoot', '/other']);

    await select(p, [0, 1], 3);
    const listed = (await p.commandCalls()).filter((c) => c.cmd === 'get_templates').map((c) => c.args.basePath);
    assert.equal(listed.at(-1), `${SIZE_FOLDER}/1_1`);
    await templateCard(p, 0).click({ modifiers: ['Control'] });
    await until(async () => (await saves(p)).length === 1, { what: 'the save' });
    const [saved] = await saves(p);
    assert.equal(saved.folderPath, '/shoot');
    assert.deepEqual(saved.data.map((s) => [s.photos, s.orientations]), [[['/other/h9.jpg', '/other/broken1.jpg'], ['H', 'V']]]);

    // The other folder's grid again, then the main folder's: badges from the one queue.
    await p.page.selectOption('#AifolderInput', '/shoot');
    await until(async () => (await p.page.locator('#AithumbnailGridContainer .ai-photo').count()) === 6, { what: 'shoot' });
    assert.deepEqual((await grid(p)).map((g) => g[0]), ['', '', '', '', '', '']);
    await p.close();
  });

test('a save that answers false is shown, in the designer and in the editor, and the editor keeps the queue',
  { skip: skipReason }, async () => {
    const onDisk = [sheet(1, ['/shoot/h1.jpg', '/shoot/v1.jpg'], ['H', 'V'], '/t/1_1/a.jpg')];
    for (const failure of [{ ok: false }, { err: 'disk full' }]) {
      const p = await openDesigner({ folders: { '/shoot': SHOOT }, queues: { '/shoot': onDisk },
        answers: { save_ai_designer_state: [failure] } });
      await addFolder(p, 6);
      await select(p, [2, 3], 3);
      await templateCard(p, 1).click({ modifiers: ['Control'] });
      await until(() => p.alerts.length === 1, { what: 'the failure' });
      assert.deepEqual(p.alerts, ['Sheet 2 could not be saved to the folder: it is kept in this window only.']);
      assert.deepEqual(await numbers(p), [1, 2]);

      await p.page.click('#AieditAlbumBtn');
      await p.page.locator('#EdSheetList .editor-sheet-export').nth(0).uncheck();
      await p.page.click('#EdSaveBtn');
      const dialog = p.page.locator('#albumEditorModal .custom-confirm-overlay');
      await until(async () => (await dialog.count()) === 1, { what: 'the save dialog' });
      assert.deepEqual(await dialog.locator('h3, p, .confirm-icon').allTextContents(),
        ['info', 'Save Project', 'Your Changes Could Not Be Saved.']);
      await dialog.locator('.confirm-ok').click();
      assert.equal((await queue(p))[0].shouldExport, true);

      await p.page.click('#EdDeleteBtn');
      await until(async () => (await dialog.count()) === 1, { what: 'the delete question' });
      await dialog.locator('.confirm-ok').click();
      await until(async () => (await dialog.locator('h3').allTextContents()).join() === 'Delete Project',
        { what: 'the delete failure' });
      assert.deepEqual(await dialog.locator('p').allTextContents(), ['The project could not be deleted.']);
      await dialog.locator('.confirm-ok').click();
      assert.deepEqual(await numbers(p), [1, 2]);
      assert.deepEqual((await grid(p)).map((g) => g[0]).slice(0, 4), ['S1-1', 'S1-2', 'S2-1', 'S2-2']);
      assert.equal((await saves(p)).length, 3);
      await p.close();
    }
  });

const EDITOR_QUEUE = [
  sheet(1, ['/shoot/h1.jpg', '/shoot/v1.jpg', '/shoot/v2.jpg'], ['H', 'V', 'V'], '/t/1_2/a.jpg'),
  sheet(2, ['/shoot/h2.jpg', '/shoot/h3.jpg'], ['H', 'H'], '/t/2_0/a.jpg'),
  sheet(3, ['/shoot/v3.jpg'], ['V'], '/t/0_1/a.jpg'),
];

const sheetList = (p) => p.page.evaluate(() => [...document.querySelectorAll('#EdSheetList .editor-sheet')].map((li) =>
  [li.querySelector('.editor-sheet-caption').textContent, li.querySelector('input').checked]));

test('the editor: H,V,V loads 1_2; Exit drops unchecking, Save keeps it and the export gets it; an applied template ' +
  'reaches the queue at once; Delete Project empties it', { skip: skipReason }, async () => {
  const p = await openDesigner({ folders: { '/shoot': SHOOT }, queues: { '/shoot': EDITOR_QUEUE } });
  await addFolder(p, 6);
  await p.page.click('#AieditAlbumBtn');
  await until(async () => (await p.page.locator('#EdTemplatesGrid .editor-template:visible').count()) === 2,
    { what: 'the editor templates' });
  const listed = (await p.commandCalls()).filter((c) => c.cmd === 'get_templates').map((c) => c.args.basePath);
  assert.equal(listed.at(-1), `${SIZE_FOLDER}/1_2`);
  assert.equal(await p.page.textContent('#EdSheetTitle'), 'SHEET: 01 | PHOTOS: 3');
  assert.deepEqual(await sheetList(p), [['SHEET 1', true], ['SHEET 2', true], ['SHEET 3', true]]);

  // Unchecked, then Exit: the next opening starts from the queue again.
  await p.page.locator('#EdSheetList .editor-sheet-export').nth(1).uncheck();
  await p.page.click('#EdExitBtn');
  assert.equal(await p.page.locator('#albumEditorModal').isHidden(), true);
  await p.page.click('#AieditAlbumBtn');
  assert.deepEqual((await sheetList(p))[1], ['SHEET 2', true]);
  assert.equal((await queue(p))[1].shouldExport, true);

  // A template applied with Ctrl + click (a plain click does nothing) is in
  // the queue at once, saved or not.
  await p.page.locator('#EdTemplatesGrid .editor-template').nth(1).click();
  assert.equal((await queue(p))[0].template, '/t/1_2/a.jpg');
  await p.page.locator('#EdTemplatesGrid .editor-template').nth(1).click({ modifiers: ['Control'] });
  assert.equal((await queue(p))[0].template, '/t/1_2/b.jpg');
  assert.deepEqual(await saves(p), []);

  await p.page.locator('#EdSheetList .editor-sheet-export').nth(1).uncheck();
  await p.page.click('#EdSaveBtn');
  const dialog = p.page.locator('#albumEditorModal .custom-confirm-overlay');
  await until(async () => (await dialog.count()) === 1, { what: 'the save dialog' });
  assert.deepEqual(await dialog.locator('.confirm-icon, h3, p').allTextContents(),
    ['check_circle', 'Save Project', 'Your Changes Saved Successfully.']);
  await dialog.locator('.confirm-ok').click();
  const [saved] = await saves(p);
  assert.deepEqual([saved.folderPath, saved.data.map((s) => [s.sheetNumber, s.shouldExport, s.template])],
    ['/shoot', [[1, true, '/t/1_2/b.jpg'], [2, false, '/t/2_0/a.jpg'], [3, true, '/t/0_1/a.jpg']]]);
  await p.page.click('#EdExitBtn');
  await p.page.click('#AieditAlbumBtn');
  assert.deepEqual((await sheetList(p))[1], ['SHEET 2', false]);
  await p.page.click('#EdCloseBtn');
  await p.page.click('#AiexportBtn');
  const exported = (await p.commandCalls()).filter((c) => c.cmd === 'open_export_window').map((c) => c.args.queueData);
  assert.deepEqual(exported[0].map((s) => s.shouldExport), [true, false, true]);

  // Delete Project: asked first; CANCEL keeps everything.
  await p.page.click('#AieditAlbumBtn');
  await p.page.click('#EdDeleteBtn');
  await until(async () => (await dialog.count()) === 1, { what: 'the question' });
  assert.deepEqual(await dialog.locator('.confirm-icon, h3, p').allTextContents(), ['warning', 'Delete Project?', 'Are you sure?']);
  await dialog.locator('.confirm-cancel').click();
  await until(async () => (await dialog.count()) === 0, { what: 'the question gone' });
  assert.equal((await saves(p)).length, 1);
  await p.page.click('#EdDeleteBtn');
  await until(async () => (await dialog.count()) === 1, { what: 'the question again' });
  await dialog.locator('.confirm-ok').click();
  await until(async () => (await saves(p)).length === 2, { what: 'the empty plan saved' });
  assert.deepEqual((await saves(p))[1], { folderPath: '/shoot', data: [] });
  await until(() => p.page.locator('#albumEditorModal').isHidden(), { what: 'the editor closed' });
  assert.deepEqual((await grid(p)).map((g) => g[0]), ['', '', '', '', '', '']);
  assert.equal(await p.page.textContent('#AisheetCount'), '0/0');
  await p.page.click('#AiexportBtn');
  await p.page.click('#AieditAlbumBtn');
  await until(() => p.alerts.length === 2, { what: 'the alerts' });
  assert.deepEqual(p.alerts, ['First you need create template selection!', 'Please select a sheet from the list to start editing.']);
  assert.equal((await p.commandCalls()).filter((c) => c.cmd === 'open_export_window').length, 1);
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('choosing sheet 1 then sheet 2 shows only sheet 2\'s templates, even when sheet 1\'s listing answers last',
  { skip: skipReason }, async () => {
    const p = await openDesigner({ folders: { '/shoot': SHOOT }, queues: { '/shoot': EDITOR_QUEUE }, clock: true });
    await addFolder(p, 6);
    await p.answer('get_templates', [{ hold: true }]);
    await p.page.click('#AieditAlbumBtn');
    const held = async () => (await p.calls()).filter((c) => c.cmd === 'get_templates');
    await p.until(async () => (await held()).length >= 1, { what: 'sheet 1 asked' });
    await p.page.locator('#EdSheetList .editor-sheet-caption').nth(1).click();
    await p.until(async () => (await held()).length >= 2, { what: 'sheet 2 asked' });
    const [one, two] = (await held()).slice(-2);
    assert.deepEqual([one.args.basePath, two.args.basePath], [`${SIZE_FOLDER}/1_2`, `${SIZE_FOLDER}/2_0`]);
    await p.settle(two.id, { ok: ['/t/2_0/a.jpg'] });
    await p.settle(one.id, { ok: ['/t/1_2/a.jpg', '/t/1_2/b.jpg'] });
    await p.page.clock.runFor(500);
    const shown = await p.page.evaluate(() => [...document.querySelectorAll('#EdTemplatesGrid .editor-template')]
      .filter((c) => !c.classList.contains('hidden')).map((c) => c.dataset.path));
    assert.deepEqual(shown, ['/t/2_0/a.jpg']);
    assert.equal(await p.page.textContent('#EdSheetTitle'), 'SHEET: 02 | PHOTOS: 2');
    await p.close();
  });

test('panel zoom by 20 px down to 80 and Reset, the splitter\'s 200 px margins, the template preview, the editor\'s ' +
  'zoom and footer', { skip: skipReason }, async () => {
  const p = await openDesigner({ folders: { '/shoot': SHOOT }, queues: { '/shoot': EDITOR_QUEUE.slice(0, 1) } });
  await p.page.setViewportSize({ width: 1400, height: 700 });
  await addFolder(p, 6);
  const columns = (id) => p.page.evaluate((g) => {
    const el = document.getElementById(g);
    return [/minmax\((\d+(?:\.\d+)?)px/.exec(el.style.gridTemplateColumns)[1], el.style.getPropertyValue('--card-height')];
  }, id);
  assert.deepEqual(await columns('AithumbnailGridContainer'), ['110', '110px']);
  assert.deepEqual(await columns('AiTemplatesGridContainer'), ['170', '85px']);
  await p.page.click('#AizoomInBtn');
  assert.deepEqual(await columns('AithumbnailGridContainer'), ['130', '130px']);
  for (let i = 0; i < 4; i++) await p.page.click('#AizoomOutBtn');
  assert.deepEqual(await columns('AithumbnailGridContainer'), ['80', '80px']);
  await p.page.click('#AizoomTargetToggle');
  assert.equal(await p.page.textContent('#AitargetLabel'), 'Right');
  await p.page.click('#AizoomInBtn');
  assert.deepEqual(await columns('AiTemplatesGridContainer'), ['190', '95px']);
  await p.page.click('#AiresetPanels');
  assert.deepEqual([await columns('AithumbnailGridContainer'), await columns('AiTemplatesGridContainer')],
    [['110', '110px'], ['170', '85px']]);

  const split = () => p.page.evaluate(() => {
    const row = document.getElementById('AisplitContainer').getBoundingClientRect();
    const handle = document.getElementById('AidragHandler').getBoundingClientRect();
    return { right: row.right, width: row.width, x: handle.x + handle.width / 2, y: handle.bottom - 5,
      panel: document.getElementById('AirightPanel').style.width };
  });
  const drag = async (toX) => {
    const at = await split();
    await p.page.mouse.move(at.x, at.y);
    await p.page.mouse.down();
    await p.page.mouse.move(toX, at.y);
    await p.page.mouse.up();
    return (await split()).panel;
  };
  const g = await split();
  assert.equal(await drag(g.right - 400), '400px');
  assert.equal(await drag(g.right - 200), '400px');
  assert.equal(await drag(g.right - g.width + 200), '400px');
  assert.equal(await drag(g.right - 210), '210px');
  await p.page.click('#AiresetPanels');
  assert.equal((await split()).panel, '50%');

  await select(p, [2, 4], 1);
  await templateCard(p, 0).dblclick();
  assert.equal(await p.page.isVisible('#AiPreviewModal'), true);
  assert.equal(await p.page.textContent('#AiPreviewName'), 'a.jpg');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isVisible('#AiPreviewModal'), false);
  await templateCard(p, 0).dblclick();
  await p.page.click('#AiPreviewClose');
  assert.equal(await p.page.isVisible('#AiPreviewModal'), false);
  assert.deepEqual(await saves(p), [], 'a double-click makes no sheet');

  await p.page.click('#AieditAlbumBtn');
  const editorColumns = () => p.page.evaluate(() => document.getElementById('EdTemplatesGrid').style.gridTemplateColumns);
  for (let i = 0; i < 12; i++) await p.page.click('#EdZoomIn');
  assert.match(await editorColumns(), /minmax\(510px/);
  for (let i = 0; i < 14; i++) await p.page.click('#EdZoomOut');
  assert.match(await editorColumns(), /minmax\(68px/);
  const footer = () => p.page.evaluate(() => document.getElementById('editorFooter').getBoundingClientRect().height);
  assert.equal(await footer(), 288);
  // 700 px high: more than 100 px and less than 560 px are taken.
  for (const [y, height] of [[400, 300], [650, 300], [100, 300], [200, 500]]) {
    const handle = await p.page.evaluate(() => {
      const r = document.getElementById('EdFooterResizer').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await p.page.mouse.move(handle.x, handle.y);
    await p.page.mouse.down();
    await p.page.mouse.move(handle.x, y);
    await p.page.mouse.up();
    assert.equal(await footer(), height, `dragged to ${y}`);
  }
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('the four scripts add only their namespace and the names the frame calls to window, whatever their order',
  { skip: skipReason }, async () => {
    const p = await openPage(env, '/index.html', { init: pictures });
    await until(() => p.page.evaluate(() => typeof window.openAlbumEditors === 'function'), { what: 'the frame' });
    // The scripts arrive in the reverse of their listed order.
    let release;
    const held = new Promise((r) => { release = r; });
    const order = ['albumEditor.js', 'aiLoadTemplates.js', 'aiLoadImages.js', 'aiDesigner.js'];
    const served = [];
    await p.page.route(`${env.base}/AiDesigns/*.js`, async (route) => {
      const name = new URL(route.request().url()).pathname.split('/').pop();
      await held;
      await new Promise((r) => setTimeout(r, 60 * order.indexOf(name)));
      served.push(name);
      await route.continue();
    });
    await p.page.evaluate(() => { window.__namesBefore = Object.getOwnPropertyNames(window); });
    await p.page.click('.tab-btn[data-tab="aiDesigner"]');
    await until(async () => (await p.page.evaluate(() => document.scripts.length)) >= 9, { what: 'the script tags' });
    assert.equal(await p.page.evaluate(() => typeof window.countAiVerticalHorizontal), 'undefined');
    release();
    await until(() => p.page.evaluate(() => typeof window.countAiVerticalHorizontal === 'function'), { what: 'the start' });
    assert.deepEqual(served, order);
    const added = await p.page.evaluate(() => Object.getOwnPropertyNames(window)
      .filter((n) => !window.__namesBefore.includes(n) && !n.startsWith('__')).sort());
    assert.deepEqual(added, ['PelnaraAiDesigner', 'aiProcessingQueue', 'countAiVerticalHorizontal', 'loadEditorTemplates',
      'loadSheetsInEditor', 'setupFooterResizer']);
    assert.deepEqual(await p.page.evaluate(() => window.aiProcessingQueue), []);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });
