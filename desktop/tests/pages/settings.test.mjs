// The settings page in Chromium, served from the registry under the
// program's policy, against the fake page API: loading with defaults, the
// shortcut conflict marking, saving and closing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, until, skipReason } from './harness.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const SIZES = [{ Size: '10x30', Label: '10 x 30' }, { Size: '12x36', Label: '12 x 36' }, { Size: '12x24', Label: '12 x 24' }];
const NO_FILE = { paths: {}, hotkeys: {} };
const ACTIONS = ['ready', 'import', 'refresh', 'reset'];

// With clock, the page runs on the paused clock (see openPage).
async function open(answers = {}, { clock = false } = {}) {
  const p = await openPage(env, '/windows/settings.html', {
    answers: { get_cached_sizes: [{ ok: SIZES }], get_global_settings: [{ ok: NO_FILE }], ...answers }, clock,
  });
  await p.until(() => p.page.evaluate(() => document.body.classList.contains('ready')), { what: 'the form' });
  return p;
}

function form(p) {
  return p.page.evaluate((actions) => {
    const $ = (id) => document.getElementById(id);
    const rows = {};
    for (const a of actions) {
      rows[a] = {
        key: $(`key-${a}`).value,
        ctrl: $(`ctrl-${a}`).checked,
        shift: $(`shift-${a}`).checked,
        preview: $(`preview-${a}`).textContent,
        conflict: $(`key-${a}`).classList.contains('conflict'),
        previewRed: getComputedStyle($(`preview-${a}`)).color === 'rgb(248, 113, 113)',
        dimmed: getComputedStyle($(`mods-${a}`)).opacity === '0.3',
      };
    }
    return {
      dataPath: $('data-path').value,
      psdPath: $('psd-path').value,
      smartObject: $('smart-object').checked,
      saveJpg: $('save-jpg').checked,
      btnMode: $('btn-mode').checked,
      resolution: $('resolution').value,
      size: $('size').value,
      sizeIndex: $('size').selectedIndex,
      sizes: [...$('size').options].map((o) => [o.value, o.textContent]),
      keys: $('key-ready').options.length,
      saveDisabled: $('save').disabled,
      warning: getComputedStyle($('overlap-warning')).display !== 'none',
      warningText: $('overlap-warning').textContent.replace(/\s+/g, ' ').trim(),
      rows,
    };
  }, ACTIONS);
}

async function setRow(p, action, key, ctrl, shift) {
  await p.page.selectOption(`#key-${action}`, key);
  await p.page.setChecked(`#ctrl-${action}`, ctrl);
  await p.page.setChecked(`#shift-${action}`, shift);
}

const commands = async (p, name) => (await p.commandCalls()).filter((c) => c.cmd === name);

test('without a settings file the form shows the defaults and saves every key', { skip: skipReason }, async () => {
  const p = await open({ save_global_settings: [{ ok: true }] });
  const f = await form(p);
  assert.deepEqual([f.dataPath, f.psdPath, f.smartObject, f.saveJpg, f.btnMode, f.resolution, f.size],
    ['', '', true, false, false, '200', '12x36']);
  assert.deepEqual(f.sizes, SIZES.map((s) => [s.Size, s.Label]));
  assert.equal(f.keys, 39);
  for (const a of ACTIONS) assert.deepEqual([f.rows[a].key, f.rows[a].preview, f.rows[a].dimmed], ['None', '', true], a);
  assert.equal(f.warning, false);
  // Once rendered, the page asks for its own window to be shown and focused.
  await until(async () => (await commands(p, 'open_settings_window')).length === 1, { what: 'open_settings_window' });

  await p.page.click('#save');
  await until(async () => (await commands(p, 'close_current_window')).length === 1, { what: 'the close' });
  const [saved] = await commands(p, 'save_global_settings');
  const none = { key: 'None', ctrl: false, shift: false };
  assert.deepEqual(saved.args.settings, {
    paths: { data_path: '', psd_path: '', cutout_path: '' },
    hotkeys: { ready: none, import: none, refresh: none, reset: none },
    options: { save_jpg: false, smart_object: true, btn_mode: false },
    size_option: { size: '12x36', resolution: '200' },
  });
  // The mode goes to the main page before the window closes.
  const order = (await p.calls()).map((c) => c.cmd === 'plugin:event|emit' ? `emit ${c.args.event} ${c.args.payload}` : c.cmd)
    .filter((c) => !c.startsWith('plugin:event|listen'));
  assert.deepEqual(order.slice(-3), ['save_global_settings', 'emit toggle-compact-mode false', 'close_current_window']);
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('a stored file fills the form; a size no longer offered saves as the empty text', { skip: skipReason }, async () => {
  const stored = {
    paths: { data_path: '/studio/templates', psd_path: '/studio/out', cutout_path: '/ignored' },
    hotkeys: { ready: { key: 'R', ctrl: true, shift: true }, reset: { key: 'F5', ctrl: false, shift: true },
      unknown: { key: 'A', ctrl: true, shift: false } },
    options: { save_jpg: true, smart_object: false, btn_mode: true },
    size_option: { size: '8x24', resolution: '300' },
  };
  const p = await open({ get_global_settings: [{ ok: stored }], save_global_settings: [{ ok: true }] });
  const f = await form(p);
  assert.deepEqual([f.dataPath, f.psdPath, f.smartObject, f.saveJpg, f.btnMode, f.resolution],
    ['/studio/templates', '/studio/out', false, true, true, '300']);
  assert.equal(f.sizeIndex, -1);
  assert.deepEqual([f.rows.ready.preview, f.rows.reset.preview, f.rows.ready.dimmed], ['CTRL + SHIFT + R', 'SHIFT + F5', false]);

  await p.page.click('#save');
  await until(async () => (await commands(p, 'close_current_window')).length === 1, { what: 'the close' });
  const [saved] = await commands(p, 'save_global_settings');
  assert.deepEqual(saved.args.settings.size_option, { size: '', resolution: '300' });
  assert.deepEqual(saved.args.settings.paths, { data_path: '/studio/templates', psd_path: '/studio/out', cutout_path: '' });
  assert.deepEqual(Object.keys(saved.args.settings.hotkeys), ACTIONS);
  assert.deepEqual(saved.args.settings.hotkeys.ready, { key: 'R', ctrl: true, shift: true });
  assert.equal(saved.args.settings.options.btn_mode, true);
  const emitted = await p.emitted();
  assert.deepEqual(emitted, [{ event: 'toggle-compact-mode', payload: true }]);
  await p.close();
});

test('clashing shortcuts disable Save and show "Shortcut overlap"', { skip: skipReason }, async () => {
  const p = await open();
  const cases = [
    // [rows set, the rows marked]
    [[['ready', 'R', true, false], ['import', 'R', true, false]], ['import']],
    [[['ready', 'R', false, false], ['import', 'R', true, false]], []],
    [[['ready', 'None', true, true], ['import', 'None', true, true]], []],
    [[['ready', 'F12', false, true], ['import', 'F12', false, true], ['refresh', 'F12', false, true]], ['import', 'refresh']],
  ];
  for (const [rows, marked] of cases) {
    for (const a of ACTIONS) await setRow(p, a, 'None', false, false);
    for (const [a, key, ctrl, shift] of rows) await setRow(p, a, key, ctrl, shift);
    const f = await form(p);
    const label = JSON.stringify(rows);
    assert.deepEqual(ACTIONS.filter((a) => f.rows[a].conflict), marked, label);
    assert.deepEqual(ACTIONS.filter((a) => f.rows[a].previewRed), marked, label);
    assert.equal(f.saveDisabled, marked.length > 0, label);
    assert.equal(f.warning, marked.length > 0, label);
  }
  const f = await form(p);
  assert.equal(f.warningText, 'warning Shortcut overlap');
  assert.equal(f.rows.ready.preview, 'SHIFT + F12');

  // Unticking Ctrl on either row of a clash clears all three signs.
  for (const untick of ['ready', 'import']) {
    for (const a of ACTIONS) await setRow(p, a, 'None', false, false);
    await setRow(p, 'ready', 'R', true, false);
    await setRow(p, 'import', 'R', true, false);
    assert.equal((await form(p)).saveDisabled, true);
    await p.page.setChecked(`#ctrl-${untick}`, false);
    const cleared = await form(p);
    assert.deepEqual([cleared.rows.import.conflict, cleared.saveDisabled, cleared.warning], [false, false, false], untick);
  }
  await p.close();
});

test('a save answered false keeps the window open and still sends the mode', { skip: skipReason }, async () => {
  const p = await open({ save_global_settings: [{ ok: false }, { err: 'disk full' }] }, { clock: true });
  await p.page.click('#save');
  await p.until(async () => (await p.emitted()).length === 1, { what: 'the event' });
  await p.page.click('#save');  // a rejected save: nothing after it
  await p.until(async () => (await commands(p, 'save_global_settings')).length === 2, { what: 'the second save' });
  await p.page.clock.runFor(500);
  assert.equal((await commands(p, 'close_current_window')).length, 0);
  assert.deepEqual(await p.emitted(), [{ event: 'toggle-compact-mode', payload: false }]);
  await p.close();
});

test('folder buttons take a chosen folder; Cancel closes without saving', { skip: skipReason }, async () => {
  const p = await open({ 'plugin:dialog|open': [{ ok: '/picked/templates' }, { ok: null }, { err: 'no dialog' }] });
  await p.page.click('#pick-data-path');
  await until(async () => (await form(p)).dataPath === '/picked/templates', { what: 'the chosen folder' });
  await p.page.click('#pick-psd-path');
  await p.page.click('#pick-data-path');
  await until(async () => (await p.calls()).filter((c) => c.cmd === 'plugin:dialog|open').length === 3, { what: 'three dialogs' });
  const f = await form(p);
  assert.deepEqual([f.dataPath, f.psdPath], ['/picked/templates', '']);
  const [dialog] = (await p.calls()).filter((c) => c.cmd === 'plugin:dialog|open');
  assert.deepEqual(dialog.args, { options: { directory: true, multiple: false } });

  await p.page.click('#cancel');
  await until(async () => (await commands(p, 'close_current_window')).length === 1, { what: 'the close' });
  assert.equal((await commands(p, 'save_global_settings')).length, 0);
  await p.close();
});

test('sizes as an object, or unavailable, and a settings read that fails', { skip: skipReason }, async () => {
  const wrapped = await open({ get_cached_sizes: [{ ok: { data: [{ Size: '12x36', Label: 'Panorama' }] } }],
    get_global_settings: [{ ok: null }] });
  let f = await form(wrapped);
  assert.deepEqual([f.sizes, f.size, f.smartObject], [[['12x36', 'Panorama']], '12x36', true]);
  await wrapped.close();

  const none = await open({ get_cached_sizes: [{ err: 'No cached data available' }], get_global_settings: [{ err: 'broken' }] });
  f = await form(none);
  assert.deepEqual([f.sizes, f.size, f.resolution, f.smartObject], [[], '', '200', true]);
  assert.deepEqual(none.pageErrors, []);
  await none.close();
});
