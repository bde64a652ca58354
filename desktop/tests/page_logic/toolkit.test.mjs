// The pages' shared toolkit (desktop/ui/toolkit.js) in a vm context: the
// element builder, show/hide, the error text, the splitter drag and the
// progress poller's two timings, its failure count and its end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts, stubElement } from './page_script.mjs';

const kit = () => loadPageScripts(['toolkit.js']).window.toolkit;

test('element builds the tag with its class and its text as a string; null and undefined leave it empty', () => {
  const { element } = kit();
  for (const [args, className, text] of [
    [['div', 'a b', 'x'], 'a b', 'x'],
    [['span', '', 0], '', '0'],
    [['p', null, 12.5], '', '12.5'],
    [['td', 'c', null], 'c', ''],
    [['td', 'c', undefined], 'c', ''],
    [['li', 'c', '<b onclick=x>'], 'c', '<b onclick=x>'],
  ]) {
    const el = element(...args);
    assert.deepEqual([el.tagName, el.className, el.textContent], [args[0].toUpperCase(), className, text], String(args));
  }
});

test('show toggles the hidden class and skips a missing element; errorText takes the message, else the value', () => {
  const { show, errorText } = kit();
  const el = stubElement();
  show(el, false);
  assert.equal(el.classList.contains('hidden'), true);
  show(el, true);
  assert.equal(el.classList.contains('hidden'), false);
  show(null, true);
  for (const [err, text] of [
    [new Error('disk full'), 'disk full'], ['SERVER_DOWN', 'SERVER_DOWN'], [{ message: '' }, '[object Object]'],
    [null, 'null'], [undefined, 'undefined'], [404, '404'],
  ]) assert.equal(errorText(err), text);
});

test('a splitter drags from a press that start accepts to the release, moves only in between', () => {
  const page = loadPageScripts(['toolkit.js']);
  const handle = stubElement();
  const seen = [];
  let accept = false;
  const drag = page.window.toolkit.dragSplitter(handle, {
    start: (e) => { seen.push('start ' + e.x); return accept ? undefined : false; },
    move: (e) => seen.push('move ' + e.x),
    end: () => seen.push('end'),
  });
  const doc = page.document;
  doc.fire('mousemove', { x: 1 });
  handle.fire('mousedown', { x: 2 });
  doc.fire('mousemove', { x: 3 });
  doc.fire('mouseup');
  assert.equal(drag.dragging(), false);
  accept = true;
  handle.fire('mousedown', { x: 4 });
  assert.equal(drag.dragging(), true);
  doc.fire('mousemove', { x: 5 });
  doc.fire('mousemove', { x: 6 });
  doc.fire('mouseup');
  doc.fire('mouseup');
  doc.fire('mousemove', { x: 7 });
  assert.deepEqual(seen, ['start 2', 'start 4', 'move 5', 'move 6', 'end']);
  assert.equal(drag.dragging(), false);
});

// A poller against asks the test settles by hand, on node's mock timers.
function pollRig(options) {
  const { poll } = kit();
  const asks = [];
  const log = [];
  const ask = () => new Promise((resolve, reject) => asks.push({ resolve, reject }));
  const poller = poll({
    period: 100,
    ask,
    onAnswer: (r) => { log.push('answer ' + r); return r === 'done'; },
    onFailure: (err, inRow) => { log.push(`failure ${err} ${inRow}`); return inRow >= 3; },
    ...options,
  });
  const settle = async (i, how, value) => { asks[i][how](value); for (let k = 0; k < 5; k++) await Promise.resolve(); };
  return { poller, asks, log, settle };
}

test('a chained poller asks one period after the last answer; an interval poller on the clock, overlapping', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const chained = pollRig({ chained: true });
  t.mock.timers.tick(99);
  assert.equal(chained.asks.length, 0);
  t.mock.timers.tick(1);
  assert.equal(chained.asks.length, 1);
  t.mock.timers.tick(500);
  assert.equal(chained.asks.length, 1, 'no second ask while the first is out');
  await chained.settle(0, 'resolve', 'a');
  t.mock.timers.tick(99);
  assert.equal(chained.asks.length, 1);
  t.mock.timers.tick(1);
  assert.equal(chained.asks.length, 2);
  await chained.settle(1, 'resolve', 'done');
  t.mock.timers.tick(1000);
  assert.equal(chained.asks.length, 2, 'an answer that ends it asks no more');
  assert.deepEqual(chained.log, ['answer a', 'answer done']);

  const interval = pollRig({ chained: false });
  t.mock.timers.tick(350);
  assert.equal(interval.asks.length, 3, 'asks go on while earlier ones are out');
  await interval.settle(1, 'resolve', 'b');
  await interval.settle(0, 'resolve', 'a');
  interval.poller.stop();
  await interval.settle(2, 'resolve', 'late');
  t.mock.timers.tick(1000);
  assert.equal(interval.asks.length, 3);
  assert.deepEqual(interval.log, ['answer b', 'answer a'], 'nothing is handed on after stop');
});

test('a handler that stops its poller itself ends the asks, chained or on an interval', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  for (const chained of [true, false]) {
    const rig = pollRig({ chained, onAnswer: (r) => { rig.log.push('answer ' + r); rig.poller.stop(); return false; } });
    t.mock.timers.tick(100);
    await rig.settle(0, 'resolve', 'completed');
    t.mock.timers.tick(1000);
    assert.equal(rig.asks.length, 1, `chained ${chained}: nothing is asked after the stop`);
    assert.deepEqual(rig.log, ['answer completed']);
  }
});

test('the failure rule sees the failures in a row, set back by an answer, and ends the polling', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const rig = pollRig({ chained: true });
  const step = async (how, value) => {
    t.mock.timers.tick(100);
    await rig.settle(rig.asks.length - 1, how, value);
  };
  await step('reject', 'x');
  await step('reject', 'y');
  await step('resolve', 'ok');
  await step('reject', 'p');
  await step('reject', 'q');
  await step('reject', 'r');
  t.mock.timers.tick(1000);
  assert.equal(rig.asks.length, 6);
  assert.deepEqual(rig.log, ['failure x 1', 'failure y 2', 'answer ok', 'failure p 1', 'failure q 2', 'failure r 3']);

  // stop() during an ask: its failure is not handed on either.
  const held = pollRig({ chained: true });
  t.mock.timers.tick(100);
  held.poller.stop();
  await held.settle(0, 'reject', 'gone');
  t.mock.timers.tick(1000);
  assert.deepEqual([held.asks.length, held.log], [1, []]);
});
