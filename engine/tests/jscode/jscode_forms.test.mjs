// Value forms as the scripts see them: every form, placed where its slot
// stands, parses as ES3 and evaluates to exactly what its form defines.
import assert from 'node:assert/strict';
import test from 'node:test';
import vm from 'node:vm';

import * as acorn from 'acorn';

import { renderFill, runTool } from './jscode_helpers.mjs';

const parseES3 = (source) => acorn.parse(source, { ecmaVersion: 3 });

// Slash and normalised forms as defined, computed independently.
const slashOf = (s) => s.replace(/\\/g, '/');
function normalisedOf(s) {
  const p = slashOf(s);
  let drive = '', root = '', rest = p;
  const unc = /^\/\/([^/]+)\/([^/]+)/.exec(p);
  if (unc && p[2] !== '/') { drive = unc[0]; root = '/'; rest = p.slice(unc[0].length); }
  else if (p.length >= 2 && p[0] !== '/' && p[1] === ':') { drive = p.slice(0, 2); rest = p.slice(2); }
  if (!root && rest.startsWith('/')) root = '/';
  const parts = rest.split('/').filter((x) => x !== '' && x !== '.');
  return drive + root + parts.join('/') || '.';
}

const ADVERSARIAL = [
  'D:\\Lib\\NORVO_DATA\\a.jpg', "D:/b's.jpg", 'say "hi"', `it's "both"`, 'back\\slash\\\\', 'line\nfeed\r\n',
  'tab\there', 'ls\u2028ps\u2029', 'nbsp\u00a0', 'soft\u00adhyphen', 'emoji 😀👍🏽', '写真 CJK 사진', 'nul\u0000',
  'del\u007f c1\u0085', 'bom\ufeff', 'tag\u{E0001}', 'pua\u{F0000}', '"+alert(1)+"', "'+alert(1)+'", '</script>',
  '%s %d %%', '\\\\server\\share\\x', 'C:/a/./b/', '', ' ', '\\', '"', "'",
];

function randomString(random) {
  const pools = [[0x20, 0x7e], [0, 0x1f], [0x7f, 0xa0], [0xa0, 0x2fff], [0x2028, 0x2029], [0x3000, 0x9fff],
    [0xe000, 0xffff], [0x10000, 0x10ffff]];
  let s = '';
  const length = Math.floor(random() * 12);
  for (let i = 0; i < length; i++) {
    const [lo, hi] = pools[Math.floor(random() * pools.length)];
    let c = lo + Math.floor(random() * (hi - lo + 1));
    if (c >= 0xd800 && c <= 0xdfff) c = 0x41;
    s += random() < 0.2 ? '\\\'"/'[Math.floor(random() * 4)] : String.fromCodePoint(c);
  }
  return s;
}

function seeded(seed) {
  let x = seed;
  return () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648);
}

function evaluateAll(values) {
  const forms = JSON.parse(runTool('forms', JSON.stringify(values)));
  const lines = [];
  forms.forEach((f, i) => {
    lines.push(`literal[${i}] = ${f.literal};`, `json[${i}] = ${f.json};`, `word[${i}] = ${f.word};`);
    if (f.slash_slot !== undefined) lines.push(`slash[${i}] = "${f.slash_slot}";`, `path[${i}] = "${f.path_slot}";`);
  });
  const source = `var literal = [], json = [], word = [], slash = [], path = [];\n${lines.join('\n')}`;
  parseES3(source);
  const context = vm.createContext({});
  vm.runInContext(source, context);
  return { forms, context };
}

const truth = (v) => !(v === false || v === null || v === 0 || v === '' ||
  (Array.isArray(v) && v.length === 0) || (typeof v === 'object' && v !== null && Object.keys(v).length === 0));

function checkValues(values) {
  const { context } = evaluateAll(values);
  values.forEach((value, i) => {
    const canonical = JSON.stringify(value);
    assert.equal(vm.runInContext(`JSON.stringify(literal[${i}])`, context), canonical, `literal of ${canonical}`);
    assert.equal(vm.runInContext(`JSON.stringify(json[${i}])`, context), canonical, `json of ${canonical}`);
    assert.equal(vm.runInContext(`word[${i}]`, context), truth(value), `word of ${canonical}`);
    if (typeof value === 'string') {
      assert.equal(vm.runInContext(`slash[${i}]`, context), slashOf(value), `slash of ${canonical}`);
      assert.equal(vm.runInContext(`path[${i}]`, context), normalisedOf(value), `path of ${canonical}`);
    }
  });
}

test('texts, numbers and records give back their values in every slot', () => {
  checkValues([...ADVERSARIAL, 0.5, 1e16, 1e-5, -3, -2.5, 300, 300.5, 0, true, false, null, [], {},
    ['C:\\Shoot\\a.jpg', 'D:/b.jpg'], [12, 36, '300'],
    { photosPath: ['C:\\a.jpg', 'C:\\b.jpg'], vertical: 1, horizontal: 1, total: 2, orientation: ['V', 'H'] },
    { 'key "q"': { "it's": ['\u2028', 1e-7] } }]);
});

test('1,000 random strings give back their values in every slot', () => {
  const random = seeded(7);
  const values = Array.from({ length: 1000 }, () => randomString(random));
  checkValues(values);
});

test('paths, sizes and records come out as the literals the scripts expect', () => {
  const [photos, size, record] = JSON.parse(runTool('forms', JSON.stringify([['C:\\Shoot\\a.jpg', 'D:/b.jpg'],
    [12, 36, '300'], { photosPath: ['C:\\a.jpg', 'C:\\b.jpg'], vertical: 1, horizontal: 1, total: 2,
      orientation: ['V', 'H'] }])));
  assert.equal(photos.literal, "['C:\\\\Shoot\\\\a.jpg', 'D:/b.jpg']");
  assert.equal(size.literal, "[12, 36, '300']");
  assert.equal(record.literal, "{'photosPath': ['C:\\\\a.jpg', 'C:\\\\b.jpg'], 'vertical': 1, 'horizontal': 1, " +
    "'total': 2, 'orientation': ['V', 'H']}");
});

test('every rendered template parses as ES3, also with hostile request values', () => {
  const templates = [];
  for (const text of ADVERSARIAL) {
    const photos = [text, `D:/x/${text}.jpg`];
    templates.push(renderFill({ photos, templatePath: `D:\\Lib\\NORVO_DATA\\T\\Pack_1\\12x36_Templates\\2_3\\${text.replace(/NORVO_DATA/g, "N")}a.jpg`,
      photoinfo: { orientation: [text, 'V'] }, resolution: text, save_option: text, smart_object: text }).script);
    templates.push(renderFill({ photos, templatePath: `D:/Lib/CustomTheme/${text}/12x36_Templates/2_3/thumbnail/5.jpg`,
      photoinfo: { orientation: ['H'] }, resolution: 1e-5, size: '-4x1' }).script);
  }
  templates.push(runTool('render-status', ''));
  for (const script of templates) parseES3(script);
  // A quote in the template path stays inside its string.
  const hostile = renderFill({ templatePath: 'D:/Lib/NORVO_DATA/T/P/12x36_Templates/";alert(1);"/a.jpg' }).script;
  const ast = parseES3(hostile);
  const declarations = ast.body.filter((n) => n.type === 'VariableDeclaration').slice(0, 3);
  assert.equal(declarations[2].declarations[0].init.value, 'D:/Lib/NORVO_DATA/T/P/12x36_Templates/";alert(1);"/a.jpg');
});
