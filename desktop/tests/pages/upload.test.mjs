// The Zudod Odezir screen in Chromium, loaded by the main window's tab as in
// the program, against the fake page API: start and loading view, prices,
// project form outcomes, upload limits and checkout, folder grouping, the
// upload queue and its progress, the gallery and preview, sharing, the
// server sync and the copy of the selection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, skipReason, until } from './harness.mjs';
import { PHOTOS } from '../page_logic/project_photos.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const HOSTILE = '<img src=x onerror=window.__pwned=1>';
const BASE = 'https://cdn.example/PhotoSelection/Ai0042/';

function project(id, extra = {}) {
  return { id, name: 'Party ' + id, date: '2026-12-01', type: '3', payment_status: 1, photos: 0, limit: '500',
    storageRaw: 0, folders: {}, ...extra };
}

const FUNCTIONS = { functions: [{ FunctionId: 3, FunctionName: 'Wedding' }, { FunctionId: 4, FunctionName: 'Birthday' }] };

// Opens the main page, clicks the Zudod Odezir tab and waits for its start.
// With clock, the page runs on the paused clock (see openPage).
async function openScreen(answers = {}, { clock = false, wait = true } = {}) {
  const p = await openPage(env, '/index.html', {
    clock,
    answers: {
      db_get_projects: [{ ok: [] }], get_base_url: [{ ok: BASE }],
      fetch_cloud_info: [{ ok: { credits: 7, uploaded_count: { total: 1234 }, active: 2, completed: 5 } }],
      fetch_function_type: [{ ok: FUNCTIONS }],
      ...answers,
    },
  });
  p.alerts = [];
  p.page.on('dialog', (d) => { p.alerts.push(d.message()); d.accept().catch(() => {}); });
  await p.page.click('.tab-btn[data-tab="uploader"]');
  if (wait) await until(() => p.page.evaluate(() => !!document.getElementById('csContent')), { what: 'the screen markup' });
  if (wait) await p.until(() => visible(p, 'csContent'), { what: 'the screen content' });
  return p;
}

const visible = (p, id) => p.page.evaluate((i) => {
  const e = document.getElementById(i);
  return !!e && !e.closest('.hidden');
}, id);
const text = (p, id) => p.page.evaluate((i) => document.getElementById(i).textContent.trim(), id);
const texts = (p, selector) => p.page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), selector);
const click = (p, selector) => p.page.evaluate((s) => document.querySelector(s).click(), selector);
const callsOf = async (p, cmd) => (await p.commandCalls()).filter((c) => c.cmd === cmd);

// Chromium has no pelnara-asset scheme, so a local picture that starts to
// load is reported against the policy; the program serves it.
async function noErrors(p, { localPictures = false } = {}) {
  assert.deepEqual(p.pageErrors, []);
  const violations = await p.violations();
  assert.deepEqual(localPictures ? violations.filter((v) => v !== 'img-src pelnara-asset') : violations, []);
}

test('start: projects in id order, counters, loading view; a failed list shows the retry text', { skip: skipReason }, async () => {
  const p = await openScreen({
    db_get_projects: [{ ok: [project('20'), project('beta'), project('3'), project('007'), project('4294967295'), project('1')] }],
  });
  assert.deepEqual(await texts(p, '#csProjectList .cs-project-name'),
    ['Party 1', 'Party 3', 'Party 20', 'Party beta', 'Party 007', 'Party 4294967295']);
  assert.deepEqual(await Promise.all(['csCredits', 'csLifetime', 'csActive', 'csCompleted'].map((id) => text(p, id))),
    ['7', '1234', '2', '5']);
  assert.equal(await visible(p, 'csLoading'), false);
  await noErrors(p);
  await p.close();

  for (const answers of [{ db_get_projects: [{ err: 'Backend starting...' }, { ok: [project('8')] }] },
    { db_get_projects: [{ ok: [project('8')] }], get_base_url: [{ err: 'down' }, { ok: BASE }] }]) {
    const q = await openScreen(answers, { wait: false });
    await until(async () => (await q.page.evaluate(() => document.getElementById('csLoadingText')?.textContent)) ===
      'Failed to load data. Please retry.', { what: 'the retry text' });
    assert.equal(await visible(q, 'csContent'), false);
    assert.equal((await callsOf(q, 'fetch_cloud_info')).length, 0);
    // The next click of the tab loads the screen.
    await q.page.click('.tab-btn[data-tab="uploader"]');
    await until(() => visible(q, 'csContent'), { what: 'the content after the retry' });
    assert.deepEqual(await texts(q, '#csProjectList .cs-project-name'), ['Party 8']);
    await q.close();
  }

  const r = await openScreen({ fetch_cloud_info: [{ err: 'LOGIN_REQUIRED' }] });
  assert.deepEqual(await texts(r, '#csAccountView [id$="Loader"]'), ['Failed to load', 'Failed to load', 'Failed to load', 'Failed to load']);
  await r.close();
});

// The tiers themselves: desktop/tests/page_logic/upload.test.mjs.
test('the price box follows the count and the days as they are typed and chosen', { skip: skipReason }, async () => {
  const p = await openScreen();
  await click(p, '#csNewProjectBtn');
  assert.equal(await text(p, 'csPrice'), '₹59');
  for (const [count, days, price] of [
    ['1000', '7', 94], ['2000', '30', 289], ['1501', '15', 202], ['501', '7', 39], ['', '30', 0],
  ]) {
    await p.page.selectOption('#csDuration', days);
    await p.page.fill('#csTotalImages', count);
    assert.equal(await text(p, 'csPrice'), '₹' + price, `${count} images, ${days} days`);
  }
  await noErrors(p);
  await p.close();
});

test('create: any answer means the cloud has the project; update and delete: an Engine error reply is a failure', { skip: skipReason }, async () => {
  const later = 'Project created on the server; it will appear here after the next Sync.';
  const unopened = 'Project created, but its page could not be opened: ';
  for (const [reply, created, notes] of [
    [{ ok: { status: 'error', message: 'UNIQUE constraint failed' } }, true, [later]],
    [{ err: 'cloud said no' }, false],
    [{ ok: { status: 'success' } }, true, []],
    [{ ok: { status: 'success', page_error: 'No browser could be started' } }, true, [unopened + 'No browser could be started']],
    [{ ok: { status: 'error', message: 'Backend starting...', page_error: 'Refused to open the project page: scheme "file" is not http or https' } },
      true, [unopened + 'Refused to open the project page: scheme "file" is not http or https', later]],
  ]) {
    const p = await openScreen({ db_create_project: [reply] });
    await click(p, '#csNewProjectBtn');
    await click(p, '#csFormSubmit');
    assert.deepEqual(p.alerts, ['Please fill in all required details!']);
    await p.page.fill('#csPartyName', '  Mehta Wedding ');
    await p.page.fill('#csPartyDate', '2026-12-24');
    await p.page.fill('#csTotalImages', '800');
    await p.page.selectOption('#csDuration', '15');
    await click(p, '#csFormSubmit');
    await until(async () => (await callsOf(p, 'db_create_project')).length === 1 &&
      (await p.page.evaluate(() => !document.getElementById('csFormSubmit').disabled)), { what: 'the create' });
    const [call] = await callsOf(p, 'db_create_project');
    assert.equal(typeof call.args.payload.id, 'number');
    assert.deepEqual({ ...call.args.payload, id: 0 },
      { id: 0, name: 'Mehta Wedding', date: '2026-12-24', type: '3', limit: '800', expiry: '15', status: 'Created' });
    if (created) {
      assert.deepEqual(p.alerts.slice(1), notes);
      assert.deepEqual(await texts(p, '#csProjectList .cs-active .cs-project-name'), ['Mehta Wedding']);
      assert.equal(await text(p, 'csProjectName'), 'Mehta Wedding');
      assert.equal(await visible(p, 'csProjectModal'), false, 'the form is closed');
    } else {
      assert.deepEqual(p.alerts.slice(1), ['Failed to create project: ' + (reply.err || reply.ok.message)]);
      assert.deepEqual(await texts(p, '#csProjectList li'), ['No Projects']);
    }
    assert.equal(await text(p, 'csFormSubmit'), 'Create Project');
    await p.close();
  }

  for (const [reply, ok] of [[{ ok: { status: 'error', message: 'Project ID 5 not found in DB' } }, false], [{ ok: null }, true]]) {
    const p = await openScreen({ db_get_projects: [{ ok: [project('5')] }], db_update_project: [reply], db_delete_project: [reply] });
    await click(p, '#csProjectList .cs-project');
    await click(p, '#csEditBtn');
    await until(async () => (await p.page.inputValue('#csEventType')) === '3', { what: 'the type choice' });
    await p.page.fill('#csPartyName', 'Renamed');
    await click(p, '#csFormSubmit');
    await until(async () => (await callsOf(p, 'db_update_project')).length === 1, { what: 'the update' });
    await until(async () => ok ? (await text(p, 'csProjectName')) === 'Renamed' : p.alerts.length === 1, { what: 'the update outcome' });
    assert.deepEqual((await callsOf(p, 'db_update_project'))[0].args.payload, { id: '5', name: 'Renamed', date: '2026-12-01', type: '3' });
    assert.deepEqual(p.alerts, ok ? [] : ['Failed to update project settings.']);
    await p.page.evaluate(() => document.querySelector('#csProjectList .cs-delete').click());
    await until(() => p.page.evaluate(() => !!document.querySelector('.custom-confirm-overlay .confirm-ok')), { what: 'the confirmation' });
    await click(p, '.custom-confirm-overlay .confirm-ok');
    await until(async () => (await callsOf(p, 'db_delete_project')).length === 1, { what: 'the delete' });
    await until(async () => ok ? (await texts(p, '#csProjectList li')).join() === 'No Projects' : p.alerts.length === 2, { what: 'the delete outcome' });
    if (!ok) {
      assert.deepEqual(p.alerts, ['Failed to update project settings.', 'Failed to delete project.']);
      assert.deepEqual(await texts(p, '#csProjectList .cs-project-name'), ['Party 5']);
    } else {
      assert.equal(await visible(p, 'csAccountView'), true);
    }
    await noErrors(p);
    await p.close();
  }
});

test('UPLOAD PHOTOS: limits block, an unpaid project opens the checkout, a paid one the workspace', { skip: skipReason }, async () => {
  const limitAlert = 'You cannot upload more than max limit.';
  for (const [record, outcome] of [
    [project('11', { photos: 5, limit: '5' }), 'limit'],
    [project('12', { limit: '' }), 'limit'],
    [project('13', { limit: null }), 'limit'],
    [project('14', { payment_status: 0 }), 'checkout'],
    [(() => { const r = project('15', { payment_status: undefined }); delete r.limit; return r; })(), 'checkout'],
    [project('16', { photos: 10 }), 'workspace'],
  ]) {
    const p = await openScreen({ db_get_projects: [{ ok: [record] }] }, { clock: true });
    await click(p, '#csProjectList .cs-project');
    await click(p, '#csUploadBtn');
    await p.page.clock.runFor(500);
    const checkouts = await callsOf(p, 'check_out_by_bucket_id');
    assert.deepEqual(p.alerts, outcome === 'limit' ? [limitAlert] : [], record.id);
    assert.deepEqual(checkouts.map((c) => c.args), outcome === 'checkout' ? [{ bucketId: record.id }] : [], record.id);
    assert.equal(await visible(p, 'csUploadView'), outcome === 'workspace', record.id);
    await p.close();
  }

  // A chosen folder beyond the remaining limit is refused.
  const p = await openScreen({
    db_get_projects: [{ ok: [project('17', { photos: 8, limit: '10' })] }],
    'plugin:dialog|open': [{ ok: '/photos/Party' }],
    scan_local_folder: [{ ok: { Root: { count: 3, files: [{ n: 'a.jpg', s: 1 }, { n: 'b.jpg', s: 1 }, { n: 'c.jpg', s: 1 }] } } }],
  });
  await click(p, '#csProjectList .cs-project');
  await click(p, '#csUploadBtn');
  await click(p, '#csDropZone');
  await until(() => p.alerts.length === 1, { what: 'the limit alert' });
  assert.deepEqual(p.alerts, [[limitAlert, '', '• Remaining Limit: 2', '• You Selected: 3', '', 'Please select fewer photos.'].join('\n')]);
  assert.equal(await visible(p, 'csDropZone'), true);
  await p.close();
});

// Every path form of the grouping: desktop/tests/page_logic/upload.test.mjs.
test('the project\'s folders list from the project folder, a repeated name counted once', { skip: skipReason }, async () => {
  const { windows, linux } = PHOTOS;
  const folderRows = (p) => p.page.evaluate(() => [...document.querySelectorAll('#csFolderList .cs-folder')].map((f) =>
    [f.dataset.path, f.querySelector('.cs-folder-name').textContent, f.querySelector('.cs-folder-count').textContent]));
  for (const [photos, rows, selected] of [
    [windows, [['Wedding', 'Wedding', '1 Photos'], ['Wedding/Day1', 'Day1', '2 Photos']], '2'],
    [linux, [['Mehta Wedding', 'Mehta Wedding', '1 Photos'], ['Mehta Wedding/Day 2 – Pheras', 'Day 2 – Pheras', '1 Photos'],
      ['Mehta Wedding/Day 2 – Pheras/Best', 'Best', '1 Photos']], '1'],
  ]) {
    const p = await openScreen({
      db_get_projects: [{ ok: [project('21', { photos: photos.length, folders: { Shoot: { count: photos.length, images: photos } } })] }],
    });
    await click(p, '#csProjectList .cs-project');
    assert.deepEqual(await folderRows(p), rows);
    assert.equal(await text(p, 'csSelectedCount'), selected);
    await noErrors(p);
    await p.close();
  }
});

const SCAN = {
  Root: { count: 1, files: [{ n: 'r1.jpg', s: 1.5 }] },
  'Day1/Edited': { count: 1, files: [{ n: 'e1.jpg', s: 0.5 }] },
  Day1: { count: 2, files: [{ n: 'd1.jpg', s: 1 }, { n: 'd2.jpg', s: 1 }] },
};

async function queueScreen(answers) {
  const p = await openScreen({
    db_get_projects: [{ ok: [project('31', { photos: 0, limit: '100' })] }],
    'plugin:dialog|open': [{ ok: '/photos/Mehta' }],
    scan_local_folder: [{ ok: SCAN }],
    ...answers,
  }, { clock: true });
  await click(p, '#csProjectList .cs-project');
  await click(p, '#csUploadBtn');
  await click(p, '#csDropZone');
  await until(async () => (await texts(p, '#csFolderTree .cs-tree-node')).length === 3, { what: 'the tree' });
  return p;
}

const tree = (p) => p.page.evaluate(() => [...document.querySelectorAll('#csFolderTree .cs-tree-node')].map((n) =>
  [n.dataset.path, n.querySelector('.cs-tree-badge').textContent]));

test('the queue: tree, counters, and progress counting a repeated skipped photo once', { skip: skipReason }, async () => {
  const progress = (list, status = 'syncing', total) => ({ ok: { status, total_uploaded: total, recently_uploaded: list } });
  const skipped = { folder_path: 'Root', file_id: 'r1.jpg', upload_type: 'Skipped' };
  const p = await queueScreen({
    get_sync_status: [
      progress([skipped], 'syncing', 1),
      { err: 'timeout' },
      progress([skipped, { folder_path: 'Mehta\\Day1', file_id: 'd1.jpg', upload_type: 'Uploaded' }], 'syncing', 2),
      progress([skipped, { folder_path: '/Day1', file_id: 'd1.jpg', upload_type: 'Uploaded' }], 'processing', 2),
      progress([skipped, { folder_path: 'Day1', file_id: 'd1.jpg' }, { folder_path: 'Day1', file_id: 'd2.jpg' },
        { folder_path: 'Day1/Edited', file_id: 'e1.jpg' }], 'completed', 4),
    ],
  });
  assert.deepEqual(await tree(p), [['Mehta', '0 / 1'], ['Mehta/Day1', '0 / 2'], ['Mehta/Day1/Edited', '0 / 1']]);
  assert.deepEqual(await Promise.all(['csTotalQueued', 'csUploadedCount', 'csPendingCount', 'csTotalSize'].map((id) => text(p, id))),
    ['4', '0', '4', '4.00 MB']);
  assert.deepEqual(await texts(p, '#csListBody .cs-name'), ['r1.jpg']);
  await click(p, '#csStartSyncBtn');
  await until(async () => (await callsOf(p, 'start_cloud_sync')).length === 1, { what: 'the start' });
  assert.deepEqual((await callsOf(p, 'start_cloud_sync'))[0].args.payload,
    { project_id: '31', main_path: '/photos/Mehta', party_name: 'Party 31', function_date: '2026-12-01' });
  assert.deepEqual(await p.page.evaluate(() => ['csUploadBack', 'csStartSyncBtn', 'csAddFolderBtn', 'csClearQueueBtn']
    .map((id) => document.getElementById(id).disabled)), [true, true, true, true]);
  const badges = [];
  for (let i = 0; i < 5; i++) {
    await p.page.clock.runFor(1000);
    await until(async () => (await callsOf(p, 'get_sync_status')).length === i + 1, { what: `poll ${i + 1}` });
    badges.push((await tree(p)).map((n) => n[1]).join(' '));
  }
  assert.deepEqual(badges.slice(0, 4), ['1 / 1 0 / 2 0 / 1', '1 / 1 0 / 2 0 / 1', '1 / 1 1 / 2 0 / 1', '1 / 1 1 / 2 0 / 1']);
  await until(async () => (await text(p, 'csStartSyncBtn')).includes('SYNC DONE'), { what: 'SYNC DONE' });
  assert.deepEqual(await tree(p), [['Mehta', '1 / 1'], ['Mehta/Day1', '2 / 2'], ['Mehta/Day1/Edited', '1 / 1']]);
  assert.deepEqual(await Promise.all(['csUploadedCount', 'csPendingCount', 'csMasterPercent'].map((id) => text(p, id))), ['4', '0', '100%']);
  assert.deepEqual(await texts(p, '#csListBody .cs-status span'), ['ALREADY SYNCED']);
  await p.page.clock.runFor(3000);
  assert.equal((await callsOf(p, 'get_sync_status')).length, 5);
  // The thumbnail view draws the shown folder's cards with their local pictures.
  await click(p, '#csFolderTree .cs-tree-node[data-path="Mehta/Day1"]');
  await click(p, '#csThumbViewBtn');
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('#csThumbView .cs-thumb img')].map((i) =>
    decodeURIComponent(i.dataset.src))), ['pelnara-asset://localhost//photos/Mehta/Day1/d1.jpg', 'pelnara-asset://localhost//photos/Mehta/Day1/d2.jpg']);
  // Both cards are in view, so both pictures start to load.
  await until(() => p.page.evaluate(() => [...document.querySelectorAll('#csThumbView .cs-thumb img')]
    .every((i) => i.getAttribute('src') === i.dataset.src)), { what: 'the lazy pictures' });
  await noErrors(p, { localPictures: true });
  await p.close();
});

test('photos the Engine gave up on read Failed and the button counts them; none: SYNC DONE', { skip: skipReason }, async () => {
  const done = (failed) => ({ ok: { status: 'completed', total_uploaded: 2, failed_files: failed, recently_uploaded: [
    { folder_path: 'Mehta', file_id: 'r1.jpg', upload_type: 'Skipped' },
    { folder_path: 'Day1', file_id: 'd1.jpg', upload_type: 'New' }] } });
  for (const [failed, button, day1] of [
    [['d2.jpg', 'e1.jpg'], '2 NOT UPLOADED', ['UPLOADED', 'Failed']],
    [[], 'SYNC DONE', ['UPLOADED', 'Pending']],
    [undefined, 'SYNC DONE', ['UPLOADED', 'Pending']],
  ]) {
    const p = await queueScreen({ get_sync_status: [done(failed)] });
    await click(p, '#csFolderTree .cs-tree-node[data-path="Mehta/Day1"]');
    await click(p, '#csStartSyncBtn');
    await p.page.clock.runFor(1000);
    await until(async () => !(await text(p, 'csStartSyncBtn')).includes('SYNCING'), { what: 'the end of the upload' });
    assert.equal((await text(p, 'csStartSyncBtn')).replace(/^\S+\s+/, ''), button);
    assert.equal(await p.page.evaluate(() => document.getElementById('csStartSyncBtn').classList.contains('bg-green-600')),
      button === 'SYNC DONE');
    assert.deepEqual(await texts(p, '#csListBody .cs-status span'), day1);
    await click(p, '#csFolderTree .cs-tree-node[data-path="Mehta/Day1/Edited"]');
    assert.deepEqual(await texts(p, '#csListBody .cs-status span'), [failed && failed.length ? 'Failed' : 'Pending']);
    await noErrors(p);
    await p.close();
  }
});

test('a failed start restores the buttons and says why; repeated failed polls stop with a message', { skip: skipReason }, async () => {
  for (const reply of [{ err: 'Backend starting...' }, { ok: { status: 'error', message: 'no token' } }]) {
    const p = await queueScreen({ start_cloud_sync: [reply] });
    await click(p, '#csStartSyncBtn');
    await until(async () => (await text(p, 'csUploadMessage')) !== '', { what: 'the message' });
    assert.equal(await text(p, 'csUploadMessage'), 'Upload could not start: ' + (reply.err || reply.ok.message));
    assert.deepEqual(await p.page.evaluate(() => ['csUploadBack', 'csStartSyncBtn', 'csAddFolderBtn', 'csClearQueueBtn']
      .map((id) => document.getElementById(id).disabled)), [false, false, false, false]);
    assert.equal(await text(p, 'csStartSyncBtn'), 'Start Sync');
    await p.page.clock.runFor(3000);
    assert.equal((await callsOf(p, 'get_sync_status')).length, 0);
    await p.close();
  }

  const p = await queueScreen({ get_sync_status: [{ err: 'connection refused' }] });
  await click(p, '#csStartSyncBtn');
  for (let i = 1; i <= 5; i++) {
    await p.page.clock.runFor(1000);
    await until(async () => (await callsOf(p, 'get_sync_status')).length === i, { what: `poll ${i}` });
  }
  await until(async () => (await text(p, 'csUploadMessage')) !== '', { what: 'the stop message' });
  assert.equal(await text(p, 'csUploadMessage'), 'Upload status lost after 5 failed checks: connection refused');
  await p.page.clock.runFor(5000);
  assert.equal((await callsOf(p, 'get_sync_status')).length, 5);
  assert.equal(await p.page.evaluate(() => document.getElementById('csClearQueueBtn').disabled), false);
  await p.close();
});

function galleryProject() {
  const images = [
    { n: 'one.jpg', url: 'Mehta/Day1/one.jpg', full_path: 'D:/S/Mehta/Day1/one.jpg', s: 1, f: 0, c: HOSTILE },
    { n: 'two.jpg', url: 'Mehta/Day1/two.jpg', full_path: 'D:/S/Mehta/Day1/two.jpg', s: 0, f: '1', c: '  ' },
    { n: 'three.jpg', url: 'Mehta/Day1/three.jpg', full_path: 'D:/S/Mehta/Day1/three.jpg', s: 1, f: 1, c: null },
  ];
  return project('41', { photos: 3, folders: { 'Mehta/Day1': { count: 3, images } } });
}

test('gallery: comments as text, the Selected filter in the preview, arrows only while it is open', { skip: skipReason }, async () => {
  const p = await openScreen({ db_get_projects: [{ ok: [galleryProject()] }] });
  await click(p, '#csProjectList .cs-project');
  // All its photos are in one folder, so the list is that folder.
  await click(p, '#csFolderList .cs-folder[data-path="Day1"]');
  const cards = () => p.page.evaluate(() => [...document.querySelectorAll('#csGalleryGrid .cs-card')].map((c) => ({
    src: c.querySelector('img').getAttribute('src'),
    name: c.querySelector('.cs-card-name').textContent,
    note: c.querySelector('.cs-note').title,
    on: ['cs-note', 'cs-fav', 'cs-select'].map((k) => c.querySelector('.' + k).classList.contains('cs-on')),
  })));
  assert.deepEqual(await cards(), [
    { src: BASE + 'Mehta/Day1/one.jpg', name: 'one.jpg', note: 'Note: ' + HOSTILE, on: [true, false, true] },
    { src: BASE + 'Mehta/Day1/two.jpg', name: 'two.jpg', note: 'No Note', on: [false, true, false] },
    { src: BASE + 'Mehta/Day1/three.jpg', name: 'three.jpg', note: 'No Note', on: [false, true, true] },
  ]);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#csGalleryGrid img').length), 3);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);

  // Arrow keys before the preview change nothing.
  await p.page.keyboard.press('ArrowRight');
  await click(p, '#csGalleryView .cs-filter[data-filter="selected"]');
  assert.deepEqual((await cards()).map((c) => c.name), ['one.jpg', 'three.jpg']);
  await click(p, '#csGalleryGrid .cs-card');
  const preview = async () => [await text(p, 'csPreviewName'), await text(p, 'csPreviewPos'), await text(p, 'csPreviewSelect')];
  assert.deepEqual(await preview(), ['one.jpg', '1 / 2', 'SELECTED']);
  for (const [key, want] of [['ArrowRight', 'three.jpg 2 / 2'], ['ArrowRight', 'three.jpg 2 / 2'], ['ArrowLeft', 'one.jpg 1 / 2'],
    ['ArrowLeft', 'one.jpg 1 / 2']]) {
    await p.page.keyboard.press(key);
    assert.equal((await preview()).slice(0, 2).join(' '), want, key);
  }
  await click(p, '#csPreviewSelect');
  assert.deepEqual(await preview(), ['one.jpg', '1 / 2', 'SELECT PHOTO']);
  assert.deepEqual((await cards()).map((c) => c.name), ['three.jpg']);
  await click(p, '#csPreviewClose');
  // Closed: the arrows leave the preview where it was.
  await p.page.keyboard.press('ArrowRight');
  assert.deepEqual((await preview()).slice(0, 2), ['one.jpg', '1 / 2']);
  await click(p, '#csGalleryView .cs-filter[data-filter="unselected"]');
  assert.deepEqual((await cards()).map((c) => c.name), ['one.jpg', 'two.jpg']);
  await noErrors(p);
  await p.close();
});

test('share: only https or inline pictures, link and PIN as values, JSON in an error, the QR download', { skip: skipReason }, async () => {
  const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';
  for (const [reply, want] of [
    [{ ok: { qr_image: 'https://cdn.example/qr.png', target_url: 'https://sel.example/x?a=1&b=<b>', pin: '"><img src=x>' } },
      ['https://cdn.example/qr.png', 'https://sel.example/x?a=1&b=<b>', '"><img src=x>']],
    [{ ok: { qr_image: 'javascript:alert(1)', target_url: 'https://sel.example/y', pin: 1234 } }, [null, 'https://sel.example/y', '1234']],
    [{ ok: { qr_image: 'http://127.0.0.1:9/qr.png', target_url: 'https://sel.example/z' } }, [null, 'https://sel.example/z', '']],
    [{ err: 'HTTP 500: {"qr_image": "' + PNG + '", "target_url": "https://sel.example/e", "pin": "9"}' }, [PNG, 'https://sel.example/e', '9']],
    [{ err: 'broken {not json' }, [null, 'Fetching secure link...', '']],
    [{ err: 'LOGIN_REQUIRED' }, [null, 'Error loading link.', '']],
  ]) {
    const p = await openScreen({ db_get_projects: [{ ok: [project('51')] }], get_qr_code: [reply] });
    await click(p, '#csProjectList .cs-project');
    await click(p, '#csShareBtn');
    await until(async () => !(await visible(p, 'csShareLoader')), { what: 'the share data' });
    assert.deepEqual(await p.page.evaluate(() => [document.getElementById('csQrImage').getAttribute('src'),
      document.getElementById('csShareLink').value, document.getElementById('csSharePin').value]), want);
    assert.deepEqual((await callsOf(p, 'get_qr_code')).map((c) => c.args), [{ bucket: '51' }]);
    if (want[0] === PNG) {
      const download = p.page.waitForEvent('download');
      await p.page.click('#csDownloadQr');
      assert.equal((await download).suggestedFilename(), 'Pelnara_QRCode.png');
      assert.equal(await text(p, 'csDownloadQr'), '✓ QR CODE DOWNLOADED!');
      assert.equal(await p.page.evaluate(() => document.getElementById('csSharePin').type), 'password');
      await click(p, '#csPinToggle');
      assert.deepEqual(await p.page.evaluate(() => [document.getElementById('csSharePin').type,
        document.getElementById('csPinToggle').textContent]), ['text', 'Hide']);
    } else if (want[0] === null) {
      await click(p, '#csDownloadQr');
      assert.deepEqual(p.alerts, ['QR code abhi load nahi hua hai!']);
      if (want[1] === 'Fetching secure link...') {
        await click(p, '#csCopyLink');
        assert.deepEqual(p.alerts.at(-1), 'Link abhi load nahi hua hai!');
      }
    }
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#csShareModal img').length), 1);
    await noErrors(p);
    await p.close();
  }
});

test('Sync reloads the projects and tells the outcome; Extract follows the progress and stops listening either way',
  { skip: skipReason }, async () => {
    for (const [reply, notice] of [
      [{ ok: { success: true, updated_count: 3 } }, '[SUCCESS] Successfully synced 3 photos and projects!'],
      [{ ok: { success: true, updated_count: 0 } }, '[INFO] Projects & data synchronized. Everything is up to date.'],
      [{ err: 'offline' }, '[DANGER] Sync failed. Check your internet connection.'],
    ]) {
      const p = await openScreen({
        db_get_projects: [{ ok: [project('61')] }, { ok: [project('62', { storageRaw: 2 ** 60 })] }],
        manual_server_sync: [reply],
      });
      await click(p, '#csSyncBtn');
      await until(() => p.alerts.length === 1, { what: 'the notice' });
      assert.deepEqual(p.alerts, [notice]);
      const synced = 'ok' in reply;
      assert.deepEqual(await texts(p, '#csProjectList .cs-project-name'), [synced ? 'Party 62' : 'Party 61']);
      // Beyond terabytes the size stays in TB.
      assert.equal(await text(p, 'csAccountStorage'), synced ? '1048576.00 TB' : '0.00 MB');
      assert.equal(await p.page.evaluate(() => document.getElementById('csSyncBtn').disabled), false);
      await p.close();
    }

    for (const [reply, status, outcome] of [[{ hold: true, events: [{ name: 'extraction-progress', payload: { current: 1, total: 4, file: HOSTILE } }] },
      '✅ Done! Images copied successfully.', { ok: null }],
    [{ hold: true }, '❌ Error: Project folder exist nahi karta ya folder nahi hai', { err: 'Project folder exist nahi karta ya folder nahi hai' }]]) {
      const p = await openScreen({ 'plugin:dialog|open': [{ ok: '/photos/Mehta' }], copy_selected_images: [reply] });
      await click(p, '#csExtractBtn');
      await until(async () => (await p.listenerCount('extraction-progress')) === 1, { what: 'the listener' });
      if (!reply.events) assert.equal(await text(p, 'csExtractStatus'), '⏳ Scanning files...');
      if (reply.events) {
        await until(async () => (await text(p, 'csExtractCount')) === '1 / 4', { what: 'the progress' });
        assert.equal(await text(p, 'csExtractStatus'), 'Copying: ' + HOSTILE);
        assert.equal(await text(p, 'csExtractPercent'), '25%');
      }
      await until(async () => (await callsOf(p, 'copy_selected_images')).length === 1, { what: 'the copy' });
      assert.equal(await p.settle((await callsOf(p, 'copy_selected_images'))[0].id, outcome), true);
      await until(async () => (await text(p, 'csExtractStatus')) === status, { what: 'the outcome' });
      await until(async () => (await p.listenerCount('extraction-progress')) === 0, { what: 'the listener removed' });
      assert.deepEqual((await callsOf(p, 'copy_selected_images')).map((c) => c.args), [{ projectRootStr: '/photos/Mehta' }]);
      assert.equal(await p.page.evaluate(() => document.querySelectorAll('#csExtractModal img').length), 0);
      await p.close();
    }
  });

test('the queue draws its rows and cards in chunks as it scrolls', { skip: skipReason }, async () => {
  const files = Array.from({ length: 130 }, (_, i) => ({ n: `p${String(i).padStart(3, '0')}.jpg`, s: 0.25 }));
  const p = await openScreen({
    db_get_projects: [{ ok: [project('71', { limit: '1000' })] }],
    'plugin:dialog|open': [{ ok: '/photos/Big' }],
    scan_local_folder: [{ ok: { Root: { count: 130, files } } }],
  });
  await click(p, '#csProjectList .cs-project');
  await click(p, '#csUploadBtn');
  await click(p, '#csDropZone');
  await until(async () => (await text(p, 'csTotalQueued')) === '130', { what: 'the queue' });
  const drawn = () => p.page.evaluate(() => document.querySelectorAll('#csListBody .cs-row').length +
    document.querySelectorAll('#csThumbView .cs-thumb').length);
  // Scrolls the queue to its end and waits for the rows or cards it draws.
  const scrollTo = async (want) => {
    await p.page.evaluate(() => { const box = document.getElementById('csQueue'); box.scrollTop = box.scrollHeight; });
    await until(async () => (await drawn()) === want, { what: `${want} drawn` });
  };
  assert.equal(await drawn(), 100);
  await scrollTo(130);
  await click(p, '#csThumbViewBtn');
  assert.equal(await drawn(), 50);
  // The view starts at its top: the scroll that makes, handled before the
  // second frame's callbacks, draws nothing more.
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await drawn(), 50);
  await scrollTo(90);
  await scrollTo(130);
  assert.equal(await text(p, 'csTotalSize'), '32.50 MB');
  await noErrors(p, { localPictures: true });
  await p.close();
});
