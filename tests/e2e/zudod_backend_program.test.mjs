// The Zudod Odezir back end in the real pelnara_studio under Xvfb, with the
// real Engine and the stand-in cloud: a project created, listed, brought
// back by the server sync, the cloud lookups, its photos' base URL and
// checkout page, and its delete, each called from the main window's page as
// the screen calls them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, skip, startWorld, launch, followBoot, invoke, driveMainWindow } from './program_launch.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('zudod-e2e'); });
after(async () => { if (world) await world.stop(); });

// The build's checkout constant, as the cloud's checkout page knows it.
function checkoutConstant() {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  return cache.match(/^PELNARA_CHECKOUT_CONSTANT:STRING=(\d{12})$/m)[1];
}

test('projects, server sync, photo base URL and checkout of the real program', { skip }, async () => {
  const { cloud } = world;
  const openedLog = path.join(world.root, 'opened.log');
  const opener = path.join(world.root, 'opener.sh');
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`, { mode: 0o755 });
  const opened = () => (fs.existsSync(openedLog) ? fs.readFileSync(openedLog, 'utf8').split('\n').filter(Boolean) : []);
  await cloud.control('checkout-constant', { constant: checkoutConstant() });
  const program = await launch(world, 'zudod', { signedIn: true, env: { PELNARA_OPENER: opener } });
  const { session } = program;
  try {
    const boot = await followBoot(session);
    assert.ok(boot.closed || (boot.outcome && 'ok' in boot.outcome), JSON.stringify(boot));
    await driveMainWindow(session);

    const project = { id: 1700000000123, name: 'Asha', date: '2024-05-01', type: 'Wedding', limit: 50, expiry: '2024-06-01', status: 'Created' };
    assert.deepEqual(await invoke(session, 'db_create_project', { payload: project }), { ok: { status: 'success' } });
    assert.deepEqual(opened(), [`${cloud.base}/check/1700000000123`]);
    const bucket = (await cloud.control('log')).filter((e) => e.path === 'create-bucket/');
    assert.equal(bucket.length, 1);
    assert.equal(bucket[0].transport, 'header');
    const listed = await invoke(session, 'db_get_projects');
    assert.deepEqual(listed.ok.map((p) => [p.id, p.name, p.limit, p.payment_status]), [['1700000000123', 'Asha', 50, 0]]);

    assert.deepEqual(await invoke(session, 'db_update_project', { payload: { id: '1700000000123', name: 'Asha R', date: '2024-05-02', type: 'Wedding' } }), { ok: null });
    assert.deepEqual(await invoke(session, 'get_sync_status', { projectId: '1700000000123' }), { ok: { status: 'not_found' } });
    assert.equal((await invoke(session, 'get_qr_code', { bucket: '1700000000123' })).ok.project_id, '1700000000123');
    assert.equal((await invoke(session, 'fetch_cloud_info')).ok.credits, 120);

    // The cloud's copy comes back with its numeric id and the client's choice.
    await cloud.control('projects', { projects: [{ id: 1700000000123, name: 'Asha & Ravi', date: '2024-05-01', type: 'Wedding', limit: 80, payment_status: ' TRUE ' }] });
    await cloud.control('server-updates', { pages: [{
      records: [{ id: 1700000000123, fp: '/photos/Shoot/a.jpg', n: 'a.jpg', sp: 'Asha_2024-05-01/Shoot', s: 1, f: 1, c: 'cover', lp: 'Shoot', size: 2048 }],
      new_timestamp: '2024-06-01T10:00:00Z',
    }] });
    assert.deepEqual(await invoke(session, 'manual_server_sync'), { ok: { success: true, updated_count: 1 } });
    const synced = (await invoke(session, 'db_get_projects')).ok;
    assert.equal(synced.length, 1);
    assert.deepEqual([synced[0].name, synced[0].limit, synced[0].payment_status, synced[0].photos], ['Asha & Ravi', 80, 1, 1]);
    assert.deepEqual(synced[0].folders.Shoot.images[0], { n: 'a.jpg', size: 2048, full_path: '/photos/Shoot/a.jpg', url: 'Asha_2024-05-01/Shoot/a.jpg', s: 1, f: 1, c: 'cover' });

    const base = await invoke(session, 'get_base_url');
    assert.deepEqual(base, { ok: `${program.sandbox.env.PELNARA_STORAGE_URL}/PhotoSelection/Ai0042/` });
    const types = await invoke(session, 'fetch_function_type');
    assert.deepEqual(types.ok.functions.map((f) => f.FunctionName), ['Wedding', 'Birthday']);

    assert.deepEqual(await invoke(session, 'check_out_by_bucket_id', { bucketId: '1700000000123' }),
      { ok: { status: 'success', message: 'Checkout browser opened successfully' } });
    const checkout = opened().at(-1);
    assert.ok(checkout.startsWith(`${cloud.base}/v2/app/CheckOut/`), checkout);
    assert.deepEqual(await (await fetch(checkout)).json(), { checkout: '1700000000123' });

    assert.deepEqual(await invoke(session, 'db_delete_project', { payload: { id: '1700000000123' } }), { ok: { status: 'success' } });
    assert.deepEqual((await invoke(session, 'db_get_projects')).ok, []);
  } finally {
    await cloud.control('checkout-constant', { constant: null });
    await program.stop();
  }
});
