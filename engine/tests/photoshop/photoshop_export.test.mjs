// The saving endpoints end to end: the real Engine, signed requests, and the
// stand-in peer as the running Photoshop.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { createPhotoshop } from '../../../tests/fakes/photoshop/model.mjs';
import { startEngine } from './photoshop_engine.mjs';

// The value of `var <name> = "<text>";` in a script.
const slot = (script, name) => JSON.parse(new RegExp(`var ${name} = (".*?"|true|false);`).exec(script)[1]);

test('/save-psd numbers the PSD, makes the JPG folder first and runs the save; without a folder it asks for one',
  async (t) => {
    const engine = await startEngine();
    t.after(() => engine.stop());
    let answer = { ok: 'undefined' };
    const peer = await engine.peer({ answerScript: () => answer });
    const save = path.join(engine.sandbox, 'Save');
    fs.mkdirSync(save);
    for (const name of ['001.psd', '007.PSD', 'notes.psd', '12.psd']) fs.writeFileSync(path.join(save, name), '');

    const saved = await engine.call('POST', 'save-psd', { save_path: save, save_with_jpg: true, auto_save: 'false' });
    assert.deepEqual([saved.status, saved.text], [200, '{"status":true,"msg":"PSD Saved Successfully"}']);
    const script = peer.scripts.at(-1);
    assert.deepEqual([slot(script, 'psdFile'), slot(script, 'jpgFile'), slot(script, 'automatic'),
      slot(script, 'withJpg')], [`${save}/013.psd`, `${save}/JPG/013.jpg`, true, true]);
    assert.ok(fs.statSync(path.join(save, 'JPG')).isDirectory(), 'made before the script ran');

    const plain = await engine.call('POST', 'save-psd', { save_path: save });
    assert.equal(plain.json.status, true);
    assert.deepEqual([slot(peer.scripts.at(-1), 'psdFile'), slot(peer.scripts.at(-1), 'jpgFile'),
      slot(peer.scripts.at(-1), 'withJpg')], [`${save}/013.psd`, '', false]);

    const count = peer.scripts.length;
    for (const body of [{}, { save_path: '' }, { save_path: null }, { save_path: path.join(engine.sandbox, 'none') }]) {
      const reply = await engine.call('POST', 'save-psd', body);
      assert.deepEqual([reply.status, reply.json], [200, { status: false, msg: 'Set Save PSD Path in Settings...' }]);
    }
    assert.equal(peer.scripts.length, count, 'Photoshop is not called');
    assert.ok(!fs.existsSync(path.join(engine.sandbox, 'none')));

    fs.writeFileSync(path.join(engine.sandbox, 'file'), '');
    const onFile = await engine.call('POST', 'save-psd', { save_path: path.join(engine.sandbox, 'file') });
    assert.deepEqual([onFile.status, onFile.text], [500, 'Internal Server Error']);
    answer = { error: 'General Photoshop error occurred.' };
    assert.equal((await engine.call('POST', 'save-psd', { save_path: save })).status, 500);
  });

test('/save-psd saves the open sheet through the peer, numbered after what is in the folder', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  const photoshop = createPhotoshop({ sandbox: engine.sandbox });
  await engine.peer({ photoshop });
  const save = path.join(engine.sandbox, 'Save');
  fs.mkdirSync(save);
  fs.writeFileSync(path.join(save, '041.psd'), '');
  photoshop.runScript('app.documents.add(900, 300, 300, "Pelnara");');
  const reply = await engine.call('POST', 'save-psd', { save_path: save, save_with_jpg: true, auto_save: true });
  assert.equal(reply.json.status, true);
  assert.deepEqual(fs.readdirSync(save).sort(), ['041.psd', '042.psd', 'JPG']);
  assert.deepEqual(fs.readdirSync(path.join(save, 'JPG')), ['042.jpg']);
  assert.deepEqual(photoshop.state.saves.map((s) => s.format), ['PSD', 'JPEG']);
  assert.equal(photoshop.snapshot().length, 0, 'the sheet is closed');
});

test('/save-as-manual-psd runs the compile on the library root; without data_path it fails', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  let answer = { ok: 'undefined' };
  const peer = await engine.peer({ answerScript: () => answer });
  const reply = await engine.call('POST', 'save-as-manual-psd', { data_path: 'D:\\Lib\\\\NORVO_DATA\\' });
  assert.deepEqual([reply.status, reply.text], [200, '{"status":true,"msg":"Manual PSD Saved Successfully"}']);
  assert.equal(slot(peer.scripts.at(-1), 'libraryRoot'), 'D:/Lib/NORVO_DATA');
  for (const body of [{}, { data_path: 3 }]) {
    const failed = await engine.call('POST', 'save-as-manual-psd', body);
    assert.deepEqual([failed.status, failed.text], [500, 'Internal Server Error']);
  }
  answer = { error: 'General Photoshop error occurred.' };
  assert.equal((await engine.call('POST', 'save-as-manual-psd', { data_path: 'D:/Lib' })).status, 500);
});

test('/album-export runs on a Photoshop attached afresh, leaves the cached one alone and answers null', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  const cached = await engine.peer({ className: 'Photoshop.Application.18' });
  assert.equal((await engine.call('GET', 'swap-images')).status, 200);
  const photoshop = createPhotoshop({ sandbox: engine.sandbox });
  const fresh = await engine.peer({ className: 'Photoshop.Application', photoshop });
  fs.mkdirSync(path.join(engine.sandbox, 'D', 'Export'), { recursive: true });
  const body = { path: 'D:/Export', width: 36, height: 12, res: 300, smart_object: false, jpg: true, psd: true,
    data: [{ id: 1, sheetNumber: 5, template: 'D:\\Lib\\NORVO_DATA\\Wedding\\Pack_1\\12x36_Templates\\2_3\\a.jpg',
      photos: ['D:\\Shoot\\h1.jpg'], orientations: ['H'], status: 'pending', shouldExport: true, note: 'é"\u2028' }] };
  const reply = await engine.call('POST', 'album-export', body);
  assert.deepEqual([reply.status, reply.text], [200, 'null']);
  assert.equal(fresh.scripts.length, 1);
  assert.ok(fresh.scripts[0].includes(`var exportRequest = {"path": "D:/Export", "width": 36, "height": 12, `));
  assert.ok(fresh.scripts[0].includes('"note": "\\u00e9\\"\\u2028"'));
  assert.equal(cached.scripts.length, 1, 'the cached object did not run the export');
  assert.deepEqual(photoshop.state.alerts, ['Export Finished Successfully!']);
  assert.deepEqual(fs.readdirSync(path.join(engine.sandbox, 'D', 'Export')).sort(), ['Sheet_5.jpg', 'Sheet_5.psd']);
  assert.equal((await engine.call('GET', 'swap-images')).status, 200);
  assert.deepEqual([cached.scripts.length, fresh.scripts.length], [2, 1], 'the other endpoints keep the cached object');
});

test('/album-export answers an unexpected fault when its script fails', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  const peer = await engine.peer({ answerScript: () => ({ error: 'General Photoshop error occurred.' }) });
  const failed = await engine.call('POST', 'album-export', { data: [] });
  assert.deepEqual([failed.status, failed.text], [500, 'Internal Server Error']);
  assert.equal(peer.scripts.length, 1);
});
