// Shared by the script tests: the test tool of the photoshop module.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeSandbox } from '../../../tests/support/sandbox.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = process.env.PELNARA_BUILD_DIR ?? path.join(repo, 'build');
export const tool = path.join(buildDir, 'test-tools', 'pelnara_photoshop_tool');

// The tool runs in one sandbox per test process, removed when it ends.
let sandbox;
export function toolEnv(extra = {}) {
  if (!sandbox) {
    sandbox = makeSandbox('photoshop-tool');
    process.once('exit', () => sandbox.remove());
  }
  return sandbox.childEnv(extra);
}

// `command` is the tool's command, or the command and its arguments.
export function runTool(command, input) {
  return execFileSync(tool, [].concat(command), { input, encoding: 'utf8', maxBuffer: 64 << 20, env: toolEnv() });
}

// The script an editing endpoint sends for this request body.
export const renderEdit = (endpoint, body = {}) => runTool(['render-edit', endpoint], JSON.stringify(body));

export const renderFill = (request) => JSON.parse(runTool('render-fill', JSON.stringify(request)));

export const FILL_STEP = 'Created by Pelnara Studio';

const inside = (inner, outer) => inner[0] >= outer[0] - 1e-6 && inner[1] >= outer[1] - 1e-6 &&
  inner[2] <= outer[2] + 1e-6 && inner[3] <= outer[3] + 1e-6;
const covers = (photo, frame) => inside(frame, photo);
const orientation = (b) => (b[3] - b[1] > b[2] - b[0] ? 'V' : 'H');
const PHOTO_ORIENTATION = { 'h1.jpg': 'H', 'h2.jpg': 'H', 'v1.jpg': 'V', 'v2.jpg': 'V' };

// The fake Photoshop after a fill of the sample library's stock template
// 2_3 at 300 ppi: the finished sheet, its renumbered slots, each photo placed
// in a slot of its orientation in one history step, and the settings
// restored. Answers which photo went into which slot.
export function checkStockSheet(ps, { smart = false } = {}) {
  assert.deepEqual(ps.state.alerts, []);
  const docs = ps.snapshot();
  assert.equal(docs.length, 1, 'the pages and the background are closed');
  const [sheet] = docs;
  assert.deepEqual([sheet.name, sheet.width, sheet.height, sheet.resolution], ['Pelnara', 10800, 3600, 300]);
  const byName = Object.fromEntries(sheet.layers.map((l) => [l.name, l]));
  const slots = ['Norvo01', 'Norvo02', 'Norvo03', 'Norvo04', 'Norvo05', 'Norvo06', 'Norvo07'];
  for (const name of slots) assert.ok(byName[name], `${name} exists`);
  for (const name of slots.slice(0, 3)) assert.ok(byName[name].bounds[0] >= 5400, `${name} on the right page`);
  for (const name of slots.slice(3)) assert.ok(byName[name].bounds[2] <= 5400, `${name} on the left page`);
  // The left page (150 ppi) was resized to half the sheet: its first slot doubled.
  assert.deepEqual(byName.Norvo04.bounds, [200, 200, 2200, 1400]);
  // Top to bottom: left page, right page, background.
  const names = sheet.layers.map((l) => l.name);
  assert.ok(names.indexOf('Norvo04') < names.indexOf('Title'));
  const bottom = sheet.layers[sheet.layers.length - 1];
  assert.ok(bottom.background && bottom.source.endsWith('BG1.jpg'), 'the background image is the background layer');
  assert.ok(covers(bottom.bounds, [0, 0, 10800, 3600]));

  const placed = {};
  sheet.layers.forEach((layer, i) => {
    if (!layer.source || !layer.source.includes('Shoot')) return;
    const frame = sheet.layers[i + 1];
    placed[frame.name] = layer.source.replace(/^.*[\\/]/, '');
    assert.equal(layer.grouped, true, 'clipped to its slot');
    assert.equal(layer.historyStep, FILL_STEP);
    assert.equal(layer.kind, smart ? 'smartObject' : 'normal');
    assert.ok(covers(layer.bounds, frame.bounds), `${layer.source} covers ${frame.name}`);
    const centre = (b) => [(b[0] + b[2]) / 2, (b[1] + b[3]) / 2];
    assert.deepEqual(centre(layer.bounds).map(Math.round), centre(frame.bounds).map(Math.round));
    assert.equal(orientation(frame.bounds), PHOTO_ORIENTATION[placed[frame.name]]);
  });
  assert.deepEqual(ps.state.history.map((h) => h.name), [FILL_STEP]);
  assert.equal(ps.state.displayDialogs, 'DialogModes.ALL');
  assert.equal(ps.state.rulerUnits, 'Units.INCHES');
  const [palette] = ps.state.palettes;
  assert.equal(palette.title, 'Pelnara Studio Engine');
  assert.deepEqual(palette.statuses, ['Initializing Engine...', 'Building Template Layout...',
    'Filling Photos & Aligning...', 'Almost Done! Finalizing Layers...']);
  assert.ok(palette.closed);
  return placed;
}

// The fake Photoshop after a fill of the page-file custom theme of
// buildCustomPage with two photos at 300 ppi.
export function checkCustomPageSheet(ps) {
  const docs = ps.snapshot();
  assert.equal(docs.length, 1);
  assert.deepEqual([docs[0].name, docs[0].width, docs[0].height, docs[0].resolution], ['Pelnara', 10800, 3600, 300]);
  const sources = docs[0].layers.filter((l) => l.source && l.source.includes('Shoot'));
  assert.equal(sources.length, 2);
  assert.ok(sources.every((l) => l.historyStep === FILL_STEP && l.grouped));
  assert.equal(ps.state.fitOnScreen, 1);
  assert.equal(ps.state.rulerUnits, 'Units.INCHES');
}
