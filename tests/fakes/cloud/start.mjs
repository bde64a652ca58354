// Starts the stand-in cloud as a child process for JS tests.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const SERVER = fileURLToPath(new URL('./server.mjs', import.meta.url));

export async function startFakeCloud({ machineKey, rsaBits } = {}) {
  const args = [SERVER];
  if (machineKey) args.push('--machine-key', machineKey);
  if (rsaBits) args.push('--rsa-bits', String(rsaBits));
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await once(lines, 'line');
  const { port } = JSON.parse(first);
  const base = `http://127.0.0.1:${port}`;
  const control = async (name, body) => {
    const res = await fetch(`${base}/__control/${name}`, body === undefined
      ? {}
      : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    const out = await res.json();
    if (!res.ok) throw new Error(`control ${name}: ${out.detail}`);
    return out;
  };
  return {
    port,
    base,
    control,
    async stop() {
      lines.close();
      child.kill('SIGTERM');
      // A Ctrl-C in a terminal may have ended it already (by signal).
      if (child.exitCode === null && child.signalCode === null) await once(child, 'exit');
    },
  };
}
