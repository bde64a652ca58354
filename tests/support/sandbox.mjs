// The private environment of a program started by a test: its own home,
// application-data, data, configuration, cache, state and runtime folders,
// and loopback cloud and storage hosts, so that nothing it does reaches the
// user's files or the network.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Nothing listens on a privileged loopback port a test could not bind
// itself: a connection there is refused at once.
export const CLOSED_LOOPBACK = 'http://127.0.0.1:1';

// Processes of a program that is ending (its web processes, say) may still
// write caches into a sandbox while it is removed: removal tries again.
export function removeFolder(dir) {
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

const inherited = () => Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('PELNARA_')));

// `cloud` and `storage` are loopback base addresses of the peers the test
// runs; without one the host is the closed loopback port. `under` is the
// folder to make the sandbox in (the system's temporary folder by default).
export function makeSandbox(name, { cloud = CLOSED_LOOPBACK, storage = CLOSED_LOOPBACK, under = os.tmpdir() } = {}) {
  for (const [setting, url] of [['cloud', cloud], ['storage', storage]]) {
    if (!['127.0.0.1', 'localhost', '[::1]'].includes(new URL(url).hostname)) {
      throw new Error(`the ${setting} host of a test must be a loopback address: ${url}`);
    }
  }
  const root = fs.mkdtempSync(path.join(under, `pelnara-${name}-`));
  const folder = (sub) => {
    const dir = path.join(root, sub);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    return dir;
  };
  const home = folder('home');
  const env = {
    HOME: home,
    APPDATA: folder('appdata'),
    XDG_DATA_HOME: folder('home/.local/share'),
    XDG_CONFIG_HOME: folder('home/.config'),
    XDG_CACHE_HOME: folder('home/.cache'),
    XDG_STATE_HOME: folder('home/.local/state'),
    XDG_RUNTIME_DIR: folder('runtime'),
    PELNARA_CLOUD_URL: cloud,
    PELNARA_STORAGE_URL: storage,
    // Web processes that outlive their program kept writing the GL shader
    // cache while the sandbox was removed; tests need no such cache.
    MESA_SHADER_CACHE_DISABLE: 'true',
  };
  return {
    root,
    // What every child of the sandbox gets; a test may add settings of its own.
    env,
    // The program's application-data folder in this sandbox.
    appFolder: path.join(env.APPDATA, 'com.pelnara.studio'),
    // The environment of a child process: this one's without the program's
    // own settings (a developer's shell may hold some), the sandbox in place
    // of the user's folders and hosts, then `extra`.
    childEnv: (extra = {}) => ({ ...inherited(), ...env, ...extra }),
    remove: () => removeFolder(root),
  };
}
