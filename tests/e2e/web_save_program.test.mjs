// The web-view policy of the real program under Xvfb, through WebDriver on
// the main window: a picture that a page hands out as a download is saved
// where the save dialog (PELNARA_DIALOG_PROGRAM) answers, under the name the
// page proposed; links and scripted navigations to another origin leave the
// main window on its page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { skip, sleep, waitFor, startWorld, launch, followBoot, driveMainWindow } from './program_launch.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('web-save-e2e'); });
after(async () => { if (world) await world.stop(); });

// A 1 x 1 PNG.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';

// A loopback page of another origin that counts its visitors.
function otherOrigin() {
  let hits = 0;
  const server = http.createServer((req, res) => {
    hits += 1;
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<p>elsewhere</p>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/page`,
    hits: () => hits,
    close: () => server.close(),
  })));
}

test('a page download is saved through the save dialog; the main window stays on its pages', { skip }, async () => {
  const picked = path.join(world.root, 'saved', 'QR from the page.png');
  fs.mkdirSync(path.dirname(picked), { recursive: true });
  const dialogLog = path.join(world.root, 'dialog.json');
  const dialogProgram = path.join(world.root, 'dialog.sh');
  fs.writeFileSync(dialogProgram, `#!/bin/sh\nprintf '%s' "$1" > '${dialogLog}'\nprintf '["%s"]' '${picked}'\n`, { mode: 0o755 });
  const elsewhere = await otherOrigin();
  const program = await launch(world, 'web-save', { signedIn: true, env: { PELNARA_DIALOG_PROGRAM: dialogProgram } });
  const { session } = program;
  try {
    await followBoot(session);
    await driveMainWindow(session);
    const mainUrl = await session.execute('return location.href');
    assert.equal(mainUrl, 'pelnara-app://localhost/index.html');

    const clickLink = (href, download) => session.execute(`
      const a = document.createElement('a');
      a.href = arguments[0];
      if (arguments[1]) a.download = arguments[1];
      document.body.append(a);
      a.click();
      a.remove();
      return true;`, [href, download]);

    await clickLink(`data:image/png;base64,${PNG_BASE64}`, 'Pelnara_QRCode.png');
    await waitFor('the saved picture', () => fs.existsSync(picked), 15000);
    assert.deepEqual(fs.readFileSync(picked), Buffer.from(PNG_BASE64, 'base64'));
    const asked = JSON.parse(fs.readFileSync(dialogLog, 'utf8'));
    assert.equal(asked.kind, 'save');
    assert.equal(asked.defaultPath, 'Pelnara_QRCode.png');

    // A link, a download link and a scripted navigation to another origin.
    await clickLink(elsewhere.url, null);
    await clickLink(elsewhere.url + '?qr', 'Pelnara_QRCode.png');
    await session.execute('location.href = arguments[0]; return true;', [elsewhere.url + '?script']);
    await sleep(1500);
    assert.equal(await session.execute('return location.href'), mainUrl);
    assert.equal(await session.execute("return typeof window.electronAPI"), 'object');
    assert.equal(elsewhere.hits(), 0);
    assert.deepEqual(fs.readdirSync(path.dirname(picked)), [path.basename(picked)]);
  } finally {
    await program.stop();
    elsewhere.close();
  }
});
