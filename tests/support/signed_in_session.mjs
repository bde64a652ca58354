// A signed-in session for a program that talks to the stand-in cloud: the
// cloud learns the key the program derives on this machine, and the tokens
// it issues are sealed into the sandbox's auth.json as the program keeps
// them. e2e_session_tool (tests/e2e/session_tool.cpp) derives and seals.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const sessionToolIn = (buildDir) => path.join(buildDir, 'tests', 'e2e', 'e2e_session_tool');

const runTool = (sessionTool, sandbox, tokens = []) =>
  JSON.parse(execFileSync(sessionTool, tokens, { env: sandbox.childEnv() }).toString());

// The machine-bound key, for the stand-in cloud's --machine-key.
export const machineKey = (sessionTool, sandbox) => runTool(sessionTool, sandbox).key;

// Signs `userId` in: tokens from the stand-in cloud (see start.mjs) into the
// application-data folder of `sandbox` (see sandbox.mjs).
export async function writeSignedInSession({ cloud, sandbox, sessionTool, userId = 42 }) {
  const tokens = await cloud.control('issue', { userId });
  const [at, rt] = runTool(sessionTool, sandbox, [tokens.access, tokens.refresh]).sealed;
  fs.mkdirSync(sandbox.appFolder, { recursive: true });
  fs.writeFileSync(path.join(sandbox.appFolder, 'auth.json'), JSON.stringify({ at, locked: true, rt }), { mode: 0o600 });
}
