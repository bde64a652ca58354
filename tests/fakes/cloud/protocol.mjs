// The cloud's side of the message protection, written on Node's own crypto
// only and sharing nothing with the desktop program's client.
import crypto from 'node:crypto';

const B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Canonical standard Base64 only (Node's own decoder skips junk silently).
export function strictBase64(text) {
  if (typeof text !== 'string' || !B64.test(text)) throw new Error('not canonical Base64');
  const bytes = Buffer.from(text, 'base64');
  if (bytes.toString('base64') !== text) throw new Error('not canonical Base64');
  return bytes;
}

export function hmacHex(key, text) {
  return crypto.createHmac('sha256', key).update(text, 'utf8').digest('hex');
}

export function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

export function makeKeyPair(bits = 2048) {
  return crypto.generateKeyPairSync('rsa', {
    modulusLength: bits,
    publicKeyEncoding: { type: 'spki', format: 'pem' },
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
  });
}

// RSA-OAEP, SHA-256 for the label hash and MGF1 alike (Node uses oaepHash
// for both), empty label.
export function oaepDecrypt(privateKeyPem, wrapped) {
  return crypto.privateDecrypt(
    { key: privateKeyPem, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' },
    wrapped,
  );
}

export function oaepEncrypt(publicKeyPem, message) {
  return crypto.publicEncrypt(
    { key: publicKeyPem, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' },
    message,
  );
}

export function gcmOpen(key, iv, sealed) {
  if (sealed.length < 16) throw new Error('sealed text shorter than its tag');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, iv);
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
}

export function gcmSeal(key, iv, plain) {
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  const body = Buffer.concat([cipher.update(plain), cipher.final()]);
  return Buffer.concat([body, cipher.getAuthTag()]);
}

// "wrapped key . iv . ciphertext+tag" -> the request's plain text.
export function openRequestPayload(privateKeyPem, payload) {
  const parts = payload.split('.');
  if (parts.length !== 3) throw new Error('payload must have three fields');
  const [wrapped, iv, sealed] = parts.map(strictBase64);
  let contentKey;
  try {
    contentKey = oaepDecrypt(privateKeyPem, wrapped);
  } catch (e) {
    throw new Error(`RSA-OAEP unwrap failed: ${e.message}`);
  }
  if (contentKey.length !== 32) throw new Error('content key is not 32 bytes');
  if (iv.length !== 12) throw new Error('initialisation vector is not 12 bytes');
  return new TextDecoder('utf-8', { fatal: true }).decode(gcmOpen(contentKey, iv, sealed));
}

// Base64 of nonce, ciphertext and tag under the machine-bound key.
export function sealForClient(machineKey, plainBytes) {
  const nonce = crypto.randomBytes(12);
  return Buffer.concat([nonce, gcmSeal(machineKey, nonce, plainBytes)]).toString('base64');
}

function base64url(text) {
  return Buffer.from(text).toString('base64url');
}

// A token shaped like a JSON Web Token; its signature is a random tag since
// the client never checks it.
export function makeToken(userId, kind = 'access') {
  const header = base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const claims = base64url(JSON.stringify({
    user_id: userId, sub: String(userId), kind, jti: crypto.randomUUID(),
    exp: Math.floor(Date.now() / 1000) + 3600,
  }));
  return `${header}.${claims}.${crypto.randomBytes(16).toString('base64url')}`;
}
