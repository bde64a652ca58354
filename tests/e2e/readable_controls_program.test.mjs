// The real pelnara_studio under Xvfb: what WebKitGTK draws, which the page
// tests' Chromium does not show. In the starting strip (screen width x 270)
// every control of the sidebar and of each screen can be reached, scrolling
// where the window is short. In every screen and window each closed
// drop-down list's value is measured on a screenshot against its
// background (at least 4.5:1), an empty date field shows no made-up
// date, and the upload list's values sit under their headings. The pictures
// are kept in build/e2e/controls/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { screenTabs } from '../../desktop/tests/pages/harness.mjs';
import { x11Windows } from '../../desktop/tests/smoke/xvfb_driver.mjs';
import { readPng } from '../support/images.mjs';
import { buildDir, skip, sleep, waitFor, startWorld, launch, followBoot, run, invoke, mainWindowOnScreen, driveMainWindow, besideMainWindow, backToMainWindow } from './program_launch.mjs';

let world;
before(async () => { if (!skip) world = await startWorld('controls-e2e'); });
after(async () => { if (world) await world.stop(); });

const TABS = screenTabs().map((t) => t.tab);
// The screens without a drop-down list (Ai Retouch); every other one must
// show at least one, so that a screen that did not load cannot pass.
const WITHOUT_LISTS = ['revaveZedov'];
const pictures = path.join(buildDir, 'e2e', 'controls');

const openTab = async (session, tab) => {
  await session.execute(`document.querySelector('.tab-btn[data-tab="${tab}"]').click()`);
  await waitFor(`the ${tab} screen`, () => session.execute(`const s = document.getElementById('${tab}');
    return !s.classList.contains('hidden') && (s.id === 'createAlbums' || s.dataset.loaded === 'true')`), 10000);
  await sleep(300);
};

// The controls shown in `scope` (a selector) that the user cannot bring into
// view: cut off by an ancestor (or the window) that does not scroll.
const unreachable = (session, scope) => session.execute(`
  const out = [];
  for (const root of document.querySelectorAll(${JSON.stringify(scope)})) {
    for (const el of root.querySelectorAll('button, select, input:not([type=hidden]), textarea, a[href]')) {
      let box = el.getBoundingClientRect();
      if (!box.width || !box.height || getComputedStyle(el).visibility === 'hidden') continue;
      let cut = null;
      for (let a = el.parentElement; a && !cut; a = a.parentElement) {
        const overflow = getComputedStyle(a).overflowY;
        const r = a === document.body || a === document.documentElement ? { top: 0, bottom: innerHeight } : a.getBoundingClientRect();
        if (overflow === 'auto' || overflow === 'scroll') box = r;
        else if ((overflow !== 'visible' || a === document.body) && (box.top < r.top - 1 || box.bottom > r.bottom + 1)) cut = a;
      }
      if (box.top < -1 || box.bottom > innerHeight + 1) cut = cut || document.documentElement;
      if (cut) out.push((el.id || el.textContent.trim().slice(0, 20) || el.tagName) + ' cut by ' + (cut.id || cut.className || cut.tagName));
    }
  }
  return out;`);

const luminance = ([r, g, b]) => {
  const lin = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

// Within `box` of the picture: the commonest colour is the background; the
// text is whatever stands out from it. The best contrast found and how many
// pixels stand out at all (3:1).
function measure(png, box) {
  const counts = new Map();
  const pixels = [];
  for (let y = Math.max(0, Math.round(box.top)); y < Math.min(png.height, Math.round(box.bottom)); y++) {
    for (let x = Math.max(0, Math.round(box.left)); x < Math.min(png.width, Math.round(box.right)); x++) {
      const p = png.rgb(x, y);
      pixels.push(p);
      const key = p.join();
      counts.set(key, (counts.get(key) || 0) + 1);
    }
  }
  const background = [...counts].sort((a, b) => b[1] - a[1])[0][0].split(',').map(Number);
  let best = 1, standing = 0;
  for (const p of pixels) {
    const c = contrast(p, background);
    best = Math.max(best, c);
    if (c >= 3) standing++;
  }
  return { background, contrast: Math.round(best * 100) / 100, standing };
}

// Where the value of a form field is drawn, in screenshot pixels: after the
// left padding, as wide as its text, one line high around the middle. A list
// is given a value first when it has none; `reveal` shows its hidden
// containers (forms and dialogs opened by clicks elsewhere).
const VALUE_BOX = `
  const [el, reveal] = arguments;
  const shown = [];
  if (reveal) {
    for (let a = el; a; a = a.parentElement) {
      if (a.classList.contains('hidden')) { a.classList.remove('hidden'); shown.push(a); }
    }
  }
  if (el.tagName === 'SELECT' && !el.options.length) {
    const o = document.createElement('option');
    o.textContent = 'Mehndi Ceremony 2024';
    o.dataset.sample = '1';
    el.append(o);
  }
  el.scrollIntoView({ block: 'center' });
  window.__restore = () => { for (const a of shown) a.classList.add('hidden'); el.querySelector('[data-sample]')?.remove(); };
  const r = el.getBoundingClientRect(), s = getComputedStyle(el), k = devicePixelRatio;
  const text = el.tagName === 'SELECT' ? (el.options[el.selectedIndex] || el.options[0]).text : el.value;
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = s.font;
  const size = parseFloat(s.fontSize), mid = r.top + r.height / 2;
  const left = r.left + Math.max(3, parseFloat(s.borderLeftWidth) + 1);
  const right = Math.min(r.left + parseFloat(s.paddingLeft) + ctx.measureText(text).width + 6, r.right - 26);
  const top = mid - size * 0.6, bottom = mid + size * 0.6;
  const hit = document.elementFromPoint((left + right) / 2, mid);
  return { id: el.id || el.className, text, covered: !(hit === el || el.contains(hit)),
    left: left * k, right: right * k, top: top * k, bottom: bottom * k };`;

async function valueBox(session, selector, reveal) {
  const [el] = await session.call('POST', '/elements', { using: 'css selector', value: selector });
  assert.ok(el, `no ${selector}`);
  return session.execute(VALUE_BOX, [el, reveal]);
}

// After two frames, so the picture shows what the script just changed.
const screenshot = async (session, name) => {
  await run(session, 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  await sleep(50);
  const png = Buffer.from(await session.call('GET', '/screenshot'), 'base64');
  fs.mkdirSync(pictures, { recursive: true });
  fs.writeFileSync(path.join(pictures, `${name}.png`), png);
  return readPng(png);
};

// Every closed list matching `selector` in the current window, measured one
// by one: the ones that fail, with what was seen.
async function unreadableLists(session, selector, name, reveal) {
  const ids = await session.execute(`return [...document.querySelectorAll(${JSON.stringify(selector)})].map((e, i) => {
    e.dataset.measure = ${JSON.stringify(name)} + '-' + i; return e.dataset.measure; })`);
  assert.ok(ids.length, `no lists in ${name}`);
  const bad = [];
  for (const i of ids) {
    const box = await valueBox(session, `[data-measure="${i}"]`, reveal);
    const seen = measure(await screenshot(session, i), box);
    await session.execute('window.__restore()');
    if (box.covered || seen.contrast < 4.5 || seen.standing < 8) bad.push({ ...box, ...seen });
  }
  return bad;
}

test('controls in the real program: reachable in the strip, lists readable in every window', { skip }, async () => {
  const program = await launch(world, 'controls', { signedIn: true });
  const { session } = program;
  const display = world.xvfb.display;
  try {
    await followBoot(session);
    const main = await mainWindowOnScreen(display);
    const mainHandle = await driveMainWindow(session, "document.getElementById('ModeSlider').style.left === '34.5%'");

    // The starting strip.
    const screenWidth = await session.execute('return screen.width');
    assert.deepEqual([main.width, main.height], [screenWidth, 270]);
    assert.deepEqual(await unreachable(session, '#sidebar'), [], 'sidebar');
    for (const tab of TABS) {
      await openTab(session, tab);
      assert.deepEqual(await unreachable(session, `#${tab}`), [], tab);
    }
    await screenshot(session, 'strip');

    // A working size, every screen's lists.
    assert.deepEqual(await invoke(session, 'resize_window_command', { width: 1280, height: 760 }), { ok: null });
    await waitFor('the main window at 1280 x 760', () => {
      const w = x11Windows(display).find((x) => x.id === main.id);
      return w && w.width === 1280 && w.height === 760;
    }, 10000);
    const bad = [];
    for (const tab of TABS.filter((t) => !WITHOUT_LISTS.includes(t))) {
      await openTab(session, tab);
      bad.push(...await unreadableLists(session, `#${tab} select`, tab, true));
    }
    assert.deepEqual(bad, []);

    // Date fields: an empty one shows nothing, a filled one reads. The
    // create forms' are required; the QR edit form's may stay empty and is
    // marked as the page marks it when it opens an album.
    for (const [tab, id, marked] of [['qr_album', 'qrFunctionDate', false], ['qr_album', 'qrEditFunctionDate', true],
      ['uploader', 'csPartyDate', false]]) {
      await openTab(session, tab);
      const set = (value) => session.execute(`const el = document.getElementById('${id}'); el.value = '${value}';
        ${marked ? 'window.toolkit.markEmptyDate(el);' : "el.dispatchEvent(new Event('input'));"}`);
      await set('');
      const empty = await valueBox(session, `#${id}`, true);
      const emptySeen = measure(await screenshot(session, `${id}-empty`), { ...empty, right: empty.left + 90 });
      await session.execute('window.__restore()');
      assert.ok(!empty.covered, JSON.stringify(empty));
      assert.equal(emptySeen.standing, 0, `the empty date field ${id} shows something: ${JSON.stringify(emptySeen)}`);
      await set('2024-05-17');
      const filled = await valueBox(session, `#${id}`, true);
      const filledSeen = measure(await screenshot(session, `${id}-filled`), { ...filled, right: filled.left + 90 });
      await session.execute('window.__restore()');
      await set('');
      assert.ok(!filled.covered, JSON.stringify(filled));
      assert.ok(filledSeen.contrast >= 4.5 && filledSeen.standing >= 8, `${id}: ${JSON.stringify(filledSeen)}`);
    }

    // The upload list: each value starts where its heading does.
    await openTab(session, 'uploader');
    const columns = await session.execute(`
      const table = document.getElementById('csListView');
      const shown = [];
      for (let a = table; a; a = a.parentElement) if (a.classList.contains('hidden')) { a.classList.remove('hidden'); shown.push(a); }
      const row = document.createElement('tr');
      for (const text of ['DSC_0042 Mehndi Night.JPG', '12.4 MB', '--', '17-05-2024', '1.2s', 'Uploaded']) {
        const td = document.createElement('td');
        td.textContent = text;
        row.append(td);
      }
      table.querySelector('tbody').append(row);
      const start = (cell) => { const r = document.createRange(); r.selectNodeContents(cell); return Math.round(r.getBoundingClientRect().left); };
      const out = [...table.querySelectorAll('th')].map((th, i) => [th.textContent, start(th), start(row.cells[i])]);
      row.remove();
      for (const a of shown) a.classList.add('hidden');
      return out;`);
    assert.equal(columns.length, 6);
    for (const [heading, at, value] of columns) assert.ok(Math.abs(at - value) <= 2, `${heading}: heading at ${at}, value at ${value}`);

    // The settings window: resolution, size and the four shortcut keys.
    assert.deepEqual(await invoke(session, 'open_settings_window'), { ok: null });
    const settings = await besideMainWindow(session, 'settings', mainHandle);
    await session.call('POST', '/window', { handle: settings });
    await waitFor('the settings form', () => session.execute("return document.body.classList.contains('ready')"), 10000);
    assert.equal(await session.execute('return document.querySelectorAll("select").length'), 6);
    assert.deepEqual(await unreadableLists(session, 'select', 'settings', false), []);
    await session.execute("window.__PELNARA__.core.invoke('close_current_window')");
    await backToMainWindow(session, 'settings', mainHandle, 10000);

    // The album export window: size and resolution.
    assert.deepEqual(await invoke(session, 'open_export_window', { queueData: [] }), { ok: null });
    const exporter = await besideMainWindow(session, 'exporter', mainHandle);
    await session.call('POST', '/window', { handle: exporter });
    await waitFor('the export page', () => session.execute("return document.readyState === 'complete'"), 10000);
    await sleep(300);
    assert.deepEqual(await unreadableLists(session, 'select', 'export', false), []);
    await session.execute("window.__PELNARA__.core.invoke('close_current_window')");
    await backToMainWindow(session, 'exporter', mainHandle, 10000);
  } finally {
    await program.stop();
  }
});
