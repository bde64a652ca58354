// The Zudod Odezir screen in the real pelnara_studio under Xvfb, through
// WebDriver on the main window, with the real Engine and the stand-in cloud:
// a new project is unpaid (UPLOAD PHOTOS opens the checkout through the
// opener), the cloud marks it paid and a Sync brings that in; a folder of
// three photos uploads to "SYNC DONE"; the client's selection comes in with
// a Sync and Extract copies the photo into Selected/; the gallery's pictures
// are addresses under the storage host; Download QR Code saves the cloud's
// inline picture where the save dialog answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { skip, sleep, waitFor, startWorld, launch, followBoot, driveMainWindow } from './program_launch.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('upload-screen-e2e'); });
after(async () => { if (world) await world.stop(); });

const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';
const PHOTOS = ['a.jpg', 'b.jpg', 'c.jpg'];

// Runs `body` in the page as an async function and answers its value.
async function run(session, body, args = []) {
  const out = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
      .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ failed: String(e) }));`, args);
  if (out.failed) throw new Error(out.failed);
  return out.ok;
}

const click = (session, id) => session.execute('document.getElementById(arguments[0]).click(); return true;', [id]);
const textOf = (session, id) => session.execute(
  'const e = document.getElementById(arguments[0]); return e ? e.textContent.trim() : null;', [id]);

// The text of the alert the page shows, which is then accepted.
async function acceptAlert(session, what) {
  const message = await waitFor(what, async () => {
    try { return await session.call('GET', '/alert/text'); } catch { return null; }
  }, 30000);
  await session.call('POST', '/alert/accept', {});
  return message;
}

test('a project from creation to its selection on disk, and its QR code saved', { skip }, async () => {
  const { root, cloud } = world;
  const photos = path.join(root, 'photos', 'Mehta');
  fs.mkdirSync(photos, { recursive: true });
  for (const [i, name] of PHOTOS.entries()) {
    execFileSync('/usr/bin/convert', ['-size', '64x48', `xc:rgb(${40 * i},90,160)`, path.join(photos, name)]);
  }
  const qrTarget = path.join(root, 'saved', 'qr.png');
  fs.mkdirSync(path.dirname(qrTarget), { recursive: true });
  const openerLog = path.join(root, 'opened.txt');
  const opener = path.join(root, 'opener.sh');
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openerLog}'\n`, { mode: 0o755 });
  const dialogLog = path.join(root, 'dialogs.txt');
  const dialog = path.join(root, 'dialog.sh');
  fs.writeFileSync(dialog, `#!/bin/sh
printf '%s\\n' "$1" >> '${dialogLog}'
case "$1" in
  *'"kind":"save"'*) printf '["%s"]' '${qrTarget}' ;;
  *) printf '["%s"]' '${photos}' ;;
esac
`, { mode: 0o755 });
  const opened = () => (fs.existsSync(openerLog) ? fs.readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : []);

  const program = await launch(world, 'upload-screen', {
    signedIn: true, env: { PELNARA_OPENER: opener, PELNARA_DIALOG_PROGRAM: dialog },
  });
  const { session } = program;
  try {
    await followBoot(session);
    await driveMainWindow(session);
    await session.execute(`document.querySelector('.tab-btn[data-tab="uploader"]').click(); return true;`);
    await waitFor('the screen', () => session.execute(
      "const c = document.getElementById('csContent'); return !!c && !c.classList.contains('hidden');"));
    assert.deepEqual(await session.execute(
      "return ['csCredits', 'csLifetime', 'csActive', 'csCompleted'].map((id) => document.getElementById(id).textContent)"),
    ['120', '3400', '4', '9']);

    // A new project through the form.
    await click(session, 'csNewProjectBtn');
    await waitFor('the event types', () => session.execute(
      "const s = document.getElementById('csEventType'); return !s.disabled && s.options.length === 2;"));
    await session.execute(`
      document.getElementById('csPartyName').value = 'Mehta Wedding';
      document.getElementById('csPartyDate').value = '2026-12-24';
      document.getElementById('csEventType').value = '1';
      document.getElementById('csFormSubmit').click();
      return true;`);
    const projectId = await waitFor('the new project', () => session.execute(
      "const a = document.querySelector('#csProjectList .cs-active'); return a && a.dataset.id;"), 30000);
    assert.equal(await textOf(session, 'csProjectName'), 'Mehta Wedding');

    // Unpaid: UPLOAD PHOTOS opens the checkout page and stays on the overview.
    await click(session, 'csUploadBtn');
    const checkout = await waitFor('the checkout page', () => opened().find((u) => u.includes('/v2/app/CheckOut/')), 15000);
    const token = checkout.slice(checkout.indexOf('/v2/app/CheckOut/') + '/v2/app/CheckOut/'.length);
    assert.ok(Buffer.from(token, 'base64').toString('utf8').startsWith(projectId), checkout);
    assert.equal(await session.execute("return document.getElementById('csUploadView').classList.contains('hidden')"), true);

    // The cloud marks it paid; Sync brings that in.
    await cloud.control('projects', {
      projects: [{ id: projectId, name: 'Mehta Wedding', date: '2026-12-24', type: '1', limit: '500', payment_status: 1 }],
    });
    await click(session, 'csSyncBtn');
    assert.match(await acceptAlert(session, 'the sync notice'), /^\[(INFO|SUCCESS)\] /);
    await click(session, 'csUploadBtn');
    await waitFor('the upload workspace', () => session.execute(
      "return !document.getElementById('csUploadView').classList.contains('hidden')"));

    // The folder of three photos uploads to SYNC DONE.
    await click(session, 'csDropZone');
    await waitFor('the queue', async () => (await textOf(session, 'csTotalQueued')) === '3');
    await click(session, 'csStartSyncBtn');
    await waitFor('SYNC DONE', async () => (await textOf(session, 'csStartSyncBtn')).includes('SYNC DONE'), 60000);
    assert.deepEqual(await session.execute(`return [...document.querySelectorAll('#csFolderTree .cs-tree-badge')]
      .map((b) => b.textContent)`), ['3 / 3']);
    assert.equal(await textOf(session, 'csUploadedCount'), '3');
    const objects = await cloud.control('objects');
    assert.equal(objects.length, 3);

    // The client selects b.jpg; Sync brings it in, the gallery shows it.
    const folderOnCloud = 'Mehta Wedding_2026-12-24/Mehta';
    await cloud.control('server-updates', {
      pages: [{ records: [{ id: projectId, fp: path.join(photos, 'b.jpg'), n: 'b.jpg', sp: folderOnCloud, s: 1, f: 1,
        c: '<img src=x onerror=window.__pwned=1>', lp: 'Mehta', size: 1234 }], new_timestamp: '2026-12-26T10:00:00Z' }],
    });
    await click(session, 'csUploadBack');
    await click(session, 'csSyncBtn');
    assert.equal(await acceptAlert(session, 'the sync notice'), '[SUCCESS] Successfully synced 1 photos and projects!');
    await waitFor('the selected count', async () => (await textOf(session, 'csSelectedCount')) === '1');
    // Grouped from the project's folder: the list starts at Mehta, no empty parents above it.
    const folders = await session.execute(`return [...document.querySelectorAll('#csFolderList .cs-folder')]
      .map((f) => [f.dataset.path, f.querySelector('.cs-folder-count').textContent])`);
    assert.deepEqual(folders, [['Mehta', '3 Photos']]);
    await session.execute("document.querySelector('#csFolderList .cs-folder[data-path=\"' + arguments[0] + '\"]').click(); return true;", [folders[0][0]]);
    const gallery = await session.execute(`return [...document.querySelectorAll('#csGalleryGrid .cs-card')].map((c) => ({
      src: c.querySelector('img').getAttribute('src'), name: c.querySelector('.cs-card-name').textContent,
      note: c.querySelector('.cs-note').title }))`);
    const base = program.sandbox.env.PELNARA_STORAGE_URL + '/PhotoSelection/Ai0042/';
    assert.deepEqual(gallery.map((g) => g.name).sort(), PHOTOS);
    for (const g of gallery) assert.ok(g.src.startsWith(base + folderOnCloud.split('/')[0]), g.src);
    assert.equal(gallery.find((g) => g.name === 'b.jpg').note, 'Note: <img src=x onerror=window.__pwned=1>');
    assert.equal(await session.execute('return window.__pwned === undefined'), true);

    // Extract copies the selection beside the photo.
    await click(session, 'csExtractBtn');
    await waitFor('the copy', async () => (await textOf(session, 'csExtractStatus')) === '✅ Done! Images copied successfully.', 30000);
    assert.deepEqual(fs.readdirSync(path.join(photos, 'Selected')), ['b.jpg']);
    assert.deepEqual(fs.readFileSync(path.join(photos, 'Selected', 'b.jpg')), fs.readFileSync(path.join(photos, 'b.jpg')));

    // Share: the cloud's inline QR picture is saved through the save dialog.
    await cloud.control('script', { path: 'get-qr/', replies: [{ result: {
      status: 'success', qr_image: `data:image/png;base64,${PNG_BASE64}`, target_url: 'https://select.example/p', pin: '4821' } }] });
    await session.execute("document.getElementById('csGalleryBack').click(); return true;");
    await click(session, 'csShareBtn');
    await waitFor('the share data', async () => (await session.execute(
      "return document.getElementById('csShareLink').value")) === 'https://select.example/p');
    const mainUrl = await session.execute('return location.href');
    await click(session, 'csDownloadQr');
    await waitFor('the saved QR code', () => fs.existsSync(qrTarget), 15000);
    assert.deepEqual(fs.readFileSync(qrTarget), Buffer.from(PNG_BASE64, 'base64'));
    assert.match(fs.readFileSync(dialogLog, 'utf8'), /"defaultPath":"Pelnara_QRCode.png","filters":\[\],"kind":"save"/);

    // A link to another origin leaves the main window where it is.
    await session.execute(`const a = document.createElement('a'); a.href = arguments[0]; document.body.append(a); a.click();
      a.remove(); return true;`, [cloud.base + '/check/elsewhere']);
    await sleep(1000);
    assert.equal(await session.execute('return location.href'), mainUrl);
  } finally {
    await program.stop();
  }
});
