// The QR Album screen in Chromium, loaded by the main window's tab from the
// registry under the program's policy, against a scripted page API: the
// album list, the create form's checks, sheets, songs and record, the
// progress panel, the edit record and the photographer directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, skipReason, until } from './harness.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const HOSTILE = '<img src=x onerror=alert(1)>';
// Loopback addresses only: the policy keeps the page from fetching them.
const STORAGE = 'http://127.0.0.1:9';

const ALBUMS = {
  domain: `${STORAGE}/`, view_link: 'https://view.invalid/a/', views: 12, approved: 2, expiry: 30,
  albums: [
    { AlbumId: '41', ClientName: HOSTILE, FunctionDate: '2025-03-05', FunctionId: 2, FunctionName: 'Engagement',
      MusicId: 6, FrontCover: 'front.jpg', BackCover: 'back.jpg', Link: 'QrAlbum/41/', SecureLink: 'x41',
      Images: [{ 's2.jpg': 2 }, { 's1.jpg': 1 }, { 's3.jpg': 3 }], Views: 7, CreatedAt: '2025-03-05T10:00:00' },
    { AlbumId: 42, ClientName: '', FunctionDate: '2025-04-01', Link: 'QrAlbum/42/', SecureLink: 'x42',
      FrontCover: `${STORAGE}/abs/front.jpg`, Images: [] },
  ],
};
const SONGS = { songs: [
  { MusicId: 5, title: 'Shehnai Morning', FileURL: 'music/shehnai.mp3' },
  { MusicId: 6, title: 'Baraat', FileURL: `${STORAGE}/music/baraat.mp3` },
] };
const PHOTOGRAPHERS = { photographers: [
  { PhotographerId: 'P7', FirstName: 'Ravi', LastName: 'Kumar', StudioName: 'RK Studio', Mobile: '9999', City: 'new delhi', State: 'DL' },
  { PhotographerId: 'P8', FirstName: 'asha', LastName: 'Rao', StudioName: '', Mobile: '', City: '', State: '' },
] };
const FUNCTIONS = { functions: [{ FunctionId: 2, FunctionName: 'Engagement' }, { FunctionId: 3, FunctionName: 'Wedding' }] };

function answers(extra = {}) {
  return {
    fetch_qr_albums: [{ ok: ALBUMS }],
    fetch_music_list: [{ ok: SONGS }],
    fetch_photographers_list: [{ ok: PHOTOGRAPHERS }],
    fetch_function_type: [{ ok: FUNCTIONS }],
    get_base_url: [{ ok: `${STORAGE}/PhotoSelection/Ai0042/` }],
    ...extra,
  };
}

// The main page with the QR tab opened; alerts are recorded and dismissed.
// With clock, the page runs on the paused clock (see openPage).
async function openScreen(extra, { clock = false } = {}) {
  const p = await openPage(env, '/index.html', { answers: answers(extra), clock });
  p.alerts = [];
  p.page.on('dialog', (d) => { p.alerts.push(d.message()); d.dismiss().catch(() => {}); });
  await p.page.click('.tab-btn[data-tab="qr_album"]');
  await p.until(() => p.page.evaluate(() => document.querySelectorAll('#qrAlbumTableBody tr').length > 0), { what: 'album rows' });
  return p;
}

const text = (p, selector) => p.page.$eval(selector, (el) => el.textContent);
const visible = (p, id) => p.page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);
const commands = async (p, name) => (await p.commandCalls()).filter((c) => c.cmd === name);

async function openCreate(p) {
  await p.page.click('#qrCreateNewBtn');
  await until(() => p.page.evaluate(() => document.querySelectorAll('#qrSongGrid .qr-song').length === 2 &&
    document.querySelectorAll('#qrFunctionSelect option').length === 3), { what: 'create form filled' });
}

test('the album list shows the cloud texts as text, the summary and the defaults', { skip: skipReason }, async () => {
  const p = await openScreen();
  const rows = await p.page.$$eval('#qrAlbumTableBody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(rows[0].slice(0, 6), [HOSTILE + '2025-03-05', 'Engagement', '3', '7', '05 Mar 2025', 'Approved']);
  assert.deepEqual(rows[1].slice(0, 6), ['Untitled Album2025-04-01', 'Wedding', '0', '0', '', 'Approved']);
  assert.equal(await p.page.$$eval('#qrAlbumTableBody img', (imgs) => imgs.map((i) => i.getAttribute('src'))).then((s) => s.join()),
    `${STORAGE}/QrAlbum/41/front.jpg,${STORAGE}/abs/front.jpg`);
  assert.deepEqual([await text(p, '#qrTotalAlbums'), await text(p, '#qrTotalViews'), await text(p, '#qrApproved'),
    await text(p, '#qrExpiry')], ['2', '12', '2 / 2', '30 Days']);
  await p.page.click('#qrAlbumTableBody tr:first-child .qr-share');
  assert.equal(await p.page.$eval('#qrShareLink', (el) => el.value), 'https://view.invalid/a/x41');
  assert.equal(await p.page.$eval('#qrShareQr', (el) => el.getAttribute('src')), `${STORAGE}/QrAlbum/41/${HOSTILE}.png`);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#qrRoot img[onerror], #qrRoot script').length), 0);
  assert.deepEqual(p.alerts, []);
  assert.deepEqual(p.pageErrors, []);
  await p.close();

  const failed = await openScreen({ fetch_qr_albums: [{ err: 'LOGIN_REQUIRED' }] });
  assert.equal(await text(failed, '#qrAlbumTableBody'), 'Failed to load data from server.');
  await failed.close();
});

test('progress: 3 of 7 is 43 %, an error keeps the bar, completion reloads the list', { skip: skipReason }, async () => {
  const p = await openScreen({}, { clock: true });
  // An error while the panel is hidden leaves it hidden.
  await p.fire('upload-progress', { session_id: 's', status: 'error', message: 'early' });
  assert.equal(await visible(p, 'qrProgressPanel'), false);

  await p.fire('upload-progress', { session_id: 's', status: 'uploading', uploaded: 3, total: 7 });
  assert.equal(await visible(p, 'qrProgressPanel'), true);
  assert.equal(await text(p, '#qrProgressPercent'), '43%');
  assert.equal(await text(p, '#qrProgressCount'), 'Syncing: 3 / 7');
  const width = () => p.page.$eval('#qrProgressBar', (el) => el.style.width);
  assert.equal(await width(), '43%');

  await p.fire('upload-progress', { session_id: 's', status: 'error', message: 'Failed to upload file s2.jpg to cloud storage.' });
  assert.equal(await text(p, '#qrProgressCount'), 'Upload Failed');
  assert.equal(await text(p, '#qrProgressText'), '❌ Failed to upload file s2.jpg to cloud storage.');
  assert.equal(await width(), '43%');
  await p.fire('upload-progress', { session_id: 's', status: 'error' });
  assert.equal(await text(p, '#qrProgressText'), '❌ Something went wrong!');

  await p.fire('upload-progress', { session_id: 's', status: 'uploading', uploaded: 'x', total: 7 });
  assert.equal(await text(p, '#qrProgressPercent'), '0%');

  const loads = (await commands(p, 'fetch_qr_albums')).length;
  await p.fire('upload-progress', { session_id: 's', status: 'completed', uploaded: 7, total: 7 });
  assert.equal(await text(p, '#qrProgressCount'), 'Completed: 7 / 7');
  assert.equal(await text(p, '#qrProgressText'), '✅ Upload successful! Redirecting...');
  await p.until(async () => !(await visible(p, 'qrProgressPanel')), { what: 'panel hidden', timeoutMs: 4000 });
  await p.until(async () => (await commands(p, 'fetch_qr_albums')).length === loads + 1, { what: 'list reloaded' });
  assert.equal(await p.listenerCount('upload-progress'), 1);

  // Files the upload could not read: named, and the panel stays.
  await p.fire('upload-progress', { session_id: 't', status: 'uploading', uploaded: 1, total: 4 });
  await p.fire('upload-progress', { session_id: 't', status: 'completed', uploaded: 2, total: 4,
    failed_files: ['Sheet 03 – final <b>.psd', 'notes.txt'] });
  assert.equal(await text(p, '#qrProgressCount'), 'Completed: 2 / 4');
  assert.equal(await text(p, '#qrProgressText'),
    'Completed with errors: 2 of 4 files uploaded; not uploaded: Sheet 03 – final <b>.psd, notes.txt');
  await p.until(async () => (await commands(p, 'fetch_qr_albums')).length === loads + 2, { what: 'list reloaded again' });
  await p.page.clock.runFor(2500);
  assert.equal(await visible(p, 'qrProgressPanel'), true);
  assert.equal(await text(p, '#qrProgressText'),
    'Completed with errors: 2 of 4 files uploaded; not uploaded: Sheet 03 – final <b>.psd, notes.txt');
  await p.close();
});

test('the create form checks the song first, adds a sheet once and sends "Self" as null', { skip: skipReason }, async () => {
  const dialog = { byArg: { arg: 'filterName', values: {
    'Front Cover': ['/photos/front.jpg'], 'Back Cover': ['/photos/back.png'],
  }, otherwise: null } };
  const p = await openScreen({
    universal_dialog: [dialog],
    create_qr_album: [{ ok: 'Album saved successfully with Session ID: 1b4e28ba-2fa1-41d2-883f-0016d3cca427' }],
  });
  await openCreate(p);
  const photographerOptions = await p.page.$$eval('#qrPhotographerSelect option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(photographerOptions, [['', 'Self'], ['P7', 'Ravi Kumar - (RK Studio)'], ['P8', 'asha Rao -']]);

  await p.page.fill('#qrClientName', '  Asha & Ravi  ');
  await p.page.fill('#qrFunctionDate', '2025-03-05');
  await p.page.selectOption('#qrFunctionSelect', '3');
  await p.page.fill('#qrSongSearch', 'she');
  assert.deepEqual(await p.page.$$eval('#qrSongGrid .qr-song', (els) => els.map((e) => e.textContent)), ['Shehnai Morning']);
  // Neither a song nor a cover is chosen: the song alert comes first.
  await p.page.click('#qrSubmitBtn');
  await until(() => p.alerts.length === 1, { what: 'alert' });
  assert.deepEqual(p.alerts, ['Please select music/song.']);

  // The song plays from the storage's public base followed by its path.
  await p.page.click('#qrSongGrid .qr-song');
  await until(() => p.page.$eval('#qrAudio', (a) => a.getAttribute('src')), { what: 'audio source' });
  assert.equal(await p.page.$eval('#qrAudio', (a) => a.getAttribute('src')), `${STORAGE}/music/shehnai.mp3`);
  assert.equal(await p.page.$eval('#qrSongSearch', (el) => el.value), 'Shehnai Morning');

  await p.page.click('#qrSubmitBtn');
  await until(() => p.alerts.length === 2, { what: 'cover alert' });
  assert.equal(p.alerts[1], 'Please select the front cover image!');
  await p.page.click('#qrFrontCover');
  await p.page.click('#qrBackCover');
  await until(() => p.page.evaluate(() => document.querySelectorAll('.qr-cover-preview').length === 2), { what: 'covers' });
  assert.equal(await text(p, '#qrFrontCover'), 'Change Cover');
  await p.page.click('#qrSubmitBtn');
  await until(() => p.alerts.length === 3, { what: 'sheet alert' });
  assert.equal(p.alerts[2], 'Please add at least one inner sheet!');

  // Sheets: the same path chosen again is added once, in the dialog's order.
  await p.answer('universal_dialog', [{ ok: ['/photos/s1.psd', '/photos/s2.jpg'] }, { ok: ['/photos/s2.jpg', '/photos/s3.jpg'] }]);
  await p.page.click('#qrSheetArea');
  await until(async () => (await text(p, '#qrSheetBadge')) === '2 Sheets', { what: 'two sheets' });
  await p.page.click('#qrAddMoreSheets');
  await until(async () => (await text(p, '#qrSheetBadge')) === '3 Sheets', { what: 'three sheets' });
  const sheetPaths = () => p.page.$$eval('#qrSheetGrid .qr-sheet', (els) => els.map((e) => e.dataset.path));
  assert.deepEqual(await sheetPaths(), ['/photos/s1.psd', '/photos/s2.jpg', '/photos/s3.jpg']);
  await p.page.click('#qrSheetGrid .qr-sheet:nth-child(3) .qr-sheet-remove');
  await p.page.click('#qrSheetGrid .qr-sheet:nth-child(2) .qr-sheet-remove');
  assert.equal(await text(p, '#qrSheetBadge'), '1 Sheet');
  await p.answer('universal_dialog', [{ ok: ['/photos/s2.jpg'] }]);
  await p.page.click('#qrAddMoreSheets');
  await until(async () => (await text(p, '#qrSheetBadge')) === '2 Sheets', { what: 'sheet again' });

  await p.page.click('#qrSubmitBtn');
  await until(async () => (await commands(p, 'create_qr_album')).length === 1, { what: 'create call' });
  const [call] = await commands(p, 'create_qr_album');
  assert.deepEqual(call.args, { payload: {
    photographerId: null, clientName: 'Asha & Ravi', functionDate: '2025-03-05', functionType: '3', musicId: '5',
    frontCover: '/photos/front.jpg', backCover: '/photos/back.png', innerSheets: ['/photos/s1.psd', '/photos/s2.jpg'],
  } });
  await until(() => visible(p, 'qrListView'), { what: 'list view' });
  assert.equal(await text(p, '#qrProgressCount'), 'Syncing: 0 / 4');
  assert.equal(await text(p, '#qrProgressText'), 'Connecting to cloud... Please wait.');
  assert.equal(await p.page.$eval('#qrClientName', (el) => el.value), '');
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('a chosen photographer is sent by id; a failed create alerts its text and frees the button', { skip: skipReason }, async () => {
  const p = await openScreen({
    universal_dialog: [{ ok: ['/photos/one.jpg'] }],
    create_qr_album: [{ err: 'Failed to open database: disk I/O error' }],
  });
  await openCreate(p);
  await p.page.selectOption('#qrPhotographerSelect', 'P7');
  await p.page.fill('#qrClientName', 'Asha');
  await p.page.fill('#qrFunctionDate', '2025-03-05');
  await p.page.selectOption('#qrFunctionSelect', '2');
  await p.page.click('#qrSongSearch');
  await p.page.click('#qrSongGrid .qr-song:nth-child(2)');
  await p.page.click('#qrFrontCover');
  await p.page.click('#qrBackCover');
  await p.page.click('#qrSheetArea');
  await until(async () => (await text(p, '#qrSheetBadge')) === '1 Sheet', { what: 'sheet' });
  await p.page.click('#qrSubmitBtn');
  await until(() => p.alerts.length === 1, { what: 'failure alert' });
  assert.deepEqual(p.alerts, ['Failed to create album: Failed to open database: disk I/O error']);
  const [call] = await commands(p, 'create_qr_album');
  assert.equal(call.args.payload.photographerId, 'P7');
  assert.equal(call.args.payload.musicId, '6');
  assert.equal(await p.page.$eval('#qrSubmitBtn', (b) => b.disabled), false);
  assert.equal(await visible(p, 'qrCreateForm'), true);
  // The stop button stops and resumes the last song; without one it alerts.
  assert.equal(await p.page.$eval('#qrAudio', (a) => a.getAttribute('src')), `${STORAGE}/music/baraat.mp3`);
  await p.close();

  const fresh = await openScreen();
  await openCreate(fresh);
  await fresh.page.click('#qrStopMusic');
  await until(() => fresh.alerts.length === 1, { what: 'no song alert' });
  assert.deepEqual(fresh.alerts, ['कृपया पहले सूची से कोई गाना (Song) चुनें!']);
  await fresh.close();
});

test('the edit form sends the sheets in order with their positions and the removed ones', { skip: skipReason }, async () => {
  const p = await openScreen({ update_qr_details: [{ ok: { status: 'success' } }] });
  await p.page.click('#qrAlbumTableBody tr:first-child .qr-edit');
  await until(() => visible(p, 'qrEditForm'), { what: 'edit form' });
  assert.deepEqual(await p.page.$$eval('#qrEditSheetGrid .qr-sheet', (els) => els.map((e) => e.dataset.path)),
    ['s1.jpg', 's2.jpg', 's3.jpg']);
  assert.equal(await p.page.$eval('#qrEditFunctionSelect', (s) => s.value), '2');
  assert.equal(await p.page.$eval('#qrEditSongSearch', (el) => el.value), 'Baraat');
  assert.equal(await p.page.$eval('#qrEditSongGrid .qr-song', (el) => el.textContent), 'Baraat');

  await p.page.click('#qrEditSheetGrid .qr-sheet:nth-child(2) .qr-sheet-remove');
  await p.page.click('.custom-confirm-overlay .confirm-ok');
  await until(async () => (await p.page.$$('#qrEditSheetGrid .qr-sheet')).length === 2, { what: 'sheet removed' });
  await p.page.fill('#qrEditClientName', ' Asha ');
  await p.page.click('#qrSaveChangesBtn');
  await until(async () => (await commands(p, 'update_qr_details')).length === 1, { what: 'update call' });
  const [call] = await commands(p, 'update_qr_details');
  assert.deepEqual(call.args.payload, {
    albumId: '41', clientName: 'Asha', functionDate: '2025-03-05', functionType: '2', musicId: '6',
    frontCover: 'front.jpg', backCover: 'back.jpg', innerSheets: [{ 's1.jpg': 1 }, { 's3.jpg': 2 }], deletedSheets: ['s2.jpg'],
  });
  await until(() => visible(p, 'qrListView'), { what: 'back to the list' });
  await p.close();
});

test('an album without a date opens with its date field marked empty, which an edit clears', { skip: skipReason }, async () => {
  const undated = { ...ALBUMS, albums: [{ ...ALBUMS.albums[0], FunctionDate: undefined }, ALBUMS.albums[1]] };
  const p = await openScreen({ fetch_qr_albums: [{ ok: undated }] });
  const marked = () => p.page.$eval('#qrEditFunctionDate', (el) => [el.value, el.hasAttribute('data-empty')]);
  await p.page.click('#qrAlbumTableBody tr:first-child .qr-edit');
  await until(() => visible(p, 'qrEditForm'), { what: 'edit form' });
  assert.deepEqual(await marked(), ['', true]);
  await p.page.fill('#qrEditFunctionDate', '2025-06-01');
  assert.deepEqual(await marked(), ['2025-06-01', false]);
  // Another album, with its date: the mark follows the value the form is given.
  await p.page.click('#qrCancelEdit');
  await p.page.click('#qrAlbumTableBody tr:nth-child(2) .qr-edit');
  await until(() => visible(p, 'qrEditForm'), { what: 'edit form' });
  assert.deepEqual(await marked(), ['2025-04-01', false]);
  await p.close();
});

test('the photographer directory and the add dialog', { skip: skipReason }, async () => {
  const p = await openScreen({
    fetch_states: [{ ok: { states: [{ StateCd: 'MH', Name: 'Maharashtra' }] } }],
    fetch_cities: [{ ok: { data: [{ CityId: 11, Name: 'Pune' }] } }],
    add_photographer: [{ ok: { status: 'success' } }],
  });
  await openCreate(p);
  await p.page.click('#qrManagePhotographersBtn');
  await until(async () => (await p.page.$$('#qrPhotographerTableBody tr')).length === 2, { what: 'directory' });
  const rows = await p.page.$$eval('#qrPhotographerTableBody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(rows, [['R', 'Ravi Kumar', 'RK Studio', '9999', 'New Delhi, DL'], ['A', 'asha Rao', 'Independent Studio', 'N/A', 'N/A']]);
  await p.page.fill('#qrPhotographerSearch', 'RAO');
  assert.deepEqual(await p.page.$$eval('#qrPhotographerTableBody tr', (trs) => trs.map((t) => t.classList.contains('hidden'))), [true, false]);

  await p.page.click('#qrAddNewPhotographer');
  await until(() => p.page.$$eval('#qrPgState option', (os) => os.length === 2), { what: 'states' });
  await p.page.selectOption('#qrPgState', 'MH');
  await until(() => p.page.$$eval('#qrPgCity option', (os) => os.length === 2), { what: 'cities' });
  assert.deepEqual((await commands(p, 'fetch_cities')).map((c) => c.args), [{ stateCd: 'MH' }]);
  for (const [id, value] of [['#qrPgFirstName', ' Meera '], ['#qrPgLastName', 'Shah'], ['#qrPgStudioName', 'MS'], ['#qrPgMobile', '88']]) {
    await p.page.fill(id, value);
  }
  await p.page.selectOption('#qrPgCity', '11');
  await p.page.click('#qrPgSubmit');
  await until(() => p.alerts.length === 1, { what: 'added alert' });
  assert.deepEqual(p.alerts, ['Photographer added successfully!']);
  const [added] = await commands(p, 'add_photographer');
  assert.deepEqual(added.args.payload, { firstName: 'Meera', lastName: 'Shah', studioName: 'MS', mobile: '88', state: 'MH', city: '11' });
  assert.equal(await visible(p, 'qrPhotographerDialog'), false);
  await p.close();
});
