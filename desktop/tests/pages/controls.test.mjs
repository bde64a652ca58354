// The controls palette in Chromium, served from the registry under the
// program's policy: its tabs, the Single/Batch mode, and that it calls
// nothing of the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, openPage, skipReason } from './harness.mjs';

let env;
before(async () => { if (!skipReason) env = await startPages(); });
after(async () => { if (env) await env.close(); });

function view(p) {
  return p.page.evaluate(() => {
    const shown = [...document.querySelectorAll('.pane')].filter((el) => getComputedStyle(el).display !== 'none');
    const mode = (id) => {
      const el = document.getElementById(id);
      return { bg: getComputedStyle(el).backgroundColor, selected: el.classList.contains('bg-indigo-600') };
    };
    return {
      panes: shown.map((el) => el.id),
      tabs: [...document.querySelectorAll('.tab.active')].map((el) => el.id),
      labels: [...document.querySelectorAll('.tab')].map((el) => el.textContent),
      buttons: shown.length ? [...shown[0].querySelectorAll('button')].map((b) => b.textContent.trim()) : [],
      single: mode('mode-single'),
      batch: mode('mode-batch'),
      processing: window.currentProcessingMode,
      footer: document.querySelector('footer').textContent.trim(),
    };
  });
}

test('tabs show their panes; Fix shows none', { skip: skipReason }, async () => {
  const p = await openPage(env, '/windows/controls.html');
  let v = await view(p);
  assert.deepEqual(v.labels, ['Edit', 'Filters', 'Effects', 'Fix']);
  assert.deepEqual([v.panes, v.tabs], [['pane-h'], ['n-h']]);
  assert.deepEqual(v.buttons, ['Yellow +', 'Yellow -', 'Red +', 'Red -', 'Blue +', 'Blue -', 'Exposure', 'Contrast',
    'D Remove', 'Reset All']);
  assert.equal(v.footer, 'Pelnara Studio v13.0');

  const effects = ['Yellow +', 'Yellow -', 'Red +', 'Red -', ...Array(4).fill(['Blue +', 'Blue -']).flat(),
    'Exposure', 'Contrast', 'compareBefore / After'];
  for (const [tab, panes, tabs, buttons] of [
    ['#n-f', [], ['n-f'], []],
    ['#n-e', ['pane-e'], ['n-e'], effects],
    ['#n-f', [], ['n-f'], []],
    ['#n-l', ['pane-l'], ['n-l'], null],
    ['#n-h', ['pane-h'], ['n-h'], null],
  ]) {
    await p.page.click(tab);
    v = await view(p);
    assert.deepEqual([v.panes, v.tabs], [panes, tabs], tab);
    if (buttons) assert.deepEqual(v.buttons, buttons, tab);
  }
  assert.deepEqual(await p.calls(), []);
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('Single looks chosen at start; the mode is set on the first click only', { skip: skipReason }, async () => {
  const p = await openPage(env, '/windows/controls.html', { fakeApi: false });
  let v = await view(p);
  assert.equal(v.processing, undefined);
  assert.deepEqual([v.single.selected, v.batch.selected], [true, false]);
  const indigo = v.single.bg;
  await p.page.click('#n-l');
  for (const [button, mode] of [['#mode-batch', 'batch'], ['#mode-single', 'single'], ['#mode-batch', 'batch']]) {
    await p.page.click(button);
    v = await view(p);
    assert.equal(v.processing, mode);
    assert.deepEqual([v.single.selected, v.batch.selected], [mode === 'single', mode === 'batch']);
    assert.equal((mode === 'batch' ? v.batch : v.single).bg, indigo);
  }
  // A retouch button does nothing but look pressed.
  await p.page.click('text=Natural Skin');
  assert.deepEqual((await view(p)).panes, ['pane-l']);
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});
