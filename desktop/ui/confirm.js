// The confirmation dialog, shared by the main window's page and the album
// export window: the one function showConfirm(title, message, type, isAlert),
// answering true for CONFIRM or OK and false for CANCEL. It needs
// toolkit.js before it, confirm.css and the icon font.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const { element } = window.toolkit;

  // The dialog on screen and the way to settle its promise; a new dialog
  // answers the one it replaces with false, so no caller waits for ever.
  let openConfirm = null;

  function showConfirm(title, message, type = 'danger', isAlert = false) {
    if (openConfirm) openConfirm.dismiss();
    document.querySelectorAll('.custom-confirm-overlay').forEach((el) => el.remove());

    const danger = type === 'danger';
    const overlay = element('div', 'custom-confirm-overlay');
    overlay.id = 'modal_' + Date.now();
    const box = element('div', 'custom-confirm-box');
    const iconName = danger ? (isAlert ? 'info' : 'warning') : 'check_circle';
    box.append(
      element('span', 'material-symbols-rounded confirm-icon ' + (danger ? 'confirm-danger' : 'confirm-success'), iconName),
      element('h3', 'confirm-title', title),
      element('p', 'confirm-message', message));
    const buttons = element('div', 'confirm-buttons');
    const ok = element('button', 'confirm-ok ' + (danger ? 'confirm-ok-danger' : 'confirm-ok-success'), isAlert ? 'OK' : 'CONFIRM');
    const cancel = element('button', 'confirm-cancel' + (isAlert ? ' hidden' : ''), 'CANCEL');
    buttons.append(ok, cancel);
    box.append(buttons);
    overlay.append(box);

    const editor = $('albumEditorModal');
    const host = editor && !editor.classList.contains('hidden') ? editor : document.body;
    host.append(overlay);
    setTimeout(() => overlay.classList.add('show'), 20);

    return new Promise((resolve) => {
      const entry = {
        dismiss() {
          overlay.remove();
          resolve(false);
        },
      };
      openConfirm = entry;
      const close = (answer) => {
        if (openConfirm !== entry) return;
        openConfirm = null;
        overlay.classList.remove('show');
        setTimeout(() => {
          overlay.remove();
          resolve(answer);
        }, 300);
      };
      ok.addEventListener('click', () => close(true));
      cancel.addEventListener('click', () => close(false));
    });
  }

  window.showConfirm = showConfirm;
})();
