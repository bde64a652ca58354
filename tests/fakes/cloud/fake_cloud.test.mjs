// The stand-in cloud checked from outside the desktop program: its RSA-OAEP
// parameters against the openssl command line, and its request checks.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { gcmOpen, gcmSeal, hmacHex, strictBase64 } from './protocol.mjs';
import { startFakeCloud } from './start.mjs';

const machineKey = crypto.randomBytes(32);
let cloud;
before(async () => {
  cloud = await startFakeCloud({ machineKey: machineKey.toString('hex') });
});
after(() => cloud.stop());

// A protected request built here, with the content key wrapped by `wrap`.
function protectedPayload(wrap, members) {
  const contentKey = crypto.randomBytes(32);
  const iv = crypto.randomBytes(12);
  const plain = Buffer.from(JSON.stringify(members));
  return [wrap(contentKey), iv, gcmSeal(contentKey, iv, plain)].map((b) => b.toString('base64')).join('.');
}

function openReply(reply, nonce) {
  assert.equal(reply.signature, hmacHex(machineKey, reply.payload));
  const bytes = strictBase64(reply.payload);
  const opened = JSON.parse(gcmOpen(machineKey, bytes.subarray(0, 12), bytes.subarray(12)).toString('utf8'));
  assert.equal(opened.nonce_echo, nonce);
  return opened;
}

async function call(pathName, payload, headers = {}) {
  const res = await fetch(`${cloud.base}/v2/app/${pathName}`, {
    method: 'POST',
    headers: { 'x-app-signature': hmacHex(machineKey, payload), 'x-encrypted-payload': payload, ...headers },
  });
  return { status: res.status, body: await res.json() };
}

test('a content key wrapped by openssl pkeyutl (OAEP, SHA-256, MGF1-SHA-256) opens in the fake', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-cloud-'));
  try {
    const { key } = await cloud.control('public-key');
    fs.writeFileSync(path.join(dir, 'pub.pem'), key);
    const wrapWithOpenssl = (contentKey) => {
      fs.writeFileSync(path.join(dir, 'key.bin'), contentKey);
      return execFileSync('openssl', ['pkeyutl', '-encrypt', '-pubin', '-inkey', path.join(dir, 'pub.pem'),
        '-pkeyopt', 'rsa_padding_mode:oaep', '-pkeyopt', 'rsa_oaep_md:sha256', '-pkeyopt', 'rsa_mgf1_md:sha256',
        '-in', path.join(dir, 'key.bin')]);
    };
    const ts = Math.floor(Date.now() / 1000);
    const { access } = await cloud.control('issue', { userId: 5 });
    const reply = await call('verify-token', protectedPayload(wrapWithOpenssl, { nonce: `req_${ts}`, ts }),
      { authorization: `Bearer ${access}` });
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
    assert.deepEqual(openReply(reply.body, `req_${ts}`), { nonce_echo: `req_${ts}`, valid: true, user_id: 5 });

    // And openssl's default OAEP (SHA-1) is refused, so the match above is
    // not one any OAEP variant would pass.
    const wrapSha1 = (contentKey) => {
      fs.writeFileSync(path.join(dir, 'key.bin'), contentKey);
      return execFileSync('openssl', ['pkeyutl', '-encrypt', '-pubin', '-inkey', path.join(dir, 'pub.pem'),
        '-pkeyopt', 'rsa_padding_mode:oaep', '-in', path.join(dir, 'key.bin')]);
    };
    const refused = await call('verify-token', protectedPayload(wrapSha1, { nonce: `req_${ts}`, ts }),
      { authorization: `Bearer ${access}` });
    assert.equal(refused.status, 400);
    assert.match(refused.body.detail, /RSA-OAEP unwrap failed/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the fake refuses requests the cloud would refuse', async () => {
  const publicKey = (await cloud.control('public-key')).key;
  const wrap = (k) => crypto.publicEncrypt(
    { key: publicKey, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, k);
  const ts = Math.floor(Date.now() / 1000);
  const good = protectedPayload(wrap, { nonce: `req_${ts}`, ts });
  const { access } = await cloud.control('issue', { userId: 9 });
  const cases = [
    { name: 'wrong signature', headers: { 'x-app-signature': hmacHex(machineKey, 'other') }, status: 403 },
    { name: 'upper-case signature', headers: { 'x-app-signature': hmacHex(machineKey, good).toUpperCase() }, status: 403 },
    { name: 'no bearer token', headers: {}, status: 401 },
    { name: 'unknown bearer token', headers: { authorization: 'Bearer nope' }, status: 401 },
    { name: 'valid', headers: { authorization: `Bearer ${access}` }, status: 200 },
  ];
  for (const c of cases) {
    const reply = await call('verify-token', good, c.headers);
    assert.equal(reply.status, c.status, c.name);
  }
  const badNonce = await call('verify-token', protectedPayload(wrap, { nonce: 'req_1', ts }),
    { authorization: `Bearer ${access}` });
  assert.equal(badNonce.status, 400);
  const log = await cloud.control('log');
  assert.equal(log.at(-1).rejected, 'bad nonce or ts');
});

test('header values of tens of KiB are accepted', async () => {
  const { key } = await cloud.control('public-key');
  const wrap = (k) => crypto.publicEncrypt({ key, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, k);
  const ts = Math.floor(Date.now() / 1000);
  const payload = protectedPayload(wrap, { error: 'x'.repeat(60 * 1024), nonce: `req_${ts}`, ts, step: 'S' });
  const reply = await call('report-client-error/', payload);
  assert.equal(reply.status, 200);
  const reports = await cloud.control('reports');
  assert.equal(reports.at(-1).error.length, 60 * 1024);
});

test('the sign-in page sends the browser to a pelnara link with the tokens and the state', async () => {
  await cloud.control('sign-in', { userId: 77, refresh: false });
  const res = await fetch(`${cloud.base}/login/?source=desktop&state=state_1700000000000`, { redirect: 'manual' });
  assert.equal(res.status, 302);
  const link = new URL(res.headers.get('location'));
  assert.equal(link.protocol, 'pelnara:');
  assert.equal(link.searchParams.get('state'), 'state_1700000000000');
  assert.equal(link.searchParams.has('refresh'), false);
  const claims = JSON.parse(Buffer.from(link.searchParams.get('access').split('.')[1], 'base64url'));
  assert.equal(claims.user_id, 77);
  const missing = await fetch(`${cloud.base}/login/?source=desktop`, { redirect: 'manual' });
  assert.equal(missing.status, 400);
});
