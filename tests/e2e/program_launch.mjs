// Starting the real pelnara_studio for end-to-end tests: the real Engine,
// the stand-in cloud, a private Xvfb and sandbox, a signed-in session when
// asked, and a WebDriver session on the splash page that sees the boot.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startFakeCloud } from '../fakes/cloud/start.mjs';
import { startXvfb, startDriver, Session, x11Windows, isViewable } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { makeSandbox, removeFolder } from '../support/sandbox.mjs';
import { sessionToolIn, machineKey as machineKeyOf, writeSignedInSession } from '../support/signed_in_session.mjs';

export const buildDir = process.env.PELNARA_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
export const binary = path.join(buildDir, 'app', 'pelnara_studio');
const engineBinary = path.join(buildDir, 'app', 'bin', 'engine', 'Pelnara Engine');
const sessionTool = sessionToolIn(buildDir);
export const skip = ![binary, engineBinary, sessionTool].every((f) => fs.existsSync(f)) && 'program not built';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, check, ms = 30000) {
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
export function processesOf(appdata) {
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

// The shared parts of one test file: a folder for its sandboxes, the
// stand-in cloud and Xvfb.
export async function startWorld(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `pelnara-${prefix}-`));
  const machineKey = machineKeyOf(sessionTool, makeSandbox('session-tool', { under: root }));
  const cloud = await startFakeCloud({ machineKey });
  const xvfb = await startXvfb();
  return {
    root,
    cloud,
    xvfb,
    async stop() {
      xvfb.stop();
      await cloud.stop();
      removeFolder(root);
    },
  };
}

// Starts the program (a copy without the Engine when asked), listens to its
// splash page, then lets the update check answer so that the boot runs.
// `env` is added to the program's environment; `appFiles` (name -> text)
// are written into its application-data folder before it starts.
export async function launch(world, name, { signedIn, program = binary, env = {}, appFiles = {} }) {
  const { root, cloud, xvfb } = world;
  const feed = await heldFeed();
  const sandbox = makeSandbox(name, { under: root, cloud: cloud.base, storage: feed.url });
  Object.assign(sandbox.env, env);
  const appdata = sandbox.env.APPDATA;
  const folder = sandbox.appFolder;
  fs.mkdirSync(folder, { recursive: true });
  for (const [file, text] of Object.entries(appFiles)) fs.writeFileSync(path.join(folder, file), text);
  if (signedIn) await writeSignedInSession({ cloud, sandbox, sessionTool });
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
    sandbox,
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
export async function followBoot(session, ms = 30000) {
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

// Runs script text as an async function body in the current window: {ok}
// with its value or {failed} with its error (an `error` member would read
// as the driver's own).
export function run(session, body) {
  return session.executeAsync(`
    const done = arguments[arguments.length - 1];
    (async () => { ${body} })().then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ failed: String(e) }));`);
}

// One command of the page API, called from the current window.
export const invoke = (session, cmd, args = {}) =>
  run(session, `return await window.__PELNARA__.core.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});`);

// The main window's title on the X screen.
export const MAIN_TITLE = 'Pelnara Studio v13.7.1';

// The main window's X11 record, once it is on the screen.
export const mainWindowOnScreen = (display) => waitFor('the main window', () =>
  x11Windows(display).find((w) => w.name === MAIN_TITLE && isViewable(display, w.id)));

// Waits until the splash window has given way to the main window alone,
// drives that window and waits for its frame page to have loaded and for
// `ready` (a script expression) to hold. The window's handle.
export async function driveMainWindow(session, ready = 'true') {
  const [handle] = await waitFor('the main window to be driven', async () => {
    const all = await session.call('GET', '/window/handles');
    return all.length === 1 && all;
  });
  await session.call('POST', '/window', { handle });
  await waitFor('the frame', () => session.execute(`return document.readyState === 'complete' && !!(${ready})`));
  return handle;
}

// The handle of the `what` window opened beside the main one, once WebDriver
// sees it (not driven yet).
export const besideMainWindow = (session, what, mainHandle) => waitFor(`the ${what} window to be driven`, async () => {
  const all = await session.call('GET', '/window/handles');
  return all.length === 2 && all.find((h) => h !== mainHandle);
});

// Waits until the `what` window has closed and only the main one is left,
// then drives the main one again.
export async function backToMainWindow(session, what, mainHandle, ms) {
  await waitFor(`the ${what} window to close`, async () => {
    const all = await session.call('GET', '/window/handles');
    return all.length === 1 && all[0] === mainHandle;
  }, ms);
  await session.call('POST', '/window', { handle: mainHandle });
}

// Keeps a screenshot of the current window as build/e2e/<name>.png.
export async function keepScreenshot(session, name) {
  const png = await session.call('GET', '/screenshot');
  fs.mkdirSync(path.join(buildDir, 'e2e'), { recursive: true });
  fs.writeFileSync(path.join(buildDir, 'e2e', `${name}.png`), Buffer.from(png, 'base64'));
}
