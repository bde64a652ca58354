#!/usr/bin/env node
// Packs the pages into the embedded asset registry: every file of the page
// folder plus the npm-provided files, each one Brotli stream (quality 11,
// window 22), with the script hashes of the content security policy.
//
//   pack_assets.mjs --ui DIR --out DIR [--name NAME] [--extra /name=path]... [--raw symbol=path]...
//
// Writes registry.bin (the blob), registry.S (links the blob with .incbin)
// and registry_index.cpp (the perfect-hash tables).
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { buildPerfectHash } from './perfect_hash.mjs';
import { rewritePage, hashSource } from './html_rewrite.mjs';

function parseArgs(argv) {
  const args = { extra: [], raw: [], name: 'registry' };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    const value = argv[++i];
    if (value === undefined) throw new Error(`missing value after ${key}`);
    if (key === '--ui') args.ui = value;
    else if (key === '--out') args.out = value;
    else if (key === '--name') {
      if (!/^[a-z_][a-z0-9_]*$/.test(value)) throw new Error(`--name must be a C identifier: ${value}`);
      args.name = value;
    }
    else if (key === '--extra' || key === '--raw') {
      const eq = value.indexOf('=');
      if (eq <= 0) throw new Error(`${key} expects name=path, got ${value}`);
      args[key.slice(2)].push([value.slice(0, eq), value.slice(eq + 1)]);
    } else throw new Error(`unknown option ${key}`);
  }
  if (!args.ui || !args.out) throw new Error('--ui and --out are required');
  return args;
}

function walk(dir, prefix = '') {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix + '/' + entry.name;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...walk(full, rel));
    else if (entry.isFile()) found.push([rel, full]);
  }
  return found;
}

export function compress(bytes) {
  return zlib.brotliCompressSync(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_LGWIN]: 22,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

const caseless = (a, b) => {
  const x = a.toLowerCase(), y = b.toLowerCase();
  return x < y ? -1 : x > y ? 1 : a < b ? -1 : a > b ? 1 : 0;
};

// Collects (name, plain bytes) and the hash lists; throws on a refused page.
export function collectAssets(uiDir, extras) {
  const files = new Map();
  for (const [name, full] of walk(uiDir)) files.set(name, fs.readFileSync(full));
  for (const [name, full] of extras) {
    if (!name.startsWith('/')) throw new Error(`asset name must start with "/": ${name}`);
    if (files.has(name)) throw new Error(`asset ${name} exists twice`);
    files.set(name, fs.readFileSync(full));
  }
  const names = [...files.keys()].sort(caseless);
  const pageHashes = new Map();
  const globalHashes = [];
  for (const name of names) {
    if (name.endsWith('.html')) {
      const { html, inlineHashes } = rewritePage(files.get(name).toString('utf8'), name);
      files.set(name, Buffer.from(html, 'utf8'));
      pageHashes.set(name, inlineHashes);
    } else if (/\.m?js$/.test(name)) {
      globalHashes.push(hashSource(files.get(name).toString('utf8')));
    }
  }
  return { names, files, globalHashes, pageHashes };
}

const cxxString = (s) => JSON.stringify(s).replace(/\?/g, '\\?');

export function pack({ ui, out, extra, raw, name: tableName = 'registry' }) {
  const blobSymbol = `pelnara_${tableName}_blob`;
  const { names, files, globalHashes, pageHashes } = collectAssets(ui, extra);
  const chunks = [];
  let offset = 0;
  const put = (bytes) => {
    const at = offset;
    chunks.push(bytes);
    offset += bytes.length;
    const pad = (16 - (offset % 16)) % 16;
    if (pad) { chunks.push(Buffer.alloc(pad)); offset += pad; }
    return at;
  };
  const sharedStreams = new Map();
  const entries = names.map((name) => {
    const plain = files.get(name);
    const stream = compress(plain);
    const key = stream.toString('base64');
    if (!sharedStreams.has(key)) sharedStreams.set(key, put(stream));
    return { name, offset: sharedStreams.get(key), stored: stream.length, plain: plain.length };
  });
  const rawEntries = raw.map(([symbol, full]) => {
    const bytes = fs.readFileSync(full);
    return { symbol, offset: put(bytes), size: bytes.length };
  });
  const bridge = files.get('/bridge.js');
  const bridgeEntry = bridge ? { offset: put(bridge), size: bridge.length } : { offset: 0, size: 0 };

  fs.mkdirSync(out, { recursive: true });
  const blobPath = path.resolve(out, 'registry.bin');
  fs.writeFileSync(blobPath, Buffer.concat(chunks));
  fs.writeFileSync(path.join(out, 'registry.S'),
    `\t.section .rodata.${blobSymbol},"a"\n` +
    `\t.balign 16\n\t.globl ${blobSymbol}\n` +
    `${blobSymbol}:\n` +
    `\t.incbin ${JSON.stringify(blobPath)}\n` +
    '\t.section .note.GNU-stack,"",@progbits\n');

  const assetHash = buildPerfectHash(names);
  const pageNames = [...pageHashes.keys()];
  const pageHash = buildPerfectHash(pageNames);
  const pageList = [];
  const pageRows = pageHash.slots.map((i) => {
    const list = pageHashes.get(pageNames[i]);
    const first = pageList.length;
    pageList.push(...list);
    return `  {${cxxString(pageNames[i])}, ${first}, ${list.length}},`;
  });
  const e = (arr) => (arr.length ? arr : ['{}']);
  const cpp = `// Generated by tools/pack_assets/pack_assets.mjs; do not edit.
#include "pelnara/shell/asset_registry.hpp"

extern "C" const unsigned char ${blobSymbol}[];

namespace {
using pelnara::shell::AssetEntry;
using pelnara::shell::PageHashes;
using pelnara::shell::RawResource;
constexpr AssetEntry kAssets[] = {
${e(assetHash.slots.map((i) => { const x = entries[i]; return `  {${cxxString(x.name)}, ${x.offset}, ${x.stored}, ${x.plain}},`; })).join('\n')}
};
constexpr std::uint32_t kAssetDisplacements[] = {${assetHash.displacements.join(', ')}};
constexpr std::string_view kGlobalHashes[] = {
${e(globalHashes.map((h) => `  ${cxxString(h)},`)).join('\n')}
};
constexpr PageHashes kPages[] = {
${e(pageRows).join('\n')}
};
constexpr std::uint32_t kPageDisplacements[] = {${pageHash.displacements.join(', ')}};
constexpr std::string_view kPageHashList[] = {
${e(pageList.map((h) => `  ${cxxString(h)},`)).join('\n')}
};
constexpr RawResource kRaw[] = {
${e(rawEntries.map((r) => `  {${cxxString(r.symbol)}, ${r.offset}, ${r.size}},`)).join('\n')}
};
}  // namespace

namespace pelnara::generated {
extern const pelnara::shell::RegistryTables ${tableName};
const pelnara::shell::RegistryTables ${tableName}{
    reinterpret_cast<const std::uint8_t*>(${blobSymbol}),
    ${offset},
    std::span<const AssetEntry>(kAssets, ${entries.length}),
    kAssetDisplacements,
    std::span<const std::string_view>(kGlobalHashes, ${globalHashes.length}),
    std::span<const PageHashes>(kPages, ${pageNames.length}),
    kPageDisplacements,
    std::span<const std::string_view>(kPageHashList, ${pageList.length}),
    std::span<const RawResource>(kRaw, ${rawEntries.length}),
    ${bridge ? 'true' : 'false'}, ${bridgeEntry.offset}, ${bridgeEntry.size},
};
}  // namespace pelnara::generated
`;
  fs.writeFileSync(path.join(out, 'registry_index.cpp'), cpp);
  return { count: entries.length, plainBytes: entries.reduce((a, x) => a + x.plain, 0), storedBytes: offset };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  try {
    const r = pack(parseArgs(process.argv.slice(2)));
    console.log(`pack_assets: ${r.count} assets, ${r.plainBytes} plain bytes, blob ${r.storedBytes} bytes`);
  } catch (err) {
    console.error(`pack_assets: ${err.message}`);
    process.exit(1);
  }
}
