// The real pelnara_studio with the real Engine and the stand-in cloud under a
// private Xvfb: the staged boot from the splash to the main window, the
// Engine time-out, the sign-in panel, and the Engine ended at exit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startFakeCloud } from '../fakes/cloud/start.mjs';
import { startXvfb, startDriver, Session, x11Windows, isViewable } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { makeSandbox, removeFolder } from '../support/sandbox.mjs';

const buildDir = process.env.PELNARA_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
const binary = path.join(buildDir, 'app', 'pelnara_studio');
const engineBinary = path.join(buildDir, 'app', 'bin', 'engine', 'Pelnara Engine');
const sessionTool = path.join(buildDir, 'tests', 'e2e', 'e2e_session_tool');
const skip = ![binary, engineBinary, sessionTool].every((f) => fs.existsSync(f)) && 'program not built';

let xvfb, cloud, root, machineKey;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A storage host whose update feed answers only when released, so that the
// test can listen to the splash page before its boot starts.
function heldFeed() {
  let release;
  const released = new Promise((r) => { release = r; });
  const server = http.createServer(async (req, res) => {
    await released;
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('no feed');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`,
    release,
    close: () => server.close(),
  })));
}

// Processes started with our APPDATA, by executable name.
function processesOf(appdata) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (!env.includes(`APPDATA=${appdata}`)) continue;
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z') continue;
      found.push({ pid: Number(pid), exe: path.basename(fs.readlinkSync(`/proc/${pid}/exe`)) });
    } catch {}
  }
  return found;
}

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelnara-boot-e2e-'));
  machineKey = JSON.parse(execFileSync(sessionTool, { env: makeSandbox('session-tool', { under: root }).childEnv() }).toString()).key;
  cloud = await startFakeCloud({ machineKey });
  xvfb = await startXvfb();
});

after(async () => {
  if (xvfb) xvfb.stop();
  if (cloud) await cloud.stop();
  if (root) removeFolder(root);
});

// Starts the program (a copy without the Engine when asked), listens to its
// splash page, then lets the update check answer so that the boot runs.
async function launch(name, { signedIn, program = binary }) {
  const feed = await heldFeed();
  const sandbox = makeSandbox(name, { under: root, cloud: cloud.base, storage: feed.url });
  const appdata = sandbox.env.APPDATA;
  const folder = sandbox.appFolder;
  fs.mkdirSync(folder, { recursive: true });
  if (signedIn) {
    const tokens = await cloud.control('issue', { userId: 42 });
    const sealed = JSON.parse(execFileSync(sessionTool, [tokens.access, tokens.refresh], { env: sandbox.childEnv() }).toString()).sealed;
    fs.writeFileSync(path.join(folder, 'auth.json'), JSON.stringify({ at: sealed[0], locked: true, rt: sealed[1] }), { mode: 0o600 });
  }
  const driver = await startDriver(xvfb.display, sandbox);
  const session = await Session.create(driver.base, program);
  await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const api = window.__PELNARA__;
    window.__boot = { percents: [], outcome: null };
    const invoke = api.core.invoke;
    api.core.invoke = (cmd, args) => {
      const answer = invoke(cmd, args);
      if (cmd === 'run_boot_sequence') {
        answer.then((v) => { window.__boot.outcome = { ok: v }; }, (e) => { window.__boot.outcome = { error: String(e) }; });
      }
      return answer;
    };
    api.event.listen('boot-progress', (e) => window.__boot.percents.push(e.payload.percent)).then(() => done(null));`);
  feed.release();
  return {
    appdata,
    session,
    async stop() {
      await session.close().catch(() => {});
      driver.stop();
      feed.close();
      for (const p of processesOf(appdata)) try { process.kill(p.pid, 'SIGKILL'); } catch {}
    },
  };
}

// Polls the splash page's record until the boot answers or the page is gone.
async function followBoot(session, ms = 30000) {
  let last = { percents: [], outcome: null };
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      last = await session.execute('return window.__boot');
    } catch {
      return { ...last, closed: true };
    }
    if (last.outcome) return last;
    await sleep(25);
  }
  throw new Error(`the boot did not end: ${JSON.stringify(last)}`);
}

test('a signed-in start boots to the main window and the Engine ends at exit', { skip }, async () => {
  const run = await launch('full', { signedIn: true });
  try {
    const seen = await followBoot(run.session);
    assert.deepEqual(seen.percents, [10, 30, 45, 60, 95, 100]);
    const main = await waitFor('the main window', () =>
      x11Windows(xvfb.display).find((w) => w.name === 'Pelnara Studio v13.7.1' && isViewable(xvfb.display, w.id)));
    assert.equal(main.height, 270);
    await waitFor('the splash to close', () =>
      !x11Windows(xvfb.display).some((w) => w.name === 'Pelnara Studio' && w.width === 550 && isViewable(xvfb.display, w.id)));

    const processes = processesOf(run.appdata);
    const studio = processes.find((p) => p.exe === 'pelnara_studio');
    const engine = processes.find((p) => p.exe === 'Pelnara Engine');
    assert.ok(studio && engine, JSON.stringify(processes));
    process.kill(studio.pid, 'SIGTERM');
    await waitFor('the Engine to end', () => !processesOf(run.appdata).some((p) => p.pid === engine.pid), 10000);
  } finally {
    await run.stop();
  }
});

test('the main window takes the compact size it is given and stays on the screen', { skip }, async () => {
  const run = await launch('compact', { signedIn: true });
  try {
    await followBoot(run.session);
    const mainTitle = 'Pelnara Studio v13.7.1';
    const main = await waitFor('the main window', () =>
      x11Windows(xvfb.display).find((w) => w.name === mainTitle && isViewable(xvfb.display, w.id)));
    const handles = await waitFor('the main window to be driven', async () => {
      const all = await run.session.call('GET', '/window/handles');
      return all.length === 1 && all;
    });
    await run.session.call('POST', '/window', { handle: handles[0] });
    for (const [width, height] of [[1200, 95], [1100, 400], [1200, 95]]) {
      const answer = await run.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        window.__PELNARA__.core.invoke('resize_window_command', { width: ${width}, height: ${height} })
          .then((v) => done({ ok: v }), (e) => done({ error: String(e) }));`);
      assert.deepEqual(answer, { ok: null });
      // The 1280 x 800 screen of Xvfb: centred, above the bottom edge.
      const want = { width, height, x: Math.round((1280 - width) / 2) - 7, y: 800 - height - 70 };
      const seen = await waitFor(`the main window at ${width} x ${height}`, () => {
        const w = x11Windows(xvfb.display).find((x) => x.id === main.id);
        return w && w.width === width && w.height === height && w.x === want.x && w.y === want.y && w;
      }, 5000).catch(() => x11Windows(xvfb.display).find((x) => x.id === main.id));
      console.log(execFileSync('xprop', ['-id', main.id, 'WM_NORMAL_HINTS'], { env: { ...process.env, DISPLAY: xvfb.display } }).toString());
      assert.deepEqual({ width: seen.width, height: seen.height, x: seen.x, y: seen.y }, want);
      assert.ok(seen.y + seen.height <= 800);
    }
  } finally {
    await run.stop();
  }
});

test('without a stored session the splash offers sign-in', { skip }, async () => {
  const run = await launch('signin', { signedIn: false });
  try {
    const seen = await followBoot(run.session);
    assert.deepEqual(seen.percents, [10, 30]);
    assert.match(seen.outcome.error, /LOGIN_REQUIRED/);
    const shown = await waitFor('the sign-in panel', () =>
      run.session.execute("return !document.getElementById('login-state').classList.contains('hidden')"));
    assert.ok(shown);
    const panel = await run.session.execute(
      "return [document.getElementById('loading-state').classList.contains('hidden'), document.getElementById('percent-text').textContent]");
    assert.deepEqual(panel, [true, '30%']);
    await sleep(500);  // let the web view paint the panel it now shows
    const png = await run.session.call('GET', '/screenshot');
    fs.mkdirSync(path.join(buildDir, 'e2e'), { recursive: true });
    fs.writeFileSync(path.join(buildDir, 'e2e', 'splash-sign-in.png'), Buffer.from(png, 'base64'));
  } finally {
    await run.stop();
  }
});

test('with the Engine missing the boot fails with the Engine time-out', { skip }, async () => {
  const bare = fs.mkdtempSync(path.join(root, 'no-engine-'));
  const program = path.join(bare, 'pelnara_studio');
  fs.copyFileSync(binary, program);
  fs.chmodSync(program, 0o755);
  const run = await launch('no-engine', { signedIn: true, program });
  try {
    const seen = await followBoot(run.session, 40000);
    assert.deepEqual(seen.percents, [10]);
    assert.match(seen.outcome.error, /Pelnara_ENGINE_TIMEOUT/);
  } finally {
    await run.stop();
  }
});
