// One QR album created from the QR Album screen of the real pelnara_studio
// under Xvfb, through WebDriver on the main window: the files come through
// the dialog hook, the album is stored, uploaded to the stand-in cloud's
// storage, confirmed, and the progress panel reaches its end. The song
// plays from the loopback storage under the program's policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skip, waitFor, startWorld, launch, followBoot, mainWindowOnScreen, driveMainWindow } from './program_launch.mjs';
import { solidPng, solidPsd } from '../support/images.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('qr-album-e2e'); });
after(async () => { if (world) await world.stop(); });

test('an album created from the QR Album screen uploads and its progress panel reaches the end', { skip }, async () => {
  const { cloud } = world;
  const files = fs.mkdtempSync(path.join(world.root, 'album-'));
  const front = path.join(files, 'front.png');
  const back = path.join(files, 'back.png');
  const sheet1 = path.join(files, 'sheet1.png');
  const sheet2 = path.join(files, 'sheet2.psd');
  fs.writeFileSync(front, solidPng(2400, 1200, [200, 30, 30]));
  fs.writeFileSync(back, solidPng(300, 200, [30, 30, 200]));
  fs.writeFileSync(sheet1, solidPng(1000, 1000, [30, 200, 30]));
  fs.writeFileSync(sheet2, solidPsd(64, 48, [250, 250, 10]));

  // The dialog hook answers by the dialog's title (its one argument is the
  // request as JSON).
  const dialogProgram = path.join(world.root, 'qr-dialog.sh');
  fs.writeFileSync(dialogProgram, `#!/bin/sh
case "$1" in
  *'Front Cover'*) printf '["%s"]' '${front}' ;;
  *'Back Cover'*) printf '["%s"]' '${back}' ;;
  *'Inner Sheets'*) printf '["%s","%s"]' '${sheet1}' '${sheet2}' ;;
esac
`, { mode: 0o755 });

  await cloud.control('script', { path: 'get-music', sticky: { result: { songs: [{ MusicId: 5, title: 'Shehnai', FileURL: 'music/shehnai.mp3' }] } } });
  await cloud.control('script', { path: 'getfunctiontype', sticky: { result: { functions: [{ FunctionId: 3, FunctionName: 'Wedding' }] } } });
  await cloud.control('script', { path: 'get-albums', sticky: { result: { albums: [], domain: '', view_link: '', views: 0 } } });

  const program = await launch(world, 'qr-album', { signedIn: true, env: { PELNARA_DIALOG_PROGRAM: dialogProgram } });
  const { session } = program;
  try {
    await followBoot(session);
    await mainWindowOnScreen(world.xvfb.display);
    await driveMainWindow(session);

    await session.execute(`
      window.__qr = { errors: [], violations: [], counts: [] };
      window.addEventListener('error', (e) => window.__qr.errors.push(String(e.message)));
      document.addEventListener('securitypolicyviolation', (e) => window.__qr.violations.push(e.effectiveDirective + ' ' + e.blockedURI));
      document.querySelector('.tab-btn[data-tab="qr_album"]').click();`);
    await waitFor('the album list', () => session.execute(
      "const b = document.getElementById('qrAlbumTableBody'); return b && b.textContent === 'No QR albums found.'"));
    await session.execute("document.getElementById('qrCreateNewBtn').click()");
    await waitFor('the create form', () => session.execute(
      "return document.querySelectorAll('#qrSongGrid .qr-song').length === 1 && document.querySelectorAll('#qrFunctionSelect option').length === 2"));

    await session.execute(`
      const set = (id, v) => { const el = document.getElementById(id); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); };
      set('qrClientName', 'Asha & Ravi');
      set('qrFunctionDate', '2025-03-05');
      set('qrFunctionSelect', '3');
      document.querySelector('#qrSongGrid .qr-song').click();
      document.getElementById('qrFrontCover').click();
      document.getElementById('qrBackCover').click();
      document.getElementById('qrSheetArea').click();`);
    await waitFor('the chosen files', () => session.execute(
      "return document.querySelectorAll('.qr-cover-preview').length === 2 && document.getElementById('qrSheetBadge').textContent === '2 Sheets'"));
    // The song's address is the storage's public base followed by its path.
    const src = await session.execute("return document.getElementById('qrAudio').getAttribute('src')");
    assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/music\/shehnai\.mp3$/);

    await session.execute(`
      new MutationObserver(() => {
        const t = document.getElementById('qrProgressCount').textContent;
        if (window.__qr.counts[window.__qr.counts.length - 1] !== t) window.__qr.counts.push(t);
      }).observe(document.getElementById('qrProgressPanel'), { childList: true, subtree: true, characterData: true });
      document.getElementById('qrSubmitBtn').click();`);
    await waitFor('the completed upload', () => session.execute(
      "return document.getElementById('qrProgressCount').textContent === 'Completed: 4 / 4'"), 60000);
    await waitFor('the panel closed and the list shown', () => session.execute(
      "return document.getElementById('qrProgressPanel').classList.contains('hidden') && !document.getElementById('qrListView').classList.contains('hidden')"));
    const seen = await session.execute('return window.__qr');
    assert.equal(seen.counts[0], 'Syncing: 0 / 4');
    assert.equal(seen.counts[seen.counts.length - 1], 'Completed: 4 / 4');
    assert.ok(seen.counts.includes('Syncing: 4 / 4'), JSON.stringify(seen.counts));
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.violations.filter((v) => v.startsWith('media-src')), []);

    // What reached the cloud: one URL request in the header form, four
    // objects of image/jpeg, the confirmation of the album it named.
    const log = await cloud.control('log');
    const presigns = log.filter((e) => e.path === 'presigned-urls-universal/album');
    assert.equal(presigns.length, 1);
    assert.equal(presigns[0].transport, 'header');
    const request = presigns[0].request;
    assert.equal(request.photographer_id, null);
    assert.equal(request.is_self_creation, 1);
    assert.equal(request.function_type, 3);
    assert.equal(request.client_name, 'Asha & Ravi');
    assert.deepEqual(request.files.map((f) => [f.file_type, f.file_name]),
      [['front_cover', 'front.png'], ['back_cover', 'back.png'], ['inner_sheet', 'sheet1.png'], ['inner_sheet', 'sheet2.psd']]);
    const albumId = String(log.find((e) => e.path === 'presigned-urls-universal/album').reply?.album_id ?? '');
    const objects = await cloud.control('objects');
    assert.equal(objects.length, 4);
    for (const o of objects) assert.equal(o.contentType, 'image/jpeg');
    const confirms = log.filter((e) => e.path === 'qr-status');
    assert.equal(confirms.length, 1);
    assert.equal(confirms[0].request.upload_status, true);
    if (albumId) assert.equal(confirms[0].request.album_id, albumId);
    // The list was loaded again after the upload.
    assert.ok(log.filter((e) => e.path === 'get-albums').length >= 2);
  } finally {
    await program.stop();
  }
});
