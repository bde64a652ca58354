// The settings page: reads the global settings into the form, marks
// clashing shortcuts, and writes a whole new settings object on save.
(function () {
  'use strict';

  const KEYS = ['None'];
  for (let c = 65; c <= 90; c++) KEYS.push(String.fromCharCode(c));
  for (let f = 1; f <= 12; f++) KEYS.push('F' + f);

  const SHORTCUTS = [
    { action: 'ready', label: 'Finalize Sheet', icon: 'verified' },
    { action: 'import', label: 'Smart Import', icon: 'cloud_download' },
    { action: 'refresh', label: 'Reload Library', icon: 'sync_lock' },
    { action: 'reset', label: 'Reset View', icon: 'history' },
  ];
  const DEFAULT_SIZE = '12x36';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const { element } = window.toolkit;

  function waitForBridge() {
    return new Promise((resolve) => {
      const poll = () => (window.electronAPI ? resolve() : setTimeout(poll, 10));
      poll();
    });
  }

  function checkbox(id, label) {
    const wrap = element('label', 'label flex items-center gap-1');
    const box = element('input');
    box.type = 'checkbox';
    box.id = id;
    box.addEventListener('change', validate);
    wrap.append(box, label);
    return wrap;
  }

  function renderShortcutRows() {
    const list = $('shortcut-rows');
    for (const { action, label, icon } of SHORTCUTS) {
      const row = element('div', 'shortcut-row');
      row.dataset.action = action;
      const select = element('select', 'key-select');
      select.id = `key-${action}`;
      for (const key of KEYS) select.append(new Option(key, key));
      select.addEventListener('change', validate);
      const modifiers = element('div', 'modifiers');
      modifiers.id = `mods-${action}`;
      modifiers.append(checkbox(`ctrl-${action}`, 'Ctrl'), checkbox(`shift-${action}`, 'Shift'));
      const preview = element('span', 'preview');
      preview.id = `preview-${action}`;
      row.append(element('span', 'material-symbols-rounded accent-text', icon), element('span', 'label', label),
        preview, select, modifiers);
      list.append(row);
    }
  }

  async function fillSizes() {
    let sizes = [];
    try {
      const answer = await api().getCloudSizes();
      sizes = Array.isArray(answer) ? answer : (answer && Array.isArray(answer.data) ? answer.data : []);
    } catch {
      sizes = [];
    }
    const list = $('size');
    for (const entry of sizes) {
      // An entry without a size code offers nothing to choose.
      if (!entry || typeof entry.Size !== 'string') continue;
      const option = new Option(typeof entry.Label === 'string' ? entry.Label : entry.Size, entry.Size);
      if (entry.Size === DEFAULT_SIZE) option.selected = true;
      list.append(option);
    }
  }

  const text = (value) => (typeof value === 'string' ? value : '');

  async function loadSettings() {
    try {
      const settings = await api().getGlobalSettings();
      if (!settings) {
        $('smart-object').checked = true;
        return;
      }
      const paths = settings.paths || {};
      $('data-path').value = text(paths.data_path);
      $('psd-path').value = text(paths.psd_path);
      if (settings.options) {
        $('save-jpg').checked = Boolean(settings.options.save_jpg);
        $('smart-object').checked = Boolean(settings.options.smart_object);
        $('btn-mode').checked = Boolean(settings.options.btn_mode);
      }
      if (settings.size_option) {
        // A value that is not offered leaves the list with no choice.
        $('size').value = text(settings.size_option.size);
        $('resolution').value = text(settings.size_option.resolution);
      }
      for (const [action, hotkey] of Object.entries(settings.hotkeys || {})) {
        const select = $(`key-${action}`);
        if (!select || !SHORTCUTS.some((s) => s.action === action) || !hotkey) continue;
        if (KEYS.includes(hotkey.key)) select.value = hotkey.key;
        $(`ctrl-${action}`).checked = Boolean(hotkey.ctrl);
        $(`shift-${action}`).checked = Boolean(hotkey.shift);
      }
    } catch {
      // A settings file that cannot be read leaves the defaults.
    }
  }

  function validate() {
    const seen = new Set();
    let clash = false;
    for (const { action } of SHORTCUTS) {
      const select = $(`key-${action}`);
      const preview = $(`preview-${action}`);
      const ctrl = $(`ctrl-${action}`).checked;
      const shift = $(`shift-${action}`).checked;
      const key = select.value;
      $(`mods-${action}`).classList.toggle('dimmed', key === 'None');
      if (key === 'None') {
        preview.textContent = '';
        select.classList.remove('conflict');
        preview.classList.remove('conflict');
        continue;
      }
      preview.textContent = [ctrl && 'CTRL', shift && 'SHIFT', key].filter(Boolean).join(' + ');
      const combination = `${key}|${ctrl}|${shift}`;
      const conflict = seen.has(combination);
      select.classList.toggle('conflict', conflict);
      preview.classList.toggle('conflict', conflict);
      if (conflict) clash = true;
      else seen.add(combination);
    }
    $('save').disabled = clash;
    $('overlap-warning').classList.toggle('hidden', !clash);
  }

  function collect() {
    const hotkeys = {};
    for (const { action } of SHORTCUTS) {
      hotkeys[action] = {
        key: $(`key-${action}`).value,
        ctrl: $(`ctrl-${action}`).checked,
        shift: $(`shift-${action}`).checked,
      };
    }
    return {
      paths: { data_path: $('data-path').value, psd_path: $('psd-path').value, cutout_path: '' },
      hotkeys,
      options: { save_jpg: $('save-jpg').checked, smart_object: $('smart-object').checked, btn_mode: $('btn-mode').checked },
      size_option: { size: $('size').value, resolution: $('resolution').value },
    };
  }

  async function save() {
    const compact = $('btn-mode').checked;
    try {
      const saved = await api().saveGlobalSettings(collect());
      await api().emitEvent('toggle-compact-mode', compact);
      if (saved === true) await api().closeWindow();
    } catch {
      // A failed save keeps the window open, silently.
    }
  }

  async function pickFolder(fieldId) {
    try {
      const chosen = await api().selectFolder();
      if (typeof chosen === 'string' && chosen) $(fieldId).value = chosen;
    } catch {
      // Nothing chosen, nothing changed.
    }
  }

  async function start() {
    await waitForBridge();
    renderShortcutRows();
    await fillSizes();
    await loadSettings();
    validate();
    $('pick-data-path').addEventListener('click', () => pickFolder('data-path'));
    $('pick-psd-path').addEventListener('click', () => pickFolder('psd-path'));
    $('cancel').addEventListener('click', () => api().closeWindow().catch(() => {}));
    $('save').addEventListener('click', save);
    document.body.classList.add('ready');
    // Shows and focuses the settings window this page is already in.
    requestAnimationFrame(() => setTimeout(() => api().openSettings().catch(() => {}), 20));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
