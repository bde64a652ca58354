// The Photoshop endpoints end to end: the real Engine, signed requests, and
// the stand-in peer as the running Photoshop.
import assert from 'node:assert/strict';
import test from 'node:test';

import { createPhotoshop } from '../../../tests/fakes/photoshop/model.mjs';
import { checkCustomPageSheet, checkStockSheet } from '../jscode/jscode_helpers.mjs';
import { NOT_RESPONDING, startEngine } from './photoshop_engine.mjs';

const STOCK = 'D:\\Lib\\NORVO_DATA\\Wedding\\Pack_1\\12x36_Templates\\2_3\\a.jpg';

const fillBody = (overrides = {}) => ({
  photos: ['D:\\Shoot\\h1.jpg', 'D:\\Shoot\\v1.jpg'], templatePath: STOCK,
  photoinfo: { orientation: ['H', 'V'] }, resolution: '300', save_option: 'false', ...overrides,
});

test('without a running Photoshop every registered endpoint answers the not-responding reply', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  // The Photoshop router is the first one served, and its routes are described.
  const openapi = await engine.unsigned('openapi.json');
  const photoshopRoutes = Object.entries(openapi.paths)
    .flatMap(([p, ops]) => Object.entries(ops).map(([method, op]) => ({ path: p, method, tag: op.tags[0] })))
    .filter((r) => r.tag !== 'documentation');
  assert.equal(photoshopRoutes[0].tag, 'router');
  const registered = photoshopRoutes.filter((r) => r.tag === 'router');
  assert.deepEqual(registered.map((r) => `${r.method} ${r.path}`), ['get /photoshop-status', 'post /DefaultFill',
    'get /swap-images', 'post /bg-change', 'post /change-image', 'post /ai-magic', 'post /add-clip-or-text',
    'post /album-export', 'post /save-psd', 'post /save-as-manual-psd']);

  for (const { method, path: p } of registered) {
    for (const body of method === 'post' ? [{}, fillBody()] : [undefined]) {
      const reply = await engine.call(method.toUpperCase(), p.slice(1), body);
      assert.equal(reply.status, 200, p);
      assert.equal(reply.type, 'application/json');
      assert.equal(reply.text, JSON.stringify(NOT_RESPONDING), p);
    }
  }
  // Answered before any check: the nonce of these requests is still unused.
  const wrongMethod = await engine.call('GET', 'DefaultFill');
  assert.deepEqual([wrongMethod.status, wrongMethod.json], [405, { detail: 'Method Not Allowed' }]);
  const slash = await engine.call('POST', 'DefaultFill', {}, { suffix: '/' });
  assert.deepEqual([slash.status, slash.location], [307, '/DefaultFill']);
  const reused = await engine.call('POST', 'DefaultFill', {}, { n: slash.nonce });
  assert.equal(reused.text, JSON.stringify(NOT_RESPONDING));

});

test('a signed stock fill runs its script in Photoshop, and a restarted Photoshop is attached again', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  const first = await engine.peer();

  const reply = await engine.call('POST', 'DefaultFill', fillBody());
  assert.deepEqual([reply.status, reply.text], [200, '{"status":true,"msg":""}']);
  assert.equal(first.scripts.length, 1);
  const [script] = first.scripts;
  for (const part of ['"D:/Lib/NORVO_DATA/12x36_Data/RAW_DATA/Pack_1/"', "['D:\\\\Shoot\\\\h1.jpg', 'D:\\\\Shoot\\\\v1.jpg']",
    "[12, 36, '300']", 'var saveOption = true;'])
    assert.ok(script.includes(part), part);
  // The recorded script, run afresh against the sandbox library, and the peer's own run agree.
  const fresh = createPhotoshop({ sandbox: engine.sandbox });
  fresh.runScript(script);
  const placed = { Norvo01: 'h1.jpg', Norvo02: 'v1.jpg' };
  assert.deepEqual(checkStockSheet(fresh), placed);
  assert.deepEqual(checkStockSheet(first.photoshop), placed);

  // Photoshop restarted between two requests: the stale object is dropped
  // and the new instance answers the same request.
  await first.close();
  const second = await engine.peer({ photoshop: createPhotoshop({ sandbox: engine.sandbox, version: '26.0.1' }) });
  const status = await engine.call('GET', 'photoshop-status');
  assert.deepEqual([status.status, status.json],
    [200, { status: true, appName: 'Adobe Photoshop', version: '26.0.1', majorVersion: '26', year: 'CC2025' }]);
  assert.equal(second.scripts.length, 1);
  assert.equal(first.scripts.length, 1);

  await second.close();
  assert.equal((await engine.call('GET', 'photoshop-status')).text, JSON.stringify(NOT_RESPONDING));
});

test('a custom-theme page is filled with customFill and logged', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  const peer = await engine.peer();
  const reply = await engine.call('POST', 'DefaultFill', fillBody({
    templatePath: 'D:\\Lib\\CustomTheme\\Family\\12x36_Templates\\2_3\\thumbnail\\5.jpg',
    photos: ['D:/Shoot/h1.jpg', 'D:/Shoot/v1.jpg'], resolution: 300, save_option: false,
  }));
  assert.deepEqual([reply.status, reply.json], [200, { status: true, msg: '' }]);
  assert.ok(peer.scripts[0].includes('"D:/Lib/CustomTheme/Family/12x36_Templates/2_3/5.sa"'));
  checkCustomPageSheet(peer.photoshop);
  assert.ok(engine.stdout().includes("D:/Lib/CustomTheme/Family/12x36_Templates/2_3/5.sa "
    + "['D:/Shoot/h1.jpg', 'D:/Shoot/v1.jpg'] ['H', 'V'] [12, 36, 300] false false\n"), engine.stdout());
});

test('/photoshop-status answers null when the script gives nothing usable', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  let answer = null;
  await engine.peer({ answerScript: () => answer });
  for (const [label, scriptAnswer] of [['empty result', { ok: '' }], ['not JSON', { ok: 'Adobe Photoshop' }],
    ['script error', { error: 'General Photoshop error occurred.' }]]) {
    answer = scriptAnswer;
    const reply = await engine.call('GET', 'photoshop-status');
    assert.deepEqual([reply.status, reply.text], [200, 'null'], label);
  }
});

test('requests /DefaultFill cannot carry out answer 500 and leave the Engine serving', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  let answer = null;
  const peer = await engine.peer({ answerScript: () => answer });
  const cases = [
    ['size without an x', fillBody({ size: '12' }), false],
    ['size not numbers', fillBody({ size: 'axb' }), false],
    ['photoinfo not an object', fillBody({ photoinfo: ['H'] }), false],
    ['stock path too short', fillBody({ templatePath: 'D:/Lib/a.jpg' }), false],
    ['custom page path without two slashes', fillBody({ templatePath: 'thumbnail.jpg' }), false],
    ['Photoshop reports a script error', fillBody(), true],
  ];
  for (const [label, body, reachesPhotoshop] of cases) {
    answer = { error: 'General Photoshop error occurred.' };
    const before = peer.scripts.length;
    const reply = await engine.call('POST', 'DefaultFill', body);
    assert.deepEqual([reply.status, reply.text], [500, 'Internal Server Error'], label);
    assert.equal(peer.scripts.length - before, reachesPhotoshop ? 1 : 0, label);
  }
  answer = { ok: 'undefined' };
  assert.equal((await engine.call('POST', 'DefaultFill', fillBody({ size: ' 8 x 24 ' }))).text, '{"status":true,"msg":""}');
  assert.ok(peer.scripts[peer.scripts.length - 1].includes("[8, 24, '300']"));
});
