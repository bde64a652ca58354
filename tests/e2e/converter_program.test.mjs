// The Converter screen in the real pelnara_studio under Xvfb, through
// WebDriver on the main window, with the real Engine: a folder picked in the
// dialog (answered through PELNARA_DIALOG_PROGRAM) is listed by "Add Folder",
// its documents previewed and converted, and the file that cannot be
// converted is shown as failed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skip, waitFor, startWorld, launch, followBoot, run, driveMainWindow } from './program_launch.mjs';
import { solidPsd } from '../support/images.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('converter-e2e'); });
after(async () => { if (world) await world.stop(); });

test('Add Folder and Start Convert in the real program: one file converted, one shown as failed', { skip }, async () => {
  const photos = fs.mkdtempSync(path.join(world.root, 'psd-set-'));
  fs.writeFileSync(path.join(photos, 'good.psd'), solidPsd(64, 48, [200, 40, 10]));
  fs.writeFileSync(path.join(photos, 'broken.psd'), Buffer.from('8BPS but nothing after it'));
  fs.writeFileSync(path.join(photos, 'notes.txt'), 'not a document');
  const dialogProgram = path.join(world.root, 'answer-dialog.sh');
  fs.writeFileSync(dialogProgram,
    `#!/bin/sh\ncase "$1" in\n  *'"openFolder"'*) printf '"%s"' '${photos}' ;;\n  *) printf 'null' ;;\nesac\n`, { mode: 0o755 });

  const program = await launch(world, 'converter', { signedIn: true, env: { PELNARA_DIALOG_PROGRAM: dialogProgram } });
  const { session } = program;
  try {
    await followBoot(session);
    await driveMainWindow(session, "document.querySelector('.tab-btn[data-tab=\"converter\"]')");
    // The Engine answers once it has announced its port.
    await waitFor('the Engine', async () => {
      const r = await run(session, "return await window.electronAPI.checkPsdProgress('no-such-task');");
      return r.ok && r.ok.message === 'Task not found';
    }, 60000);

    await session.execute("document.querySelector('.tab-btn[data-tab=\"converter\"]').click()");
    await waitFor('the Converter screen', () => session.execute(
      "return document.getElementById('converterEmptyTitle')?.textContent === 'Drop PSD Files Here'"));
    await session.execute("document.getElementById('converterAddFolder').click()");

    const cards = () => session.execute(`return [...document.querySelectorAll('#converterGrid .converter-card')].map((c) => ({
      name: c.querySelector('.converter-name').textContent,
      state: c.querySelector('.converter-state').textContent,
      preview: c.querySelector('img') ? 'image' : c.querySelector('.converter-broken') ? 'broken' : 'spinner',
      size: c.querySelector('.converter-size').textContent }))`);
    const queued = await waitFor('previews and sizes', async () => {
      const list = await cards();
      return list.length === 2 && list.every((c) => c.preview !== 'spinner' && c.size !== 'Calculating...') && list;
    });
    assert.deepEqual(queued.map((c) => [c.name, c.state, c.preview]),
      [['broken.psd', 'PENDING', 'broken'], ['good.psd', 'PENDING', 'image']]);
    const previewSize = await run(session, `
      const img = document.querySelector('#converterGrid img');
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];`);
    assert.deepEqual(previewSize, { ok: [200, 200] });

    await session.execute("document.getElementById('converterStart').click()");
    const done = await waitFor('the results', async () => {
      const list = await cards();
      return list.every((c) => c.state !== 'PENDING') && list;
    }, 60000);
    assert.deepEqual(done.map((c) => [c.name, c.state]), [['broken.psd', 'FAILED'], ['good.psd', 'DONE']]);
    assert.equal(await session.execute("return document.getElementById('converterSummary').textContent"),
      '1 of 2 files converted, 1 failed.');
    const reason = await session.execute(
      "return document.querySelector('#converterGrid .converter-card .converter-state').title");
    assert.match(reason, /Error: /);

    // Written beside its source, a JPEG of the document's size.
    const jpeg = fs.readFileSync(path.join(photos, 'good.jpg'));
    assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);
    assert.ok(!fs.existsSync(path.join(photos, 'broken.jpg')));
  } finally {
    await program.stop();
  }
});
