// Attaching to the stand-in peer through the photoshop module: no socket,
// a live peer, a restarted peer, and a fill recorded and run by the peer.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import test from 'node:test';

import { buildLibrary } from '../../../tests/fakes/photoshop/library.mjs';
import { startPeer } from '../../../tests/fakes/photoshop/peer.mjs';
import { tool, toolEnv } from '../jscode/jscode_helpers.mjs';

const NOT_RESPONDING = { status: 'false', msg: 'Photoshop not responding....\n Open/Restart Photoshop.' };

function session(registry) {
  const child = spawn(tool, ['session'], { env: toolEnv({ PELNARA_AUTOMATION_DIR: registry }) });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async ask(command) {
      child.stdin.write(`${command}\n`);
      const { value } = await lines.next();
      return JSON.parse(value);
    },
    close() { child.stdin.end(); },
  };
}

test('attachment against the stand-in peer', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-attach-'));
  const registry = path.join(dir, 'registry');
  const sandbox = path.join(dir, 'sandbox');
  fs.mkdirSync(sandbox);
  buildLibrary(sandbox);
  const s = session(registry);
  try {
    assert.deepEqual(await s.ask('verify'), NOT_RESPONDING, 'no socket: Photoshop is not running');

    let peer = await startPeer({ registry, sandbox });
    assert.deepEqual(await s.ask('verify'), { attached: 'Photoshop.Application' });
    assert.deepEqual(await s.ask('status'),
      { status: true, appName: 'Adobe Photoshop', version: '25.1.0', majorVersion: '25', year: 'CC2024' });

    const body = { photos: ['D:\\Shoot\\h1.jpg', 'D:\\Shoot\\v1.jpg'],
      templatePath: 'D:\\Lib\\NORVO_DATA\\Wedding\\Pack_1\\12x36_Templates\\2_3\\a.jpg',
      photoinfo: { orientation: ['H', 'V'] }, resolution: '300', save_option: 'false' };
    assert.deepEqual(await s.ask(`fill ${JSON.stringify(body)}`), { status: true, msg: '' });
    const script = peer.scripts[peer.scripts.length - 1];
    for (const part of ['"D:/Lib/NORVO_DATA/12x36_Data/RAW_DATA/Pack_1/"', "['D:\\\\Shoot\\\\h1.jpg', 'D:\\\\Shoot\\\\v1.jpg']",
      "[12, 36, '300']", 'var saveOption = true;'])
      assert.ok(script.includes(part), part);
    const [sheet] = peer.photoshop.snapshot();
    assert.equal(sheet.name, 'Pelnara');
    assert.equal(sheet.layers.filter((l) => l.source && l.source.includes('Shoot')).length, 2);

    // Photoshop restarted: the stale object is dropped and the new one attached in the same request.
    await peer.close();
    peer = await startPeer({ registry, sandbox, answerScript: () => ({ ok: '' }) });
    assert.deepEqual(await s.ask('verify'), { attached: 'Photoshop.Application' });
    assert.equal(await s.ask('status'), null, 'an empty script result answers null');
    await peer.close();
    assert.deepEqual(await s.ask('status'), NOT_RESPONDING);
    assert.equal(await s.ask('pid'), null);
  } finally {
    s.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
