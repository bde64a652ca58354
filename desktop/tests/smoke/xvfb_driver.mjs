// Starts a private Xvfb and WebKitWebDriver, and speaks just enough of the
// WebDriver protocol to drive pelnara_studio (started with --automation).
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
    proc.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    proc.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display, stop: () => proc.kill('SIGTERM') };
}

// The driver, and the program it starts, run in `sandbox` (see
// tests/support/sandbox.mjs). A fresh sandbox per start keeps the program
// from meeting another running instance on the single-instance socket (it
// would hand over and end at once); a test that makes a second start passes
// the same sandbox to both.
export async function startDriver(display, sandbox) {
  if (!sandbox) throw new Error('the driver needs a sandbox for the program it starts');
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: sandbox.childEnv({ DISPLAY: display, GDK_BACKEND: 'x11' }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(`${base}/status`);
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return { base, stop: () => proc.kill('SIGTERM') };
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  static async create(base, binary, env = {}) {
    const body = {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } },
      },
    };
    const r = await fetch(`${base}/session`, { method: 'POST', body: JSON.stringify(body), headers: { 'content-type': 'application/json' } });
    const json = await r.json();
    if (!json.value || !json.value.sessionId) throw new Error(`session refused: ${JSON.stringify(json)}`);
    return new Session(base, json.value.sessionId);
  }
  async call(method, path, body) {
    const r = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (json.value && json.value.error) throw new Error(`${path}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  }
  execute(script, args = []) {
    return this.call('POST', '/execute/sync', { script, args });
  }
  executeAsync(script, args = []) {
    return this.call('POST', '/execute/async', { script, args });
  }
  close() {
    return this.call('DELETE', '');
  }
}

// Top-level windows of the display with their names and geometry.
export function x11Windows(display) {
  const out = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } }).toString();
  const found = [];
  for (const line of out.split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) "([^"]*)":.*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
    if (m) found.push({ id: m[1], name: m[2], width: +m[3], height: +m[4], x: +m[5], y: +m[6] });
  }
  return found;
}

export function isViewable(display, id) {
  const out = execFileSync('xwininfo', ['-id', id], { env: { ...process.env, DISPLAY: display } }).toString();
  return /Map State: IsViewable/.test(out);
}
