// The controls palette: switches its tabs and the Single/Batch mode. Its
// buttons have no actions yet, and the page calls nothing of the program.
(function () {
  'use strict';

  const SELECTED = ['bg-indigo-600', 'text-white', 'mode-glow'];
  const UNSELECTED = ['text-slate-500', 'hover:text-white'];

  function showTab(letter) {
    for (const el of document.querySelectorAll('.pane.active, .tab.active')) el.classList.remove('active');
    for (const id of ['pane-' + letter, 'n-' + letter]) {
      const el = document.getElementById(id);
      if (el) el.classList.add('active');
    }
  }

  function chooseMode(button) {
    for (const other of document.querySelectorAll('.mode-button')) {
      const chosen = other === button;
      for (const c of SELECTED) other.classList.toggle(c, chosen);
      for (const c of UNSELECTED) other.classList.toggle(c, !chosen);
    }
    window.currentProcessingMode = button.dataset.mode;
  }

  function start() {
    for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showTab(tab.dataset.tab));
    for (const button of document.querySelectorAll('.mode-button')) button.addEventListener('click', () => chooseMode(button));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
