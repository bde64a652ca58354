// The Ai Retouch screen in Chromium inside the main window page, served from
// the registry under the program's policy, with the fake page API: single
// mode (choice, smoothing, split view, zoom and pan, saving), batch mode
// (folder, start, progress, stop) and the mode switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, skipReason, until } from './harness.mjs';
import { solidPng } from '../../../tests/support/images.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const PHOTO = '/studio/photos/bride & groom.jpg';
const assetUrl = (path) => 'pelnara-asset://localhost/' + encodeURIComponent(path);


// The main window page with the Ai Retouch tab opened; every alert and
// confirm is recorded, confirms answered by `confirmAnswer`.
async function openRetouch(answers = {}, { clock = false, confirmAnswer = true } = {}) {
  const p = await openPage(env, '/index.html', {
    clock,
    answers: { get_app_version: [{ ok: '13.7.1' }], ...answers },
  });
  p.dialogs = [];
  p.page.on('dialog', (d) => {
    p.dialogs.push(`${d.type()}: ${d.message()}`);
    if (d.type() === 'confirm' && !confirmAnswer) d.dismiss(); else d.accept();
  });
  p.globalsBefore = await p.page.evaluate(() => Object.keys(window));
  await p.page.click('.tab-btn[data-tab="revaveZedov"]');
  if (clock) await p.page.clock.runFor(50);
  await until(() => p.page.evaluate(() => document.getElementById('retouchScreen')?.dataset.bound === 'true'),
    { what: 'the screen script' });
  p.state = () => p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      prompt: shown('retouchPrompt'), viewer: shown('retouchViewer'), bulkPanel: shown('retouchBulkPanel'),
      panelInert: $('retouchPanel').inert, title: $('retouchPromptTitle').textContent,
      before: $('retouchBefore').getAttribute('src'), after: $('retouchAfter').getAttribute('src'),
      labels: ['retouchLabelAfter', 'retouchLabelBefore'].filter(shown).map((id) => $(id).textContent),
      splitter: shown('retouchSplitter'), clip: $('retouchAfter').style.clipPath,
      badge: shown('retouchZoomBadge') ? $('retouchZoomBadge').textContent : null,
      transform: $('retouchStage').style.transform, batch: $('retouchModeSwitch').checked,
    };
  });
  p.callsOf = async (cmd) => (await p.commandCalls()).filter((c) => c.cmd === cmd);
  return p;
}

async function openPhoto(p, photo = PHOTO) {
  await p.answer('select_retouch_target', [{ ok: photo }]);
  await p.page.click('#retouchPrompt');
  await until(async () => (await p.state()).viewer, { what: 'the viewer' });
}

// Both viewer layers load `url` (or fail to), as the real program loads the
// photo's own address.
async function loadLayers(p, url) {
  await p.page.evaluate((src) => Promise.all(['retouchBefore', 'retouchAfter'].map((id) => new Promise((resolve) => {
    const img = document.getElementById(id);
    img.onload = resolve;
    img.onerror = resolve;
    img.src = src;
  }))), url);
}

test('single mode: the photo opens in the split view, a cancel changes nothing', { skip: skipReason }, async () => {
  const p = await openRetouch({ select_retouch_target: [{ ok: null }] });
  const start = await p.state();
  assert.equal(start.title, 'Select Image');
  assert.ok(start.prompt && !start.viewer && start.panelInert);
  await p.page.click('#retouchPrompt');
  await until(async () => (await p.callsOf('select_retouch_target')).length === 1);
  assert.deepEqual((await p.callsOf('select_retouch_target'))[0].args, { mode: 'single' });
  assert.deepEqual(await p.state(), start);

  await openPhoto(p);
  const open = await p.state();
  assert.equal(open.before, assetUrl(PHOTO));
  assert.equal(open.after, assetUrl(PHOTO));
  assert.ok(!open.prompt && !open.panelInert && open.splitter);
  await until(async () => (await p.state()).clip === 'inset(0px 50% 0px 0px)', { what: 'the splitter reveal' });
  assert.deepEqual((await p.state()).labels, ['After', 'Before']);

  await p.page.click('#retouchClose');
  const closed = await p.state();
  assert.ok(closed.prompt && !closed.viewer && closed.panelInert);
  // The screen adds no global names of its own.
  // Chromium does not know the program's asset scheme, so the policy refuses
  // those images here; the real program loads them (tests/e2e).
  assert.deepEqual((await p.violations()).filter((v) => v !== 'img-src pelnara-asset'), []);
  const globals = await p.page.evaluate(() => Object.keys(window));
  assert.deepEqual(globals.filter((k) => !p.globalsBefore.includes(k) && k !== '__CSP_VIOLATIONS__'), []);
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('smoothing shows the result under a fresh URL, and its failures as alerts', { skip: skipReason }, async () => {
  const result = '/home/u/.cache/pelnara-1000/Pelnara_Smooth.bmp';
  const p = await openRetouch({}, { clock: true });
  await openPhoto(p);
  await p.answer('single_smooth_action', [{ hold: true }]);
  await p.page.click('#retouchSmooth');
  const texts = [];
  for (let i = 0; i < 5; i++) {
    texts.push(await p.page.textContent('#retouchProgressText'));
    await p.page.clock.runFor(1500);
  }
  assert.deepEqual(texts, ['Analyzing image...', 'Applying AI Filter...', 'Smoothing Skin...', 'Finalizing Details...',
    'Finalizing Details...']);
  const [call] = await p.callsOf('single_smooth_action');
  assert.deepEqual(call.args, { payload: { file_path: PHOTO, batch: false, role: 'smooth' } });
  await p.settle(call.id, { ok: { status: true, msg: 'Successfull', file_path: result } });
  await until(async () => (await p.state()).after !== assetUrl(PHOTO), { what: 'the result' });
  const after = (await p.state()).after;
  assert.match(after, new RegExp('^' + assetUrl(result).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\?t=\\d+$'));
  assert.ok(await p.page.$eval('#retouchProgress', (e) => e.classList.contains('hidden')));

  // The text "true" counts too; a false status and a failed command alert.
  await p.answer('single_smooth_action', [
    { ok: { status: 'true', file_path: result } },
    { ok: { status: false, msg: 'Photoshop not responding' } },
    { err: 'Engine said no' },
  ]);
  for (let i = 0; i < 3; i++) {
    await p.page.click('#retouchSmooth');
    await until(() => p.page.$eval('#retouchProgress', (e) => e.classList.contains('hidden')));
  }
  await until(() => p.dialogs.length === 2, { what: 'two alerts' });
  assert.deepEqual(p.dialogs, ['alert: Error: Photoshop not responding',
    'alert: Something went wrong during AI processing!Engine said no']);
  await p.close();
});

test('zoom, pan, the splitter and Alt act on the viewer, keys only while the tab is shown', { skip: skipReason },
  async () => {
    const p = await openRetouch();
    await openPhoto(p);
    await until(async () => (await p.state()).clip === 'inset(0px 50% 0px 0px)');
    for (let i = 0; i < 25; i++) await p.page.keyboard.press('Control+Equal');
    let s = await p.state();
    assert.equal(s.badge, '400%');
    assert.ok(!s.splitter);
    assert.equal(s.clip, 'none');
    assert.deepEqual(s.labels, []);

    // Space and a drag pan the zoomed view.
    await p.page.keyboard.down('Space');
    const box = await p.page.$eval('#retouchViewer', (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
    await p.page.mouse.move(box[0], box[1]);
    await p.page.mouse.down();
    await p.page.mouse.move(box[0] + 30, box[1] + 20);
    await p.page.mouse.up();
    await p.page.keyboard.up('Space');
    assert.equal((await p.state()).transform, 'translate(30px, 20px) scale(4)');

    for (let i = 0; i < 25; i++) await p.page.keyboard.press('Control+Minus');
    s = await p.state();
    assert.equal(s.badge, '100%');
    assert.equal(s.transform, 'translate(0px, 0px) scale(1)');
    assert.ok(s.splitter);
    assert.equal(s.clip, 'inset(0px 50% 0px 0px)');

    // Alt shows the source alone while held.
    await p.page.keyboard.down('Alt');
    assert.ok(await p.page.$eval('#retouchAfter', (e) => e.classList.contains('invisible')));
    await p.page.keyboard.up('Alt');
    assert.ok(!(await p.page.$eval('#retouchAfter', (e) => e.classList.contains('invisible'))));

    // The splitter to the far left shows only the source, to the far right only the result.
    // The opening reveal animates the splitter; it is measured once that has ended.
    await until(() => p.page.$eval('#retouchSplitter', (e) => e.style.transition === 'none'), { what: 'the reveal' });
    await p.page.evaluate(() => {
      const img = document.getElementById('retouchBefore');
      img.style.width = '400px';
      img.style.height = '300px';
    });
    const frame = await p.page.$eval('#retouchBefore', (e) => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width]; });
    const splitter = await p.page.$eval('#retouchSplitter', (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
    for (const [x, clip, labels] of [[frame[0] - 50, 'inset(0px 100% 0px 0px)', ['Before']],
      [frame[0] + frame[2] + 50, 'inset(0px 0% 0px 0px)', ['After']],
      [frame[0] + frame[2] / 4, /^inset\(0px 7[45](\.\d+)?% 0px 0px\)$/, ['After', 'Before']]]) {
      await p.page.mouse.move(splitter[0], splitter[1]);
      await p.page.mouse.down();
      await p.page.mouse.move(x, splitter[1]);
      await p.page.mouse.up();
      s = await p.state();
      if (clip instanceof RegExp) assert.match(s.clip, clip); else assert.equal(s.clip, clip);
      assert.deepEqual(s.labels, labels);
      splitter[0] = await p.page.$eval('#retouchSplitter', (e) => { const r = e.getBoundingClientRect(); return r.x + r.width / 2; });
    }

    // Another tab shown: the keys are left alone.
    await p.page.click('.tab-btn[data-tab="converter"]');
    await p.page.keyboard.press('Control+Equal');
    await p.page.click('.tab-btn[data-tab="revaveZedov"]');
    assert.equal((await p.state()).transform, 'translate(0px, 0px) scale(1)');
    await p.close();
  });

test('saving draws the result and sends PNG for PNG and WebP sources, JPEG otherwise', { skip: skipReason }, async () => {
  const png = solidPng(6, 4, [200, 150, 120]);
  const signatures = { png: '89504e47', jpeg: 'ffd8ffe0' };
  for (const [photo, kind] of [['/s/a.PNG', 'png'], ['/s/b.webp', 'png'], ['/s/c.jpg', 'jpeg'], ['/s/d.jpeg', 'jpeg']]) {
    const p = await openRetouch();
    await p.page.route(env.base + '/fx/photo.png', (r) => r.fulfill({ status: 200, contentType: 'image/png', body: png }));
    await openPhoto(p, photo);
    // The asset scheme is the program's; here the layers load a served copy.
    await loadLayers(p, env.base + '/fx/photo.png');
    await p.page.click('#retouchSave');
    await until(() => p.page.$eval('#retouchSaveDialog', (e) => !e.classList.contains('hidden')));
    assert.equal(await p.page.textContent('#retouchSaveDialog h3'), 'Overwrite Original?');
    await p.page.click('#retouchSaveNow');
    await until(async () => (await p.callsOf('save_final_image')).length === 1, { what: 'the save' });
    const [call] = await p.callsOf('save_final_image');
    assert.equal(call.args.path, photo);
    const bytes = Buffer.from(call.args.base64Data, 'base64');
    assert.equal(bytes.subarray(0, 4).toString('hex'), signatures[kind], photo);
    await until(async () => (await p.state()).prompt, { what: 'the editor closed' });
    await p.close();
  }

  // A failed save alerts and keeps the photo open.
  const p = await openRetouch({ save_final_image: [{ err: 'Failed to save image to disk: busy' }] });
  await p.page.route(env.base + '/fx/photo.png', (r) => r.fulfill({ status: 200, contentType: 'image/png', body: png }));
  await openPhoto(p);
  await loadLayers(p, env.base + '/fx/photo.png');
  await p.page.click('#retouchSave');
  await until(() => p.page.$eval('#retouchSaveDialog', (e) => !e.classList.contains('hidden')));
  await p.page.click('#retouchSaveNow');
  await until(() => p.dialogs.length === 1);
  assert.deepEqual(p.dialogs, ['alert: Failed to save image. File might be in use.']);
  assert.ok((await p.state()).viewer);
  await p.close();
});

test('a photo the viewer could not load counts as no photo: Save offers nothing', { skip: skipReason }, async () => {
  const p = await openRetouch();
  await p.page.route(env.base + '/fx/*', (r) => r.fulfill({ status: 200, contentType: 'image/png', body: 'not a png' }));
  await openPhoto(p, '/studio/photos/IMG_20240101_120000 – broken.jpg');
  await loadLayers(p, env.base + '/fx/broken.png');
  await p.page.click('#retouchSave');
  await until(() => p.dialogs.length === 1);
  assert.deepEqual(p.dialogs, ['alert: No image loaded.']);
  assert.ok(await p.page.$eval('#retouchSaveDialog', (e) => e.classList.contains('hidden')), 'no overwrite offered');
  assert.deepEqual(await p.callsOf('save_final_image'), []);
  await p.close();
});

test('the mode switch asks while a photo is open; Cancel keeps photo and mode', { skip: skipReason }, async () => {
  const p = await openRetouch();
  await p.page.click('.retouch-mode');
  assert.equal((await p.state()).title, 'Select Folder for Batch Process');
  await p.page.click('.retouch-mode');
  assert.equal((await p.state()).title, 'Select Target Image');

  await openPhoto(p);
  await p.page.click('.retouch-mode');
  assert.equal(await p.page.textContent('#retouchModeDialog h3'), 'Mode Switch');
  await p.page.click('#retouchModeCancel');
  let s = await p.state();
  assert.ok(s.viewer && !s.batch);
  await p.page.click('.retouch-mode');
  await p.page.click('#retouchModeProceed');
  s = await p.state();
  assert.ok(s.prompt && !s.viewer && s.batch && s.panelInert);
  assert.equal(s.title, 'Select Folder for Batch Process');
  await p.close();
});

test('batch mode: folder, refusal, progress to completion', { skip: skipReason }, async () => {
  const p = await openRetouch({
    select_retouch_target: [{ ok: '/studio/event' }],
    bulk_process: [{ ok: { status: 'error', msg: 'Selected folder is empty or has no valid images.', Files: false } },
      { ok: { status: 'started', total: 10 } }],
    get_bulk_progress: [{ ok: { current: 3, total: 10, status: 'processing' } },
      { ok: { current: 10, total: 10, status: 'completed' } }],
  }, { clock: true });
  await p.page.click('.retouch-mode');
  await p.page.click('#retouchPrompt');
  await until(async () => (await p.state()).bulkPanel, { what: 'the bulk panel' });
  assert.equal(await p.page.textContent('#retouchBulkPath'), '/studio/event');
  assert.equal(await p.page.textContent('#retouchBulkVersion'), 'v13.7.1');
  assert.deepEqual((await p.callsOf('select_retouch_target'))[0].args, { mode: 'folder' });

  // The skin switch stays on.
  await p.page.click('#retouchSkinSwitch');
  assert.ok(await p.page.isChecked('#retouchSkinSwitch'));

  await p.page.click('#retouchStart');
  await until(() => p.dialogs.length === 1);
  assert.deepEqual(p.dialogs, ['alert: Error: Selected folder is empty or has no valid images.']);
  assert.ok((await p.state()).bulkPanel);

  await p.page.click('#retouchOverwriteSwitch');
  await p.page.click('#retouchStart');
  await until(async () => (await p.callsOf('bulk_process')).length === 2);
  assert.deepEqual((await p.callsOf('bulk_process'))[1].args,
    { payload: { path: '/studio/event', overwrite: true, role: 'smooth' } });
  await p.page.clock.runFor(800);
  await until(async () => (await p.page.textContent('#retouchBulkCount')) === '3 / 10');
  assert.equal(await p.page.textContent('#retouchBulkText'), 'Processing: ...');
  assert.equal(await p.page.textContent('#retouchBulkPercent'), '30%');
  await p.page.clock.runFor(800);
  await until(async () => (await p.page.textContent('#retouchBulkText')) === 'Batch Processing Complete');
  assert.equal(await p.page.textContent('#retouchBulkPercent'), '100%');
  assert.equal(p.dialogs.length, 1, 'the success alert waits a second');
  await p.page.clock.runFor(1000);
  await until(() => p.dialogs.length === 2);
  assert.equal(p.dialogs[1], 'alert: Success: All files have been retouched!');
  const polls = (await p.callsOf('get_bulk_progress')).length;
  await p.page.clock.runFor(2400);
  assert.equal((await p.callsOf('get_bulk_progress')).length, polls, 'polling has ended');
  assert.ok((await p.state()).prompt);
  await p.close();
});

test('batch mode: a run with failures says so, names the first ones and why', { skip: skipReason }, async () => {
  const failures = [
    { file: '/studio/event/day one/DSC_0042 Hochzeit – Kirche.jpg', reason: 'DSC_0042 Hochzeit – Kirche.jpg cannot be read as a photo' },
    { file: '/studio/event/pano 20000.png', reason: 'pano 20000.png is too large to smooth (20000 × 20000)' },
  ];
  const p = await openRetouch({
    select_retouch_target: [{ ok: '/studio/event' }],
    bulk_process: [{ ok: { status: 'started', total: 6 } }],
    get_bulk_progress: [{ ok: { current: 6, total: 6, status: 'completed', failed: 2, failures } }],
  }, { clock: true });
  await p.page.click('.retouch-mode');
  await p.page.click('#retouchPrompt');
  await until(async () => (await p.state()).bulkPanel, { what: 'the bulk panel' });
  await p.page.click('#retouchStart');
  await until(async () => (await p.callsOf('bulk_process')).length === 1);
  await p.page.clock.runFor(800);
  await until(async () => (await p.page.textContent('#retouchBulkText')) === 'Batch Processing Complete');
  await p.page.clock.runFor(1000);
  await until(() => p.dialogs.length === 1);
  assert.equal(p.dialogs[0], 'alert: Finished with errors: 2 of 6 photos could not be retouched.\n' +
    'DSC_0042 Hochzeit – Kirche.jpg: DSC_0042 Hochzeit – Kirche.jpg cannot be read as a photo\n' +
    'pano 20000.png: pano 20000.png is too large to smooth (20000 × 20000)');
  assert.ok((await p.state()).prompt);
  await p.close();
});

test('batch mode: a confirmed stop is sent once and the stopped record ends the run', { skip: skipReason }, async () => {
  const p = await openRetouch({
    select_retouch_target: [{ ok: '/studio/event' }],
    bulk_process: [{ ok: { status: 'started', total: 30 } }],
    get_bulk_progress: [{ ok: { current: 0, total: 30, status: 'processing' } }],
    stop_bulk_progress: [{ err: 'Backend starting...' }, { ok: { status: 'success' } }],
  }, { clock: true });
  await p.page.click('.retouch-mode');
  await p.page.click('#retouchPrompt');
  await until(async () => (await p.state()).bulkPanel);
  await p.page.click('#retouchStart');
  await until(async () => (await p.callsOf('bulk_process')).length === 1);
  await p.page.clock.runFor(800);

  // A failed stop enables the button again; the next one is sent.
  await p.page.click('#retouchStop');
  await until(async () => (await p.callsOf('stop_bulk_progress')).length === 1);
  await until(() => p.page.isEnabled('#retouchStop'));
  await p.page.click('#retouchStop');
  await until(async () => (await p.callsOf('stop_bulk_progress')).length === 2);
  assert.ok(await p.page.isDisabled('#retouchStop'));
  assert.equal(await p.page.textContent('#retouchStopLabel'), 'Stopping...');
  assert.deepEqual(p.dialogs, ['confirm: Stop the AI Batch Engine? Current file will finish first.',
    'confirm: Stop the AI Batch Engine? Current file will finish first.']);

  await p.answer('get_bulk_progress', [{ ok: { current: 0, total: 30, status: 'stopped' } }]);
  await p.page.clock.runFor(800);
  await until(() => p.dialogs.length === 3);
  assert.equal(p.dialogs[2], 'alert: Process stopped by user. 0 images processed.');
  assert.ok((await p.state()).prompt);
  await p.close();
});
