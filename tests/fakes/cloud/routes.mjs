// The calls the stand-in cloud serves under /v2/app/, one entry per path.
// A route is { mode, auth, handle, prefix? }:
//   mode  'plain'     request and reply in plain JSON (the key fetch only)
//         'protected' request checked and opened, reply sealed
//         'open'      a plain JSON body with the bearer token, plain JSON
//                     reply (the Engine's presign request)
//   auth  'required'  a bearer token the cloud issued, else 401
//         'optional'  any or none (a wrong one is not refused)
//         'none'      not looked at
//   prefix true: the entry serves every path that starts with its name
//         (ctx.rest is what follows, e.g. the id of "get-qr/<id>")
//   handle(ctx) -> { status?, result }   ctx: { state, request, query,
//         headers, bearerUser, rest }; result is the reply's members
//         (protected) or the whole reply (plain, open).
// Later calls are added as further entries.
import { hmacHex, makeToken } from './protocol.mjs';

// The presigned PUT URL of one object: the storage path plus a signature the
// storage checks; `expires` is carried only to look like a real one.
export function presignedUrl(state, key) {
  const encoded = key.split('/').map(encodeURIComponent).join('/');
  return `${state.storageBase}/storage/${encoded}?X-Expires=900&X-Signature=${hmacHex(state.storageSecret, key)}`;
}

const ok = (members = {}) => ({ result: { status: 'success', ...members } });

export const routes = {
  'get-my-key': {
    mode: 'plain',
    auth: 'none',
    handle: ({ state }) => ({ result: { key: state.publicKey } }),
  },

  'get-available-sizes': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state, bearerUser }) => ({
      result: {
        data: state.sizes,
        user_profile: { id: bearerUser, first_name: 'Test', role: 'studio' },
      },
    }),
  },

  'verify-token': {
    mode: 'protected',
    auth: 'required',
    handle: ({ bearerUser }) => ({ result: { valid: true, user_id: bearerUser } }),
  },

  // The access token is usually expired here, so the bearer is not checked;
  // the refresh token and X-User-Id are.
  'token/refresh': {
    mode: 'protected',
    auth: 'none',
    handle: ({ state, request, headers }) => {
      const owner = state.refreshTokens.get(request.refresh);
      if (owner === undefined) return { status: 401, result: { detail: 'Invalid refresh token' } };
      if (String(owner) !== request.user_id || headers['x-user-id'] !== request.user_id) {
        return { status: 401, result: { detail: 'User mismatch' } };
      }
      const access = makeToken(owner);
      state.accessTokens.set(access, owner);
      // A rotated refresh token the desktop program is expected to ignore.
      return { result: { access, refresh: makeToken(owner, 'refresh') } };
    },
  },

  'report-client-error/': {
    mode: 'protected',
    auth: 'optional',
    handle: ({ state, request }) => {
      state.reports.push({ error: request.error, step: request.step });
      return { result: { status: 'logged' } };
    },
  },

  // The upload-sync worker's report of uploaded files; a repeated local_id
  // is accepted (the worker may resend rows it could not mark).
  'sync-uploaded-files/': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state, request }) => {
      if (!Array.isArray(request.files)) return { status: 422, result: { detail: 'files must be a list' } };
      state.syncBatches.push(request.files);
      return { result: { status: 'success', synced: request.files.length } };
    },
  },

  // The Engine's presign request: one entry with `url` per file, aligned with
  // the request's files. A behaviour's `short: n` leaves out the last n.
  'presigned-urls/': {
    mode: 'open',
    auth: 'required',
    handle: ({ state, request, behaviour }) => {
      if (!Array.isArray(request?.files)) return { status: 422, result: { detail: 'files must be a list' } };
      state.presignBatches.push(request.files);
      const urls = request.files.map((f) => ({
        url: presignedUrl(state, `${f.Path}/${f.file_name}`),
        key: `${f.Path}/${f.file_name}`,
      }));
      return { result: urls.slice(0, Math.max(0, urls.length - (behaviour.short ?? 0))) };
    },
  },

  // Project calls of the Zudod Odezir screen.
  'create-bucket/': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state, request }) => {
      const id = String(request.project_id ?? request.id ?? '');
      state.buckets.set(id, request);
      return ok({ message: 'Bucket created', check_url: `${state.storageBase}/check/${encodeURIComponent(id)}` });
    },
  },
  deleteproject: {
    mode: 'protected',
    auth: 'required',
    handle: ({ state, request }) => {
      state.buckets.delete(String(request.project_id ?? request.id ?? ''));
      return ok({ message: 'Project deleted' });
    },
  },
  'get-all-projects/': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state }) => ok({ projects: state.projects }),
  },
  // Pages of cloud records, one per call, as set by control `server-updates`.
  'fetch-server-updates/': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state }) => {
      const page = state.serverUpdates.shift() ?? { records: [], new_timestamp: state.lastTimestamp };
      state.lastTimestamp = page.new_timestamp ?? state.lastTimestamp;
      return ok({ records: page.records ?? [], new_timestamp: state.lastTimestamp,
        has_more: state.serverUpdates.length > 0 });
    },
  },
  'get-qr/': {
    mode: 'protected',
    auth: 'required',
    prefix: true,
    handle: ({ state, rest }) => ok({
      project_id: rest,
      qr: `${state.storageBase}/qr/${encodeURIComponent(rest)}.png`,
      qr_image: `${state.storageBase}/qr/${encodeURIComponent(rest)}.png`,
      target_url: `${state.storageBase}/select/${encodeURIComponent(rest)}`,
      pin: '4821',
    }),
  },
  // `functions` is what the project form lists; `data` the older form.
  getfunctiontype: {
    mode: 'protected',
    auth: 'required',
    handle: () => ok({
      data: [{ id: 1, name: 'Wedding' }, { id: 2, name: 'Birthday' }],
      functions: [{ FunctionId: 1, FunctionName: 'Wedding' }, { FunctionId: 2, FunctionName: 'Birthday' }],
    }),
  },
  getcloudinfo: {
    mode: 'protected',
    auth: 'required',
    handle: () => ok({
      data: { storage_used: 0, storage_limit: 107374182400, plan: 'studio' },
      credits: 120,
      uploaded_count: { total: 3400 },
      active: 4,
      completed: 9,
    }),
  },

  // QR album calls.
  'get-states': {
    mode: 'protected',
    auth: 'required',
    handle: () => ok({ data: [{ code: 'GJ', name: 'Gujarat' }, { code: 'MH', name: 'Maharashtra' }] }),
  },
  'get-cities/': {
    mode: 'protected',
    auth: 'required',
    prefix: true,
    handle: ({ rest }) => ok({ state: rest, data: [{ id: 1, name: `${rest} City` }] }),
  },
  'get-photographers': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state }) => ok({ data: state.photographers }),
  },
  'get-music': {
    mode: 'protected',
    auth: 'required',
    handle: () => ok({ data: [{ id: 1, name: 'Song', url: 'https://storage.invalid/music/1.mp3' }] }),
  },
  'get-albums': {
    mode: 'protected',
    auth: 'required',
    handle: () => ok({ data: [] }),
  },
  'add-photographer': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state, request }) => {
      const photographer = { id: state.photographers.length + 1, ...request };
      delete photographer.nonce;
      delete photographer.ts;
      state.photographers.push(photographer);
      return ok({ data: photographer });
    },
  },
  'update-qr-detail': {
    mode: 'protected',
    auth: 'required',
    handle: () => ok({ message: 'QR details updated' }),
  },
  // One presigned URL per file id; the album id echoes the request's or is new.
  'presigned-urls-universal/album': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state, request }) => {
      const files = Array.isArray(request.files) ? request.files : [];
      const albumId = request.album_id ?? request.server_album_id ?? ++state.albumCount;
      const urls = files.map((f, i) => {
        const id = f.id ?? i;
        return { id, url: presignedUrl(state, `QrAlbum/${albumId}/${f.file_name ?? f.name ?? id}`) };
      });
      return ok({ urls, album_id: albumId, server_album_id: albumId });
    },
  },
  'qr-status': {
    mode: 'protected',
    auth: 'required',
    handle: ({ state, request }) => {
      state.qrStatuses.push(request);
      return ok({ message: 'Status updated' });
    },
  },

  logout_app: {
    mode: 'protected',
    auth: 'required',
    handle: ({ state, headers }) => {
      state.accessTokens.delete(bearerOf(headers));
      return { result: { message: 'Logged out successfully' } };
    },
  },
};

export function bearerOf(headers) {
  const value = headers.authorization;
  return typeof value === 'string' && value.startsWith('Bearer ') ? value.slice(7) : undefined;
}
