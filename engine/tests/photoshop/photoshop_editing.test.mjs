// The sheet editing endpoints end to end: the real Engine, signed requests,
// and the stand-in peer as the running Photoshop.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import vm from 'node:vm';

import * as acorn from 'acorn';

import { runTool } from '../jscode/jscode_helpers.mjs';
import { NOT_RESPONDING, startEngine } from './photoshop_engine.mjs';

const HOSTILE_NAME = 'x"y\'z\\\\\u2028");alert(1);';
const EDITING = [['GET', 'swap-images'], ['POST', 'bg-change'], ['POST', 'change-image'], ['POST', 'ai-magic'],
  ['POST', 'add-clip-or-text']];
const PHOTOS_INFO = { photosPath: ['D:\\Shoot\\h1.jpg'], orientation: ['H'], horizontal: 1, vertical: 0, total: 1 };

// The value of the script's first declaration, parsed as ES3 and evaluated alone.
function firstValue(script) {
  const { init } = acorn.parse(script, { ecmaVersion: 3 }).body[0].declarations[0];
  const value = vm.runInNewContext(`(${script.slice(init.start, init.end)})`);
  return typeof value === 'string' ? value : JSON.parse(vm.runInNewContext('JSON.stringify(v)', { v: value }));
}

test('without a running Photoshop every editing endpoint answers the not-responding reply', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  for (const [method, endpoint] of EDITING) {
    for (const body of method === 'POST' ? [{}, { bg_path: 'D:/x', photoPath: 'D:/x', photosInfo: PHOTOS_INFO }]
      : [undefined]) {
      const reply = await engine.call(method, endpoint, body);
      assert.deepEqual([reply.status, reply.type, reply.text], [200, 'application/json', JSON.stringify(NOT_RESPONDING)],
        endpoint);
    }
  }
});

test('each editing endpoint runs its script and answers its replies', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  let answer = null;
  const peer = await engine.peer({ answerScript: (script) => answer ?? { ok: 'undefined' } });
  const clips = path.join(engine.sandbox, 'NORVO_CLIPS');
  fs.mkdirSync(clips);
  const cases = [
    ['GET', 'swap-images', undefined, { status: true, message: 'Swapped Successfully' }, 'Pelnara Swapped'],
    ['POST', 'bg-change', { bg_path: 'D:\\Lib\\BACKGROUNDS\\' }, { status: true, message: 'Background Swapped' },
      'var backgroundFolder = "D:/Lib/BACKGROUNDS";'],
    ['POST', 'change-image', { photoPath: 'D:\\Shoot\\h1.jpg' }, { status: true, message: 'Image Changed Successfully' },
      'var photoPath = "D:/Shoot/h1.jpg";'],
    ['POST', 'ai-magic', { photosInfo: PHOTOS_INFO, smart_object: true },
      { status: true, message: 'AI Magic Applied Successfully' },
      "var photosInfo = {'photosPath': ['D:\\\\Shoot\\\\h1.jpg'], 'orientation': ['H'], 'horizontal': 1, " +
      "'vertical': 0, 'total': 1};\nvar smartObject = true;"],
    ['POST', 'ai-magic', {}, { status: true, message: 'AI Magic Applied Successfully' }, 'var photosInfo = {};'],
    ['POST', 'add-clip-or-text', { path: clips }, { status: true, msg: 'Manual PSD Saved Successfully' },
      `var artFolder = "${clips}";\nvar dialogTitle = "Selecte Clip";\nvar stepSuffix = "(Clip Added)";`],
  ];
  for (const [method, endpoint, body, reply, part] of cases) {
    const before = peer.scripts.length;
    const got = await engine.call(method, endpoint, body);
    assert.deepEqual([got.status, got.text], [200, JSON.stringify(reply)], endpoint);
    assert.equal(peer.scripts.length - before, 1, endpoint);
    assert.ok(peer.scripts.at(-1).includes(part), `${endpoint}: ${part}`);
  }

  // A folder that does not exist never reaches Photoshop.
  for (const body of [{}, { path: path.join(engine.sandbox, 'none') }, { path: 3 }]) {
    const before = peer.scripts.length;
    const got = await engine.call('POST', 'add-clip-or-text', body);
    assert.deepEqual([got.status, got.json], [200, { status: false, message: 'Data not available.' }]);
    assert.equal(peer.scripts.length, before);
  }

  // Photoshop reports a script error.
  answer = { error: 'General Photoshop error occurred.' };
  const failures = [
    ['POST', 'ai-magic', { photosInfo: PHOTOS_INFO }, 200, '{"status":false,"message":"Execution Failed."}'],
    ['POST', 'add-clip-or-text', { path: clips }, 200, '{"status":false,"message":"Something went wrong."}'],
    ['GET', 'swap-images', undefined, 500, 'Internal Server Error'],
    ['POST', 'bg-change', {}, 500, 'Internal Server Error'],
    ['POST', 'change-image', {}, 500, 'Internal Server Error'],
  ];
  for (const [method, endpoint, body, status, text] of failures) {
    const got = await engine.call(method, endpoint, body);
    assert.deepEqual([got.status, got.text], [status, text], endpoint);
  }
  answer = null;
  assert.equal((await engine.call('GET', 'swap-images')).status, 200, 'the Engine still serves');
});

test('/ai-magic runs on a Photoshop attached afresh and leaves the cached one alone', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  const cached = await engine.peer({ className: 'Photoshop.Application.18' });
  assert.equal((await engine.call('GET', 'swap-images')).status, 200);
  assert.equal(cached.scripts.length, 1);
  // A second instance that the attach finds first (its class name sorts first).
  const fresh = await engine.peer({ className: 'Photoshop.Application' });
  const magic = await engine.call('POST', 'ai-magic', { photosInfo: PHOTOS_INFO });
  assert.deepEqual(magic.json, { status: true, message: 'AI Magic Applied Successfully' });
  assert.equal(fresh.scripts.length, 1);
  assert.ok(fresh.scripts[0].includes('Designed by Pelnara Studio'));
  assert.equal(cached.scripts.length, 1, 'the cached object did not run the AI magic');
  assert.equal((await engine.call('GET', 'swap-images')).status, 200);
  assert.deepEqual([cached.scripts.length, fresh.scripts.length], [2, 1], 'the other endpoints keep the cached object');
});

test('a hostile path stays one string literal in every rendered script', async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  const peer = await engine.peer({ answerScript: () => ({ ok: 'undefined' }) });
  // A real folder, so that /add-clip-or-text passes its existence check.
  fs.mkdirSync(path.join(engine.sandbox, HOSTILE_NAME));
  const hostile = `${engine.sandbox}/${HOSTILE_NAME}//`;
  const [form] = JSON.parse(runTool('forms', JSON.stringify([hostile])));
  for (const part of ['"y\'z/', '\u2028");alert(1);']) assert.ok(form.normalised.includes(part), part);
  for (const [endpoint, body] of [['bg-change', { bg_path: hostile }], ['change-image', { photoPath: hostile }],
    ['add-clip-or-text', { path: hostile }]]) {
    assert.equal((await engine.call('POST', endpoint, body)).status, 200, endpoint);
    assert.equal(firstValue(peer.scripts.at(-1)), form.normalised, endpoint);
  }
  const info = { photosPath: [hostile], orientation: [HOSTILE_NAME] };
  assert.equal((await engine.call('POST', 'ai-magic', { photosInfo: info })).json.status, true);
  assert.deepEqual(firstValue(peer.scripts.at(-1)), info);
  for (const script of peer.scripts) assert.ok(!/^alert\(1\)/m.test(script));
});
