// Minimal perfect hash (hash-and-displace). The C++ lookup in
// desktop/shell/src/asset_registry.cpp computes the same function, so the
// two must change together.

export function hashName(seed, bytes) {
  let h = (0x811c9dc5 ^ Math.imul(seed >>> 0, 0x9e3779b1)) >>> 0;
  for (const b of bytes) {
    h = Math.imul(h ^ b, 0x01000193) >>> 0;
  }
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b) >>> 0;
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35) >>> 0;
  h ^= h >>> 16;
  return h >>> 0;
}

// Returns { displacements, slots } where slots[i] is the index of the key in
// `keys` that owns slot i. Every key gets a slot of its own.
export function buildPerfectHash(keys) {
  const n = keys.length;
  if (n === 0) return { displacements: [0], slots: [] };
  const bytes = keys.map((k) => Buffer.from(k, 'utf8'));
  const bucketCount = Math.max(1, Math.ceil(n / 2));
  const buckets = Array.from({ length: bucketCount }, () => []);
  bytes.forEach((b, i) => buckets[hashName(0, b) % bucketCount].push(i));
  const order = buckets.map((_, i) => i).sort((a, b) => buckets[b].length - buckets[a].length);
  const displacements = new Array(bucketCount).fill(0);
  const slots = new Array(n).fill(-1);
  for (const bi of order) {
    const members = buckets[bi];
    if (members.length === 0) continue;
    for (let d = 1; ; d++) {
      if (d > 1 << 24) throw new Error('perfect hash: no displacement found');
      const taken = members.map((i) => hashName(d, bytes[i]) % n);
      if (new Set(taken).size !== taken.length || taken.some((s) => slots[s] !== -1)) continue;
      taken.forEach((s, j) => (slots[s] = members[j]));
      displacements[bi] = d;
      break;
    }
  }
  return { displacements, slots };
}
