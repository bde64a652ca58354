// bridge.js in Chromium, loaded from the registry under the program's policy,
// against the fake page API: every method's command and argument record (the
// records are derived from the command catalogue), the dialog, asset-URL and
// event methods, the blocking listeners, a second run and a page without the
// page API.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, catalogue, skipReason } from './harness.mjs';

const HOST = '<!DOCTYPE html><html><head><meta charset="utf-8"><script src="/bridge.js"></script></head><body></body></html>';

// Methods that take one record from the caller: (method, argument, command,
// record sent). Every other page method of a catalogue entry takes the
// command's declared arguments in order.
const RECORD = [
  ['saveFinalImage', { path: '/p/a.jpg', base64Data: 'QUJD' }, 'save_final_image', { path: '/p/a.jpg', base64Data: 'QUJD' }],
  ['saveBatchImage', { dataURL: 'data:x', fileName: 'a.jpg', rootPath: '/r' }, 'save_batch_image',
    { dataURL: 'data:x', fileName: 'a.jpg', rootPath: '/r' }],
  ['batchWatermark', { dataURL: 'data:x', fileName: 'a.jpg', rootPath: '/r' }, 'save_batch_image',
    { dataUrl: 'data:x', fileName: 'a.jpg', rootPath: '/r' }],
  ['universalDialog', { mode: 'file' }, 'universal_dialog', { mode: 'file' }],
  ['universalDialog', { mode: 'files', filterName: 'Images', extensions: ['jpg'], extra: 1 }, 'universal_dialog',
    { mode: 'files', filterName: 'Images', extensions: ['jpg'] }],
];

const NON_COMMAND = ['selectFolder', 'readDir', 'saveFileDialog', 'openFileDialog', 'convertSrc', 'emitEvent', 'onEvent', 'on',
  'onSettingsChanged', 'onRefreshSelectors', 'onProgress'];

function sample(param) {
  switch (param.type) {
    case 'text': return `text:${param.key}`;
    case 'text_list': return [`list:${param.key}`];
    case 'boolean': return true;
    case 'number': return 12.5;
    case 'int32': return 7;
    default: return { value: param.key };
  }
}

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

test('every command method sends its catalogue command with the declared keys', { skip: skipReason }, async () => {
  const byName = new Map(catalogue().map((c) => [c.name, c]));
  const p = await openPage(env, '/bridge-host.html', { html: HOST });
  const cases = [];
  const recordMethods = new Set(RECORD.map((r) => r[0]));
  const pageMethods = [];
  for (const entry of byName.values()) {
    assert.ok(Array.isArray(entry.page_methods), `${entry.name} declares its page methods`);
    for (const method of entry.page_methods) {
      pageMethods.push(method);
      if (recordMethods.has(method)) continue;
      const args = entry.params.map(sample);
      const record = entry.params.length ? Object.fromEntries(entry.params.map((q, i) => [q.key, args[i]])) : undefined;
      cases.push({ method, args, command: entry.name, record });
    }
  }
  for (const [method, arg, command, record] of RECORD) {
    assert.ok(byName.get(command)?.page_methods.includes(method), `${command} declares ${method}`);
    cases.push({ method, args: [arg], command, record });
  }
  // An optional parameter is filled with its default.
  cases.push({ method: 'getSubFolder', args: ['/photos'], command: 'get_sub_folders', record: { folderPath: '/photos', recursive: false } });

  const sent = await p.page.evaluate(async (list) => {
    const out = [];
    for (const c of list) {
      const before = window.__FAKE__.calls.length;
      const result = await window.electronAPI[c.method](...c.args);
      out.push({ calls: window.__FAKE__.calls.slice(before), result });
    }
    return out;
  }, cases);
  cases.forEach((c, i) => {
    assert.equal(sent[i].calls.length, 1, c.method);
    assert.equal(sent[i].calls[0].cmd, c.command, c.method);
    assert.deepEqual(sent[i].calls[0].args, c.record, c.method);
  });

  // The catalogue's page methods and the non-command methods are the whole
  // object, each method declared by one command only.
  const methods = await p.page.evaluate(() => Object.keys(window.electronAPI));
  assert.equal(new Set(pageMethods).size, pageMethods.length, 'a page method is declared once');
  assert.deepEqual([...methods].sort(), [...pageMethods, ...NON_COMMAND].sort());
  assert.equal(p.pageErrors.length, 0, p.pageErrors.join('\n'));
  assert.deepEqual(await p.violations(), []);
  await p.close();
});

test('answers and rejections pass through unchanged', { skip: skipReason }, async () => {
  const p = await openPage(env, '/bridge-host.html', {
    html: HOST,
    answers: { get_title: [{ ok: { title: 'T' } }], get_file_size: [{ err: 'No such file (os error 2)' }] },
  });
  const r = await p.page.evaluate(async () => ({
    title: await window.electronAPI.getTitle(),
    error: await window.electronAPI.getFileSize('/x').then(() => 'resolved', (e) => e),
  }));
  assert.deepEqual(r, { title: { title: 'T' }, error: 'No such file (os error 2)' });
  await p.close();
});

test('dialog, asset-URL and event methods', { skip: skipReason }, async () => {
  const p = await openPage(env, '/bridge-host.html', {
    html: HOST,
    answers: { 'plugin:dialog|open': [{ ok: '/chosen' }, { ok: null }], 'plugin:fs|read_dir': [{ ok: [{ name: 'a.psd' }] }] },
  });
  const r = await p.page.evaluate(async () => {
    const api = window.electronAPI;
    const heard = [];
    const out = {};
    out.folder = await api.selectFolder();
    out.cancelled = await api.openFileDialog();
    await api.openFileDialog(['tif'], 'TIFF');
    await api.saveFileDialog();
    await api.saveFileDialog('x.jpg');
    out.src = api.convertSrc('/home/u/My Photos/a#1.jpg');
    out.listing = await api.readDir('/chosen', { recursive: true });
    out.fsCalls = window.__FAKE__.calls.filter((c) => c.cmd.startsWith('plugin:fs|')).map((c) => [c.cmd, c.args]);
    await api.emitEvent('toggle-compact-mode', true);
    const stop = await api.onEvent('e1', (x) => heard.push(['onEvent', x]));
    await api.on('e1', (x) => heard.push(['on', x]));
    await api.onSettingsChanged((x) => heard.push(['settings', x]));
    api.onRefreshSelectors((x) => heard.push(['refresh', x]));
    await api.onProgress((x) => heard.push(['progress', x]));
    // onRefreshSelectors returns nothing to wait on: wait for its listener,
    // the second on that event.
    for (let i = 0; i < 200 && window.__FAKE__.listenerCount('refresh-selectors') < 2; i++) {
      await new Promise((r) => setTimeout(r, 10));
    }
    window.__FAKE__.fire('e1', { n: 1 });
    window.__FAKE__.fire('refresh-selectors', null);
    window.__FAKE__.fire('extraction-progress', { current: 1, total: 2, file: 'a.jpg' });
    out.stopIsFunction = typeof stop === 'function';
    await stop();
    window.__FAKE__.fire('e1', { n: 2 });
    out.heard = heard;
    out.dialogs = window.__FAKE__.calls.filter((c) => c.cmd.startsWith('plugin:dialog|'));
    out.emitted = window.__FAKE__.emitted;
    return out;
  });
  assert.equal(r.folder, '/chosen');
  assert.equal(r.cancelled, null);
  assert.deepEqual(r.dialogs, [
    { id: r.dialogs[0].id, cmd: 'plugin:dialog|open', args: { options: { directory: true, multiple: false } } },
    { id: r.dialogs[1].id, cmd: 'plugin:dialog|open', args: { options: { multiple: true, filters: [{ name: 'All Supported',
      extensions: ['psd', 'pdf', 'jpg', 'jpeg', 'png', 'cr2', 'nef', 'arw'] }] } } },
    { id: r.dialogs[2].id, cmd: 'plugin:dialog|open', args: { options: { multiple: true, filters: [{ name: 'TIFF', extensions: ['tif'] }] } } },
    { id: r.dialogs[3].id, cmd: 'plugin:dialog|save', args: { options: { defaultPath: 'Pelnara_HD_Watermark.jpg',
      filters: [{ name: 'JPEG Image', extensions: ['jpg', 'jpeg'] }] } } },
    { id: r.dialogs[4].id, cmd: 'plugin:dialog|save', args: { options: { defaultPath: 'x.jpg',
      filters: [{ name: 'JPEG Image', extensions: ['jpg', 'jpeg'] }] } } },
  ]);
  assert.equal(r.src, 'pelnara-asset://localhost/%2Fhome%2Fu%2FMy%20Photos%2Fa%231.jpg');
  assert.deepEqual(r.listing, [{ name: 'a.psd' }]);
  assert.deepEqual(r.fsCalls, [['plugin:fs|read_dir', { path: '/chosen', options: { recursive: true } }]]);
  assert.deepEqual(r.emitted, [{ event: 'toggle-compact-mode', payload: true }]);
  assert.equal(r.stopIsFunction, true);
  const refresh = r.heard.find((h) => h[0] === 'refresh');
  assert.deepEqual(refresh[1], { event: 'refresh-selectors', id: refresh[1].id, payload: null }); // the whole record
  assert.deepEqual(r.heard.filter((h) => h[0] !== 'refresh'), [
    ['onEvent', { n: 1 }], ['on', { n: 1 }], ['settings', null],
    ['progress', { current: 1, total: 2, file: 'a.jpg' }],
    ['on', { n: 2 }], // only the stopped listener is gone
  ]);
  await p.close();
});

// Dispatches a key on the document; answers whether the default was prevented
// and whether a later listener of the page still heard it.
async function keyOutcomes(page, keys) {
  return page.evaluate((list) => list.map((k) => {
    let heard = false;
    const mark = () => { heard = true; };
    document.addEventListener('keydown', mark);
    const e = new KeyboardEvent('keydown', { key: k.key, ctrlKey: !!k.ctrl, shiftKey: !!k.shift, bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    document.removeEventListener('keydown', mark);
    return { blocked: e.defaultPrevented, heard };
  }), keys);
}

const KEYS = [
  { key: 'r', ctrl: true, blocked: true }, { key: 'R', ctrl: true, shift: true, blocked: true },
  { key: 'p', ctrl: true, blocked: true }, { key: 'P', ctrl: true, shift: true, blocked: true },
  { key: 'F12', blocked: true }, { key: 'I', ctrl: true, shift: true, blocked: true },
  { key: 'F5', blocked: false }, { key: 'r', blocked: false }, { key: 'i', ctrl: true, blocked: false },
  { key: 'I', shift: true, blocked: false }, { key: 'a', ctrl: true, blocked: false },
];

function assertKeys(outcomes) {
  KEYS.forEach((k, i) => {
    const name = `${k.ctrl ? 'Ctrl+' : ''}${k.shift ? 'Shift+' : ''}${k.key}`;
    assert.equal(outcomes[i].blocked, k.blocked, name);
    assert.equal(outcomes[i].heard, true, `${name} still reaches the page`);
  });
}

test('reload, print and developer-tool keys and the context menu are blocked', { skip: skipReason }, async () => {
  const p = await openPage(env, '/bridge-host.html', { html: HOST });
  assertKeys(await keyOutcomes(p.page, KEYS));
  const menu = await p.page.evaluate(() => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(menu, true);
  await p.close();
});

test('a second run replaces the object and keeps listeners of the first', { skip: skipReason }, async () => {
  const p = await openPage(env, '/bridge-host.html', { html: HOST });
  await p.page.evaluate(async () => {
    window.__heard = [];
    window.__first = window.electronAPI;
    await window.electronAPI.onEvent('sheet', (x) => window.__heard.push(x));
  });
  await p.page.addScriptTag({ url: '/bridge.js' });
  const r = await p.page.evaluate(async () => {
    window.__FAKE__.fire('sheet', 'one');
    const second = window.electronAPI;
    return {
      replaced: second !== window.__first,
      sameMethods: JSON.stringify(Object.keys(second)) === JSON.stringify(Object.keys(window.__first)),
      heard: window.__heard,
    };
  });
  assert.deepEqual(r, { replaced: true, sameMethods: true, heard: ['one'] });
  assertKeys(await keyOutcomes(p.page, KEYS));
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('without the page API the listeners still block and electronAPI stays undefined', { skip: skipReason }, async () => {
  const p = await openPage(env, '/bridge-host.html', { html: HOST, fakeApi: false });
  assert.equal(await p.page.evaluate(() => typeof window.electronAPI), 'undefined');
  assert.equal(p.pageErrors.length, 1);
  assert.match(p.pageErrors[0], /page API of the shell is missing/);
  assertKeys(await keyOutcomes(p.page, KEYS));
  await p.close();
});
