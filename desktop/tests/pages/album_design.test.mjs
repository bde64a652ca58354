// The Album Design screen in Chromium on the main window page, with the
// fake page API: folders and the photo grid, selection and its record, the
// template panel (folder, orderings, batches, used overlays), the
// double-click fill, the toolbar payloads, the menus and "Hide Used".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, skipReason, until } from './harness.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const HOSTILE = '<img src=x onerror=alert(1)>';
const LIB = '/lib/Studio/NORVO_DATA';
const SHOOT = '/shoot';
const FOLDER_1_2 = `${LIB}/Wedding_Theme/Pack_1/12x36_Templates/1_2`;
const NOT_RESPONDING = { status: 'false', msg: 'Photoshop not responding....\n Open/Restart Photoshop.' };
const UNREADABLE = 'Some photos could not be read: reload the folder.';

// Thumbnails named <w>x<h>-<name> load as pictures of that size; any other
// asset (and one named "broken") fails to load (the page server answers an
// unknown name with a page, not a picture).
function sizedThumbnails() {
  const core = window.__PELNARA__.core;
  core.convertFileSrc = (p) => {
    const m = /(\d+)x(\d+)-[^/]*$/.exec(p);
    if (!m || p.includes('broken')) return '/no-such-picture/' + encodeURIComponent(p);
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${m[1]}" height="${m[2]}"></svg>`;
    return 'data:image/svg+xml,' + encodeURIComponent(svg);
  };
}

const photo = (name, size) => ({ original: `${SHOOT}/${name}`, thumb: `${SHOOT}/.thumbs/${size}-${name}.webp` });
const SIX = [['p1.jpg', '220x147'], ['p2.jpg', '147x220'], ['p3.jpg', '160x160'], ['p4.jpg', '220x150'],
  ['p5.jpg', '150x220'], [`${HOSTILE}.jpg`, '220x146']].map(([n, s]) => photo(n, s));
const templates = (folder, names) => names.map((n) => `${folder}/${n}`);

function answers({ sizes = ['12x36_Templates'], photos = SIX, templateLists = {}, settings = {}, extra = {} } = {}) {
  return {
    get_global_settings: [{ ok: {
      paths: { data_path: LIB, psd_path: '/out/psd' },
      size_option: { size: '12x36', resolution: 300 },
      options: { save_jpg: true, smart_object: false },
      ...settings,
    } }],
    get_sub_folders: [{ byArg: { arg: 'folderPath', otherwise: [], values: {
      [LIB]: ['Wedding_Theme', 'NORVO_CLIPS'],
      [`${LIB}/Wedding_Theme`]: ['Pack_1'],
      [`${LIB}/Wedding_Theme/Pack_1`]: sizes,
    } } }],
    'plugin:dialog|open': [{ ok: SHOOT }],
    get_thumbnails: [{ ok: photos }],
    get_used_images: [{ ok: [] }],
    get_used_templates: [{ ok: [] }],
    get_templates: [{ byArg: { arg: 'basePath', otherwise: [], values: {
      [FOLDER_1_2]: templates(FOLDER_1_2, ['a.jpg', 'b.jpg', 'c.jpg']),
      ...templateLists,
    } } }],
    load_favorite_template: [{ ok: [] }],
    mark_images_used: [{ ok: true }],
    remove_images_used: [{ ok: true }],
    mark_templates_used: [{ ok: true }],
    mark_templates_unused: [{ ok: true }],
    save_favorite_template: [{ ok: { success: true } }],
    default_fill: [{ ok: { status: true, msg: '' } }],
    ...extra,
  };
}

// With clock, the page runs on the paused clock (see openPage).
async function openScreen(options = {}, { clock = false } = {}) {
  const p = await openPage(env, '/index.html', { answers: answers(options), init: sizedThumbnails, clock });
  const wantSize = (options.sizes || ['12x36_Templates'])[0] || '';
  await p.until(() => p.page.evaluate((s) => document.getElementById('PackSelect').value === 'Pack_1' &&
    document.getElementById('SizeSelect').value === s, wantSize), { what: 'the selectors' });
  return p;
}

async function addFolder(p, count = SIX.length) {
  const loads = (await callsOf(p, 'get_thumbnails')).length;
  await p.page.click('#addPathBtn');
  await p.until(async () => (await callsOf(p, 'get_thumbnails')).length === loads + 1 &&
    (await p.page.locator('#thumbnailGridContainer .album-photo').count()) === count &&
    p.page.evaluate(() => document.getElementById('loadingModal').classList.contains('hidden')), { what: 'the photo cards' });
}

const card = (n) => `#thumbnailGridContainer .album-photo >> nth=${n - 1}`;
const click = (p, n, modifiers = []) => p.page.click(card(n), { modifiers });
const callsOf = async (p, cmd) => (await p.commandCalls()).filter((c) => c.cmd === cmd).map((c) => c.args);

const grid = (p) => p.page.evaluate(() => [...document.querySelectorAll('#thumbnailGridContainer .album-photo')].map((el) => ({
  name: el.querySelector('.thumb-overlay').textContent,
  number: el.querySelector('.selection-badge').classList.contains('hidden') ? '' : el.querySelector('.selection-badge').textContent,
  used: !el.querySelector('.thumb-used').classList.contains('hidden') && el.classList.contains('photo-used'),
  hidden: el.classList.contains('hidden'),
})));
const numbers = async (p) => (await grid(p)).map((c) => c.number);

const templateCards = (p) => p.page.evaluate(() => [...document.querySelectorAll('#TemplatesGridContainer .template-card')].map((el) => ({
  path: el.dataset.path,
  used: !el.querySelector('.template-used-badge').classList.contains('hidden'),
  overlay: el.querySelector('.template-used-badge').classList.contains('hidden') ? '' : el.querySelector('.template-used-badge').innerText,
})));

async function templatesShown(p, count) {
  await p.until(async () => (await templateCards(p)).length === count &&
    (await p.page.evaluate(() => document.getElementById('loadingModal2').classList.contains('hidden'))),
  { what: `${count} template cards` });
  return templateCards(p);
}

// The text of the screen's message dialog, once one is shown.
const dialogText = (p) => p.until(() => p.page.evaluate(() => {
  const el = document.querySelector('.custom-confirm-overlay .confirm-message');
  return el && el.textContent;
}), { what: 'a message' });
const noDialog = (p) => p.page.evaluate(() => document.querySelector('.custom-confirm-overlay') === null);
const busy = (p) => p.page.evaluate(() => [window.albumDesign.isBusy(),
  document.getElementById('photoshop-loader').classList.contains('show'), document.body.classList.contains('cursor-wait')]);

async function noErrors(p) {
  assert.deepEqual(p.pageErrors, []);
  assert.deepEqual(await p.violations(), []);
  // No markup was made of a file name or a message.
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
}

test('three thumbnails of 220x147, 147x220 and 160x160 fill a 1_2 template; the sheet is recorded as used',
  { skip: skipReason }, async () => {
    const p = await openScreen({}, { clock: true });
    await addFolder(p);
    assert.deepEqual(await callsOf(p, 'get_thumbnails'), [{ folderPath: SHOOT }]);
    assert.deepEqual(await p.page.evaluate(() => [...document.getElementById('folderInput').options].map((o) => o.value)), [SHOOT]);
    assert.equal((await grid(p))[5].name, `${HOSTILE}.jpg`);
    await click(p, 1);
    await click(p, 3, ['Shift']);
    assert.deepEqual(await numbers(p), ['#1', '#2', '#3', '', '', '']);
    const cards = await templatesShown(p, 3);
    assert.deepEqual((await callsOf(p, 'get_templates')).at(-1), { basePath: FOLDER_1_2 });
    assert.deepEqual((await callsOf(p, 'load_favorite_template')).at(-1), { folderPath: FOLDER_1_2 });
    assert.deepEqual((await callsOf(p, 'get_used_templates')).at(-1), { folderPath: SHOOT });
    assert.deepEqual(cards.map((c) => c.used), [false, false, false]);

    await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=1');
    await p.until(async () => (await callsOf(p, 'mark_images_used')).length === 1, { what: 'the photos marked used' });
    const photos = SIX.slice(0, 3).map((r) => r.original);
    assert.deepEqual(await callsOf(p, 'default_fill'), [{ payload: {
      photos, templatePath: `${FOLDER_1_2}/b.jpg`,
      photoinfo: { photosPath: photos, vertical: 2, horizontal: 1, total: 3, orientation: ['H', 'V', 'V'] },
      size: '12x36', resolution: 300, save_option: true, smart_object: false,
    } }]);
    assert.deepEqual(await callsOf(p, 'mark_templates_used'), [{ folderPath: SHOOT, templatePaths: [`${FOLDER_1_2}/b.jpg`] }]);
    assert.deepEqual(await callsOf(p, 'save_favorite_template'), [{ folderPath: FOLDER_1_2, favArray: [`${FOLDER_1_2}/b.jpg`] }]);
    assert.deepEqual(await callsOf(p, 'mark_images_used'), [{ folderPath: SHOOT, imagePaths: photos }]);
    await p.until(async () => !(await busy(p))[0], { what: 'the end of the fill' });
    assert.deepEqual(await busy(p), [false, false, false]);
    assert.deepEqual((await grid(p)).map((c) => [c.used, c.number]),
      [[true, '#1'], [true, '#2'], [true, '#3'], [false, ''], [false, ''], [false, '']]);
    assert.deepEqual((await templateCards(p)).map((c) => [c.used, c.overlay]),
      [[false, ''], [true, 'USED: SHEET'], [false, '']]);

    // The used template now ignores double-clicks. A fill would be busy at
    // once, measuring the photos in real time before its 300 ms on the clock.
    await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=1');
    await p.page.clock.runFor(500);
    assert.deepEqual(await busy(p), [false, false, false]);
    assert.equal((await callsOf(p, 'default_fill')).length, 1);
    assert.ok(await noDialog(p));
    await noErrors(p);
    await p.close();
  });

test('selection: Ctrl + click on 5 then 2 lists photo 2 first; Shift without an anchor is a plain click',
  { skip: skipReason }, async () => {
    const p = await openScreen({ extra: { ai_magic: [{ ok: { status: true } }] } });
    await addFolder(p);
    await click(p, 5, ['Control']);
    await click(p, 2, ['Control']);
    assert.deepEqual(await numbers(p), ['', '#1', '', '', '#2', '']);
    await p.page.click('.album-bar #aiMagicBtn');
    await until(async () => (await callsOf(p, 'ai_magic')).length === 1, { what: 'AI magic' });
    const [{ payload }] = await callsOf(p, 'ai_magic');
    assert.deepEqual(payload, { photosInfo: { photosPath: [`${SHOOT}/p2.jpg`, `${SHOOT}/p5.jpg`], vertical: 2, horizontal: 0,
      total: 2, orientation: ['V', 'V'] }, smart_object: false });
    // AI magic succeeded: the selection is marked used and kept.
    await until(async () => (await callsOf(p, 'mark_images_used')).length === 1, { what: 'marking' });
    assert.deepEqual((await grid(p)).map((c) => c.used), [false, true, false, false, true, false]);
    assert.deepEqual(await numbers(p), ['', '#1', '', '', '#2', '']);
    // Ctrl + click toggles off; the anchor stays the first Ctrl-clicked card.
    await click(p, 5, ['Control']);
    await click(p, 3, ['Shift']);
    assert.deepEqual(await numbers(p), ['', '', '#1', '#2', '#3', '']);
    await p.close();

    // A fresh grid: Shift + click on 3 selects 3 alone and makes it the anchor.
    const q = await openScreen();
    await addFolder(q);
    await click(q, 3, ['Shift']);
    assert.deepEqual(await numbers(q), ['', '', '#1', '', '', '']);
    await click(q, 5, ['Shift']);
    assert.deepEqual(await numbers(q), ['', '', '#1', '#2', '#3', '']);
    await click(q, 1, ['Shift']);
    assert.deepEqual(await numbers(q), ['#1', '#2', '#3', '', '', '']);
    await click(q, 4);
    assert.deepEqual(await numbers(q), ['', '', '', '#1', '', '']);
    await noErrors(q);
    await q.close();
  });

test('a failed fill shows the reply\'s msg as text and marks nothing', { skip: skipReason }, async () => {
  for (const [spec, shown] of [
    [{ ok: NOT_RESPONDING }, NOT_RESPONDING.msg],
    [{ ok: { status: false, msg: HOSTILE } }, HOSTILE],
    [{ err: 'Backend starting...' }, 'Something went wrong in Photoshop!'],
  ]) {
    const p = await openScreen({ extra: { default_fill: [spec] } });
    await addFolder(p);
    await click(p, 1);
    await click(p, 2, ['Control']);
    await click(p, 3, ['Control']);
    await templatesShown(p, 3);
    await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=0');
    assert.equal(await dialogText(p), shown);
    await until(async () => !(await busy(p))[0], { what: 'the end of the fill' });
    assert.equal((await callsOf(p, 'default_fill')).length, 1);
    for (const cmd of ['mark_templates_used', 'save_favorite_template', 'mark_images_used']) {
      assert.deepEqual(await callsOf(p, cmd), [], cmd);
    }
    assert.deepEqual((await grid(p)).map((c) => c.used), [false, false, false, false, false, false]);
    assert.deepEqual((await templateCards(p)).map((c) => c.used), [false, false, false]);
    await noErrors(p);
    await p.close();
  }
});

test('a photo whose thumbnail did not load refuses the fill and AI magic', { skip: skipReason }, async () => {
  const photos = [photo('h.jpg', '220x147'), photo('broken.jpg', '220x147'), photo('v.jpg', '147x220')];
  const folder = `${LIB}/Wedding_Theme/Pack_1/12x36_Templates/1_1`;
  const p = await openScreen({ photos, templateLists: { [folder]: templates(folder, ['t.jpg']) } });
  await addFolder(p, 3);
  await click(p, 1);
  await click(p, 3, ['Shift']);
  // The broken one counts in neither direction: the panel shows 1_1.
  await templatesShown(p, 1);
  assert.deepEqual((await callsOf(p, 'get_templates')).at(-1), { basePath: folder });
  await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=0');
  assert.equal(await dialogText(p), UNREADABLE);
  await until(async () => !(await busy(p))[0], { what: 'the refused fill' });
  await p.page.click('.custom-confirm-overlay .confirm-ok');
  await until(() => noDialog(p), { what: 'the closed message' });
  await p.page.click('.album-bar #aiMagicBtn');
  assert.equal(await dialogText(p), UNREADABLE);
  assert.deepEqual([await callsOf(p, 'default_fill'), await callsOf(p, 'ai_magic')], [[], []]);
  await p.close();
});

test('a failed favourites save still marks the photos used', { skip: skipReason }, async () => {
  const p = await openScreen({ extra: { save_favorite_template: [{ err: 'Failed to save favorites: read-only' }],
    mark_templates_used: [{ err: 'disk full' }] } });
  await addFolder(p);
  await click(p, 1);
  await click(p, 3, ['Shift']);
  await templatesShown(p, 3);
  await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=2');
  await until(async () => (await callsOf(p, 'mark_images_used')).length === 1, { what: 'the photos marked used' });
  await until(async () => (await grid(p)).filter((c) => c.used).length === 3, { what: 'the USED badges' });
  assert.equal((await callsOf(p, 'save_favorite_template')).length, 1);
  assert.deepEqual((await templateCards(p)).map((c) => c.used), [false, false, true]);
  await until(async () => !(await busy(p))[0], { what: 'the end of the fill' });
  await p.close();
});

test('a fill whose favourites cannot be read saves none, so the stored list stays', { skip: skipReason }, async () => {
  const p = await openScreen();
  await addFolder(p);
  await click(p, 1);
  await click(p, 3, ['Shift']);
  await templatesShown(p, 3);
  await p.answer('load_favorite_template', [{ err: 'Input/output error (os error 5)' }]);
  const reads = (await callsOf(p, 'load_favorite_template')).length;
  await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=1');
  await until(async () => (await callsOf(p, 'mark_images_used')).length === 1, { what: 'the photos marked used' });
  await until(async () => !(await busy(p))[0], { what: 'the end of the fill' });
  assert.ok((await callsOf(p, 'load_favorite_template')).length > reads, 'the folder\'s list is read before the toggle');
  assert.deepEqual(await callsOf(p, 'save_favorite_template'), []);
  await p.close();
});

test('a fill toggles the favourites stored for its folder, after the AI Designer loaded another folder\'s',
  { skip: skipReason }, async () => {
    const folder11 = `${LIB}/Wedding_Theme/Pack_1/12x36_Templates/1_1`;
    const p = await openScreen({ extra: {
      load_favorite_template: [{ byArg: { arg: 'folderPath', otherwise: [], values: {
        [FOLDER_1_2]: [`${FOLDER_1_2}/a.jpg`], [folder11]: [`${folder11}/x.jpg`] } } }],
      get_ai_designer_state: [{ ok: [] }],
    } });
    await addFolder(p);
    await click(p, 1);
    await click(p, 3, ['Shift']);
    await templatesShown(p, 3);

    // The AI Designer's panel for one H and one V photo reads the 1_1 folder's list.
    await p.page.click('.tab-btn[data-tab="aiDesigner"]');
    await until(() => p.page.evaluate(() => typeof window.countAiVerticalHorizontal === 'function' &&
      document.getElementById('AiSizeSelect').value === '12x36_Templates'), { what: 'the AI Designer' });
    await p.page.click('#AiaddPathBtn');
    const aiPhotos = p.page.locator('#AithumbnailGridContainer .ai-photo');
    await until(async () => (await aiPhotos.count()) === SIX.length, { what: 'the AI Designer photos' });
    await aiPhotos.nth(0).click();
    await aiPhotos.nth(1).click({ modifiers: ['Control'] });
    await until(async () => (await callsOf(p, 'load_favorite_template')).some((a) => a.folderPath === folder11),
      { what: 'the 1_1 favourites' });

    await p.page.click('.tab-btn[data-tab="createAlbums"]');
    await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=1');
    await until(async () => (await callsOf(p, 'save_favorite_template')).length === 1, { what: 'the favourites save' });
    assert.deepEqual(await callsOf(p, 'save_favorite_template'),
      [{ folderPath: FOLDER_1_2, favArray: [`${FOLDER_1_2}/b.jpg`, `${FOLDER_1_2}/a.jpg`] }]);
    await until(async () => !(await busy(p))[0], { what: 'the end of the fill' });
    await noErrors(p);
    await p.close();
  });

test('a used template ignores double-clicks until "Mark Unused"', { skip: skipReason }, async () => {
  const used = `${FOLDER_1_2}/a.jpg`.replace(/\//g, '\\');
  const p = await openScreen({ extra: { get_used_templates: [{ ok: [used] }] } }, { clock: true });
  await addFolder(p);
  await click(p, 1);
  await click(p, 3, ['Shift']);
  assert.deepEqual((await templatesShown(p, 3)).map((c) => c.used), [true, false, false]);
  await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=0');
  await p.page.clock.runFor(500);
  assert.deepEqual(await busy(p), [false, false, false]);
  assert.deepEqual(await callsOf(p, 'default_fill'), []);

  await p.page.click('#TemplatesGridContainer .template-card >> nth=0', { button: 'right' });
  assert.ok(await p.page.isVisible('#templateContextMenu'));
  await p.page.click('#ctxUnused');
  await p.until(async () => !(await templateCards(p))[0].used, { what: 'the overlay removed' });
  assert.ok(!(await p.page.isVisible('#templateContextMenu')));
  assert.deepEqual(await callsOf(p, 'mark_templates_unused'), [{ folderPath: SHOOT, templatePaths: [`${FOLDER_1_2}/a.jpg`] }]);
  await p.page.dblclick('#TemplatesGridContainer .template-card >> nth=0');
  await p.until(async () => (await callsOf(p, 'default_fill')).length === 1, { what: 'the fill' });
  await p.close();

  // Without a project folder the menu says so; an answer of false keeps the overlay.
  const q = await openScreen({ extra: { get_used_templates: [{ ok: [used] }], mark_templates_unused: [{ ok: false }] } }, { clock: true });
  await addFolder(q);
  await click(q, 1);
  await click(q, 3, ['Shift']);
  await templatesShown(q, 3);
  await q.page.click('#TemplatesGridContainer .template-card >> nth=0', { button: 'right' });
  await q.page.click('#ctxUnused');
  await q.until(async () => (await callsOf(q, 'mark_templates_unused')).length === 1, { what: 'the unmark call' });
  assert.ok((await templateCards(q))[0].used);
  await q.page.evaluate(() => { document.getElementById('folderInput').replaceChildren(); });
  await q.page.click('#TemplatesGridContainer .template-card >> nth=0', { button: 'right' });
  await q.page.click('#ctxUnused');
  assert.equal(await dialogText(q), 'Select project folder first');
  assert.equal((await callsOf(q, 'mark_templates_unused')).length, 1);
  await q.close();
});

test('no size selected: the thumbnail folder and the backgrounds under the root', { skip: skipReason }, async () => {
  for (const [sizes, folder, backgrounds] of [
    [[], `${LIB}/Wedding_Theme/Pack_1/1_2/thumbnail`, `${LIB}/_Data/BACKGROUNDS`],
    [['12x36_Templates'], FOLDER_1_2, `${LIB}/12x36_Data/BACKGROUNDS`],
  ]) {
    const p = await openScreen({ sizes, templateLists: { [folder]: templates(folder, ['x.jpg']) } });
    await addFolder(p);
    await click(p, 1);
    await click(p, 3, ['Shift']);
    await templatesShown(p, 1);
    assert.deepEqual((await callsOf(p, 'get_templates')).at(-1), { basePath: folder });
    await p.page.click('.album-bar #bgChangeBtn');
    await until(async () => (await callsOf(p, 'bg_change')).length === 1, { what: 'the background change' });
    assert.deepEqual(await callsOf(p, 'bg_change'), [{ payload: { bg_path: backgrounds } }]);
    await p.close();
  }
});

test('each toolbar action sends its payload, full and compact', { skip: skipReason }, async () => {
  const p = await openScreen({ settings: { options: { save_jpg: false } },
    extra: { ai_magic: [{ ok: { status: true } }], save_psd: [{ ok: { status: true } }],
      // The Engine's success replies carry texts too: none is shown.
      bg_change: [{ ok: { status: true, message: 'Background Swapped' } }],
      swap_images: [{ ok: { status: true, message: 'Swapped Successfully' } }],
      add_clip_or_text: [{ ok: { status: true, msg: 'Manual PSD Saved Successfully' } }],
      save_manual_psd: [{ ok: { status: true, msg: 'Manual PSD Saved Successfully' } }] } }, { clock: true });
  await addFolder(p);
  await click(p, 1);
  await click(p, 2, ['Shift']);
  const rows = [
    ['.album-bar #aiMagicBtn', 'ai_magic', { payload: { photosInfo: { photosPath: [`${SHOOT}/p1.jpg`, `${SHOOT}/p2.jpg`],
      vertical: 1, horizontal: 1, total: 2, orientation: ['H', 'V'] }, smart_object: true } }],
    ['.album-bar #saveBtn', 'save_psd', { payload: { save_path: '/out/psd', save_with_jpg: false, auto_save: false } }],
    ['.album-bar #bgChangeBtn', 'bg_change', { payload: { bg_path: `${LIB}/12x36_Data/BACKGROUNDS` } }],
    ['.album-bar #swapBtn', 'swap_images', undefined],
    ['.album-bar #addClipBtn', 'add_clip_or_text', { payload: { path: `${LIB}/NORVO_CLIPS` } }],
    ['.album-bar #addTextBtn', 'add_clip_or_text', { payload: { path: `${LIB}/NORVO_TEXTS` } }],
    ['.album-bar #compileBtn', 'save_manual_psd', { payload: { data_path: LIB } }],
  ];
  // Every class change of the bar's buttons: each press shrinks and comes back.
  await p.page.evaluate(() => {
    window.__pressed = [];
    new MutationObserver((records) => {
      for (const r of records) window.__pressed.push([r.target.id, r.target.classList.contains('btn-pressed')]);
    }).observe(document.querySelector('.album-bar'), { attributes: true, attributeFilter: ['class'], subtree: true });
  });
  for (const [selector, cmd, args] of rows) {
    const before = (await p.commandCalls()).length;
    await p.page.click(selector);
    await p.until(async () => (await p.commandCalls()).slice(before).some((c) => c.cmd === cmd), { what: cmd });
    assert.deepEqual((await p.commandCalls()).slice(before).find((c) => c.cmd === cmd).args, args, selector);
    await p.until(async () => !(await busy(p))[0], { what: `the end of ${cmd}` });
  }
  assert.ok(await noDialog(p));
  await p.until(async () => (await p.page.evaluate(() => window.__pressed.length)) === 2 * rows.length, { what: 'the presses' });
  const pressed = {};
  for (const [id, on] of await p.page.evaluate(() => window.__pressed)) (pressed[id] ||= []).push(on);
  assert.deepEqual(pressed, Object.fromEntries(rows.map(([selector]) => [selector.split('#')[1], [true, false]])));

  await p.fire('toggle-compact-mode', true);
  for (const [selector, cmd, args] of [
    ['#compactToolbar #addClipBtn', 'add_clip_or_text', { payload: { path: `${LIB}/NORVO_CLIPS` } }],
    ['#compactToolbar #addTextBtn', 'add_clip_or_text', { payload: { path: `${LIB}/NORVO_TEXTS` } }],
    ['#compactToolbar #compileBtn', 'save_manual_psd', { payload: { data_path: LIB } }],
  ]) {
    const before = (await p.commandCalls()).length;
    await p.page.click(selector);
    await p.until(async () => (await p.commandCalls()).slice(before).some((c) => c.cmd === cmd), { what: cmd });
    assert.deepEqual((await p.commandCalls()).slice(before).find((c) => c.cmd === cmd).args, args, selector);
  }
  // No photo selected: AI magic sends nothing.
  await p.fire('toggle-compact-mode', false);
  await p.page.evaluate(() => { document.getElementById('folderInput').dispatchEvent(new Event('change')); });
  await p.until(async () => (await callsOf(p, 'get_thumbnails')).length === 2, { what: 'the reload' });
  await p.page.click('.album-bar #aiMagicBtn');
  await p.page.clock.runFor(500);
  assert.equal((await callsOf(p, 'ai_magic')).length, 1);
  await noErrors(p);
  await p.close();
});

test('toolbar outcomes: the texts of failures', { skip: skipReason }, async () => {
  for (const [button, cmd, spec, shown] of [
    // Without Photoshop every action says so, whatever it would do.
    ...[['#bgChangeBtn', 'bg_change'], ['#swapBtn', 'swap_images'], ['#addClipBtn', 'add_clip_or_text'],
      ['#addTextBtn', 'add_clip_or_text'], ['#compileBtn', 'save_manual_psd'], ['#saveBtn', 'save_psd']]
      .map(([b, c]) => [b, c, { ok: NOT_RESPONDING }, NOT_RESPONDING.msg]),
    ['#addClipBtn', 'add_clip_or_text', { ok: { status: false, message: 'Data not available.' } }, 'Data not available.'],
    ['#bgChangeBtn', 'bg_change', { ok: { status: false, msg: HOSTILE } }, HOSTILE],
    ['#aiMagicBtn', 'ai_magic', { ok: { status: 'false' } }, 'Something went wrong with AI Magic'],
    ['#aiMagicBtn', 'ai_magic', { ok: NOT_RESPONDING }, NOT_RESPONDING.msg],
    ['#aiMagicBtn', 'ai_magic', { err: HOSTILE }, 'Process failed: ' + HOSTILE],
    ['#saveBtn', 'save_psd', { ok: null }, 'No response from server'],
    ['#saveBtn', 'save_psd', { ok: { status: false, msg: 'No document open' } }, 'No document open'],
    ['#saveBtn', 'save_psd', { err: 'Security Violation' }, 'Saving failed: Security Violation'],
    ['#compileBtn', 'save_manual_psd', { err: 'Backend starting...' }, 'Process failed: Backend starting...'],
  ]) {
    const p = await openScreen({ extra: { [cmd]: [spec] } });
    await addFolder(p);
    await click(p, 1);
    await click(p, 2, ['Shift']);
    await p.page.click('.album-bar ' + button);
    assert.equal(await dialogText(p), shown, `${cmd} ${JSON.stringify(spec)}`);
    await until(async () => !(await busy(p))[0], { what: 'the end of the action' });
    assert.deepEqual(await callsOf(p, 'mark_images_used'), []);
    await noErrors(p);
    await p.close();
  }
});

test('templates: the three orderings, 40 cards per frame, and no templates', { skip: skipReason }, async () => {
  const many = templates(FOLDER_1_2, Array.from({ length: 100 }, (_, i) => `t${String(i).padStart(3, '0')}.jpg`));
  const p = await openScreen({ templateLists: { [FOLDER_1_2]: many },
    extra: { load_favorite_template: [{ ok: [many[50], '/elsewhere/z.jpg', many[7]] }] } });
  await p.page.evaluate(() => {
    window.__batches = [];
    const panel = document.getElementById('TemplatesGridContainer');
    new MutationObserver(() => window.__batches.push(panel.children.length)).observe(panel, { childList: true });
  });
  await addFolder(p);
  await click(p, 1);
  await click(p, 3, ['Shift']);
  assert.deepEqual((await templatesShown(p, 100)).map((c) => c.path), many);
  assert.deepEqual(await p.page.evaluate(() => window.__batches.filter((n) => n > 0)), [40, 80, 100]);

  await p.page.click('#btnModeFav');
  await until(async () => (await templateCards(p))[0]?.path === many[50], { what: 'the favourites first' });
  const fav = (await templatesShown(p, 100)).map((c) => c.path);
  assert.deepEqual(fav, [many[50], many[7], ...many.filter((t) => t !== many[50] && t !== many[7])]);

  // Shuffle is Fisher-Yates: with a random source of 0 every step swaps with the first.
  await p.page.evaluate(() => { Math.random = () => 0; });
  await p.page.click('#btnModeShuffle');
  await until(async () => (await templateCards(p))[0]?.path === many[1], { what: 'the shuffled order' });
  assert.deepEqual((await templatesShown(p, 100)).map((c) => c.path), [...many.slice(1), many[0]]);
  await p.close();

  const q = await openScreen({ templateLists: { [FOLDER_1_2]: [] } });
  await addFolder(q);
  await click(q, 1);
  await click(q, 3, ['Shift']);
  await until(() => q.page.evaluate(() => !document.getElementById('TemplatesGridMessage').classList.contains('hidden') &&
    document.getElementById('TemplatesGridMessage').textContent === 'No Templates found for 1 2' &&
    document.getElementById('loadingModal2').classList.contains('hidden')), { what: 'the empty message' });
  await q.close();
});

test('the photo grid: folder faults, the photo menu and Hide Used', { skip: skipReason }, async () => {
  for (const [spec, text] of [[{ ok: [] }, 'No images found'], [{ err: HOSTILE }, 'Failed to load images' + HOSTILE]]) {
    const p = await openScreen({ extra: { get_thumbnails: [spec] } }, { clock: true });
    await p.page.click('#addPathBtn');
    await p.until(() => p.page.evaluate((t) => document.getElementById('photoGridMsg').textContent === t &&
      document.getElementById('loadingModal').classList.contains('hidden'), text), { what: text });
    await noErrors(p);
    await p.close();
  }

  const p = await openScreen({ extra: {
    'plugin:dialog|open': [{ ok: null }, { ok: SHOOT }, { ok: SHOOT }],
    get_used_images: [{ ok: [`${SHOOT}/p4.jpg`] }],
    mark_images_used: [{ ok: false }, { ok: true }],
  } }, { clock: true });
  await p.page.click('#addPathBtn');
  await p.until(async () => (await callsOf(p, 'plugin:dialog|open')).length === 1, { what: 'the dialog' });
  assert.deepEqual(await callsOf(p, 'plugin:dialog|open'), [{ options: { directory: true, multiple: false } }]);
  await p.page.clock.runFor(500);
  assert.deepEqual(await callsOf(p, 'get_thumbnails'), []);
  await addFolder(p);
  await addFolder(p);
  assert.equal(await p.page.evaluate(() => document.getElementById('folderInput').options.length), 1);

  // "Mark as Used" with nothing selected does nothing.
  await p.page.click(card(1), { button: 'right' });
  assert.ok(await p.page.isVisible('#custom-context-menu'));
  await p.page.click('#menu-mark-used');
  assert.ok(!(await p.page.isVisible('#custom-context-menu')));
  assert.deepEqual(await callsOf(p, 'mark_images_used'), []);

  await click(p, 1);
  await click(p, 2, ['Control']);
  for (const expected of [[false, false], [true, true]]) {
    // The menu acts on the selection, not on the card right-clicked.
    await p.page.click(card(6), { button: 'right' });
    await p.page.click('#menu-mark-used');
    await p.until(async () => (await callsOf(p, 'mark_images_used')).length === (expected[0] ? 2 : 1), { what: 'the mark' });
    await p.page.clock.runFor(500);
    assert.deepEqual((await grid(p)).slice(0, 2).map((c) => c.used), expected);
  }
  assert.deepEqual((await callsOf(p, 'mark_images_used')).at(-1), { folderPath: SHOOT, imagePaths: [`${SHOOT}/p1.jpg`, `${SHOOT}/p2.jpg`] });

  assert.deepEqual((await grid(p)).map((c) => c.used), [true, true, false, true, false, false]);
  await p.page.check('#hideUsedCheckbox');
  assert.deepEqual((await grid(p)).map((c) => c.hidden), [true, true, false, true, false, false]);
  await p.page.uncheck('#hideUsedCheckbox');
  assert.deepEqual((await grid(p)).map((c) => c.hidden), [false, false, false, false, false, false]);

  await p.page.click(card(1), { button: 'right' });
  await p.page.click('#menu-mark-unused');
  await p.until(async () => (await callsOf(p, 'remove_images_used')).length === 1, { what: 'the unmark' });
  await p.until(async () => !(await grid(p))[0].used, { what: 'the badges removed' });
  assert.deepEqual(await callsOf(p, 'remove_images_used'), [{ folderPath: SHOOT, imagePaths: [`${SHOOT}/p1.jpg`, `${SHOOT}/p2.jpg`] }]);
  assert.deepEqual(await numbers(p), ['#1', '#2', '', '', '', '']);
  await noErrors(p);
  await p.close();
});

test('Alt + double-click changes the active frame\'s image after 300 ms; a failure says so', { skip: skipReason }, async () => {
  const p = await openScreen({ extra: { change_image: [{ hold: true }, { err: 'Backend starting...' }] } }, { clock: true });
  await addFolder(p);
  await p.page.dblclick(card(4), { modifiers: ['Alt'] });
  assert.deepEqual((await busy(p)), [true, true, true]);
  await p.page.clock.runFor(299);
  assert.deepEqual(await callsOf(p, 'change_image'), []);
  await p.page.clock.runFor(1);
  await p.until(async () => (await callsOf(p, 'change_image')).length === 1, { what: 'the change' });
  assert.deepEqual(await callsOf(p, 'change_image'), [{ payload: { photoPath: `${SHOOT}/p4.jpg` } }]);
  // Busy: a second one is ignored (sent past the overlay, which takes the pointer).
  await p.page.locator(card(2)).dispatchEvent('dblclick', { altKey: true, bubbles: true });
  await p.page.clock.runFor(500);
  assert.equal((await callsOf(p, 'change_image')).length, 1);
  const held = (await p.calls()).find((c) => c.cmd === 'change_image');
  await p.settle(held.id, { ok: NOT_RESPONDING });
  assert.equal(await dialogText(p), NOT_RESPONDING.msg);
  await p.until(async () => !(await busy(p))[0], { what: 'the end' });
  await p.page.click('.custom-confirm-overlay .confirm-ok');
  await p.until(() => noDialog(p), { what: 'the closed message' });
  await p.page.dblclick(card(2), { modifiers: ['Alt'] });
  assert.equal(await dialogText(p), 'Photoshop error!');
  assert.deepEqual((await callsOf(p, 'change_image')).at(-1), { payload: { photoPath: `${SHOOT}/p2.jpg` } });
  // A plain double-click changes nothing.
  await p.page.click('.custom-confirm-overlay .confirm-ok');
  await p.until(() => noDialog(p), { what: 'the closed message' });
  await p.page.dblclick(card(3));
  await p.page.clock.runFor(500);
  assert.equal((await callsOf(p, 'change_image')).length, 2);
  await p.close();
});

test('the screen\'s scripts put only albumDesign and countVerticalHorizontal on window', { skip: skipReason }, async () => {
  // The main page without the frame's and the canvas library's scripts.
  const source = (await (await fetch(env.base + '/index.html')).text())
    .replace('<script src="fabric.min.js"></script>', '').replace('<script src="common.js"></script>', '').replace('<script src="confirm.js"></script>', '')
    .replace('<script src="index.js"></script>', '');
  assert.ok(source.includes('<script src="loadTemplates.js" defer></script>'));
  const p = await openPage(env, '/album-host.html', { html: source, init: () => {
    window.__namesBefore = Object.getOwnPropertyNames(window);
  } });
  await p.page.waitForLoadState('load');
  const added = await p.page.evaluate(() => Object.getOwnPropertyNames(window)
    .filter((n) => !window.__namesBefore.includes(n) && !n.startsWith('__')).sort());
  // electronAPI and toolkit come from bridge.js and toolkit.js, which the screen loads on.
  assert.deepEqual(added, ['albumDesign', 'countVerticalHorizontal', 'electronAPI', 'toolkit']);
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});
