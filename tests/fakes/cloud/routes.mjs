// The calls the stand-in cloud serves under /v2/app/, one entry per path.
// A route is { mode, auth, handle }:
//   mode  'plain'     request and reply in plain JSON (the key fetch only)
//         'protected' request checked and opened, reply sealed
//   auth  'required'  a bearer token the cloud issued, else 401
//         'optional'  any or none (a wrong one is not refused)
//         'none'      not looked at
//   handle(ctx) -> { status?, result }   ctx: { state, request, query,
//         headers, bearerUser }; result is the reply's members (protected)
//         or the whole reply (plain).
// Later calls are added as further entries.
import { makeToken } from './protocol.mjs';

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
