// The main window's frame page in Chromium, served from the registry under
// the program's policy: tabs and the screens they load, split and zoom,
// compact mode, the profile view and sign-out, and the shared page
// functions (template selectors, ordering mode, favourites, confirmation
// dialog) against a scripted template library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPages, openPage, screenTabs, skipReason, until } from './harness.mjs';

const indexSource = fs.readFileSync(path.resolve(import.meta.dirname, '../../ui/index.html'), 'utf8');

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

const HOSTILE = '<img src=x onerror=alert(1)>';

// Stand-ins for the screen functions the frame calls by name; each call is
// counted in window.__screenCalls. A screen script that defines the name
// later (Album Design's, loaded by the page) is called behind the count.
function screenStandIns() {
  window.__screenCalls = [];
  for (const name of ['countVerticalHorizontal', 'countAiVerticalHorizontal', 'loadEditorTemplates']) {
    let real = null;
    const counted = (...args) => {
      window.__screenCalls.push(name);
      return real ? real(...args) : undefined;
    };
    Object.defineProperty(window, name, { get: () => counted, set: (fn) => { real = fn; }, configurable: true });
  }
}

// index.html with extra markup before the scripts, and tab rows filled in
// (data attributes a test gives a tab button).
function indexWith({ markup = '', tabs = {} } = {}) {
  let html = indexSource.replace('<script src="bridge.js">', markup + '\n<script src="bridge.js">');
  for (const [tab, attrs] of Object.entries(tabs)) {
    const extra = Object.entries(attrs).map(([k, v]) => ` data-${k}="${v}"`).join('');
    html = html.replace(`data-tab="${tab}"`, `data-tab="${tab}"${extra}`);
  }
  return html;
}

function noErrors(p) {
  assert.deepEqual(p.pageErrors, []);
  return p.violations().then((v) => assert.deepEqual(v, []));
}

test('the sidebar holds the seven screens, each other than Album Design with its fragment', () => {
  assert.deepEqual(screenTabs().map((t) => [t.tab, t.fragment ?? null]), [
    ['createAlbums', null], ['aiDesigner', 'AiDesigns/aiDesigner.html'], ['revaveZedov', 'RevaveZedov.html'],
    ['uploader', 'Upload/upload.html'], ['qr_album', 'QrAlbum/qr_album.html'], ['converter', 'Converters/converter.html'],
    ['watermark', 'waterMark.html'],
  ]);
});

test('the page opens on Album Design, and every screen fetches its markup and scripts once',
  { skip: skipReason }, async () => {
  const p = await openPage(env, '/index.html');
  const requests = [];
  // Fonts load as text is drawn; the tab loader fetches markup and scripts.
  p.page.on('request', (r) => { if (!r.url().endsWith('.woff2')) requests.push(r.url()); });
  const visible = () => p.page.evaluate(() =>
    [...document.querySelectorAll('.tab-content')].filter((el) => !el.classList.contains('hidden')).map((el) => el.id));
  assert.deepEqual(await visible(), ['createAlbums']);
  // Album Design last, so that every other screen is left once.
  const tabs = screenTabs().map((t) => t.tab);
  for (const tab of [...tabs.filter((t) => t !== 'createAlbums'), 'createAlbums']) {
    await p.page.click(`.tab-btn[data-tab="${tab}"]`);
    await until(async () => (await visible()).join() === tab, { what: tab });
    const highlighted = await p.page.evaluate(() =>
      [...document.querySelectorAll('.tab-btn.bg-gray-700.rounded-xl')].map((b) => b.dataset.tab));
    assert.deepEqual(highlighted, [tab]);
  }
  // Clicked twice: only the first click of a built screen fetches anything.
  for (const tab of ['watermark', 'createAlbums']) {
    await p.page.click(`.tab-btn[data-tab="${tab}"]`);
    await until(async () => (await visible()).join() === tab, { what: tab });
  }
  const built = await p.page.evaluate(() => [...document.querySelectorAll('.tab-btn[data-fragment]')]
    .flatMap((b) => [b.dataset.fragment, ...(b.dataset.scripts || '').split(/\s+/).filter(Boolean)]));
  assert.ok(built.includes('waterMark.html'));
  assert.deepEqual(requests, built.map((name) => `${env.base}/${name}`));
  // Every script the page names is one the registry holds (a missing one
  // would come back as index.html).
  for (const src of await p.page.evaluate(() => [...document.scripts].map((s) => s.src))) {
    const body = await (await fetch(src)).text();
    assert.ok(!body.startsWith('<!DOCTYPE'), src);
  }
  await noErrors(p);
  await p.close();
});

test('the page\'s scripts run in their order, the Album Design templates once the page is parsed', { skip: skipReason }, async () => {
  // Each script of the registry notes its name and the document's state as it starts.
  const prepare = (page) => page.route(/\.js$/, async (route) => {
    const response = await route.fetch();
    const name = new URL(route.request().url()).pathname.slice(1);
    const note = `(window.__ran = window.__ran || []).push([${JSON.stringify(name)}, document.readyState]);\n`;
    await route.fulfill({ response, body: note + (await response.text()) });
  });
  const p = await openPage(env, '/index.html', { prepare });
  await p.page.waitForLoadState('load');
  assert.deepEqual(await p.page.evaluate(() => window.__ran), [
    ['fabric.min.js', 'loading'], ['bridge.js', 'loading'], ['toolkit.js', 'loading'], ['confirm.js', 'loading'],
    ['common.js', 'loading'],
    ['btnActions.js', 'loading'], ['index.js', 'loading'], ['loadImages.js', 'loading'],
    ['loadTemplates.js', 'interactive'],
  ]);
  // The frame's start (the Album Design tab, the mode slider) found every name it calls.
  assert.equal(await p.page.evaluate(() => typeof window.countVerticalHorizontal), 'function');
  await until(async () => (await p.commandCalls()).some((c) => c.cmd === 'get_global_settings'), { what: 'the selectors' });
  await noErrors(p);
  await p.close();
});

// The names the frame calls by string: each screen tab's data-init and every
// callIfPresent('name') of the page scripts.
function namesCalledByString() {
  const ui = path.resolve(import.meta.dirname, '../../ui');
  const names = new Set(screenTabs().map((t) => t.init).filter(Boolean));
  let present = 0;
  for (const file of fs.readdirSync(ui, { recursive: true }).filter((f) => f.endsWith('.js') && !f.endsWith('.min.js'))) {
    for (const [, name] of fs.readFileSync(path.join(ui, file), 'utf8').matchAll(/callIfPresent\('([\w$]+)'/g)) {
      names.add(name);
      present += 1;
    }
  }
  assert.ok(present > 0, 'the frame calls screens through callIfPresent');
  return [...names].sort();
}

test('every name the frame calls by string is a function on window once its screen has loaded', { skip: skipReason }, async () => {
  const names = namesCalledByString();
  const p = await openPage(env, '/index.html');
  const visible = () => p.page.evaluate(() =>
    [...document.querySelectorAll('.tab-content')].filter((el) => !el.classList.contains('hidden')).map((el) => el.id));
  for (const { tab } of screenTabs()) {
    await p.page.click(`.tab-btn[data-tab="${tab}"]`);
    await until(async () => (await visible()).join() === tab, { what: tab });
  }
  const missing = () => p.page.evaluate((list) => list.filter((n) => typeof window[n] !== 'function'), names);
  await until(async () => (await missing()).length === 0, { what: 'the screens\' functions' }).catch(() => {});
  assert.deepEqual(await missing(), [], names.join());
  await noErrors(p);
  await p.close();
});

test('a screen is fetched once, its scripts added once, its init run on every click even when its script is late',
  { skip: skipReason }, async () => {
    const html = indexWith({
      tabs: {
        aiDesigner: { fragment: 'fx/ai.html', scripts: 'fx/a.js fx/b.js' },
        uploader: { fragment: 'fx/up.html', scripts: 'fx/up.js', init: 'initCloudStudio' },
      },
    });
    const p = await openPage(env, '/index.html', { html, clock: true });
    const served = {};
    let releaseUpload;
    const uploadHeld = new Promise((r) => { releaseUpload = r; });
    const bodies = {
      'fx/ai.html': '<div id="aiFragment">AI</div>',
      'fx/up.html': '<div id="upFragment">Up</div>',
      'fx/a.js': 'window.__aRuns = (window.__aRuns || 0) + 1;',
      'fx/b.js': 'window.__bRuns = (window.__bRuns || 0) + 1;',
      'fx/up.js': 'window.initCloudStudio = () => { window.__inits = (window.__inits || 0) + 1; };',
    };
    await p.page.route(`${env.base}/fx/*`, async (route) => {
      const name = new URL(route.request().url()).pathname.slice(1);
      served[name] = (served[name] || 0) + 1;
      if (name === 'fx/up.js') await uploadHeld;
      await route.fulfill({ status: 200, contentType: name.endsWith('.js') ? 'text/javascript' : 'text/html', body: bodies[name] });
    });
    const click = (selector) => p.page.evaluate((sel) => document.querySelector(sel).click(), selector);
  const state = () => p.page.evaluate(() => ({
      ai: document.getElementById('aiDesigner').dataset.loaded,
      aiText: document.getElementById('aiDesigner').textContent,
      scripts: [...document.scripts].map((s) => s.getAttribute('src')).filter((s) => s.startsWith('fx/')),
      runs: [window.__aRuns, window.__bRuns],
      inits: window.__inits || 0,
    }));

    for (let i = 0; i < 2; i++) {
      await click('.tab-btn[data-tab="aiDesigner"]');
      await until(async () => (await state()).runs.join() === '1,1', { what: 'the AI scripts' });
    }
    let s = await state();
    assert.deepEqual([s.ai, s.aiText, s.scripts], ['true', 'AI', ['fx/a.js', 'fx/b.js']]);

    // The upload script arrives after the 100 ms retry: its load event
    // still initialises the screen, once for the click.
    await click('.tab-btn[data-tab="uploader"]');
    await until(async () => served['fx/up.js'] === 1, { what: 'the upload script request' });
    await p.page.clock.runFor(150);
    assert.equal((await state()).inits, 0);
    releaseUpload();
    await until(async () => (await state()).inits === 1, { what: 'the late init' });
    await p.page.clock.runFor(200);
    assert.equal((await state()).inits, 1);
    for (const want of [2, 3]) {
      await click('.tab-btn[data-tab="uploader"]');
      await until(async () => (await state()).inits === want, { what: `init ${want}` });
    }
    await p.page.clock.runFor(200);
    s = await state();
    assert.equal(s.inits, 3);
    assert.deepEqual(served, { 'fx/ai.html': 1, 'fx/a.js': 1, 'fx/b.js': 1, 'fx/up.html': 1, 'fx/up.js': 1 });
    await noErrors(p);
    await p.close();
  });

test('a screen whose fragment cannot be fetched stays empty and not loaded, says so in one console line, and loads on the next click',
  { skip: skipReason }, async () => {
    const html = indexWith({ tabs: { converter: { fragment: 'fx/conv.html', scripts: 'fx/conv.js' } } });
    const p = await openPage(env, '/index.html', { html });
    let refuse = true;
    await p.page.route(`${env.base}/fx/*`, (route) => {
      const name = new URL(route.request().url()).pathname.slice(1);
      if (refuse) return route.abort('connectionrefused');
      return route.fulfill({ status: 200, contentType: name.endsWith('.js') ? 'text/javascript' : 'text/html',
        body: name.endsWith('.js') ? 'window.__convRuns = (window.__convRuns || 0) + 1;' : '<p id="convFragment">Conv</p>' });
    });
    const state = () => p.page.evaluate(() => {
      const c = document.getElementById('converter');
      return { loaded: c.dataset.loaded ?? null, html: c.innerHTML, hidden: c.classList.contains('hidden'), runs: window.__convRuns ?? 0 };
    });
    const ours = () => p.consoleErrors.filter((m) => m.includes('fx/conv.html'));
    await p.page.click('.tab-btn[data-tab="converter"]');
    await until(async () => ours().length === 1, { what: 'the console line' });
    await until(async () => !(await state()).hidden, { what: 'the empty screen shown' });
    assert.deepEqual(await state(), { loaded: null, html: '', hidden: false, runs: 0 });
    assert.match(ours()[0], /^Screen fragment fx\/conv\.html not fetched:/);
    assert.equal(ours()[0].split('\n').length, 1);

    refuse = false;
    await p.page.click('.tab-btn[data-tab="converter"]');
    await until(async () => (await state()).runs === 1, { what: 'the screen after the retry' });
    assert.deepEqual(await state(), { loaded: 'true', html: '<p id="convFragment">Conv</p>', hidden: false, runs: 1 });
    assert.equal(ours().length, 1);
    await noErrors(p);
    await p.close();
  });

test('zoom stops at 3 on the 20th click and at 0.5; the target switch and reset', { skip: skipReason }, async () => {
  const p = await openPage(env, '/index.html');
  const grid = (id) => p.page.evaluate((g) => {
    const el = document.getElementById(g);
    return { transform: el.style.transform, width: Math.round(parseFloat(el.style.width) * 100) / 100 };
  }, id);
  for (let i = 1; i <= 22; i++) {
    await p.page.click('#zoomInBtn');
    if (i === 19) assert.deepEqual(await grid('thumbnailGridContainer'), { transform: 'scale(2.9)', width: 34.48 });
    if (i >= 20) assert.deepEqual(await grid('thumbnailGridContainer'), { transform: 'scale(3)', width: 33.33 });
  }
  await p.page.click('#zoomTargetToggle');
  assert.equal(await p.page.textContent('#targetLabel'), 'Right');
  for (let i = 0; i < 8; i++) await p.page.click('#zoomOutBtn');
  assert.deepEqual(await grid('TemplatesGridContainer'), { transform: 'scale(0.5)', width: 200 });
  assert.equal((await grid('thumbnailGridContainer')).transform, 'scale(3)');
  await p.page.click('#resetPanels');
  for (const id of ['thumbnailGridContainer', 'TemplatesGridContainer']) {
    assert.deepEqual(await grid(id), { transform: '', width: 100 });
  }
  await noErrors(p);
  await p.close();
});

test('compact mode hides the layout and sizes the window', { skip: skipReason }, async () => {
  const p = await openPage(env, '/index.html');
  await until(async () => (await p.listenerCount('toggle-compact-mode')) === 1, { what: 'the compact listener' });
  const screenWidth = await p.page.evaluate(() => window.screen.width);
  for (const [payload, size, compact] of [
    [true, { width: 1200, height: 95 }, true],
    [false, { width: screenWidth, height: 270 }, false],
    [false, { width: screenWidth, height: 270 }, false],
    [true, { width: 1200, height: 95 }, true],
  ]) {
    await p.fire('toggle-compact-mode', payload);
    const resizes = (await p.commandCalls()).filter((c) => c.cmd === 'resize_window_command');
    assert.deepEqual(resizes.at(-1).args, size);
    const shown = await p.page.evaluate(() => ({
      frame: getComputedStyle(document.getElementById('main-frame')).display !== 'none',
      toolbar: getComputedStyle(document.getElementById('compactToolbar')).display !== 'none',
    }));
    assert.deepEqual(shown, { frame: !compact, toolbar: compact }, String(payload));
  }
  // Settings opens from the compact toolbar as from the sidebar and the bar.
  await p.page.click('#compactToolbar #openSettings');
  await p.fire('toggle-compact-mode', false);
  await p.page.click('#navList #openSettings');
  await p.page.click('.album-bar #openSettings');
  assert.equal((await p.commandCalls()).filter((c) => c.cmd === 'open_settings_window').length, 3);
  await noErrors(p);
  await p.close();
});

test('the profile row and view show the profile as text', { skip: skipReason }, async () => {
  for (const [user, sidebar, view] of [
    [{ first_name: 'maya', role: 'Owner' }, ['M', 'maya', 'Owner'], ['M', 'maya', 'Owner', '13.7.1']],
    [{ role: 'Editor' }, ['U', 'User', 'Editor'], ['', '', 'Editor', '13.7.1']],
    [{ first_name: HOSTILE, role: HOSTILE }, ['<', HOSTILE, HOSTILE], ['<', HOSTILE, HOSTILE, '13.7.1']],
  ]) {
    const p = await openPage(env, '/index.html', {
      answers: { get_user_details: [{ ok: user }], get_app_version: [{ ok: '13.7.1' }] },
    });
    const texts = (ids) => p.page.evaluate((list) => list.map((id) => document.getElementById(id).textContent), ids);
    await until(async () => (await texts(['user_type']))[0] === user.role, { what: 'the profile row' });
    assert.deepEqual(await texts(['short_name', 'first_name', 'user_type']), sidebar);
    await p.page.click('#userProfile');
    await until(async () => (await texts(['profile-version']))[0] === '13.7.1', { what: 'the version' });
    assert.deepEqual(await texts(['profile-avatar', 'profile-name', 'profile-role', 'profile-version']), view);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('img').length), 0);
    await p.page.click('#closeProfileModal');
    assert.ok(await p.page.evaluate(() => document.getElementById('profileModal').classList.contains('hidden')));
    await noErrors(p);
    await p.close();
  }
});

test('a failed sign-out restores the button and logs the error', { skip: skipReason }, async () => {
  const p = await openPage(env, '/index.html', { answers: { logout_app: [{ hold: true }] } });
  const button = () => p.page.evaluate(() => {
    const b = document.getElementById('handleLogout');
    return { text: b.textContent.trim(), disabled: b.disabled, dim: b.classList.contains('opacity-75') };
  });
  const before = await button();
  assert.deepEqual(before, { text: 'logout Logout', disabled: false, dim: false });
  await p.page.click('#userProfile');
  await p.page.click('#handleLogout');
  assert.deepEqual(await button(), { text: 'progress_activity Logging out...', disabled: true, dim: true });
  const call = (await p.calls()).find((c) => c.cmd === 'logout_app');
  await p.settle(call.id, { err: 'SERVER_DOWN' });
  await until(async () => !(await button()).disabled, { what: 'the restored button' });
  assert.deepEqual(await button(), before);
  assert.ok(p.consoleErrors.some((m) => m.includes('Logout failed:') && m.includes('SERVER_DOWN')), p.consoleErrors.join());
  await p.close();
});

const LIB = '/lib';
const AI_PANEL = '<div><select id="AiThemeSelect"></select><select id="AiPackSelect"></select>' +
  '<select id="AiSizeSelect"></select><div id="aiModeSlider"></div></div>';

function library(tree) {
  return {
    get_global_settings: [{ ok: { paths: { data_path: LIB } } }],
    get_sub_folders: [{ byArg: { arg: 'folderPath', values: tree, otherwise: [] } }],
  };
}

const panels = (p) => p.page.evaluate(() => {
  const read = (id) => {
    const el = document.getElementById(id);
    if (!el) return null;
    return {
      value: el.value,
      options: [...el.options].map((o) => [o.value, o.textContent]),
      hidden: el.classList.contains('hidden'),
    };
  };
  const out = {};
  for (const id of ['ThemeSelect', 'PackSelect', 'SizeSelect', 'AiThemeSelect', 'AiPackSelect', 'AiSizeSelect']) out[id] = read(id);
  return { ...out, calls: window.__screenCalls.slice() };
});

test('the selectors list themes, packs and sizes of the library', { skip: skipReason }, async () => {
  const tree = {
    [LIB]: ['A_theme', 'Other', 'Wedding_Theme'],
    [`${LIB}/Wedding_Theme`]: ['p1', HOSTILE],
    [`${LIB}/Wedding_Theme/${HOSTILE}`]: ['12X36', '12x36', 'Big Size', 'misc'],
    [`${LIB}/A_theme`]: [],
  };
  const p = await openPage(env, '/index.html', { html: indexWith({ markup: AI_PANEL }), init: screenStandIns, answers: library(tree) });
  await until(async () => (await panels(p)).AiSizeSelect.value === '12x36', { what: 'the AI panel' });
  const v = await panels(p);
  assert.ok(v.calls.includes('countVerticalHorizontal'));
  const themes = [['Wedding_Theme', 'Wedding Theme'], ['A_theme', 'A theme']];
  const packs = [[HOSTILE, HOSTILE], ['p1', 'p1']];
  const sizes = [['12x36', '12x36'], ['Big Size', 'Big Size']];
  for (const prefix of ['', 'Ai']) {
    assert.deepEqual(v[`${prefix}ThemeSelect`], { value: 'Wedding_Theme', options: themes, hidden: false });
    assert.deepEqual(v[`${prefix}PackSelect`], { value: HOSTILE, options: packs, hidden: false });
    assert.deepEqual(v[`${prefix}SizeSelect`], { value: '12x36', options: sizes, hidden: false });
  }
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('img').length), 0);
  const listed = (await p.commandCalls()).filter((c) => c.cmd === 'get_sub_folders').map((c) => c.args);
  assert.deepEqual(listed[0], { folderPath: LIB, recursive: false });

  // A theme without packs hides the pack list and takes its sizes directly;
  // without sizes the size list hides and the templates refresh.
  await p.page.selectOption('#ThemeSelect', 'A_theme');
  await until(async () => (await panels(p)).SizeSelect.hidden, { what: 'the hidden size list' });
  const w = await panels(p);
  assert.deepEqual([w.PackSelect.hidden, w.SizeSelect.options], [true, []]);
  assert.equal(w.calls.at(-1), 'countVerticalHorizontal');

  // refresh-selectors reads the settings again and selects the first theme again.
  await p.fire('refresh-selectors', null);
  await until(async () => (await panels(p)).ThemeSelect.value === 'Wedding_Theme', { what: 'the refresh' });
  assert.equal((await p.commandCalls()).filter((c) => c.cmd === 'get_global_settings').length, 2);
  await noErrors(p);
  await p.close();
});

test('a library without themes shows the empty-state texts; no data path leaves the selectors', { skip: skipReason }, async () => {
  const p = await openPage(env, '/index.html', { html: indexWith({ markup: AI_PANEL }), init: screenStandIns,
    answers: library({ [LIB]: ['Other', 'Misc'] }) });
  await until(async () => (await panels(p)).calls.includes('loadEditorTemplates'), { what: 'the reset' });
  const v = await panels(p);
  for (const prefix of ['', 'Ai']) {
    assert.deepEqual(v[`${prefix}ThemeSelect`].options, [['', 'None Found']]);
    assert.deepEqual([v[`${prefix}PackSelect`].options, v[`${prefix}PackSelect`].hidden], [[['', 'No Packs Found']], true]);
    assert.deepEqual([v[`${prefix}SizeSelect`].options, v[`${prefix}SizeSelect`].hidden], [[['', 'No Sizes Found']], false]);
  }
  await p.close();

  const q = await openPage(env, '/index.html', { init: screenStandIns,
    answers: { get_global_settings: [{ ok: { paths: { data_path: '' } } }] } });
  await until(async () => (await q.commandCalls()).some((c) => c.cmd === 'get_global_settings'), { what: 'settings read' });
  await q.page.evaluate(() => window.initializeAllSelectors());
  const u = await panels(q);
  assert.deepEqual(u.ThemeSelect.options, []);
  assert.ok(!(await q.commandCalls()).some((c) => c.cmd === 'get_sub_folders'));
  await q.close();
});

test('the mode slider moves for Album Design only and sets the one mode', { skip: skipReason }, async () => {
  const p = await openPage(env, '/index.html', { html: indexWith({ markup: AI_PANEL }), init: screenStandIns });
  const slider = (id) => p.page.evaluate((s) => {
    const el = document.getElementById(s);
    return [el.style.left, el.style.backgroundColor, window.currentTemplateMode];
  }, id);
  const aiAtStart = await slider('aiModeSlider');
  for (const [button, left, color, mode] of [
    ['#btnModeShuffle', '4px', 'rgb(234, 179, 8)', 'shuffle'],
    ['#btnModeFav', '66%', 'rgb(59, 130, 246)', 'favorite'],
    ['#btnModeAuto', '34.5%', 'rgb(107, 114, 128)', 'normal'],
  ]) {
    const before = (await panels(p)).calls.filter((c) => c === 'countVerticalHorizontal').length;
    await p.page.click(button);
    const [l, c, m] = await p.page.evaluate(() => {
      const el = document.getElementById('ModeSlider');
      return [el.style.left, el.style.backgroundColor, window.currentTemplateMode];
    });
    assert.deepEqual([l, c, m], [left, color, mode]);
    assert.equal((await panels(p)).calls.filter((x) => x === 'countVerticalHorizontal').length, before + 1);
    assert.deepEqual((await slider('aiModeSlider')).slice(0, 2), aiAtStart.slice(0, 2));
  }
  await p.close();
});

test('a favourite toggles in and out, newest first, and is stored', { skip: skipReason }, async () => {
  const p = await openPage(env, '/index.html', {
    // Each save reads the folder's stored list first: the answers follow what was stored.
    answers: { load_favorite_template: [{ ok: ['/t/a.psd', '/t/b.psd'] }, { ok: ['/t/a.psd', '/t/b.psd'] },
      { ok: ['/t/a.psd'] }, { ok: { not: 'a list' } }, { err: 'IO' }] },
  });
  const run = (fn, ...args) => p.page.evaluate(async ([f, a]) => {
    await window[f](...a);
    return window.aiFavoriteTemplates.slice();
  }, [fn, args]);
  assert.deepEqual(await run('loadFavoriteTemplate', '/t'), ['/t/a.psd', '/t/b.psd']);
  assert.deepEqual(await run('saveFavoriteTemplate', '/t/b.psd', '/t'), ['/t/a.psd']);
  assert.deepEqual(await run('saveFavoriteTemplate', '/t/c.psd', '/t'), ['/t/c.psd', '/t/a.psd']);
  const stored = (await p.commandCalls()).filter((c) => c.cmd === 'save_favorite_template').map((c) => c.args);
  assert.deepEqual(stored, [{ folderPath: '/t', favArray: ['/t/a.psd'] }, { folderPath: '/t', favArray: ['/t/c.psd', '/t/a.psd'] }]);
  assert.deepEqual((await p.commandCalls()).filter((c) => c.cmd.endsWith('_favorite_template')).map((c) => c.cmd),
    ['load_favorite_template', 'load_favorite_template', 'save_favorite_template', 'load_favorite_template',
      'save_favorite_template']);
  assert.deepEqual(await run('loadFavoriteTemplate', '/t'), []);
  await run('loadFavoriteTemplate', '/t');
  assert.deepEqual(await run('loadFavoriteTemplate', '/t'), []);
  await p.close();
});

test('showConfirm: answers, a second dialog settles the first, inside a visible album editor', { skip: skipReason }, async () => {
  const markup = '<div id="albumEditorModal" class="hidden"></div>';
  const p = await openPage(env, '/index.html', { html: indexWith({ markup }), clock: true });
  const ask = (key, ...args) => p.page.evaluate(([k, a]) => {
    (window.__answers ||= {});
    window.showConfirm(...a).then((v) => { window.__answers[k] = v; });
  }, [key, args]);
  const dialogs = () => p.page.evaluate(() => [...document.querySelectorAll('.custom-confirm-overlay')].map((o) => ({
    parent: o.parentElement.id || o.parentElement.tagName,
    shown: o.classList.contains('show'),
    text: [...o.querySelectorAll('span, h3, p, button')].filter((e) => !e.classList.contains('hidden')).map((e) => e.textContent),
  })));
  const answers = () => p.page.evaluate(() => window.__answers);

  await ask('first', 'Delete?', HOSTILE);
  await ask('second', 'Saved', 'Done', 'success', true);
  assert.deepEqual(await answers(), { first: false });
  await p.page.clock.runFor(25);
  assert.deepEqual(await dialogs(), [{ parent: 'BODY', shown: true, text: ['check_circle', 'Saved', 'Done', 'OK'] }]);
  await p.page.evaluate(() => document.querySelector('.custom-confirm-overlay .confirm-ok').click());
  await p.page.clock.runFor(299);
  assert.equal((await answers()).second, undefined);
  await p.page.clock.runFor(2);
  assert.deepEqual(await answers(), { first: false, second: true });
  assert.deepEqual(await dialogs(), []);

  await p.page.evaluate(() => document.getElementById('albumEditorModal').classList.remove('hidden'));
  await ask('third', 'Delete?', HOSTILE);
  await p.page.clock.runFor(25);
  assert.deepEqual(await dialogs(), [{ parent: 'albumEditorModal', shown: true, text: ['warning', 'Delete?', HOSTILE, 'CONFIRM', 'CANCEL'] }]);
  await p.page.evaluate(() => document.querySelector('.custom-confirm-overlay .confirm-cancel').click());
  await p.page.clock.runFor(301);
  assert.equal((await answers()).third, false);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('img').length), 0);
  await noErrors(p);
  await p.close();
});

test('openAlbumEditors alerts on an empty queue and opens the editor otherwise', { skip: skipReason }, async () => {
  const markup = '<div id="albumEditorModal" class="hidden"></div>';
  const p = await openPage(env, '/index.html', { html: indexWith({ markup }), init: () => {
    window.__editor = [];
    window.setupFooterResizer = () => window.__editor.push('resizer');
    window.loadSheetsInEditor = async () => window.__editor.push('sheets');
  } });
  const alerts = [];
  p.page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
  const open = () => p.page.evaluate(async () => {
    await window.openAlbumEditors();
    return [document.getElementById('albumEditorModal').classList.contains('hidden'), window.__editor.slice()];
  });
  await p.page.evaluate(() => { window.aiProcessingQueue = []; });
  assert.deepEqual(await open(), [true, []]);
  assert.deepEqual(alerts, ['Please select a sheet from the list to start editing.']);
  await p.page.evaluate(() => { window.aiProcessingQueue = [{ id: 1 }]; });
  assert.deepEqual(await open(), [false, ['resizer', 'sheets']]);
  await p.close();
});

test('the Watermark faces of fonts.css load from the registry', { skip: skipReason }, async () => {
  const p = await openPage(env, '/index.html');
  const faces = [
    ['Inter', ['400 normal', '700 normal', '400 italic', '700 italic']],
    ['Montserrat', ['400 normal', '700 normal', '400 italic', '700 italic']],
    ['Bebas Neue', ['400 normal']],
    ['Cinzel', ['400 normal', '700 normal']],
    ['Playfair Display', ['400 normal', '700 normal', '400 italic', '700 italic']],
    ['Pacifico', ['400 normal']],
    ['Dancing Script', ['400 normal', '700 normal']],
  ];
  const loaded = await p.page.evaluate(async (list) => {
    const out = [];
    for (const [family, styles] of list) {
      for (const s of styles) {
        const [weight, style] = s.split(' ');
        // Latin and latin-ext text: both subsets are fetched.
        const got = await document.fonts.load(`${style} ${weight} 16px "${family}"`, 'Aą');
        out.push(`${family} ${s} ${got.length}`);
      }
    }
    return out;
  }, faces);
  assert.deepEqual(loaded, faces.flatMap(([family, styles]) => styles.map((s) => `${family} ${s} 2`)));
  const sources = await p.page.evaluate(() => [...document.styleSheets].flatMap((sheet) =>
    sheet.href && sheet.href.endsWith('/fonts.css') ? [...sheet.cssRules].map((r) => r.style.getPropertyValue('src')) : []));
  assert.equal(sources.length, 36);
  for (const src of sources) {
    const file = /url\("?([^")]+)"?\)/.exec(src)[1];
    const bytes = Buffer.from(await (await fetch(new URL(file, env.base + '/index.html'))).arrayBuffer());
    assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2', file);
  }
  await noErrors(p);
  await p.close();
});

test('dragging the handle resizes the right panel only between the 250 px margins; the sidebar collapses',
  { skip: skipReason }, async () => {
    const p = await openPage(env, '/index.html');
    await p.page.setViewportSize({ width: 1400, height: 600 });
    const geometry = () => p.page.evaluate(() => {
      const row = document.getElementById('splitContainer').getBoundingClientRect();
      const handle = document.getElementById('dragHandler').getBoundingClientRect();
      return { right: row.right, width: row.width, handleX: handle.x + handle.width / 2, y: handle.bottom - 5,
        panel: document.getElementById('rightPanel').style.width };
    });
    const g = await geometry();
    const drag = async (toX) => {
      const at = await geometry();  // the handle moves with the panel
      await p.page.mouse.move(at.handleX, at.y);
      await p.page.mouse.down();
      await p.page.mouse.move(toX, g.y);
      await p.page.mouse.up();
      return (await geometry()).panel;
    };
    assert.equal(await drag(g.right - 400), '400px');
    assert.equal(await drag(g.right - 250), '400px');
    assert.equal(await drag(g.right - g.width + 250), '400px');
    assert.equal(await drag(g.right - 260), '260px');
    assert.equal(await p.page.evaluate(() => document.body.classList.contains('resizing')), false);
    await p.page.click('#resetPanels');
    assert.equal((await geometry()).panel, '50%');

    const sidebar = () => p.page.evaluate(() => [document.querySelector('#toggleSidebar').textContent.trim(),
      getComputedStyle(document.querySelector('.logo-text')).display === 'none']);
    assert.deepEqual(await sidebar(), ['menu_open', false]);
    await p.page.click('#toggleSidebar');
    assert.deepEqual(await sidebar(), ['menu', true]);
    await until(async () => (await p.page.evaluate(() => document.getElementById('sidebar').offsetWidth)) === 60,
      { what: 'the collapsed sidebar' });
    await p.page.click('#toggleSidebar');
    assert.deepEqual(await sidebar(), ['menu_open', false]);
    await noErrors(p);
    await p.close();
  });
