// The user's files that a test escaping its sandbox would change: the
// program's application-data folders (with any auth.json in them), its
// desktop entry, the MIME defaults and the web view's own data and cache
// folders (named after the program). scripts/test takes a snapshot before
// the suites and compares after them.
//
//   node tests/support/user_files.mjs snapshot <file>
//   node tests/support/user_files.mjs compare <file>   # exit 1 naming what changed
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const APP = 'com.pelnara.studio';

// Every place the programs would pick from this environment, and the
// defaults under the home folder.
export function watchedPaths(env = process.env) {
  const home = env.HOME || '';
  const share = path.join(home, '.local', 'share');
  const config = path.join(home, '.config');
  const dataHome = env.XDG_DATA_HOME || share;
  const configHome = env.XDG_CONFIG_HOME || config;
  const cache = path.join(home, '.cache');
  const cacheHome = env.XDG_CACHE_HOME || cache;
  const paths = [
    env.APPDATA && path.join(env.APPDATA, APP),
    path.join(dataHome, APP),
    path.join(share, APP),
    path.join(dataHome, 'applications', 'pelnara-studio.desktop'),
    path.join(share, 'applications', 'pelnara-studio.desktop'),
    path.join(configHome, 'mimeapps.list'),
    path.join(config, 'mimeapps.list'),
    path.join(dataHome, 'pelnara_studio'),
    path.join(share, 'pelnara_studio'),
    path.join(cacheHome, 'pelnara_studio'),
    path.join(cache, 'pelnara_studio'),
  ];
  return [...new Set(paths.filter((p) => p && path.isAbsolute(p)))];
}

function digest(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  try {
    const buffer = Buffer.alloc(1 << 20);
    for (let n; (n = fs.readSync(fd, buffer, 0, buffer.length, null)) > 0;) hash.update(buffer.subarray(0, n));
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

// Path -> what it is: kind, mode, modification time and, for files, size
// and content hash; folders are walked.
export function snapshot(paths) {
  const found = {};
  const visit = (p) => {
    let st;
    try {
      st = fs.lstatSync(p, { bigint: true });
    } catch (err) {
      if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return;
      throw err;
    }
    const entry = { mode: Number(st.mode & 0o7777n), mtime: String(st.mtimeNs) };
    if (st.isSymbolicLink()) {
      found[p] = { kind: 'link', target: fs.readlinkSync(p), ...entry };
    } else if (st.isDirectory()) {
      found[p] = { kind: 'folder', ...entry };
      for (const name of fs.readdirSync(p).sort()) visit(path.join(p, name));
    } else if (st.isFile()) {
      found[p] = { kind: 'file', size: String(st.size), sha256: digest(p), ...entry };
    } else {
      found[p] = { kind: 'other', ...entry };
    }
  };
  for (const p of paths) visit(p);
  return found;
}

// One line per path that differs, saying how.
export function differences(before, after) {
  const lines = [];
  for (const p of [...new Set([...Object.keys(before), ...Object.keys(after)])].sort()) {
    const [was, is] = [before[p], after[p]];
    if (!was) lines.push(`${p}: created`);
    else if (!is) lines.push(`${p}: removed`);
    else {
      const changed = ['kind', 'target', 'size', 'sha256', 'mode', 'mtime'].filter((k) => was[k] !== is[k]);
      if (changed.length) lines.push(`${p}: changed (${changed.join(', ')})`);
    }
  }
  return lines;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const [command, file] = process.argv.slice(2);
  if (command === 'snapshot' && file) {
    fs.writeFileSync(file, JSON.stringify(snapshot(watchedPaths())), { mode: 0o600 });
  } else if (command === 'compare' && file) {
    const lines = differences(JSON.parse(fs.readFileSync(file, 'utf8')), snapshot(watchedPaths()));
    if (lines.length) {
      console.error(`The tests changed the user's own files (a test escaped its sandbox):\n  ${lines.join('\n  ')}`);
      process.exit(1);
    }
  } else {
    console.error('usage: user_files.mjs snapshot|compare <file>');
    process.exit(2);
  }
}
