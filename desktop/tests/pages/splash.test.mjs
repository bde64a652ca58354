// The splash page in Chromium, served from the registry under the program's
// policy, against the fake page API: the update step, the boot's progress,
// the panels for each rejection, Retry, sign-in and the sign-in events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, until, skipReason } from './harness.mjs';

const MiB = 1024 * 1024;
let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const open = (answers, options = {}) =>
  openPage(env, '/splashscreen.html', { answers: { get_app_version: [{ ok: '13.7.1' }], ...answers }, ...options });

function view(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = ['loading-state', 'error-state', 'login-state'].filter((id) => getComputedStyle($(id)).display !== 'none');
    return {
      shown,
      status: $('status-text').textContent,
      bar: $('progress-bar').style.width,
      percent: $('percent-text').textContent,
      version: $('app-version').textContent,
      error: { icon: $('error-icon').textContent, title: $('error-title').textContent, desc: $('error-desc').textContent,
        retry: $('error-btn-secondary').textContent, exit: $('error-btn-primary').textContent },
    };
  });
}
const count = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).length;
const progress = (percent, message) => ({ name: 'boot-progress', payload: { message, percent }, delayMs: 5 });

test('a healthy start: update check, boot progress to 100 %, listener stopped', { skip: skipReason }, async () => {
  const steps = [[10, 'Starting engine...'], [30, 'Checking session...'], [45, 'Syncing keys...'],
    [60, 'Loading assets...'], [95, 'Preparing workspace...'], [100, 'Ready!']];
  const p = await open({ run_boot_sequence: [{ events: steps.map(([n, m]) => progress(n, m)), ok: null }] });
  await until(async () => (await count(p, 'plugin:event|unlisten')) === 1, { what: 'boot end' });
  const v = await view(p);
  assert.deepEqual(v.shown, ['loading-state']);
  assert.equal(v.version, 'v13.7.1');
  assert.equal(v.bar, '100%');
  assert.equal(v.percent, '100%');
  assert.deepEqual(await p.statusHistory(),
    ['Warming up engines...', 'Checking for updates...', 'Verifying system components...', ...steps.map((s) => s[1])]);
  const order = (await p.calls()).map((c) => c.cmd === 'plugin:event|listen' ? `listen ${c.args.event}` : c.cmd);
  assert.deepEqual(order, ['listen deep-link-login-success', 'listen login-error', 'get_app_version',
    'plugin:updater|check', 'listen boot-progress', 'run_boot_sequence', 'plugin:event|unlisten']);
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('each boot rejection reaches its panel', { skip: skipReason }, async () => {
  const connection = ['Connection Failed',
    'Internet connection is not working or the server is currently offline. Please check and try again.', 'wifi_off'];
  const startup = ['Startup Failed', 'Something went wrong. Please restart the application.', 'warning'];
  const cases = [
    ['LOGIN_REQUIRED', 'login'],
    ['Pelnara_ENGINE_TIMEOUT', connection],
    ['KEY_SYNC_ERR: error sending request for url (https://cloud/get-my-key)', connection],
    ['KEY_SYNC_ERR: LOGIN_REQUIRED', 'login'],
    ['SESSION_ERR: operation timed out: Timeout', connection],
    ['ASSET_SYNC_ERR: Server is slow', connection],
    ['SESSION_ERR: login_required', 'login'],
    ['SERVER_DOWN', startup],
    ['INTERNET_ISSUE_OR_SERVER_NOT_RESPONDING', startup],
    ['MAIN_WINDOW_BUILD_ERR: no monitor', startup],
  ];
  for (const [code, expected] of cases) {
    const p = await open({ run_boot_sequence: [{ err: code }] });
    await until(async () => !(await view(p)).shown.includes('loading-state'), { what: code });
    const v = await view(p);
    if (expected === 'login') {
      assert.deepEqual(v.shown, ['login-state'], code);
    } else {
      assert.deepEqual(v.shown, ['error-state'], code);
      assert.deepEqual([v.error.title, v.error.desc, v.error.icon], expected, code);
      assert.deepEqual([v.error.retry, v.error.exit], ['Retry', 'Exit Studio'], code);
    }
    assert.ok(p.consoleErrors.some((t) => t.includes(code)), `${code} is logged`);
    await p.close();
  }
});

test('Retry resets the bar to 0 % and starts over with the update check', { skip: skipReason }, async () => {
  const p = await open({
    run_boot_sequence: [{ events: [progress(10, 'a'), progress(30, 'b'), progress(45, 'c')], err: 'SERVER_DOWN' }, { hold: true }],
  });
  await until(async () => (await view(p)).shown.includes('error-state'), { what: 'error panel' });
  assert.equal((await view(p)).bar, '45%');
  await p.page.click('#error-btn-secondary');
  const v = await view(p);
  assert.deepEqual(v.shown, ['loading-state']);
  assert.equal(v.bar, '0%');
  assert.equal(v.percent, '0%');
  await until(async () => (await count(p, 'run_boot_sequence')) === 2, { what: 'second boot' });
  assert.equal(await count(p, 'plugin:updater|check'), 2);
  assert.equal(await count(p, 'get_app_version'), 2);
  await p.close();
});

test('Exit Studio on both panels calls exit_app', { skip: skipReason }, async () => {
  for (const [code, button] of [['SERVER_DOWN', '#error-btn-primary'], ['LOGIN_REQUIRED', '#error-btn-primary2']]) {
    const p = await open({ run_boot_sequence: [{ err: code }] });
    await p.page.click(button);
    await until(async () => (await count(p, 'exit_app')) === 1, { what: `exit from ${button}` });
    await p.close();
  }
});

test('an update downloads with its progress texts, installs and relaunches; no boot', { skip: skipReason }, async () => {
  const chunk = (n) => ({ arg: 'onEvent', payload: { event: 'Progress', data: { chunkLength: n } }, delayMs: 5 });
  const p = await open({
    'plugin:updater|check': [{ ok: { rid: 3, version: '13.8.0', currentVersion: '13.7.1' } }],
    'plugin:updater|download_and_install': [{
      callbacks: [{ arg: 'onEvent', payload: { event: 'Started', data: { contentLength: 10 * MiB } }, delayMs: 5 },
        chunk(2 * MiB), chunk(3 * MiB)],
      hold: true,
    }],
  });
  await until(async () => (await view(p)).status.startsWith('Downloading: 5'), { what: 'progress' });
  let v = await view(p);
  assert.equal(v.status, 'Downloading: 5.00MB (50%)');
  assert.equal(v.bar, '50%');
  assert.equal(v.percent, '50%');
  const download = (await p.calls()).find((c) => c.cmd === 'plugin:updater|download_and_install');
  assert.equal(download.args.rid, 3);
  await p.settle(download.id, { callbacks: [{ arg: 'onEvent', payload: { event: 'Finished' } }], ok: null });
  await until(async () => (await view(p)).status === 'Update installed! Restarting...', { what: 'finish' });
  assert.equal(await count(p, 'plugin:process|restart'), 0); // 1.5 s later
  await until(async () => (await count(p, 'plugin:process|restart')) === 1, { what: 'relaunch' });
  const history = await p.statusHistory();
  assert.deepEqual(history, ['Warming up engines...', 'Checking for updates...', 'New version v13.8.0 found.',
    'Starting download...', 'Downloading: 2.00MB (20%)', 'Downloading: 5.00MB (50%)', 'Update installed! Restarting...']);
  assert.equal(await count(p, 'run_boot_sequence'), 0);
  assert.equal(await count(p, 'exit_app'), 0);
  await p.close();
});

test('an update of unknown size shows megabytes only; a failed relaunch exits', { skip: skipReason }, async () => {
  const p = await open({
    'plugin:updater|check': [{ ok: { rid: 1, version: '14.0.0' } }],
    'plugin:updater|download_and_install': [{
      callbacks: [{ arg: 'onEvent', payload: { event: 'Started', data: { contentLength: null } }, delayMs: 5 },
        { arg: 'onEvent', payload: { event: 'Progress', data: { chunkLength: 1.5 * MiB } }, delayMs: 5 },
        { arg: 'onEvent', payload: { event: 'Finished' }, delayMs: 5 }],
      ok: null,
    }],
    'plugin:process|restart': [{ err: 'cannot start the program' }],
  });
  await until(async () => (await count(p, 'exit_app')) === 1, { what: 'exit after failed relaunch' });
  assert.ok((await p.statusHistory()).includes('Downloading: 1.50MB...'));
  const v = await view(p);
  assert.ok(v.bar === '' || v.bar === '0%', v.bar); // the bar never moved
  assert.equal(v.percent, '0%');
  assert.equal(await count(p, 'run_boot_sequence'), 0);
  await p.close();
});

test('a failed download does not boot and offers Retry and Exit', { skip: skipReason }, async () => {
  const p = await open({
    'plugin:updater|check': [{ ok: { rid: 1, version: '13.8.0' } }, { ok: null }],
    'plugin:updater|download_and_install': [{ err: 'the package signature does not verify' }],
    run_boot_sequence: [{ hold: true }],
  });
  await until(async () => (await view(p)).shown.includes('error-state'), { what: 'error panel' });
  const v = await view(p);
  assert.equal(v.error.title, 'Update Failed');
  assert.deepEqual([v.error.retry, v.error.exit], ['Retry', 'Exit Studio']);
  assert.equal(await count(p, 'run_boot_sequence'), 0);
  assert.ok(p.consoleErrors.some((t) => t.includes('signature')));
  // Retry checks again; now up to date, so the boot runs.
  await p.page.click('#error-btn-secondary');
  await until(async () => (await count(p, 'run_boot_sequence')) === 1, { what: 'boot after retry' });
  await p.close();
});

test('an unreachable update feed is logged and the boot runs', { skip: skipReason }, async () => {
  const p = await open({ 'plugin:updater|check': [{ err: 'could not reach the update feed' }], run_boot_sequence: [{ hold: true }] });
  await until(async () => (await count(p, 'run_boot_sequence')) === 1, { what: 'boot' });
  assert.ok(p.consoleErrors.some((t) => t.includes('could not reach the update feed')));
  await p.close();
});

test('the sign-in button opens the browser and is enabled again 3 s later', { skip: skipReason }, async () => {
  const p = await open({ run_boot_sequence: [{ err: 'LOGIN_REQUIRED' }] }, { clock: true });
  await until(async () => (await view(p)).shown.includes('login-state'), { what: 'login panel' });
  const button = () => p.page.evaluate(() => {
    const b = document.getElementById('login-btn-browser');
    return { disabled: b.disabled, label: b.textContent, classes: [...b.classList].filter((c) => c === 'opacity-50' || c === 'cursor-not-allowed') };
  });
  assert.deepEqual(await button(), { disabled: false, label: 'Login Pelnara', classes: [] });
  await p.page.click('#login-btn-browser');
  assert.deepEqual(await button(), { disabled: true, label: 'Opening Browser...', classes: ['opacity-50', 'cursor-not-allowed'] });
  await until(async () => (await count(p, 'open_browser_login')) === 1, { what: 'browser login' });
  await p.page.clock.runFor(2900);
  assert.equal((await button()).disabled, true);
  await p.page.clock.runFor(200);
  assert.deepEqual(await button(), { disabled: false, label: 'Login in Browser', classes: [] });
  // Clicking again opens the browser again.
  await p.page.click('#login-btn-browser');
  await until(async () => (await count(p, 'open_browser_login')) === 2, { what: 'second browser login' });
  await p.close();
});

test('a failed browser start keeps the button disabled', { skip: skipReason }, async () => {
  const p = await open({ run_boot_sequence: [{ err: 'LOGIN_REQUIRED' }], open_browser_login: [{ err: 'no browser' }] },
    { clock: true });
  await until(async () => (await view(p)).shown.includes('login-state'), { what: 'login panel' });
  await p.page.click('#login-btn-browser');
  await until(async () => p.consoleErrors.some((t) => t.includes('no browser')), { what: 'logged failure' });
  await p.page.clock.runFor(5000);
  assert.equal(await p.page.evaluate(() => document.getElementById('login-btn-browser').disabled), true);
  await p.close();
});

test('a sign-in success starts over; one during a boot queues exactly one fresh run', { skip: skipReason }, async () => {
  const p = await open({ run_boot_sequence: [{ err: 'LOGIN_REQUIRED' }, { hold: true }, { hold: true }] }, { clock: true });
  await p.until(async () => (await view(p)).shown.includes('login-state'), { what: 'login panel' });
  await p.fire('deep-link-login-success', 'verified');
  let v = await view(p);
  assert.deepEqual(v.shown, ['loading-state']);
  assert.ok((await p.statusHistory()).includes('Security Verified! Loading...'));
  await p.until(async () => (await count(p, 'run_boot_sequence')) === 2, { what: 'second boot' });
  assert.equal(await count(p, 'plugin:updater|check'), 2);

  // Two more successes while the second boot runs: no overlap, one rerun.
  await p.fire('deep-link-login-success', 'verified');
  await p.fire('deep-link-login-success', 'verified');
  await p.page.clock.runFor(500);
  assert.equal(await count(p, 'run_boot_sequence'), 2);
  const second = (await p.calls()).filter((c) => c.cmd === 'run_boot_sequence')[1];
  await p.settle(second.id, { err: 'LOGIN_REQUIRED' });
  await p.until(async () => (await count(p, 'run_boot_sequence')) === 3, { what: 'queued boot' });
  await p.page.clock.runFor(500);
  v = await view(p);
  assert.deepEqual(v.shown, ['loading-state']);
  assert.equal(await count(p, 'run_boot_sequence'), 3);
  assert.equal(await p.listenerCount('boot-progress'), 1);
  await p.close();
});

test('a rejected sign-in link shows its reason as text', { skip: skipReason }, async () => {
  const p = await open({ run_boot_sequence: [{ err: 'LOGIN_REQUIRED' }] });
  await until(async () => (await view(p)).shown.includes('login-state'), { what: 'login panel' });
  await p.fire('login-error', 'Unauthorized login source.');
  let v = await view(p);
  assert.deepEqual(v.shown, ['error-state']);
  assert.deepEqual([v.error.title, v.error.desc, v.error.icon], ['Security Alert', 'Unauthorized login source.', 'security']);
  const markup = '<img src=x id=injected>\nsecond line';
  await p.fire('login-error', markup);
  v = await view(p);
  assert.equal(v.error.desc, markup);
  assert.equal(await p.page.evaluate(() => document.getElementById('injected')), null);
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('error-desc')).whiteSpace), 'pre-line');
  await p.close();
});
