#!/usr/bin/env node
// Resolves the capability files of desktop/config into the flat form the
// shell enforces: one grant per operation with its window labels and origin.
//
//   resolve_capability.mjs --permissions FILE --capabilities DIR --out FILE
import fs from 'node:fs';
import path from 'node:path';

export function resolveCapability(permissionSets, capabilities) {
  const grants = new Map();
  const scopes = {};
  for (const cap of capabilities) {
    if (!Array.isArray(cap.windows) || cap.windows.some((w) => typeof w !== 'string')) {
      throw new Error(`capability ${cap.identifier}: "windows" must be a list of labels`);
    }
    for (const setName of cap.permissions ?? []) {
      const set = permissionSets[setName];
      if (!set) throw new Error(`capability ${cap.identifier}: unknown permission set ${setName}`);
      for (const op of set.operations) {
        const name = `plugin:${set.module}|${op}`;
        const grant = grants.get(name) ?? { operation: name, windows: [], local: cap.local === true };
        for (const w of cap.windows) if (!grant.windows.includes(w)) grant.windows.push(w);
        grants.set(name, grant);
      }
    }
    for (const [plugin, scope] of Object.entries(cap.scopes ?? {})) {
      const into = (scopes[plugin] ??= { allow: [], deny: [] });
      into.allow.push(...(scope.allow ?? []));
      into.deny.push(...(scope.deny ?? []));
    }
  }
  return { grants: [...grants.values()], denied: [], scopes };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = {};
  for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  try {
    const sets = JSON.parse(fs.readFileSync(args.permissions, 'utf8'));
    const caps = fs.readdirSync(args.capabilities).filter((f) => f.endsWith('.json')).sort()
      .map((f) => JSON.parse(fs.readFileSync(path.join(args.capabilities, f), 'utf8')));
    const resolved = resolveCapability(sets, caps);
    fs.writeFileSync(args.out, JSON.stringify(resolved));
  } catch (err) {
    console.error(`resolve_capability: ${err.message}`);
    process.exit(1);
  }
}
