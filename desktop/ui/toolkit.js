// What the page scripts share, on window.toolkit: the element builder,
// show/hide, the words of a failure, the splitter drag, the progress
// poller and the empty-date mark. Loaded with a plain <script src> before every script that uses it,
// by the main window's page and by the windows that need it. It uses nothing
// of any other script.
(function () {
  'use strict';

  // A new element with its class and its text. The text goes in as text,
  // never as markup; undefined or null leaves the element empty.
  function element(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined && text !== null) el.textContent = String(text);
    return el;
  }

  // Shows or hides an element through the class "hidden"; a missing
  // element (a screen's markup not there) is skipped.
  function show(el, visible) {
    if (el) el.classList.toggle('hidden', !visible);
  }

  // The words of a failure: its message, else the rejected value as text.
  const errorText = (err) => (err && err.message ? err.message : String(err));

  // A drag of `handle`: a press on it starts one (unless `start(e)` answers
  // false), every mouse move on the page goes to `move(e)` while it lasts,
  // and the release anywhere ends it (`end()`). `dragging()` tells whether
  // one is under way.
  function dragSplitter(handle, { start, move, end }) {
    let dragging = false;
    handle.addEventListener('mousedown', (e) => {
      if (start && start(e) === false) return;
      dragging = true;
    });
    document.addEventListener('mousemove', (e) => {
      if (dragging) move(e);
    });
    document.addEventListener('mouseup', () => {
      if (!dragging) return;
      dragging = false;
      if (end) end();
    });
    return { dragging: () => dragging };
  }

  // Asks `ask()` for a progress record every `period` ms, the first time
  // one period after the start. `chained`: each ask waits for the one before
  // to settle, then one period; otherwise asks follow a fixed interval and
  // may overlap. Each record goes to `onAnswer(record)` and each failure to
  // `onFailure(err, failuresInRow)` (a record sets the count back to 0);
  // either one ends the polling by answering true. Once ended, by them or by
  // `stop()`, nothing more is asked and nothing that still arrives is handed on.
  function poll({ period, chained, ask, onAnswer, onFailure }) {
    let stopped = false;
    let failuresInRow = 0;
    let timer = null;
    const stop = () => {
      stopped = true;
      if (chained) clearTimeout(timer);
      else clearInterval(timer);
    };
    // A handler may also have called stop() itself: then nothing more is asked.
    const next = (done) => {
      if (done) stop();
      else if (chained && !stopped) timer = setTimeout(tick, period);
    };
    async function tick() {
      if (stopped) return;
      let record;
      try {
        record = await ask();
      } catch (err) {
        if (stopped) return;
        failuresInRow += 1;
        next(onFailure(err, failuresInRow) === true);
        return;
      }
      if (stopped) return;
      failuresInRow = 0;
      next(onAnswer(record) === true);
    }
    timer = chained ? setTimeout(tick, period) : setInterval(tick, period);
    return { stop };
  }

  // WebKit draws an empty date field with today's date in grey, which reads
  // as a value. A field that may stay empty carries data-empty while it is
  // (the stylesheet then hides the made-up date); call it after setting the
  // value from a script, edits keep it up to date.
  function markEmptyDate(input) {
    if (!input) return;
    const mark = () => input.toggleAttribute('data-empty', input.value === '');
    if (!input.dataset.emptyTracked) {
      input.dataset.emptyTracked = 'true';
      input.addEventListener('input', mark);
      input.addEventListener('change', mark);
    }
    mark();
  }

  window.toolkit = Object.freeze({ element, show, errorText, dragSplitter, poll, markEmptyDate });
})();
