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

test('presigned PUTs need the URL signature, and the stored bytes come back', async () => {
  await cloud.control('reset', {});
  const { access } = await cloud.control('issue', { userId: 3 });
  const presign = (headers) => fetch(`${cloud.base}/v2/app/presigned-urls/`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify({ files: [{ file_name: 'a b.jpg', Path: 'Party_2024/Shoot', ContentType: 'image/jpeg' }] }),
  });
  assert.equal((await presign({})).status, 401);
  const urls = await (await presign({ authorization: `Bearer ${access}` })).json();
  assert.equal(urls.length, 1);
  assert.equal(urls[0].key, 'Party_2024/Shoot/a b.jpg');

  const put = (url) => fetch(url, { method: 'PUT', headers: { 'content-type': 'image/jpeg' }, body: Buffer.from([1, 2, 3]) });
  const forged = new URL(urls[0].url);
  forged.searchParams.set('X-Signature', hmacHex(machineKey, urls[0].key));
  assert.equal((await put(forged.href)).status, 403);
  const moved = new URL(urls[0].url);
  moved.pathname = moved.pathname.replace('Shoot', 'Other');
  assert.equal((await put(moved.href)).status, 403, 'a signature is bound to its key');
  assert.equal((await put(urls[0].url)).status, 200);

  const stored = await fetch(`${cloud.base}/storage/Party_2024/Shoot/a%20b.jpg`);
  assert.deepEqual([...Buffer.from(await stored.arrayBuffer())], [1, 2, 3]);
  assert.deepEqual(await cloud.control('objects'), [{ key: 'Party_2024/Shoot/a b.jpg', size: 3, contentType: 'image/jpeg' }]);
  assert.deepEqual(await cloud.control('presign-batches'),
    [[{ file_name: 'a b.jpg', Path: 'Party_2024/Shoot', ContentType: 'image/jpeg' }]]);
});

test('scripted storage faults: once, always, and slow PUTs counted in flight', async () => {
  await cloud.control('reset', {});
  const { access } = await cloud.control('issue', { userId: 3 });
  const files = ['once.jpg', 'always.jpg', 's1.jpg', 's2.jpg', 's3.jpg'].map((file_name) => ({ file_name, Path: 'P', ContentType: 'image/jpeg' }));
  await cloud.control('script', { path: 'presigned-urls/', replies: [{ short: 2 }] });
  const short = await (await fetch(`${cloud.base}/v2/app/presigned-urls/`, {
    method: 'POST', headers: { authorization: `Bearer ${access}` }, body: JSON.stringify({ files }),
  })).json();
  assert.equal(short.length, 3);
  const urls = await (await fetch(`${cloud.base}/v2/app/presigned-urls/`, {
    method: 'POST', headers: { authorization: `Bearer ${access}` }, body: JSON.stringify({ files }),
  })).json();
  const url = Object.fromEntries(files.map((f, i) => [f.file_name, urls[i].url]));
  await cloud.control('script', { path: 'storage/once.jpg', replies: [{ status: 500 }] });
  await cloud.control('script', { path: 'storage/always.jpg', sticky: { status: 500 } });
  await cloud.control('script', { path: 'storage/*', sticky: { delayMs: 200 } });
  const put = async (name) => (await fetch(url[name], { method: 'PUT', body: 'x' })).status;
  assert.deepEqual([await put('once.jpg'), await put('once.jpg')], [500, 200]);
  assert.deepEqual([await put('always.jpg'), await put('always.jpg')], [500, 500]);
  assert.deepEqual(await Promise.all(['s1.jpg', 's2.jpg', 's3.jpg'].map(put)), [200, 200, 200]);
  const stats = await cloud.control('storage-stats');
  assert.equal(stats.maxInFlight, 3);
  assert.equal(stats.inFlight, 0);
});

test('the desktop calls answer the members their callers rely on', async () => {
  await cloud.control('reset', {});
  const { key } = await cloud.control('public-key');
  const wrap = (k) => crypto.publicEncrypt({ key, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, k);
  const { access } = await cloud.control('issue', { userId: 4 });
  const auth = { authorization: `Bearer ${access}` };
  const ask = async (name, members = {}) => {
    const ts = Math.floor(Date.now() / 1000);
    const reply = await call(name, protectedPayload(wrap, { nonce: `req_${ts}`, ts, ...members }), auth);
    assert.equal(reply.status, 200, `${name}: ${JSON.stringify(reply.body)}`);
    return openReply(reply.body, `req_${ts}`);
  };
  const bucket = await ask('create-bucket/', { project_id: 'P9' });
  assert.equal(bucket.status, 'success');
  assert.equal((await fetch(bucket.check_url)).status, 200);
  assert.equal((await ask('get-qr/P%209')).project_id, 'P 9');
  assert.equal((await ask('get-cities/GJ')).state, 'GJ');
  assert.deepEqual((await ask('getfunctiontype')).functions[0], { FunctionId: 1, FunctionName: 'Wedding' });
  await cloud.control('server-updates', { pages: [{ records: [{ id: 1 }], new_timestamp: 'T1' }, { records: [], new_timestamp: 'T2' }] });
  const first = await ask('fetch-server-updates/');
  assert.deepEqual([first.records.length, first.new_timestamp, first.has_more], [1, 'T1', true]);
  const second = await ask('fetch-server-updates/');
  assert.deepEqual([second.records.length, second.new_timestamp, second.has_more], [0, 'T2', false]);
  const album = await ask('presigned-urls-universal/album', { files: [{ id: 11, file_name: 'x.jpg' }] });
  assert.deepEqual(album.urls.map((u) => u.id), [11]);
  assert.ok(album.album_id);
  for (const name of ['deleteproject', 'get-all-projects/', 'getfunctiontype', 'getcloudinfo', 'get-states',
    'get-photographers', 'get-music', 'get-albums', 'add-photographer', 'update-qr-detail', 'qr-status']) {
    assert.equal((await ask(name)).status, 'success', name);
  }
  assert.equal((await fetch(`${cloud.base}/v2/app/CheckOut/?plan=1`)).status, 200);
  await cloud.control('checkout-constant', { constant: '123456789012' });
  const token = Buffer.from('P/9 \u00e9x123456789012').toString('base64');
  assert.deepEqual(await (await fetch(`${cloud.base}/v2/app/CheckOut/${token}`)).json(), { checkout: 'P/9 \u00e9x' });
  for (const bad of [Buffer.from('P9999999999999').toString('base64'), token.replace(/=+$/, ''), '', 'MTIzNDU2Nzg5MDEy']) {
    assert.equal((await fetch(`${cloud.base}/v2/app/CheckOut/${bad}`)).status, 404, bad);
  }
  await cloud.control('checkout-constant', { constant: null });
});
