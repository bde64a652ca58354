// The window-names rule on small scripts: each undeclared write or read of
// window, and each provided name never put there, is one error; declared
// ones, browser names and computed names pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Linter } from 'eslint';
import windowNames from './window_names.mjs';

function lint(code, options) {
  const linter = new Linter({ configType: 'flat' });
  return linter.verify(code, [{
    plugins: { 'pelnara-pages': windowNames },
    languageOptions: { ecmaVersion: 'latest', sourceType: 'script' },
    rules: { 'pelnara-pages/window-names': ['error', options] },
  }]).map((m) => `${m.line}: ${m.message}`);
}

const declared = { provides: ['shared', 'queue'], uses: ['electronAPI'], browser: ['alert'] };

test('declared names, browser names and computed names pass', () => {
  assert.deepEqual(lint([
    'window.shared = window.shared || {};',
    "Object.defineProperty(window, 'queue', { get: () => [] });",
    'window.electronAPI.go(); window.alert(1);',
    'const name = "x"; window[name]();',
  ].join('\n'), declared), []);
  assert.deepEqual(lint('Object.assign(window, { shared, queue: 1 });', declared), []);
});

test('each undeclared write and read is named, and so is a provided name never written', () => {
  for (const [code, errors] of [
    ['window.shared = 1; window.other = 2;', ["1: its entry in eslint.config.mjs provides 'queue', which it never puts on window",
      "1: puts 'other' on window, which its entry in eslint.config.mjs does not provide"]],
    ["window.queue = []; Object.assign(window, { shared, extra: 1 }); window['late'] = 1;", [
      "1: puts 'extra' on window, which its entry in eslint.config.mjs does not provide",
      "1: puts 'late' on window, which its entry in eslint.config.mjs does not provide"]],
    ["window.queue = []; window.shared = 1; Object.defineProperty(window, 'hidden', {}); window.counter++;", [
      "1: puts 'hidden' on window, which its entry in eslint.config.mjs does not provide",
      "1: puts 'counter' on window, which its entry in eslint.config.mjs does not provide"]],
    ['window.queue = []; window.shared = 1;\nwindow.showConfirm("x");', [
      '2: reads window.showConfirm, which its entry in eslint.config.mjs neither provides nor uses']],
  ]) assert.deepEqual(lint(code, declared), errors, code);
});

test('the page scripts pass the repository\'s lint, and an undeclared use there fails it', async () => {
  const { ESLint } = await import('eslint');
  const repo = new URL('../..', import.meta.url).pathname;
  const eslint = new ESLint({ cwd: repo });
  const results = await eslint.lintFiles(['desktop/ui']);
  assert.ok(results.length >= 20, `${results.length} scripts linted`);
  assert.deepEqual(results.flatMap((r) => r.messages.map((m) => `${r.filePath}:${m.line} ${m.message}`)), []);
  const [planted] = await eslint.lintText('window.toolkit.show(null); window.loadQrAlbums();',
    { filePath: `${repo}desktop/ui/photos.js` });
  assert.deepEqual(planted.messages.map((m) => m.message),
    ['reads window.loadQrAlbums, which its entry in eslint.config.mjs neither provides nor uses']);
});
