// Album Design: the busy state of the Photoshop actions, the screen's
// message box and the toolbar (full and compact). The screen's three
// scripts share window.albumDesign; nothing else is exported.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const screen = (window.albumDesign = window.albumDesign || {});

  // One flag for the whole main window: while a Photoshop action runs, the
  // double-click actions are refused; the toolbar does not look at it.
  let processing = false;

  function setBusy(on) {
    processing = on;
    document.body.classList.toggle('cursor-wait', on);
    const overlay = $('photoshop-loader');
    if (overlay) overlay.classList.toggle('show', on);
  }

  // Messages go through the frame's dialog, which puts them in as text.
  function notify(message) {
    const text = message === undefined || message === null ? '' : String(message);
    if (typeof window.showConfirm === 'function') window.showConfirm('Album Design', text, 'danger', true);
  }

  const succeeded = (reply) => Boolean(reply) && reply.status === true;
  const { errorText } = window.toolkit;

  // A Photoshop action answered with a failure (the Engine's not-responding
  // reply among them) says why; the endpoints put the text in msg or in
  // message. No reply, or one without a text, shows nothing.
  function notifyFailure(reply) {
    if (!reply || typeof reply !== 'object' || succeeded(reply)) return;
    const text = reply.msg || reply.message;
    if (text) notify(text);
  }

  async function readSettings() {
    const settings = (await api().getGlobalSettings()) || {};
    return {
      paths: settings.paths || {},
      options: settings.options || {},
      sizeOption: settings.size_option || {},
    };
  }

  // Joins library path parts with "/", adding none after a part that
  // already ends in a separator.
  function joinPath(...parts) {
    let out = '';
    parts.forEach((part, i) => {
      const text = String(part);
      if (i === 0) out = text;
      else out += (/[\\/]$/.test(out) ? '' : '/') + text;
    });
    return out;
  }

  // Runs one toolbar action under the busy state.
  async function busyAction(work) {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  }

  // The selection can be measured only on loaded thumbnails; a photo whose
  // thumbnail failed would leave the Engine with fewer orientations than
  // photos, so such a request is refused here.
  const UNREADABLE = 'Some photos could not be read: reload the folder.';
  const wholeRecord = (record) => record.orientation.length === record.photosPath.length;

  async function aiMagic() {
    const record = await screen.selectionRecord();
    if (record.total === 0) return;
    if (!wholeRecord(record)) {
      notify(UNREADABLE);
      return;
    }
    await busyAction(async () => {
      const { options } = await readSettings();
      const smart = options.smart_object === undefined || options.smart_object === null ? true : options.smart_object;
      try {
        const reply = await api().aiMagic({ photosInfo: record, smart_object: smart });
        if (succeeded(reply)) await screen.markSelectedUsed();
        else notify((reply && reply.msg) || 'Something went wrong with AI Magic');
      } catch (err) {
        notify('Process failed: ' + errorText(err));
      }
    });
  }

  async function savePsd() {
    await busyAction(async () => {
      const { paths, options } = await readSettings();
      try {
        const reply = await api().savePSD({ save_path: paths.psd_path, save_with_jpg: options.save_jpg, auto_save: false });
        if (reply === null || reply === undefined) notify('No response from server');
        else if (!succeeded(reply)) notify(reply.msg);
      } catch (err) {
        notify('Saving failed: ' + errorText(err));
      }
    });
  }

  // The album size of the size selector ("12x36_Templates" gives "12x36").
  function chosenSize() {
    const select = $('SizeSelect');
    const value = (select && select.value) || '';
    return value.split('_')[0];
  }

  async function changeBackground() {
    await busyAction(async () => {
      const { paths } = await readSettings();
      const root = paths.data_path || '';
      notifyFailure(await api().bgChange({ bg_path: joinPath(root, chosenSize() + '_Data', 'BACKGROUNDS') }).catch(() => null));
    });
  }

  async function swapImages() {
    await busyAction(async () => notifyFailure(await api().swapImages().catch(() => null)));
  }

  async function addArt(folder) {
    await busyAction(async () => {
      const { paths } = await readSettings();
      notifyFailure(await api().addClipOrText({ path: joinPath(paths.data_path || '', folder) }).catch(() => null));
    });
  }

  async function compilePsd() {
    await busyAction(async () => {
      const { paths } = await readSettings();
      try {
        notifyFailure(await api().saveManualPSD({ data_path: paths.data_path || '' }));
      } catch (err) {
        notify('Process failed: ' + errorText(err));
      }
    });
  }

  // A pressed button shrinks for 100 ms.
  function press(button) {
    button.classList.add('btn-pressed');
    setTimeout(() => button.classList.remove('btn-pressed'), 100);
  }

  function bind(button, action) {
    if (!button) return;
    button.addEventListener('click', () => {
      press(button);
      action().catch((err) => console.error('Album Design action failed:', err));
    });
  }

  const bar = (id) => document.querySelector('.album-bar #' + id);
  const compact = (id) => document.querySelector('#compactToolbar #' + id);
  bind(bar('aiMagicBtn'), aiMagic);
  bind(bar('saveBtn'), savePsd);
  bind(bar('bgChangeBtn'), changeBackground);
  bind(bar('swapBtn'), swapImages);
  for (const find of [bar, compact]) {
    bind(find('addClipBtn'), () => addArt('NORVO_CLIPS'));
    bind(find('addTextBtn'), () => addArt('NORVO_TEXTS'));
    bind(find('compileBtn'), compilePsd);
  }

  Object.assign(screen, {
    isBusy: () => processing, setBusy, notify, notifyFailure, succeeded, joinPath, readSettings, wholeRecord, UNREADABLE,
  });
})();
