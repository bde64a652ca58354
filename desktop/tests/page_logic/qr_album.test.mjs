// The QR Album screen's pure parts (window.qrAlbum of
// desktop/ui/QrAlbum/qr_album.js) in a vm context: the list's dates and
// addresses, the sheets' order both ways, the progress percent, the song
// address and the directory's texts. The page tests drive the screen in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts, plain } from './page_script.mjs';

function screen() {
  const listened = [];
  const page = loadPageScripts(['toolkit.js', 'QrAlbum/qr_album.js'], {
    globals: { electronAPI: { on: (event) => listened.push(event) } },
  });
  return { qr: page.window.qrAlbum, listened, loadQrAlbums: page.window.loadQrAlbums };
}

test('loading the script listens for upload progress; the frame\'s loadQrAlbums is there', () => {
  const { qr, listened, loadQrAlbums } = screen();
  assert.deepEqual(listened, ['upload-progress']);
  assert.equal(typeof loadQrAlbums, 'function');
  assert.ok(Object.values(qr).every((f) => typeof f === 'function'));
});

test('dates read as day, month and year; an empty or unreadable one as nothing', () => {
  const { createdText } = screen().qr;
  for (const [value, text] of [
    ['2025-03-05T10:00:00', '05 Mar 2025'], ['2024-12-31T23:59:00', '31 Dec 2024'], ['2026-01-09T00:00:00', '09 Jan 2026'],
    ['', ''], [null, ''], [undefined, ''], ['not a date', ''],
  ]) assert.equal(createdText(value), text, String(value));
});

test('addresses: an absolute one as it is, else the domain, the album\'s link and the path', () => {
  const { resolved, underBase } = screen().qr;
  const reply = { domain: 'https://store.example/' };
  for (const [album, path, address] of [
    [{ Link: 'QrAlbum/41/' }, 'front.jpg', 'https://store.example/QrAlbum/41/front.jpg'],
    [{ Link: 'QrAlbum/41/' }, 'https://other.example/abs.jpg', 'https://other.example/abs.jpg'],
    [{}, 'back.jpg', 'https://store.example/back.jpg'],
    [{ Link: 'QrAlbum/41/' }, undefined, 'https://store.example/QrAlbum/41/'],
  ]) assert.equal(resolved(reply, album, path), address);
  assert.equal(resolved({}, {}, 'x.jpg'), 'x.jpg');
  for (const [base, url, address] of [
    ['https://store.example/', '/music/a.mp3', 'https://store.example/music/a.mp3'],
    ['https://store.example/', 'music/a.mp3', 'https://store.example/music/a.mp3'],
    ['', 'music/a.mp3', 'music/a.mp3'],
  ]) assert.equal(underBase(base, url), address);
});

test('sheets come in their positions\' order and go back numbered from 1 in the order shown', () => {
  const { sheetsOf, sheetPositions } = screen().qr;
  const album = { Images: [{ 's2.jpg': 2 }, null, { 's10.jpg': '10' }, 'junk', { 's1.jpg': 1, 'Sheet 03 – final.psd': 3 }] };
  assert.deepEqual(plain(sheetsOf(album)), [
    { path: 's1.jpg', position: 1 }, { path: 's2.jpg', position: 2 }, { path: 'Sheet 03 – final.psd', position: 3 },
    { path: 's10.jpg', position: 10 }]);
  assert.deepEqual(plain(sheetsOf({})), []);
  assert.deepEqual(plain(sheetPositions(['b.psd', 'a.jpg'])), [{ 'b.psd': 1 }, { 'a.jpg': 2 }]);
});

test('the progress percent is whole, and 0 when the figures are no numbers', () => {
  const { progressPercent } = screen().qr;
  for (const [uploaded, total, percent] of [
    [3, 7, 43], [7, 7, 100], ['2', '4', 50], [0, 5, 0], ['x', 7, 0], [1, 0, 0], [undefined, undefined, 0],
  ]) assert.equal(progressPercent(uploaded, total), percent, `${uploaded}/${total}`);
});

test('the directory\'s texts: the photographer with the studio, the place in title case', () => {
  const { photographerText, locationText, listOf, firstPath, fileName } = screen().qr;
  assert.equal(photographerText({ FirstName: 'Ravi', LastName: 'Kumar', StudioName: 'RK Studio' }), 'Ravi Kumar - (RK Studio)');
  assert.equal(photographerText({ FirstName: 'asha' }), 'asha  -');
  for (const [p, text] of [
    [{ City: 'new delhi', State: 'DL' }, 'New Delhi, DL'], [{ City: 'PUNE' }, 'Pune'], [{ State: 'MH' }, 'MH'],
    [{ City: '', State: '' }, 'N/A'], [{}, 'N/A'],
  ]) assert.equal(locationText(p), text, JSON.stringify(p));
  assert.deepEqual([listOf([1], 'x'), listOf({ x: [2] }, 'x'), listOf({ data: [3] }, 'x'), listOf({ x: 'no' }, 'x'), listOf(null, 'x')]
    .map(plain), [[1], [2], [3], [], []]);
  assert.deepEqual([firstPath(['/a.jpg', '/b.jpg']), firstPath([]), firstPath('/c.png'), firstPath(''), firstPath(null)],
    ['/a.jpg', null, '/c.png', null, null]);
  assert.equal(fileName('C:\\Albums\\Sheet 01.psd'), 'Sheet 01.psd');
});
