// Page test harness: the program's packed asset registry served on
// 127.0.0.1 by the shell's own serving code (same bytes, same content
// security policy), Chromium driven through playwright-core, and a fake of
// the shell's page API installed before any page script runs.
//
//   const env = await startPages();             // server + browser
//   const p = await openPage(env, '/splashscreen.html', { answers });
//   await p.calls();                            // [{cmd, args, id}]
//   await p.fire('boot-progress', {...});       // an event from the back end
//   await p.answer('run_boot_sequence', [{ err: 'SERVER_DOWN' }]);
//   await env.close();
//
// Answers are scripted per command name as a list of specs, used in turn
// (the last one stays): { ok: value } resolves, { err: value } rejects,
// { hold: true } stays pending until p.settle(id, spec); { delayMs } waits
// first; { events: [{ name, payload }] } fires events before answering;
// { callbacks: [{ arg, payload }] } calls the callback that the call handed
// over under that argument (the page API's transformCallback);
// { byArg: { arg, values, otherwise } } resolves with values[args[arg]]
// (otherwise when absent), a scripted folder tree for instance. Unscripted
// commands resolve with null.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';
import { makeSandbox } from '../../../tests/support/sandbox.mjs';

const repo = path.resolve(import.meta.dirname, '../../..');
export const buildDir = process.env.PELNARA_BUILD_DIR || path.join(repo, 'build');
export const serverBinary = path.join(buildDir, 'tools', 'page_server', 'pelnara_page_server');
export const haveServer = fs.existsSync(serverBinary);
export const skipReason = haveServer ? false : `page server not built (${serverBinary})`;

// The main page's screen tabs as index.html declares them: every enabled tab
// button in page order, with its data attributes ({tab, fragment, scripts,
// init}; the Album Design tab, part of the page, has no fragment).
export function screenTabs() {
  const html = fs.readFileSync(path.join(repo, 'desktop/ui/index.html'), 'utf8');
  const tabs = [];
  for (const [tag] of html.matchAll(/<button\b[^>]*>/g)) {
    if (!/\bclass="[^"]*\btab-btn\b/.test(tag) || /\sdisabled\b/.test(tag)) continue;
    tabs.push(Object.fromEntries([...tag.matchAll(/\sdata-([a-z]+)="([^"]*)"/g)].map((m) => [m[1], m[2]])));
  }
  return tabs;
}

export function catalogue() {
  return JSON.parse(fs.readFileSync(path.join(repo, 'desktop/config/commands.json'), 'utf8')).commands;
}

async function startServer(sandbox) {
  const child = spawn(serverBinary, ['0'], { env: sandbox.childEnv(), stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`page server exited with ${code}`)));
    lines.once('line', (line) => {
      const m = /^listening (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
      else reject(new Error(`page server said: ${line}`));
    });
  });
  return { base: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGTERM') };
}

// The server and the browser run in one sandbox: the browser keeps its
// profile, caches and key store there instead of in the user's home.
export async function startPages() {
  const sandbox = makeSandbox('pages');
  let server, browser;
  try {
    server = await startServer(sandbox);
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'], env: sandbox.childEnv(),
    });
  } catch (err) {
    if (server) server.stop();
    sandbox.remove();
    throw err;
  }
  return {
    base: server.base,
    browser,
    async close() {
      await browser.close().catch(() => {});
      server.stop();
      sandbox.remove();
    },
  };
}

// Runs in the page before its scripts: the fake page API and its recorder.
function installFake(answers) {
  const calls = [];
  const emitted = [];
  const listeners = new Map(); // event -> Map(id -> handler)
  const callbacks = new Map();
  const pending = new Map(); // call id -> {resolve, reject, cmd}
  const scripted = new Map(Object.entries(answers || {}));
  let nextId = 1;

  function nextSpec(cmd) {
    const list = scripted.get(cmd);
    if (!list || list.length === 0) return { ok: null };
    return list.length > 1 ? list.shift() : list[0];
  }
  function fire(event, payload) {
    const heard = listeners.get(event);
    if (!heard) return 0;
    for (const [id, handler] of [...heard]) handler({ event, id, payload });
    return heard.size;
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function play(spec, args, settle) {
    if (spec.delayMs) await sleep(spec.delayMs);
    for (const e of spec.events || []) {
      if (e.delayMs) await sleep(e.delayMs);
      fire(e.name, e.payload);
    }
    for (const c of spec.callbacks || []) {
      if (c.delayMs) await sleep(c.delayMs);
      const cb = callbacks.get(args && args[c.arg]);
      if (cb) cb(c.payload);
    }
    if (spec.hold) return;
    if (spec.byArg) {
      const { arg, values, otherwise = null } = spec.byArg;
      const key = args && args[arg];
      settle.resolve(Object.prototype.hasOwnProperty.call(values, key) ? values[key] : otherwise);
      return;
    }
    if ('err' in spec) settle.reject(spec.err);
    else settle.resolve(spec.ok === undefined ? null : spec.ok);
  }
  function invoke(cmd, args) {
    const id = nextId++;
    calls.push({ id, cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    return new Promise((resolve, reject) => {
      const settle = {
        resolve: (v) => { pending.delete(id); resolve(v); },
        reject: (v) => { pending.delete(id); reject(v); },
      };
      pending.set(id, Object.assign(settle, { args }));
      play(nextSpec(cmd), args, settle);
    });
  }
  function transformCallback(fn) {
    const id = nextId++;
    callbacks.set(id, fn);
    return id;
  }
  async function listen(event, handler) {
    // A scripted answer can make listening fail; the id is the fake's own.
    await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
    const eventId = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(eventId, handler);
    return () => {
      const heard = listeners.get(event);
      if (heard) heard.delete(eventId);
      return invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  }
  const emit = (event, payload) => {
    emitted.push({ event, payload: payload === undefined ? null : payload });
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  };
  const api = {
    core: {
      invoke,
      transformCallback,
      convertFileSrc: (p) => 'pelnara-asset://localhost/' + encodeURIComponent(String(p)),
    },
    event: { listen, emit, emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }) },
    app: { getVersion: () => invoke('plugin:app|version') },
    dialog: {
      open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
      save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
    },
    process: { relaunch: () => invoke('plugin:process|restart') },
    fs: { readDir: (path, options) => invoke('plugin:fs|read_dir', { path, options: options || {} }) },
    updater: {
      async check(options) {
        const found = await invoke('plugin:updater|check', options || {});
        if (!found) return null;
        return Object.assign({}, found, {
          downloadAndInstall(onEvent) {
            const handler = transformCallback((event) => { if (onEvent) onEvent(event); });
            return invoke('plugin:updater|download_and_install', { rid: found.rid, onEvent: handler });
          },
        });
      },
    },
  };
  Object.defineProperty(window, '__PELNARA__', { value: api, enumerable: true });
  Object.defineProperty(window, '__FAKE__', {
    value: {
      calls, emitted, fire,
      listenerCount: (event) => (listeners.get(event) ? listeners.get(event).size : 0),
      answer: (cmd, specs) => scripted.set(cmd, specs),
      settle: (id, spec) => {
        const p = pending.get(id);
        if (!p) return false;
        play(spec, p.args, p);
        return true;
      },
    },
  });
}

// The policy the program sends with its pages (configured one plus the
// registry's script hashes), as served for the splash page.
async function programPolicy(env) {
  const response = await fetch(env.base + '/splashscreen.html');
  return response.headers.get('content-security-policy');
}

// Opens a page of the registry. With fakeApi false the page gets no page API.
// With html, pagePath is answered with that markup under the program's
// policy (a host page for scripts of the registry that no page of its own
// loads on its own, such as bridge.js).
// With init, that function runs in the page before its scripts (stand-ins
// for the names other screens define).
// With clock true the page's timers are playwright's fake clock (p.page.clock),
// paused, so a timer fires only when the test runs the clock: a loaded machine
// cannot let it fire early, and "nothing more after runFor(500)" is exact.
// Scripted answers with delayMs and animation frames wait for the clock too;
// p.until runs it while waiting.
// With prepare, that function gets the page before it is opened (routes of
// the test's own, for instance).
export async function openPage(env, pagePath, { answers = {}, fakeApi = true, html, clock = false, init, prepare } = {}) {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  if (prepare) await prepare(page);
  if (html !== undefined) {
    const policy = await programPolicy(env);
    await page.route(env.base + pagePath, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', headers: { 'Content-Security-Policy': policy }, body: html }));
  }
  const consoleErrors = [];
  const pageErrors = [];
  const violations = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__CSP_VIOLATIONS__ ||= []).push(`${e.effectiveDirective} ${e.blockedURI}`);
    });
  });
  if (fakeApi) await page.addInitScript(installFake, answers);
  if (init) await page.addInitScript(init);
  // Every text the element with the id status-text shows, in order.
  await page.addInitScript(() => {
    const seen = (window.__STATUS_HISTORY__ = []);
    new MutationObserver(() => {
      const el = document.getElementById('status-text');
      if (el && seen[seen.length - 1] !== el.textContent) seen.push(el.textContent);
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  const response = await page.goto(env.base + pagePath);
  return {
    page,
    response,
    consoleErrors,
    pageErrors,
    violations: () => page.evaluate(() => window.__CSP_VIOLATIONS__ || []),
    calls: () => page.evaluate(() => window.__FAKE__.calls),
    statusHistory: () => page.evaluate(() => window.__STATUS_HISTORY__),
    commandCalls: async () => (await page.evaluate(() => window.__FAKE__.calls)).filter((c) => !c.cmd.startsWith('plugin:event|')),
    emitted: () => page.evaluate(() => window.__FAKE__.emitted),
    fire: (event, payload) => page.evaluate(([e, p]) => window.__FAKE__.fire(e, p), [event, payload]),
    listenerCount: (event) => page.evaluate((e) => window.__FAKE__.listenerCount(e), event),
    answer: (cmd, specs) => page.evaluate(([c, s]) => window.__FAKE__.answer(c, s), [cmd, specs]),
    settle: (id, spec) => page.evaluate(([i, s]) => window.__FAKE__.settle(i, s), [id, spec]),
    // until() that runs the page's clock while it waits, when it has one.
    until: (fn, options) => until(fn, { clock: clock ? page.clock : undefined, ...options }),
    close: () => context.close(),
  };
}

// Polls fn until it answers something truthy (or throws after the limit).
// With clock (the paused p.page.clock), each new look first runs the page's
// clock by stepMs instead of waiting: page time passes only while waiting,
// for what the page does on a timer.
export async function until(fn, { timeoutMs = 5000, what = 'condition', clock, stepMs = 25 } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    if (clock) await clock.runFor(stepMs);
    else await new Promise((r) => setTimeout(r, 25));
  }
}
