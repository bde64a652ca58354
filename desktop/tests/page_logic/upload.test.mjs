// The Zudod Odezir screen's pure parts (window.cloudStudio of
// desktop/ui/Upload/upload.js) in a vm context: prices, sizes, the project
// order, upload limits, folder grouping on every path form, the queue's
// tree and the progress entries' folders. The page tests drive the same
// screen in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts, plain } from './page_script.mjs';
import { PHOTOS } from './project_photos.mjs';

const studio = () => loadPageScripts(['toolkit.js', 'Upload/upload.js'], { globals: { electronAPI: {} } }).window.cloudStudio;

test('the price follows the tiers of 7, 15 and other days, by the photo count', () => {
  const { calculateCloudPrice } = studio();
  for (const [count, days, price] of [
    [0, 7, 0], ['', 30, 0], [-5, 7, 0], ['abc', 15, 0], [1, 7, 39], [1, 15, 49], [1, 30, 59], [100, 10, 59],
    [500, 15, 49], [501, 7, 39], [501, 15, 49], [510, 15, 50], [1000, 7, 94], ['1000', '15', 124],
    [1500, 7, 149], [1500, 15, 199], [1500, 30, 249], [1501, 7, 151], [1501, 15, 202], [1501, 30, 253],
    [1550, 7, 151], [1551, 7, 153], [2000, 30, 289], [2000, '30', 289],
  ]) assert.equal(calculateCloudPrice(count, days), price, `${count} photos, ${days} days`);
});

test('sizes read in the largest unit up to terabytes, anything not above zero as 0.00 MB', () => {
  const { formatSize } = studio();
  for (const [args, text] of [
    [[0], '0.00 MB'], [['abc'], '0.00 MB'], [[-3], '0.00 MB'], [[1], '1.00 MB'], [[0.5], '512.00 KB'],
    [[1536], '1.50 GB'], [[2048, 'KB'], '2.00 MB'], [[3, 'GB'], '3.00 GB'], [[500, 'B'], '500.00 Bytes'],
    [[1e-9], '0.00 Bytes'], [[2 ** 40], '1048576.00 TB'],
  ]) assert.equal(formatSize(...args), text, String(args));
});

test('projects: whole-number ids below 2^32 - 1 in numeric order, then the rest as they came', () => {
  const { orderProjects } = studio();
  const ids = ['20', 'beta', '3', '007', '4294967295', '1', '0', '-1', '4294967294', '1.5'];
  assert.deepEqual(plain(orderProjects(ids.map((id) => [id, { id }])).map(([id]) => id)),
    ['0', '1', '3', '20', '4294967294', 'beta', '007', '4294967295', '-1', '1.5']);
});

test('the upload room: the limit as a number, 500 when it reads as none; the photos there count', () => {
  const { uploadRoom, limitOf } = studio();
  for (const [p, room, limit] of [
    [{ limit: '100', photos: 40 }, { max: 100, already: 40, remaining: 60 }, 100],
    [{ limit: 30, photos: 45 }, { max: 30, already: 45, remaining: 0 }, 30],
    [{ limit: '', photos: 2 }, { max: 500, already: 2, remaining: 498 }, 0],
    [{ limit: null, photos: '7' }, { max: 500, already: 0, remaining: 500 }, 0],
    [{ limit: 'many' }, { max: 500, already: 0, remaining: 500 }, NaN],
    [{ photos: 3 }, { max: 500, already: 3, remaining: 497 }, Infinity],
  ]) {
    assert.deepEqual(plain(uploadRoom(p)), room, JSON.stringify(p));
    assert.equal(limitOf(p), limit, JSON.stringify(p));
  }
});

test('folder grouping starts at the project folder on every path form; a repeated name counts once', () => {
  const { groupFolders, projectPhotos, isSelectedPhoto } = studio();
  const { windows, linux, flat, cloudOnly } = PHOTOS;
  // Photos without a folder, and gaps in the record, are left out.
  const odd = [null, { n: 'loose.jpg', full_path: 'loose.jpg' }, { n: 'k.jpg', full_path: '/a/b/k.jpg', s: 1 }];
  for (const [photos, folders, selected] of [
    [windows, { Wedding: ['a.jpg'], 'Wedding/Day1': ['b.jpg', 'c.jpg'] }, 2],
    [linux, { 'Mehta Wedding': ['IMG_20240101_101500.jpg'], 'Mehta Wedding/Day 2 – Pheras': ['Pheras 0001.JPG'],
      'Mehta Wedding/Day 2 – Pheras/Best': ['Édition finale.png'] }, 1],
    [flat, { DCIM: ['x.jpg', 'y.jpg'] }, 0],
    [cloudOnly, { Reception: ['z.jpg'], 'Reception/Stage': ['w.jpg'] }, 0],
    [odd, { b: ['k.jpg'] }, 1],
    // Local and cloud-only photos in one project: each form from its own folder.
    [[...windows, ...cloudOnly], { Wedding: ['a.jpg'], 'Wedding/Day1': ['b.jpg', 'c.jpg'], Reception: ['z.jpg'],
      'Reception/Stage': ['w.jpg'] }, 2],
  ]) {
    const project = { folders: { Shoot: { count: photos.length, images: photos }, Empty: null } };
    const grouped = plain(groupFolders(project));
    assert.deepEqual(Object.fromEntries(Object.entries(grouped).map(([k, f]) => [k, f.images.map((i) => i.n)])), folders);
    for (const f of Object.values(grouped)) assert.equal(f.count, f.images.length);
    assert.equal(projectPhotos(project).filter(isSelectedPhoto).length, selected);
  }
});

test('the queue: folders from the chosen one, each level by name, photos numbered in scan order', () => {
  const { queueTree, matchFolder } = studio();
  const scan = {
    Root: { count: 1, files: [{ n: 'r1.jpg', s: 1.5 }] },
    'Day1\\Edited': { count: 1, images: [{ n: 'e1.jpg', size: 0.5 }] },
    Day1: { count: 2, files: [{ n: 'd1.jpg', s: 1 }, { n: 'd2.jpg' }] },
    '.': { files: [{ n: 'top.jpg', s: 'x' }] },
    Broken: 'not a record',
  };
  const q = queueTree('/photos/Mehta Wedding', scan);
  assert.deepEqual(plain(q.paths), ['Mehta Wedding', 'Mehta Wedding/Broken', 'Mehta Wedding/Day1', 'Mehta Wedding/Day1/Edited']);
  const files = (path) => plain(q.nodes.get(path).files.map((f) => [f.id, f.name, f.sizeMB, f.status]));
  assert.deepEqual(files('Mehta Wedding'), [['img_0', 'r1.jpg', 1.5, 'Pending'], ['img_4', 'top.jpg', 0, 'Pending']]);
  assert.deepEqual(files('Mehta Wedding/Day1'), [['img_2', 'd1.jpg', 1, 'Pending'], ['img_3', 'd2.jpg', 0, 'Pending']]);
  assert.deepEqual(files('Mehta Wedding/Day1/Edited'), [['img_1', 'e1.jpg', 0.5, 'Pending']]);
  assert.deepEqual([q.queued, q.totalMB, q.nodes.get('Mehta Wedding/Day1/Edited').depth], [5, 3, 2]);
  assert.equal(queueTree('/', {}).paths[0], 'Project Folder');

  for (const [entry, folder] of [
    ['Day1', 'Mehta Wedding/Day1'], ['\\Day1\\Edited', 'Mehta Wedding/Day1/Edited'], ['/photos/Mehta Wedding/Day1', 'Mehta Wedding/Day1'],
    ['Mehta Wedding', 'Mehta Wedding'], ['Elsewhere', 'Mehta Wedding'], [null, 'Mehta Wedding'],
  ]) assert.equal(matchFolder(q.paths, entry), folder, String(entry));
});

test('an Engine error reply is a failure with its text; share pictures only over https or inline', () => {
  const { engineOutcome, safeImageSource, statusLook } = studio();
  for (const [reply, error] of [
    [{ status: 'error', message: 'disk full' }, 'disk full'], [{ status: false, msg: 'no' }, 'no'],
    [{ status: 'false' }, 'the Engine refused the request'],
  ]) assert.throws(() => engineOutcome(reply), { message: error });
  for (const reply of [null, 'done', [{ status: 'error' }], { status: 'ok' }, { status: 0 }]) {
    assert.equal(engineOutcome(reply), reply);
  }
  for (const [value, out] of [
    ['https://cdn.example/qr.png', 'https://cdn.example/qr.png'], ['HTTPS://X/q.png', 'HTTPS://X/q.png'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'], ['http://cdn.example/qr.png', ''],
    ['javascript:alert(1)', ''], ['data:text/html,<b>', ''], [42, ''], [null, ''],
  ]) assert.equal(safeImageSource(value), out, String(value));
  assert.deepEqual(['ALREADY SYNCED', 'Uploaded', 'Failed', 'Pending', 'other'].map((status) => plain(statusLook({ status }))), [
    ['ALREADY SYNCED', 'text-teal-400'], ['UPLOADED', 'text-green-400'], ['Failed', 'text-red-400'],
    ['Pending', 'text-gray-400'], ['Pending', 'text-gray-400']]);
});
