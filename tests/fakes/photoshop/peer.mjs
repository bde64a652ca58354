// Stand-in Photoshop automation peer: serves the class socket of the
// automation registry, answers FullName, records every script it is sent and
// runs it in the fake object model.
//
//   node tests/fakes/photoshop/peer.mjs --registry <folder> --sandbox <folder>
//        [--class Photoshop.Application] [--record <folder>]
// prints "ready <socket path>" once it listens, and runs until killed.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { createPhotoshop } from './model.mjs';

const MAX_REQUEST_BYTES = 64 << 20;

export const FULL_NAME = 'C:\\Program Files\\Adobe\\Adobe Photoshop 2024\\Photoshop.exe';

export async function startPeer({ registry, sandbox, className = 'Photoshop.Application', record = null,
  photoshop = createPhotoshop({ sandbox }), answerScript = null } = {}) {
  fs.mkdirSync(registry, { recursive: true, mode: 0o700 });
  const socketPath = path.join(registry, className);
  fs.rmSync(socketPath, { force: true });
  const scripts = [];

  function answer(request) {
    if (request && typeof request.get === 'string') {
      if (request.get === 'FullName') return { ok: FULL_NAME };
      return { error: `unknown property ${request.get}` };
    }
    if (request && request.call === 'DoJavaScript' && typeof request.arg === 'string') {
      scripts.push(request.arg);
      if (record) fs.writeFileSync(path.join(record, `script-${String(scripts.length).padStart(3, '0')}.jsx`), request.arg);
      if (answerScript) return answerScript(request.arg);
      try {
        return { ok: photoshop.runScript(request.arg) };
      } catch (e) {
        return { error: `General Photoshop error occurred. ${e && e.message ? e.message : e}` };
      }
    }
    return { error: 'unknown request' };
  }

  const server = net.createServer((socket) => {
    let buffer = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      buffer += chunk;
      if (buffer.length > MAX_REQUEST_BYTES) { socket.destroy(); return; }
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, newline);
        buffer = buffer.slice(newline + 1);
        let request = null;
        try { request = JSON.parse(line); } catch { /* answered as unknown */ }
        socket.write(`${JSON.stringify(answer(request))}\n`);
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, resolve);
  });
  return {
    socketPath, scripts, photoshop,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const args = {};
  for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  if (!args.registry || !args.sandbox) {
    console.error('usage: peer.mjs --registry <folder> --sandbox <folder> [--class <name>] [--record <folder>]');
    process.exit(2);
  }
  if (args.record) fs.mkdirSync(args.record, { recursive: true });
  const peer = await startPeer({ registry: args.registry, sandbox: args.sandbox, className: args.class,
    record: args.record ?? null });
  console.log(`ready ${peer.socketPath}`);
}
