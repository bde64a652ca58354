// The Converter screen in Chromium, fetched into the main page from the
// registry under the program's policy, against the fake page API: adding
// files and folders, sizes and previews (a few at a time), sorting and
// dragging, the destination, and a conversion whose per-file results are
// shown, failures included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, skipReason, until } from './harness.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

// A one-pixel PNG: what a preview answer looks like to the page.
const PREVIEW = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const OPEN = 'plugin:dialog|open';
const READ_DIR = 'plugin:fs|read_dir';

// Every text the progress overlay shows, in order, and every alert.
function recordOverlay() {
  window.__overlay = [];
  window.__alerts = [];
  window.alert = (text) => window.__alerts.push(String(text));
  new MutationObserver(() => {
    const el = document.getElementById('converterProgressText');
    if (el && el.textContent && window.__overlay[window.__overlay.length - 1] !== el.textContent) {
      window.__overlay.push(el.textContent);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

// With clock, the page runs on the paused clock (see openPage).
async function openConverter(answers, { clock = false } = {}) {
  const p = await openPage(env, '/index.html', { answers, init: recordOverlay, clock });
  await p.page.click('.tab-btn[data-tab="converter"]');
  await p.until(() => p.page.evaluate(() => document.getElementById('converterEmptyTitle')?.textContent === 'Drop PSD Files Here'),
    { what: 'the Converter screen set-up' });
  return p;
}

const cards = (p) => p.page.evaluate(() => [...document.querySelectorAll('#converterGrid .converter-card')].map((c) => ({
  pos: c.querySelector('.converter-position').textContent,
  name: c.querySelector('.converter-name').textContent,
  size: c.querySelector('.converter-size').textContent,
  state: c.querySelector('.converter-state').textContent,
  preview: c.querySelector('img') ? c.querySelector('img').getAttribute('src')
    : c.querySelector('.converter-broken') ? 'broken' : 'spinner',
})));
const names = async (p) => (await cards(p)).map((c) => c.name);
const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);
const click = (p, id) => p.page.click('#' + id);
const overlay = (p) => p.page.evaluate(() => window.__overlay);

// The drag events a user's drag of card `from` onto card `to` (1-based) fires.
const drag = (p, from, to) => p.page.evaluate(([a, b]) => {
  const card = (n) => document.querySelector(`#converterGrid .converter-card:nth-child(${n}) .converter-name`);
  const dataTransfer = new DataTransfer();
  const source = card(a);
  const target = card(b);
  source.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer }));
  target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer }));
  target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer }));
  source.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer }));
}, [from, to]);

test('Add Files takes only PSD files, with their sizes and previews, drawn as text', { skip: skipReason }, async () => {
  const hostile = '/p/<img src=x onerror=alert(1)>.psd';
  const p = await openConverter({
    [OPEN]: [{ ok: ['/p/b.psd', '/p/A.PSD', '/p/c.jpg', hostile] }],
    get_file_size: [{ ok: '12.3 MB' }, { err: 'No such file' }, { ok: '1 KB' }],
    get_psd_thumbnail: [{ byArg: { arg: 'filePath', values: { '/p/b.psd': PREVIEW }, otherwise: null } }],
  });
  assert.equal(await p.page.textContent('#converterCount'), '0 Items');
  assert.equal(await p.page.textContent('#converterEmptyText'), 'Extract layers and artboards to JPG/PNG');
  await click(p, 'converterAddFiles');
  await until(async () => (await cards(p)).every((c) => c.preview !== 'spinner' && c.size !== 'Calculating...'),
    { what: 'sizes and previews' });
  const [dialog] = await callsOf(p, OPEN);
  assert.deepEqual(dialog.args, { options: { multiple: true, filters: [{ name: 'Photoshop Files', extensions: ['psd'] }] } });
  // Sorted by name; sizes asked in the order added, a failed one reads 3.5 MB.
  assert.deepEqual(await cards(p), [
    { pos: '#1', name: '<img src=x onerror=alert(1)>.psd', size: '1 KB', state: 'PENDING', preview: 'broken' },
    { pos: '#2', name: 'A.PSD', size: '3.5 MB', state: 'PENDING', preview: 'broken' },
    { pos: '#3', name: 'b.psd', size: '12.3 MB', state: 'PENDING', preview: PREVIEW },
  ]);
  assert.equal(await p.page.textContent('#converterCount'), '3 Items');
  assert.equal(await p.page.isHidden('#converterEmpty'), true);
  assert.deepEqual((await callsOf(p, 'get_psd_thumbnail')).map((c) => c.args.filePath).sort(),
    ['/p/A.PSD', '/p/b.psd', hostile].sort());
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#converterGrid img[src="x"]').length), 0);

  // The remove button takes its card out; Clear All and Clear Queue empty the queue.
  await p.page.click('#converterGrid .converter-card:nth-child(2) .converter-remove');
  assert.deepEqual(await names(p), ['<img src=x onerror=alert(1)>.psd', 'b.psd']);
  await click(p, 'converterClearAll');
  assert.deepEqual(await names(p), []);
  assert.equal(await p.page.isVisible('#converterEmpty'), true);
  assert.deepEqual(p.pageErrors, []);
  assert.deepEqual(await p.violations(), []);
  await p.close();
});

test('previews are made three at a time, each queued document once', { skip: skipReason }, async () => {
  const paths = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((n) => `/p/${n}.psd`);
  const p = await openConverter({
    [OPEN]: [{ ok: paths.slice(0, 5) }, { ok: paths.slice(5) }],
    get_psd_thumbnail: [{ hold: true }],
  }, { clock: true });
  await click(p, 'converterAddFiles');
  await p.until(async () => (await callsOf(p, 'get_psd_thumbnail')).length === 3, { what: 'three previews' });
  await p.page.clock.runFor(500);
  assert.equal((await callsOf(p, 'get_psd_thumbnail')).length, 3);

  // One answer lets the next one start; adding more files asks only for theirs.
  const [first] = await callsOf(p, 'get_psd_thumbnail');
  await p.settle(first.id, { ok: PREVIEW });
  await p.until(async () => (await callsOf(p, 'get_psd_thumbnail')).length === 4, { what: 'the fourth preview' });
  await click(p, 'converterAddFiles');
  await p.until(async () => (await names(p)).length === 7, { what: 'the second addition' });
  await p.page.clock.runFor(500);
  assert.equal((await callsOf(p, 'get_psd_thumbnail')).length, 4);
  for (const call of await callsOf(p, 'get_psd_thumbnail')) await p.settle(call.id, { err: 'Not a PSD' });
  await p.until(async () => (await callsOf(p, 'get_psd_thumbnail')).length === 7, { what: 'every preview' });
  const asked = (await callsOf(p, 'get_psd_thumbnail')).map((c) => c.args.filePath);
  assert.deepEqual(asked.slice().sort(), paths);
  await p.close();
});

test('sorting, dragging a card onto another, and the order sent to the Engine', { skip: skipReason }, async () => {
  const p = await openConverter({
    [OPEN]: [{ ok: ['/p/a.psd', '/p/b.psd', '/p/c.psd'] }, { ok: ['/p/0.psd'] }],
    get_file_size: [{ byArg: { arg: 'filePath', values: { '/p/a.psd': '5 MB', '/p/b.psd': '20 MB', '/p/c.psd': '1.5 MB', '/p/0.psd': '9 MB' } } }],
    start_psd_conversion: [{ ok: { status: 'success', task_id: 't' } }],
    check_psd_progress: [{ hold: true }],
  });
  await click(p, 'converterAddFiles');
  await until(async () => (await cards(p)).every((c) => c.size !== 'Calculating...'), { what: 'sizes' });
  const cases = [['size-desc', ['b.psd', 'a.psd', 'c.psd']], ['size-asc', ['c.psd', 'a.psd', 'b.psd']],
    ['name-desc', ['c.psd', 'b.psd', 'a.psd']], ['name-asc', ['a.psd', 'b.psd', 'c.psd']]];
  for (const [choice, order] of cases) {
    await p.page.selectOption('#converterSort', choice);
    assert.deepEqual(await names(p), order, choice);
  }
  // c onto a: c takes the first place, the sort choice is cleared, and a
  // later addition is appended without sorting.
  await drag(p, 3, 1);
  assert.deepEqual(await names(p), ['c.psd', 'a.psd', 'b.psd']);
  assert.equal(await p.page.evaluate(() => document.getElementById('converterSort').selectedIndex), -1);
  await click(p, 'converterAddFiles');
  await until(async () => (await names(p)).length === 4, { what: 'the appended file' });
  assert.deepEqual(await names(p), ['c.psd', 'a.psd', 'b.psd', '0.psd']);

  await click(p, 'converterStart');
  await until(async () => (await callsOf(p, 'start_psd_conversion')).length === 1, { what: 'the start' });
  const [start] = await callsOf(p, 'start_psd_conversion');
  assert.deepEqual(start.args.payload, {
    files: ['/p/c.psd', '/p/a.psd', '/p/b.psd', '/p/0.psd'], destination: '/p', format: 'jpg',
  });
  await p.close();
});

test('Add Folder lists the picked folder and queues its new PSD files; a refusal adds nothing',
  { skip: skipReason }, async () => {
    const entries = [{ name: 'x.PSD', isFile: true }, { name: 'y.psd', isFile: true },
      { name: 'inner.psd', isDirectory: true }, { name: 'z.jpg', isFile: true }];
    const p = await openConverter({
      [OPEN]: [{ ok: '/data/set' }, { ok: '/data/set' }, { ok: '/elsewhere' }, { ok: 'C:\\Jobs' }, { ok: null }],
      [READ_DIR]: [{ ok: entries }, { ok: entries }, { err: 'forbidden path: /elsewhere' },
        { ok: [{ name: 'w.psd', isFile: true }] }],
    }, { clock: true });
    await click(p, 'converterAddFolder');
    await p.until(async () => (await names(p)).length === 2, { what: 'the folder files' });
    const [dialog] = await callsOf(p, OPEN);
    assert.deepEqual(dialog.args, { options: { directory: true, multiple: false } });
    const [listing] = await callsOf(p, READ_DIR);
    assert.deepEqual(listing.args, { path: '/data/set', options: { recursive: true } });

    // The same folder again: nothing new, the alert says so.
    await click(p, 'converterAddFolder');
    await p.until(() => p.page.evaluate(() => window.__alerts.length === 1), { what: 'the alert' });
    assert.deepEqual(await p.page.evaluate(() => window.__alerts), ['Koi nayi PSD file nahi mili.']);
    // A refused folder: only the console hears of it.
    await click(p, 'converterAddFolder');
    await p.until(async () => p.consoleErrors.some((e) => e.includes('forbidden path: /elsewhere')), { what: 'the refusal' });
    // A folder in Windows form is joined with its own separator; a cancelled dialog lists nothing.
    await click(p, 'converterAddFolder');
    await p.until(async () => (await names(p)).length === 3, { what: 'the Windows-form folder' });
    await click(p, 'converterAddFolder');
    await p.page.clock.runFor(500);
    assert.equal((await callsOf(p, READ_DIR)).length, 4);
    assert.deepEqual(await p.page.evaluate(() => window.__alerts), ['Koi nayi PSD file nahi mili.']);
    const paths = await p.page.evaluate(() =>
      [...document.querySelectorAll('#converterGrid .converter-name')].map((n) => n.title));
    assert.deepEqual(paths, ['C:\\Jobs\\w.psd', '/data/set/x.PSD', '/data/set/y.psd']);
    await p.close();
  });

test('a completed task shows each file as its result says, and counts the failures', { skip: skipReason }, async () => {
  const results = [
    { status: 'success', file: '/p/a.psd', output: '/p/a.png', message: 'Conversion successful' },
    { status: 'error', file: '/p/b.psd', output: null, message: 'ValueError: Invalid PSD file' },
    { status: 'success', file: '/q/c.psd', output: '/p/c.png', message: 'Conversion successful' },
  ];
  const p = await openConverter({
    [OPEN]: [{ ok: ['/p/a.psd', '/p/b.psd', '/q/c.psd'] }],
    start_psd_conversion: [{ ok: { status: 'success', task_id: 'task-1' } }],
    check_psd_progress: [
      { err: 'Backend starting...' },
      { ok: { status: 'processing', current: 2, total: 3, file: 'b.psd', results: [] } },
      { hold: true },
    ],
  }, { clock: true });
  await click(p, 'converterAddFiles');
  await p.until(async () => (await names(p)).length === 3, { what: 'the queue' });
  await p.page.selectOption('#converterFormat', 'png');
  await click(p, 'converterStart');

  await p.until(async () => (await overlay(p)).includes('Converting (2/3): b.psd'), { what: 'the progress' });
  assert.deepEqual((await cards(p)).map((c) => c.state), ['DONE', 'PENDING', 'PENDING']);
  assert.equal(await p.page.evaluate(() => document.getElementById('converterProgressBar').style.width), '67%');
  assert.ok(p.consoleErrors.some((e) => e.includes('Backend starting...')), 'a failing poll is logged and polling goes on');
  const [start] = await callsOf(p, 'start_psd_conversion');
  assert.deepEqual(start.args.payload, { files: ['/p/a.psd', '/p/b.psd', '/q/c.psd'], destination: '/p', format: 'png' });
  assert.ok((await callsOf(p, 'check_psd_progress')).every((c) => c.args.taskId === 'task-1'));

  await p.until(async () => (await callsOf(p, 'check_psd_progress')).length === 3, { what: 'the third poll' });
  const held = (await callsOf(p, 'check_psd_progress')).at(-1);
  await p.settle(held.id, { ok: { status: 'complete', current: 3, total: 3, file: 'c.psd', results } });
  await p.until(async () => (await cards(p)).map((c) => c.state).join() === 'DONE,FAILED,DONE', { what: 'the results' });
  const polls = (await callsOf(p, 'check_psd_progress')).length;
  assert.deepEqual(await overlay(p), ['Starting conversion for 3 files...', 'Converting (2/3): b.psd',
    '2 of 3 files converted, 1 failed.']);
  assert.equal(await p.page.textContent('#converterSummary'), '2 of 3 files converted, 1 failed.');
  assert.equal(await p.page.getAttribute('#converterGrid .converter-card:nth-child(2) .converter-state', 'title'),
    'ValueError: Invalid PSD file');
  await p.until(() => p.page.isHidden('#converterOverlay'), { what: 'the overlay to hide' });
  // Five poll periods of 800 ms since the last answer.
  await p.page.clock.runFor(4000);
  assert.equal((await callsOf(p, 'check_psd_progress')).length, polls, 'polling ends on complete');
  await p.close();
});

test('every result a success reads All files converted successfully!', { skip: skipReason }, async () => {
  const p = await openConverter({
    [OPEN]: [{ ok: ['/p/a.psd'] }],
    start_psd_conversion: [{ ok: { status: 'success', task_id: 't' } }],
    check_psd_progress: [{ ok: { status: 'complete', current: 1, total: 1, file: 'a.psd',
      results: [{ status: 'success', file: '/p/a.psd', output: '/p/a.jpg', message: 'Conversion successful' }] } }],
  });
  await click(p, 'converterAddFiles');
  await until(async () => (await names(p)).length === 1, { what: 'the queue' });
  await click(p, 'converterStart');
  await until(async () => (await overlay(p)).includes('All files converted successfully!'), { what: 'the end' });
  assert.deepEqual((await cards(p)).map((c) => c.state), ['DONE']);
  assert.equal(await p.page.evaluate(() => document.getElementById('converterProgressBar').style.width), '100%');
  await p.close();
});

test('the destination: the first file\'s folder, a root itself, or a chosen folder', { skip: skipReason }, async () => {
  const cases = [
    { files: ['/a.psd', '/p/b.psd'], destination: '/' },
    { files: ['C:\\a.psd'], destination: 'C:\\' },
    { files: ['D:\\Set 1\\a.psd', '/p/b.psd'], destination: 'D:\\Set 1' },
  ];
  for (const c of cases) {
    const p = await openConverter({
      [OPEN]: [{ ok: c.files }],
      start_psd_conversion: [{ ok: { status: 'success', task_id: 't' } }],
      check_psd_progress: [{ hold: true }],
    });
    await click(p, 'converterAddFiles');
    await until(async () => (await names(p)).length === c.files.length, { what: 'the queue' });
    await click(p, 'converterStart');
    await until(async () => (await callsOf(p, 'start_psd_conversion')).length === 1, { what: 'the start' });
    assert.equal((await callsOf(p, 'start_psd_conversion'))[0].args.payload.destination, c.destination, c.files[0]);
    await p.close();
  }

  // A chosen folder is listed once and chosen; a cancelled dialog goes back
  // to the source folder.
  const p = await openConverter({
    [OPEN]: [{ ok: ['/p/a.psd'] }, { ok: '/out' }, { ok: null }, { ok: '/out' }],
    start_psd_conversion: [{ ok: { status: 'success', task_id: 't' } }],
    check_psd_progress: [{ hold: true }],
  });
  await click(p, 'converterAddFiles');
  await until(async () => (await names(p)).length === 1, { what: 'the queue' });
  const destination = () => p.page.evaluate(() => {
    const s = document.getElementById('converterDestination');
    return { value: s.value, options: [...s.options].map((o) => o.textContent) };
  });
  const choose = async (expected) => {
    await p.page.selectOption('#converterDestination', 'custom');
    await until(async () => (await destination()).value === expected, { what: expected });
  };
  await choose('/out');
  await choose('source');
  await choose('/out');
  assert.deepEqual(await destination(), { value: '/out',
    options: ['Same as Source Folder', '📁 Choose Custom Folder...', '/out'] });
  await click(p, 'converterStart');
  await until(async () => (await callsOf(p, 'start_psd_conversion')).length === 1, { what: 'the start' });
  assert.equal((await callsOf(p, 'start_psd_conversion'))[0].args.payload.destination, '/out');
  await p.close();
});

test('a failed start or an unknown task turns every card to failed', { skip: skipReason }, async () => {
  const cases = [
    { start: { err: 'Backend starting...' }, text: 'Conversion failed!Backend starting...' },
    { start: { ok: { status: 'error' } }, text: 'Conversion failed!Error: Failed to get task ID from Engine' },
    { start: { ok: { status: 'success', task_id: 'gone' } }, poll: { ok: { status: 'error', message: 'Task not found' } },
      text: 'Conversion failed!Task not found' },
  ];
  for (const c of cases) {
    const p = await openConverter({
      [OPEN]: [{ ok: ['/p/a.psd', '/p/b.psd'] }],
      start_psd_conversion: [c.start],
      check_psd_progress: [c.poll || { hold: true }],
    }, { clock: true });
    // An empty queue starts nothing.
    await click(p, 'converterStart');
    await p.page.clock.runFor(500);
    assert.equal((await callsOf(p, 'start_psd_conversion')).length, 0);
    await click(p, 'converterAddFiles');
    await p.until(async () => (await names(p)).length === 2, { what: 'the queue' });
    await click(p, 'converterStart');
    await p.until(async () => (await overlay(p)).includes(c.text), { what: c.text });
    assert.deepEqual((await cards(p)).map((x) => x.state), ['FAILED', 'FAILED']);
    await p.until(() => p.page.isHidden('#converterOverlay'), { what: 'the overlay to hide', timeoutMs: 4000 });
    await p.close();
  }
});
