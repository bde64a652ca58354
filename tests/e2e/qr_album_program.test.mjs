// One QR album created from the QR Album screen of the real pelnara_studio
// under Xvfb, through WebDriver on the main window: the files come through
// the dialog hook, the album is stored, uploaded to the stand-in cloud's
// storage, confirmed, and the progress panel reaches its end. The song
// plays from the loopback storage under the program's policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { x11Windows, isViewable } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { skip, waitFor, startWorld, launch, followBoot } from './program_launch.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('qr-album-e2e'); });
after(async () => { if (world) await world.stop(); });

const MAIN_TITLE = 'Pelnara Studio v13.7.1';

function run(session, body) {
  return session.executeAsync(`
    const done = arguments[arguments.length - 1];
    (async () => { ${body} })().then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ failed: String(e) }));`);
}

// An 8-bit RGB PNG of one colour.
function png(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// An 8-bit RGB PSD of one colour, raw composite data only.
function psd(width, height, rgb) {
  const header = Buffer.alloc(26);
  header.write('8BPS', 0, 'ascii');
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(3, 12);
  header.writeUInt32BE(height, 14);
  header.writeUInt32BE(width, 18);
  header.writeUInt16BE(8, 22);
  header.writeUInt16BE(3, 24);
  const sections = Buffer.alloc(14); // colour mode data, resources, layers: empty; raw image data
  const planes = rgb.map((v) => Buffer.alloc(width * height, v));
  return Buffer.concat([header, sections, ...planes]);
}

test('an album created from the QR Album screen uploads and its progress panel reaches the end', { skip }, async () => {
  const { cloud } = world;
  const files = fs.mkdtempSync(path.join(world.root, 'album-'));
  const front = path.join(files, 'front.png');
  const back = path.join(files, 'back.png');
  const sheet1 = path.join(files, 'sheet1.png');
  const sheet2 = path.join(files, 'sheet2.psd');
  fs.writeFileSync(front, png(2400, 1200, [200, 30, 30]));
  fs.writeFileSync(back, png(300, 200, [30, 30, 200]));
  fs.writeFileSync(sheet1, png(1000, 1000, [30, 200, 30]));
  fs.writeFileSync(sheet2, psd(64, 48, [250, 250, 10]));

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
    await waitFor('the main window', () =>
      x11Windows(world.xvfb.display).find((w) => w.name === MAIN_TITLE && isViewable(world.xvfb.display, w.id)));
    const [handle] = await waitFor('the main window to be driven', async () => {
      const all = await session.call('GET', '/window/handles');
      return all.length === 1 && all;
    });
    await session.call('POST', '/window', { handle });
    await waitFor('the frame', () => session.execute("return document.readyState === 'complete'"));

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
