#!/usr/bin/env node
// Runs the built program on the user's display against the stand-in cloud,
// signed in, in a private sandbox (home, application data, XDG folders and
// loopback hosts), until the program ends; then ends the cloud and removes
// the sandbox. `scripts/run --stand-in` calls it after the build.
//
//   node tools/stand_in/run.mjs [--under <folder>]
//
// The build tree is PELNARA_BUILD_DIR (build/ by default); the sandbox is
// made in --under (build/stand-in/ by default).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { startFakeCloud } from '../../tests/fakes/cloud/start.mjs';
import { makeSandbox } from '../../tests/support/sandbox.mjs';
import { sessionToolIn, machineKey, writeSignedInSession } from '../../tests/support/signed_in_session.mjs';

const repo = path.resolve(import.meta.dirname, '../..');

function parseArgs(args) {
  if (args.length === 0) return { under: path.join(repo, 'build', 'stand-in') };
  if (args.length === 2 && args[0] === '--under') return { under: path.resolve(args[1]) };
  throw new Error(`usage: node tools/stand_in/run.mjs [--under <folder>] (got: ${args.join(' ')})`);
}

async function main() {
  const { under } = parseArgs(process.argv.slice(2));
  const buildDir = path.resolve(process.env.PELNARA_BUILD_DIR || path.join(repo, 'build'));
  const program = path.join(buildDir, 'app', 'pelnara_studio');
  const sessionTool = sessionToolIn(buildDir);
  for (const file of [program, sessionTool]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: build first (bash scripts/build)`);
  }

  fs.mkdirSync(under, { recursive: true });
  const keySandbox = makeSandbox('stand-in-key', { under });
  const key = machineKey(sessionTool, keySandbox);
  keySandbox.remove();
  const cloud = await startFakeCloud({ machineKey: key });
  const sandbox = makeSandbox('stand-in', { under, cloud: cloud.base, storage: cloud.base });
  try {
    await writeSignedInSession({ cloud, sandbox, sessionTool });
    console.log(`stand-in cloud at ${cloud.base}; the program's sandbox is ${sandbox.root}`);
    // The sandbox has its own runtime folder: a Wayland display named
    // relative to the user's one is given by its full path.
    const { WAYLAND_DISPLAY: wayland, XDG_RUNTIME_DIR: runtime } = process.env;
    const display = wayland && runtime && !path.isAbsolute(wayland) ? { WAYLAND_DISPLAY: path.join(runtime, wayland) } : {};
    const child = spawn(program, [], { env: sandbox.childEnv(display), stdio: 'inherit' });
    const ended = once(child, 'exit');
    // Ctrl-C or a stop ends the program first, so that it ends its Engine.
    const stop = () => child.kill('SIGTERM');
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, stop);
    const [code, signal] = await ended;
    process.exitCode = signal ? 1 : code;
  } finally {
    await cloud.stop();
    sandbox.remove();
  }
}

main().catch((e) => {
  console.error(`stand-in run: ${e.message}`);
  process.exitCode = 1;
});
