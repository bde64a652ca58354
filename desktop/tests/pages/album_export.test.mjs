// The album export window in Chromium, served from the registry under the
// program's policy, against the fake page API: the totals, the size and
// resolution lists, the export request, the confirmation dialog shared
// with the main window, and every refusal before the export starts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, until, skipReason } from './harness.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const SIZES = [{ Size: '10x30', Label: 'Small' }, { Size: '12x36', Label: 'Panorama' }, { Size: '12 X 24', Label: 'Odd' }];
const SETTINGS = { paths: { psd_path: '/exports', data_path: '/lib' }, options: { smart_object: false } };
const STATUS = { status: true, appName: 'Adobe Photoshop', year: '2024', version: '25.1.0' };
const sheet = (n, shouldExport) => ({ id: n, sheetNumber: n, photos: [`/p/${n}a.jpg`, `/p/${n}b.jpg`, `/p/${n}c.jpg`],
  orientations: ['H', 'V', 'V'], template: `/t/${n}.jpg`, status: 'pending', shouldExport });
const FIVE = [sheet(1, true), sheet(2, false), sheet(3, true), sheet(4, false), sheet(5, true)];

async function open(answers = {}) {
  const p = await openPage(env, '/windows/albumExport.html', {
    answers: {
      get_export_data: [{ ok: FIVE }], get_cached_sizes: [{ ok: SIZES }], get_global_settings: [{ ok: SETTINGS }],
      photoshop_status: [{ ok: STATUS }], ...answers,
    },
  });
  p.alerts = [];
  p.warnings = [];
  p.page.on('dialog', (d) => { p.alerts.push(d.message()); d.dismiss(); });
  p.page.on('console', (m) => { if (m.type() === 'warning') p.warnings.push(m.text()); });
  await until(async () => (await p.commandCalls()).some((c) => c.cmd === 'get_global_settings'), { what: 'the load' });
  return p;
}

const view = (p) => p.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    sheets: $('totalSheets').textContent, photos: $('totalPhotos').textContent, path: $('exportPath').value,
    sizes: [...$('albumSize').options].map((o) => [o.value, o.textContent]), size: $('albumSize').value,
    res: [...$('resolution').options].map((o) => o.textContent), resolution: $('resolution').value,
    psd: $('onlyPsd').checked, jpg: $('psdWithJpg').checked,
  };
});
const calls = async (p, cmd) => (await p.commandCalls()).filter((c) => c.cmd === cmd);

test('five sheets, two unmarked, three photos each: 3 and 15; the export request after the confirmation',
  { skip: skipReason }, async () => {
    const p = await open();
    await until(async () => (await view(p)).path === '/exports', { what: 'the settings' });
    assert.deepEqual(await view(p), {
      sheets: '3', photos: '15', path: '/exports',
      sizes: [['10x30', 'Small - (10 Height, 30 Width)'], ['12x36', 'Panorama - (12 Height, 36 Width)'],
        ['12 X 24', 'Odd - (12 Height, 24 Width)']],
      size: '12x36', res: ['150 DPI', '200 DPI', '250 DPI', '300 DPI', '350 DPI'], resolution: '200', psd: true, jpg: false,
    });
    assert.equal(await p.page.title(), 'Export');

    await p.page.click('#startExport');
    const dialog = p.page.locator('.custom-confirm-overlay');
    await until(async () => (await dialog.count()) === 1, { what: 'the dialog' });
    assert.deepEqual(await dialog.locator('.confirm-icon, h3, p, button:visible').allTextContents(), ['check_circle',
      'Are You Agree?', 'You are currently using Adobe Photoshop (2024).\n\nDo you want to continue with this version?',
      'CONFIRM', 'CANCEL']);
    assert.equal(await dialog.locator('.confirm-icon').evaluate((e) => getComputedStyle(e).color), 'rgb(16, 185, 129)');
    assert.deepEqual(await calls(p, 'album_export'), []);
    await dialog.locator('.confirm-ok').click();
    await until(async () => (await calls(p, 'close_current_window')).length === 1, { what: 'the window closing' });
    const [exported] = await calls(p, 'album_export');
    assert.deepEqual(Object.keys(exported.args.payload), ['path', 'width', 'height', 'smart_object', 'res', 'psd', 'jpg', 'data']);
    assert.deepEqual(exported.args.payload, { path: '/exports', width: 36, height: 12, smart_object: false, res: 200,
      psd: true, jpg: false, data: FIVE });
    const order = (await p.commandCalls()).map((c) => c.cmd);
    assert.ok(order.indexOf('album_export') < order.indexOf('close_current_window'));
    assert.deepEqual(p.alerts, []);
    assert.deepEqual(p.pageErrors, []);
    assert.deepEqual(await p.violations(), []);
    await p.close();
  });

test('the file kinds exclude each other; resolution, size and folder as chosen; CANCEL sends nothing',
  { skip: skipReason }, async () => {
    const p = await open({
      'plugin:dialog|open': [{ ok: null }, { ok: '/chosen' }],
      get_global_settings: [{ ok: { paths: { psd_path: '/exports' } } }],
      album_export: [{ err: 'Engine gone' }],
    });
    await until(async () => (await view(p)).path === '/exports', { what: 'the settings' });
    await p.page.check('#psdWithJpg');
    assert.deepEqual([(await view(p)).psd, (await view(p)).jpg], [false, true]);
    await p.page.check('#onlyPsd');
    assert.deepEqual([(await view(p)).psd, (await view(p)).jpg], [true, false]);
    await p.page.check('#psdWithJpg');
    await p.page.uncheck('#psdWithJpg');
    assert.deepEqual([(await view(p)).psd, (await view(p)).jpg], [false, false]);
    await p.page.selectOption('#resolution', '300');
    await p.page.selectOption('#albumSize', '12 X 24');
    await p.page.click('#browseBtn');
    await until(async () => (await calls(p, 'plugin:dialog|open')).length === 1, { what: 'the cancelled picker' });
    assert.equal((await view(p)).path, '/exports');
    await p.page.click('#browseBtn');
    await until(async () => (await view(p)).path === '/chosen', { what: 'the chosen folder' });

    const dialog = p.page.locator('.custom-confirm-overlay');
    await p.page.click('#startExport');
    await until(async () => (await dialog.count()) === 1, { what: 'the dialog' });
    await dialog.locator('.confirm-cancel').click();
    await until(async () => (await dialog.count()) === 0, { what: 'the dialog gone' });
    assert.deepEqual([await calls(p, 'album_export'), await calls(p, 'close_current_window')], [[], []]);

    await p.page.click('#startExport');
    await until(async () => (await dialog.count()) === 1, { what: 'the dialog again' });
    await dialog.locator('.confirm-ok').click();
    await until(async () => (await calls(p, 'close_current_window')).length === 1, { what: 'the window closing' });
    assert.deepEqual((await calls(p, 'album_export'))[0].args.payload, { path: '/chosen', width: 24, height: 12,
      smart_object: true, res: 300, psd: false, jpg: false, data: FIVE });
    assert.ok(p.consoleErrors.some((m) => m.includes('Engine gone')), p.consoleErrors.join());
    await p.close();
  });

test('refusals: no folder, no size, Photoshop not attached, a status that cannot be read', { skip: skipReason },
  async () => {
    for (const [label, answers, alert] of [
      ['no folder', { get_global_settings: [{ ok: { paths: {} } }] }, 'Please select an export folder first!'],
      ['no sizes', { get_cached_sizes: [{ err: 'No cached data available' }] }, 'Please select an album size.'],
      ['sizes without 12x36 as data', { get_cached_sizes: [{ ok: { data: [SIZES[0]] } }],
        photoshop_status: [{ ok: { status: 'false', msg: 'Photoshop not responding....' } }] },
      'Photoshop not found or not responding. Please restart app and Photoshop.'],
      ['null status', { photoshop_status: [{ ok: null }] }, "Export error: Cannot read properties of null (reading 'status')"],
      ['failed status', { photoshop_status: [{ err: 'Backend starting...' }] }, 'Export error: Backend starting...'],
    ]) {
      const p = await open(answers);
      // The load ends with the folder the settings name (none: it stays empty).
      const folder = answers.get_global_settings ? '' : SETTINGS.paths.psd_path;
      await until(async () => (await calls(p, 'get_global_settings')).length === 1 && (await view(p)).path === folder,
        { what: label });
      await p.page.click('#startExport');
      await until(() => p.alerts.length === 1, { what: `${label}: the alert` });
      assert.deepEqual(p.alerts, [alert], label);
      const sent = await calls(p, 'photoshop_status');
      assert.equal(sent.length, alert.startsWith('Please') ? 0 : 1, label);
      if (label.startsWith('sizes without')) assert.equal((await view(p)).size, '10x30');
      assert.deepEqual([await calls(p, 'album_export'), await p.page.locator('.custom-confirm-overlay').count()], [[], 0], label);
      await p.close();
    }
  });

test('no album data: both totals 0, a warning, and the request carries an empty list', { skip: skipReason }, async () => {
  const p = await open({ get_export_data: [{ ok: null, delayMs: 300 }] });
  await until(async () => (await view(p)).path === '/exports', { what: 'the settings' });
  assert.deepEqual([(await view(p)).sheets, (await view(p)).photos], ['0', '0']);
  assert.ok(p.warnings.includes('No album data received or data is invalid'), p.warnings.join());
  await p.page.click('#startExport');
  await until(async () => (await p.page.locator('.custom-confirm-overlay').count()) === 1, { what: 'the dialog' });
  await p.page.locator('.custom-confirm-overlay .confirm-ok').click();
  await until(async () => (await calls(p, 'album_export')).length === 1, { what: 'the export' });
  assert.deepEqual((await calls(p, 'album_export'))[0].args.payload.data, []);
  await p.close();
});
