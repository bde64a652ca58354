#!/usr/bin/env node
// Stand-in of the cloud service for tests. Listens on 127.0.0.1 at a port the
// system chooses and prints {"port":N} as its first line on standard output.
//
//   node server.mjs [--machine-key HEX] [--rsa-bits N]
//
// The machine-bound key (64 hex digits) is the one the client under test
// derives; it can also be given later through the control interface. See
// README.md for the control interface under /__control/.
import http from 'node:http';
import crypto from 'node:crypto';
import { pathToFileURL } from 'node:url';

import {
  hmacHex, makeKeyPair, makeToken, openRequestPayload, sameText, sealForClient,
} from './protocol.mjs';
import { bearerOf, routes } from './routes.mjs';

const API_PREFIX = '/v2/app/';
const STORAGE_PREFIX = '/storage/';
const CHECKOUT_PREFIX = 'CheckOut/';
const CONTROL_PREFIX = '/__control/';
const MAX_BODY = 64 << 20;

function parseMachineKey(hex) {
  if (typeof hex !== 'string' || !/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error('machine key must be 64 hex digits');
  return Buffer.from(hex, 'hex');
}

export function createFakeCloud({ machineKey, rsaBits = 2048 } = {}) {
  const keys = makeKeyPair(rsaBits);
  const state = {
    publicKey: keys.publicKey,
    privateKey: keys.privateKey,
    machineKey: machineKey ? parseMachineKey(machineKey) : null,
    accessTokens: new Map(), // token -> user id
    refreshTokens: new Map(),
    sizes: [{ size: '12x36', label: '12 x 36' }, { size: '10x30', label: '10 x 30' }],
    reports: [],
    syncBatches: [], // local_id lists of the upload-sync reports, in order
    log: [],
    scripts: new Map(), // path -> { queue: [], sticky }
    signIn: { userId: 42, refresh: true, target: 'pelnara://auth/callback' },
    // Set when the server listens; control `storage-base` points presigned
    // URLs elsewhere.
    storageBase: '',
    storageSecret: crypto.randomBytes(32),
    presignBatches: [], // files lists of the presign requests, in order
    objects: new Map(), // storage key -> { bytes, contentType }
    storage: { puts: 0, inFlight: 0, maxInFlight: 0 },
    buckets: new Map(),
    projects: [],
    serverUpdates: [],
    lastTimestamp: '1970-01-01T00:00:00Z',
    photographers: [],
    albumCount: 0,
    qrStatuses: [],
    // The checkout page's constant; once set (control `checkout-constant`),
    // the page knows only tokens made with it. Kept across resets, as the
    // machine key is.
    checkoutConstant: null,
  };

  function reset() {
    state.accessTokens.clear();
    state.refreshTokens.clear();
    state.reports.length = 0;
    state.syncBatches.length = 0;
    state.log.length = 0;
    state.scripts.clear();
    state.signIn = { userId: 42, refresh: true, target: 'pelnara://auth/callback' };
    state.presignBatches.length = 0;
    state.objects.clear();
    state.storage = { puts: 0, inFlight: 0, maxInFlight: 0 };
    state.buckets.clear();
    state.projects = [];
    state.serverUpdates = [];
    state.lastTimestamp = '1970-01-01T00:00:00Z';
    state.photographers = [];
    state.albumCount = 0;
    state.qrStatuses.length = 0;
  }

  // The route of an API path: its own entry, or the longest prefix entry.
  function routeOf(path) {
    if (routes[path] && !routes[path].prefix) return { route: routes[path], name: path, rest: '' };
    let best;
    for (const [name, route] of Object.entries(routes)) {
      if (route.prefix && path.startsWith(name) && (!best || name.length > best.name.length)) {
        best = { route, name, rest: decodeURIComponent(path.slice(name.length)) };
      }
    }
    return best;
  }

  function issue(userId, withRefresh = true) {
    const access = makeToken(userId);
    state.accessTokens.set(access, userId);
    const out = { access };
    if (withRefresh) {
      out.refresh = makeToken(userId, 'refresh');
      state.refreshTokens.set(out.refresh, userId);
    }
    return out;
  }

  function nextBehaviour(path) {
    const script = state.scripts.get(path);
    if (!script) return {};
    if (script.queue.length) return script.queue.shift();
    return script.sticky ?? {};
  }

  // The reply a protected call gets: plain text with nonce_echo, sealed and
  // signed under the machine-bound key, with the scripted fault applied.
  function sealedReply(result, nonce, fault) {
    const key = state.machineKey;
    let members = { ...result, nonce_echo: nonce };
    if (fault === 'wrong-nonce') members.nonce_echo = 'req_1';
    if (fault === 'missing-nonce') delete members.nonce_echo;
    let plain = Buffer.from(JSON.stringify(fault === 'not-object' ? [members] : members), 'utf8');
    if (fault === 'invalid-utf8') plain = Buffer.from([0x7b, 0xff, 0x7d]);
    if (fault === 'invalid-json') plain = Buffer.from('{"nonce_echo":', 'utf8');
    let payload = sealForClient(fault === 'wrong-key' ? crypto.randomBytes(32) : key, plain);
    if (fault === 'short-payload') payload = crypto.randomBytes(8).toString('base64');
    if (fault === 'bad-base64') payload = payload.slice(0, -1);
    let signature = hmacHex(key, payload);
    if (fault === 'upper-signature') signature = signature.toUpperCase();
    if (fault === 'bad-signature') signature = hmacHex(key, payload + 'x');
    if (fault === 'missing-payload') return { signature };
    return { payload, signature };
  }

  // Checks a protected request as the cloud does; answers the opened request
  // object or throws { status, detail }.
  function openProtected(req, body, entry) {
    if (!state.machineKey) throw { status: 500, detail: 'machine key not set' };
    const signature = req.headers['x-app-signature'];
    let payload = req.headers['x-encrypted-payload'];
    entry.transport = 'header';
    if (payload === undefined) {
      entry.transport = 'body';
      try {
        payload = JSON.parse(body.toString('utf8')).payload;
      } catch {
        payload = undefined;
      }
    }
    if (typeof payload !== 'string') throw { status: 400, detail: 'missing payload' };
    if (typeof signature !== 'string' || !sameText(signature, hmacHex(state.machineKey, payload))) {
      throw { status: 403, detail: 'invalid signature' };
    }
    let plainText;
    try {
      plainText = openRequestPayload(state.privateKey, payload);
    } catch (e) {
      throw { status: 400, detail: `cannot open payload: ${e.message}` };
    }
    entry.plainText = plainText;
    let request;
    try {
      request = JSON.parse(plainText);
    } catch {
      throw { status: 400, detail: 'payload is not JSON' };
    }
    entry.request = request;
    if (request === null || typeof request !== 'object' || Array.isArray(request)) {
      throw { status: 400, detail: 'payload is not an object' };
    }
    if (!Number.isInteger(request.ts) || request.nonce !== `req_${request.ts}`) {
      throw { status: 400, detail: 'bad nonce or ts' };
    }
    return request;
  }

  function openBody(body, entry) {
    entry.transport = 'body';
    entry.plainText = body.toString('utf8');
    try {
      entry.request = JSON.parse(entry.plainText);
    } catch {
      throw { status: 400, detail: 'body is not JSON' };
    }
    return entry.request;
  }

  function openPlain(req, entry) {
    entry.transport = 'header';
    const text = req.headers['x-encrypted-payload'];
    if (req.headers['x-app-signature'] !== 'PLAIN') throw { status: 403, detail: 'key fetch must be PLAIN' };
    entry.plainText = text;
    try {
      entry.request = JSON.parse(text);
    } catch {
      throw { status: 400, detail: 'payload is not JSON' };
    }
    return entry.request;
  }

  function send(res, entry, status, bodyText, contentType = 'application/json') {
    entry.status = status;
    entry.reply = bodyText;
    if (res.destroyed) return;
    res.writeHead(status, { 'content-type': contentType, 'content-length': Buffer.byteLength(bodyText) });
    res.end(bodyText);
  }

  async function serveApi(req, res, url, body) {
    const path = url.pathname.slice(API_PREFIX.length);
    const names = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) names.push(req.rawHeaders[i].toLowerCase());
    const entry = {
      path,
      query: url.search,
      method: req.method,
      headers: names,
      signature: req.headers['x-app-signature'],
      userId: req.headers['x-user-id'],
      authorization: req.headers.authorization,
      contentType: req.headers['content-type'],
      bodyLength: body.length,
    };
    state.log.push(entry);
    if (path.startsWith(CHECKOUT_PREFIX)) return serveCheckout(res, entry, url, path.slice(CHECKOUT_PREFIX.length));
    const found = routeOf(path);
    if (!found) return send(res, entry, 404, JSON.stringify({ detail: 'Not Found' }));
    const { route, name, rest } = found;
    const behaviour = nextBehaviour(name);

    let request;
    try {
      if (route.mode === 'plain') request = openPlain(req, entry);
      else if (route.mode === 'open') request = openBody(body, entry);
      else request = openProtected(req, body, entry);
    } catch (e) {
      if (e instanceof Error) throw e;
      entry.rejected = e.detail;
      return send(res, entry, e.status, JSON.stringify({ detail: e.detail }));
    }
    if (behaviour.delayMs) await new Promise((r) => setTimeout(r, behaviour.delayMs));

    if (behaviour.rawText !== undefined) return send(res, entry, behaviour.status ?? 200, behaviour.rawText, 'text/plain');
    if (behaviour.raw !== undefined) return send(res, entry, behaviour.status ?? 200, JSON.stringify(behaviour.raw));

    const bearer = bearerOf(req.headers);
    const bearerUser = bearer === undefined ? undefined : state.accessTokens.get(bearer);
    let outcome;
    if (behaviour.result !== undefined) {
      outcome = { result: behaviour.result };
    } else if (route.auth === 'required' && bearerUser === undefined) {
      entry.rejected = 'invalid bearer token';
      return send(res, entry, 401, JSON.stringify({ detail: 'Invalid or expired token' }));
    } else {
      outcome = route.handle({ state, request, query: url.searchParams, headers: req.headers, bearerUser, rest, behaviour });
    }
    const status = behaviour.status ?? outcome.status ?? 200;
    if (route.mode !== 'protected') return send(res, entry, status, JSON.stringify(outcome.result));
    if (status === 401 && behaviour.status === undefined) {
      return send(res, entry, 401, JSON.stringify(outcome.result));
    }
    return send(res, entry, status, JSON.stringify(sealedReply(outcome.result, request.nonce, behaviour.fault)));
  }

  // Object storage: a PUT needs the signature its presigned URL carries and
  // is kept under its key; a GET answers the kept bytes. Behaviours are
  // scripted per file name (`storage/<name>`) or for every object
  // (`storage/*`): status, delayMs.
  async function serveStorage(req, res, url, body) {
    const key = url.pathname.slice(STORAGE_PREFIX.length).split('/').map(decodeURIComponent).join('/');
    const entry = {
      path: `storage/${key}`,
      method: req.method,
      authorization: req.headers.authorization,
      contentType: req.headers['content-type'],
      bodyLength: body.length,
      signed: url.searchParams.has('X-Signature'),
    };
    state.log.push(entry);
    if (req.method === 'GET') {
      const object = state.objects.get(key);
      if (!object) return send(res, entry, 404, JSON.stringify({ detail: 'NoSuchKey' }));
      entry.status = 200;
      res.writeHead(200, { 'content-type': object.contentType ?? 'application/octet-stream', 'content-length': object.bytes.length });
      return res.end(object.bytes);
    }
    if (req.method !== 'PUT') return send(res, entry, 405, JSON.stringify({ detail: 'Method Not Allowed' }));
    const signature = url.searchParams.get('X-Signature') ?? '';
    if (!sameText(signature, hmacHex(state.storageSecret, key))) {
      entry.rejected = 'bad signature';
      return send(res, entry, 403, JSON.stringify({ detail: 'SignatureDoesNotMatch' }));
    }
    const fileName = key.slice(key.lastIndexOf('/') + 1);
    const own = state.scripts.has(`storage/${fileName}`);
    const behaviour = nextBehaviour(own ? `storage/${fileName}` : 'storage/*');
    state.storage.puts += 1;
    state.storage.inFlight += 1;
    state.storage.maxInFlight = Math.max(state.storage.maxInFlight, state.storage.inFlight);
    try {
      if (behaviour.delayMs) await new Promise((r) => setTimeout(r, behaviour.delayMs));
    } finally {
      state.storage.inFlight -= 1;
    }
    if (behaviour.status && behaviour.status !== 200 && behaviour.status !== 201) {
      return send(res, entry, behaviour.status, JSON.stringify({ detail: 'scripted failure' }));
    }
    state.objects.set(key, { bytes: body, contentType: req.headers['content-type'] });
    return send(res, entry, behaviour.status ?? 200, '');
  }

  // Pages the browser opens: a project's check page and the checkout page.
  function servePage(res, entry, title, url) {
    const text = `${title} ${url.pathname}`.replace(/[<>&"]/g, '');
    return send(res, entry, 200, `<!doctype html><title>${title}</title><p>${text}</p>`, 'text/html');
  }

  // The checkout page: its token is the standard Base64 (padded) of the
  // project id followed by the constant; the page names the project.
  function serveCheckout(res, entry, url, token) {
    if (state.checkoutConstant === null) return servePage(res, entry, 'Checkout', url);
    const canonical = /^[A-Za-z0-9+/]*={0,2}$/.test(token) && token.length % 4 === 0;
    const text = canonical ? Buffer.from(token, 'base64') : Buffer.alloc(0);
    const plain = text.toString('utf8');
    if (!canonical || text.toString('base64') !== token || !plain.endsWith(state.checkoutConstant)
        || plain.length === state.checkoutConstant.length) {
      entry.rejected = 'unknown checkout';
      return send(res, entry, 404, JSON.stringify({ detail: 'Unknown checkout' }));
    }
    entry.checkoutProject = plain.slice(0, -state.checkoutConstant.length);
    return send(res, entry, 200, JSON.stringify({ checkout: entry.checkoutProject }));
  }

  // The browser side of the sign-in: the cloud's page signs the user in and
  // sends the browser to a link of the program's scheme.
  function serveSignIn(req, res, url) {
    const entry = { path: url.pathname, query: url.search, method: req.method, headers: [] };
    state.log.push(entry);
    const source = url.searchParams.get('source');
    const loginState = url.searchParams.get('state');
    if (source !== 'desktop' || !loginState) {
      return send(res, entry, 400, '<!doctype html><p>Missing source or state.</p>', 'text/html');
    }
    const tokens = issue(state.signIn.userId, state.signIn.refresh);
    const link = new URL(state.signIn.target);
    link.searchParams.set('access', tokens.access);
    link.searchParams.set('state', loginState);
    if (tokens.refresh) link.searchParams.set('refresh', tokens.refresh);
    entry.status = 302;
    entry.location = link.href;
    const html = `<!doctype html><p>Signed in. <a href="${link.href.replace(/&/g, '&amp;')}">Open Pelnara Studio</a></p>`;
    res.writeHead(302, { location: link.href, 'content-type': 'text/html', 'content-length': Buffer.byteLength(html) });
    res.end(html);
  }

  const control = {
    'GET log': () => state.log,
    'GET reports': () => state.reports,
    'GET sync-batches': () => state.syncBatches,
    'GET presign-batches': () => state.presignBatches,
    'GET objects': () => [...state.objects].map(([key, o]) => ({ key, size: o.bytes.length, contentType: o.contentType })),
    'GET storage-stats': () => state.storage,
    'POST storage-base': (b) => ((state.storageBase = String(b.base)), {}),
    'POST projects': (b) => ((state.projects = b.projects ?? []), {}),
    'POST server-updates': (b) => ((state.serverUpdates = [...(b.pages ?? [])]), {}),
    'GET public-key': () => ({ key: state.publicKey }),
    'POST reset': () => (reset(), {}),
    'POST machine-key': (b) => ((state.machineKey = parseMachineKey(b.key)), {}),
    'POST issue': (b) => issue(b.userId ?? 42, b.refresh !== false),
    'POST revoke': (b) => {
      for (const t of [].concat(b.access ?? [])) state.accessTokens.delete(t);
      for (const t of [].concat(b.refresh ?? [])) state.refreshTokens.delete(t);
      return {};
    },
    'POST script': (b) => {
      if (typeof b.path !== 'string') throw new Error('script needs a path');
      const script = state.scripts.get(b.path) ?? { queue: [], sticky: undefined };
      script.queue.push(...(b.replies ?? []));
      if ('sticky' in b) script.sticky = b.sticky ?? undefined;
      state.scripts.set(b.path, script);
      return {};
    },
    'POST sign-in': (b) => ((state.signIn = { ...state.signIn, ...b }), {}),
    'POST checkout-constant': (b) => ((state.checkoutConstant = b.constant == null ? null : String(b.constant)), {}),
  };

  async function serveControl(req, res, url, body) {
    const handler = control[`${req.method} ${url.pathname.slice(CONTROL_PREFIX.length)}`];
    let status = 200;
    let out;
    try {
      if (!handler) {
        status = 404;
        out = { detail: 'unknown control call' };
      } else {
        out = handler(body.length ? JSON.parse(body.toString('utf8')) : {});
      }
    } catch (e) {
      status = 400;
      out = { detail: e.message };
    }
    const text = JSON.stringify(out);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  }

  // X-Encrypted-Payload values of later calls run to tens of KiB.
  const server = http.createServer({ maxHeaderSize: 1 << 20 }, (req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) req.destroy();
      else chunks.push(chunk);
    });
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://127.0.0.1');
      try {
        if (url.pathname.startsWith(CONTROL_PREFIX)) await serveControl(req, res, url, body);
        else if (url.pathname.startsWith(API_PREFIX)) await serveApi(req, res, url, body);
        else if (url.pathname.startsWith(STORAGE_PREFIX)) await serveStorage(req, res, url, body);
        else if (url.pathname.startsWith('/check/')) {
          const entry = { path: url.pathname, method: req.method };
          state.log.push(entry);
          servePage(res, entry, 'Project', url);
        }
        else if (url.pathname === '/login/' || url.pathname === '/login') serveSignIn(req, res, url);
        else {
          res.writeHead(404, { 'content-type': 'application/json' });
          res.end('{"detail":"Not Found"}');
        }
      } catch (e) {
        if (!res.headersSent) res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ detail: `fake cloud fault: ${e.message}` }));
      }
    });
  });
  server.on('listening', () => {
    if (!state.storageBase) state.storageBase = `http://127.0.0.1:${server.address().port}`;
  });
  return { server, state };
}

async function main() {
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const { server } = createFakeCloud({
    machineKey: option('--machine-key'),
    rsaBits: Number(option('--rsa-bits') ?? 2048),
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
  });
  // End with the test that started us, even when it could not stop us.
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) process.exit(0);
  }, 500).unref();
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) main();
