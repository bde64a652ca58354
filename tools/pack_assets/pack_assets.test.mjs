import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { rewritePage, hashSource, STYLE_NONCE_PLACEHOLDER } from './html_rewrite.mjs';
import { buildPerfectHash, hashName } from './perfect_hash.mjs';
import { pack } from './pack_assets.mjs';
import { resolveCapability } from '../capability/resolve_capability.mjs';

const sha = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

test('a page that loads a script from the network is refused', () => {
  for (const src of ['https://cdn.example/lib.js', 'HTTP://cdn.example/lib.js', '//cdn.example/lib.js', ' http://x/y.js']) {
    assert.throws(() => rewritePage(`<html><script src="${src}"></script></html>`, '/page.html'),
      /\/page\.html: remote script .* refused/, src);
  }
  const local = rewritePage('<script src="bridge.js"></script><script src="./http-client.js"></script>', '/p.html');
  assert.deepEqual(local.inlineHashes, []);
});

test('inline scripts are hashed over LF text and style elements get the nonce placeholder', () => {
  const html = '<head><Style media="all">p{}</Style>\n<!-- <script>skip()</script> -->\n' +
    '<script>\r\nrun();\r\n</script><script type="module">\rgo();</script><script src="a.js"></script></head>';
  const { html: out, inlineHashes } = rewritePage(html, '/p.html');
  assert.deepEqual(inlineHashes, [sha('\nrun();\n'), sha('\ngo();')]);
  assert.equal(hashSource('a\r\nb'), sha('a\nb'));
  assert.ok(out.includes(`<Style media="all" nonce="${STYLE_NONCE_PLACEHOLDER}">p{}</Style>`), out);
  assert.ok(out.includes('<!-- <script>skip()</script> -->'));
  assert.throws(() => rewritePage('<script>never closed', '/q.html'), /without <\/script>/);
});

test('the perfect hash gives every name a slot of its own', () => {
  const names = Array.from({ length: 300 }, (_, i) => `/dir${i % 7}/File ${i}.js`);
  const { displacements, slots } = buildPerfectHash(names);
  assert.equal(new Set(slots).size, names.length);
  names.forEach((name, i) => {
    const b = Buffer.from(name);
    const slot = hashName(displacements[hashName(0, b) % displacements.length], b) % names.length;
    assert.equal(slots[slot], i, name);
  });
});

test('packing fails as a whole when one page is refused', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pack-'));
  try {
    fs.mkdirSync(path.join(dir, 'ui', 'sub'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'ui', 'index.html'), '<p>ok</p>');
    fs.writeFileSync(path.join(dir, 'ui', 'sub', 'bad.html'), '<script src="https://evil.example/x.js"></script>');
    assert.throws(() => pack({ ui: path.join(dir, 'ui'), out: path.join(dir, 'out'), extra: [], raw: [] }), /\/sub\/bad\.html/);
    assert.equal(fs.existsSync(path.join(dir, 'out', 'registry_index.cpp')), false);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the capability resolves to 149 operations and refuses unknown sets', () => {
  const config = path.resolve(import.meta.dirname, '../../desktop/config');
  const sets = JSON.parse(fs.readFileSync(path.join(config, 'permissions.json'), 'utf8'));
  const cap = JSON.parse(fs.readFileSync(path.join(config, 'capabilities', 'default.json'), 'utf8'));
  const resolved = resolveCapability(sets, [cap]);
  assert.equal(resolved.grants.length, 149);
  assert.deepEqual(resolved.scopes.fs.allow, ['$APPDATA', '$APPDATA/**']);
  assert.ok(resolved.grants.every((g) => g.local && !g.windows.includes('controls')));
  assert.throws(() => resolveCapability(sets, [{ ...cap, permissions: ['shell:allow-execute'] }]), /unknown permission set/);
});
