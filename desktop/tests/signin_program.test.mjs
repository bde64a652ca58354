// The browser sign-in with the real program under a private Xvfb: the
// splash page starts it, the opener stand-in records the sign-in page, a
// second start of the program hands the page's link to the running instance,
// and the page hears "deep-link-login-success"; the same link again is a
// replay and ends in "login-error".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startXvfb, startDriver, Session } from './smoke/xvfb_driver.mjs';
import { startFakeCloud } from '../../tests/fakes/cloud/start.mjs';
import { makeSandbox } from '../../tests/support/sandbox.mjs';

const buildDir = process.env.PELNARA_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
const binary = path.join(buildDir, 'app', 'pelnara_studio');
const haveProgram = fs.existsSync(binary);
const skip = !haveProgram && 'program not built';

let xvfb, driver, session, cloud, sandbox, root;

before(async () => {
  if (!haveProgram) return;
  cloud = await startFakeCloud();
  // The program and its second start share one sandbox: the second start
  // must find the first instance's single-instance socket.
  sandbox = makeSandbox('signin', { cloud: cloud.base });
  root = sandbox.root;
  const recorder = path.join(root, 'opener');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(root, 'opened.log')}'\n`, { mode: 0o700 });
  sandbox.env.PELNARA_OPENER = recorder;
  xvfb = await startXvfb();
  driver = await startDriver(xvfb.display, sandbox);
  session = await Session.create(driver.base, binary);
  for (let i = 0; i < 100; i++) {
    if (await session.execute('return !!window.__PELNARA__')) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  // Record both events in the page as they arrive.
  await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__signin = [];
    const api = window.__PELNARA__;
    Promise.all(['deep-link-login-success', 'login-error'].map((name) =>
      api.event.listen(name, (e) => window.__signin.push([e.event, e.payload]))))
      .then(() => done(true), (err) => done(String(err)));`);
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  if (xvfb) xvfb.stop();
  if (cloud) await cloud.stop();
  if (sandbox) sandbox.remove();
});

async function pageEvents(count) {
  for (let i = 0; i < 100; i++) {
    const events = await session.execute('return window.__signin');
    if (events.length >= count) return events;
    await new Promise((r) => setTimeout(r, 100));
  }
  return session.execute('return window.__signin');
}

function secondStart(link) {
  const out = spawnSync(binary, [link], {
    env: sandbox.childEnv({ DISPLAY: xvfb.display, GDK_BACKEND: 'x11' }),
    timeout: 20000,
  });
  assert.equal(out.status, 0, `second start: ${out.stderr}`);
}

test('sign-in round trip through the browser and a second start', { skip }, async () => {
  const answer = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__PELNARA__.core.invoke('open_browser_login').then((v) => done({ ok: v }), (e) => done({ error: String(e) }));`);
  assert.deepEqual(answer, { ok: null });

  const appFolder = sandbox.appFolder;
  const pending = fs.readFileSync(path.join(appFolder, 'login_state.temp'), 'utf8');
  assert.match(pending, /^state_\d{13}$/);
  const opened = fs.readFileSync(path.join(root, 'opened.log'), 'utf8').trim().split('\n');
  assert.deepEqual(opened, [`${cloud.base}/login/?source=desktop&state=${pending}`]);

  // The browser follows the sign-in page to a link of the program's scheme.
  const page = await fetch(opened[0], { redirect: 'manual' });
  assert.equal(page.status, 302);
  const link = page.headers.get('location');
  assert.match(link, /^pelnara:\/\/auth\/callback\?/);

  secondStart(link);
  assert.deepEqual(await pageEvents(1), [['deep-link-login-success', 'verified']]);
  assert.equal(fs.existsSync(path.join(appFolder, 'login_state.temp')), false);
  const authText = fs.readFileSync(path.join(appFolder, 'auth.json'), 'utf8');
  const auth = JSON.parse(authText);
  assert.deepEqual(Object.keys(auth), ['at', 'rt', 'v']);
  assert.equal(auth.v, '2.0_LOCKED');
  const access = new URL(link).searchParams.get('access');
  // Sealed: nonce, ciphertext and tag in Base64, never the token itself.
  assert.equal(Buffer.from(auth.at, 'base64').length, 12 + Buffer.byteLength(access) + 16);
  assert.equal(authText.includes(access), false);
  assert.equal(fs.statSync(path.join(appFolder, 'auth.json')).mode & 0o777, 0o600);

  // The same link once more is a replay.
  secondStart(link);
  assert.deepEqual((await pageEvents(2))[1], ['login-error', 'Unauthorized login source.']);
  assert.equal(fs.readFileSync(path.join(appFolder, 'auth.json'), 'utf8'), authText);
});
