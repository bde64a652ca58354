// The real Engine in a sandbox of its own, with the automation registry and
// a sample library in it, for the tests of the Photoshop endpoints.
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { buildCustomPage, buildLibrary } from '../../../tests/fakes/photoshop/library.mjs';
import { startPeer } from '../../../tests/fakes/photoshop/peer.mjs';
import { buildDir } from '../jscode/jscode_helpers.mjs';
import { makeSandbox } from '../../../tests/support/sandbox.mjs';

export const NOT_RESPONDING = { status: 'false', msg: 'Photoshop not responding....\n Open/Restart Photoshop.' };
const ENGINE = path.join(buildDir, 'app', 'bin', 'engine', 'Pelnara Engine');

// The machine-bound key as both programs derive it: SHA-256 of the machine
// identifier and the salt, with the build's fallback identifier and salt.
function bridgeKey() {
  const settings = fs.readFileSync(path.join(buildDir, 'generated', 'include', 'pelnara', 'build_settings.hpp'), 'utf8');
  const setting = (name) => new RegExp(`${name} = "([^"]*)"`).exec(settings)[1];
  let id = '';
  try { id = fs.readFileSync('/etc/machine-id', 'utf8').replace(/\0+$/, '').trim(); } catch { /* fallback */ }
  if (!id) id = setting('fallback_machine_id');
  return crypto.createHash('sha256').update(id + setting('key_salt')).digest();
}
const KEY = bridgeKey();

// One Engine in a sandbox of its own, with the automation registry in it.
export async function startEngine() {
  const box = makeSandbox('psroutes');
  const dir = box.root;
  const registry = path.join(dir, 'registry');
  const sandbox = path.join(dir, 'sandbox');
  fs.mkdirSync(sandbox);
  buildLibrary(sandbox);
  buildCustomPage(sandbox);
  const child = spawn(ENGINE, [], {
    env: box.childEnv({ PELNARA_AUTOMATION_DIR: registry }),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => { stdout += chunk; });
  const port = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stderr });
    let errors = '';
    lines.on('line', (line) => {
      errors += `${line}\n`;
      if (line.includes('Uvicorn running on http://')) resolve(Number(line.slice(line.lastIndexOf(':') + 1).split(' ')[0]));
    });
    child.once('exit', (code) => reject(new Error(`Engine ended (${code}):\n${errors}`)));
  });
  let nonce = Date.now();
  const peers = [];
  return {
    registry, sandbox,
    stdout: () => stdout,
    // A signed request; `n` reuses a nonce, `suffix` is appended to the path.
    async call(method, endpoint, body, { n = String(++nonce), suffix = '' } = {}) {
      const signature = crypto.createHmac('sha256', KEY).update(`${endpoint}:${n}`).digest('hex');
      const reply = await fetch(`http://127.0.0.1:${port}/${endpoint}${suffix}`, {
        method, redirect: 'manual',
        headers: { 'X-Bridge-Nonce': n, 'X-Bridge-Signature': signature, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await reply.text();
      return { status: reply.status, type: reply.headers.get('content-type'), text, nonce: n,
        location: reply.headers.get('location'),
        json: reply.headers.get('content-type') === 'application/json' ? JSON.parse(text) : undefined };
    },
    async unsigned(endpoint) {
      return (await fetch(`http://127.0.0.1:${port}/${endpoint}`)).json();
    },
    async peer(options = {}) {
      const peer = await startPeer({ registry, sandbox, ...options });
      peers.push(peer);
      return peer;
    },
    async stop() {
      for (const peer of peers) await peer.close();
      child.stdin.end();
      if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
      box.remove();
    },
  };
}
