// Functions the main window shares with the screens it hosts: the template
// selectors of the three template panels, the one ordering mode, the
// favourites and the album editor opener (the confirmation dialog is
// confirm.js, which the export window loads too). The
// screens call them by name, so each is put on window explicitly; the rest
// stays inside.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const callIfPresent = (name, ...args) => (typeof window[name] === 'function' ? window[name](...args) : undefined);

  // Page variables the screens read and write by name.
  window.baseDataPath = '';
  window.currentTemplateMode = 'normal';
  window.aiFavoriteTemplates = [];

  const join = (...parts) => parts.join('/');

  async function listFolders(folderPath) {
    const names = await api().getSubFolder(folderPath, false);
    return Array.isArray(names) ? names.slice() : [];
  }

  function getPrefix(type) {
    if (type === 'AI') return 'Ai';
    if (type === 'Editor') return 'Ed';
    return '';
  }

  const select = (type, what) => $(getPrefix(type) + what + 'Select');

  function setOptions(el, options) {
    el.replaceChildren(...options.map(([value, label]) => {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = label;
      return option;
    }));
  }

  function updateDropdown(id, list) {
    const el = $(id);
    if (!el) return;
    if (!list || list.length === 0) setOptions(el, [['', 'None Found']]);
    else setOptions(el, list.map((name) => [name, String(name).replace(/_/g, ' ')]));
  }

  function refreshTemplates(type) {
    if (type === 'AI') callIfPresent('countAiVerticalHorizontal');
    else if (type === 'Editor') callIfPresent('loadEditorTemplates');
    else callIfPresent('countVerticalHorizontal');
  }

  function resetDropdowns(type) {
    const pack = select(type, 'Pack');
    if (pack) {
      setOptions(pack, [['', 'No Packs Found']]);
      pack.classList.add('hidden');
    }
    const size = select(type, 'Size');
    if (size) setOptions(size, [['', 'No Sizes Found']]);
    refreshTemplates(type);
  }

  async function loadSizes(folderPath, dropdownId, type) {
    const sizes = (await listFolders(folderPath)).filter((n) => n.includes('x') || n.toLowerCase().includes('size'));
    const el = $(dropdownId);
    if (!el) return;
    if (sizes.length > 0) {
      el.classList.remove('hidden');
      updateDropdown(dropdownId, sizes);
      el.value = sizes[0];
      el.dispatchEvent(new Event('change'));
    } else {
      el.replaceChildren();
      el.value = '';
      el.classList.add('hidden');
      refreshTemplates(type);
    }
  }

  async function onPackChange(type) {
    const theme = select(type, 'Theme');
    const pack = select(type, 'Pack');
    const size = select(type, 'Size');
    if (!theme || !pack || !theme.value || !pack.value) return;
    await loadSizes(join(window.baseDataPath, theme.value, pack.value), size ? size.id : getPrefix(type) + 'SizeSelect', type);
  }

  async function handlePanelChange(type) {
    const theme = select(type, 'Theme');
    if (!theme || !theme.value) return;
    const themePath = join(window.baseDataPath, theme.value);
    const packs = (await listFolders(themePath)).reverse();
    const pack = select(type, 'Pack');
    if (!pack) return;
    if (packs.length > 0) {
      pack.classList.remove('hidden');
      updateDropdown(pack.id, packs);
      pack.value = packs[0];
      await onPackChange(type);
    } else {
      pack.classList.add('hidden');
      await loadSizes(themePath, getPrefix(type) + 'SizeSelect', type);
    }
  }

  const TYPES = ['Normal', 'AI', 'Editor'];

  async function initializeAllSelectors() {
    const settings = await api().getGlobalSettings();
    const dataPath = settings && settings.paths && settings.paths.data_path;
    if (!dataPath) return;
    window.baseDataPath = dataPath;
    const themes = (await listFolders(dataPath)).filter((n) => n.toLowerCase().includes('theme')).reverse();
    for (const type of TYPES) {
      if (select(type, 'Theme')) updateDropdown(getPrefix(type) + 'ThemeSelect', themes);
    }
    if (themes.length > 0) {
      for (const type of TYPES) await handlePanelChange(type);
    } else {
      for (const type of TYPES) resetDropdowns(type);
    }
  }

  const SLIDER_PLACES = {
    shuffle: ['4px', '#eab308'],
    normal: ['34.5%', '#6b7280'],
    favorite: ['66%', '#3b82f6'],
  };

  function changeAiTemplateMode(mode, sliderId) {
    window.currentTemplateMode = mode;
    const slider = $(sliderId);
    if (!slider) return;
    const place = SLIDER_PLACES[mode];
    if (place) {
      slider.style.left = place[0];
      slider.style.backgroundColor = place[1];
    }
    if (sliderId === 'aiModeSlider') callIfPresent('countAiVerticalHorizontal');
    else callIfPresent('countVerticalHorizontal');
  }

  async function loadFavoriteTemplate(folderPath) {
    try {
      const list = await api().loadFavoriteTemplate(folderPath);
      window.aiFavoriteTemplates = Array.isArray(list) ? list : [];
    } catch {
      window.aiFavoriteTemplates = [];
    }
  }

  // The shared list holds whichever folder was loaded last (either screen's
  // panel), so the folder's own stored list is read before the toggle. A
  // read that fails ends the toggle unsaved: saving then would replace the
  // stored favourites with this one template.
  async function saveFavoriteTemplate(templatePath, folderPath) {
    const stored = await api().loadFavoriteTemplate(folderPath);
    if (!Array.isArray(stored)) throw new Error(`the favourites of ${folderPath} are not a list`);
    window.aiFavoriteTemplates = stored;
    const list = stored;
    const at = list.indexOf(templatePath);
    if (at >= 0) list.splice(at, 1);
    else list.unshift(templatePath);
    await api().saveFavoriteTemplate(folderPath, list);
  }

  async function openAlbumEditors() {
    if (!window.aiProcessingQueue || window.aiProcessingQueue.length === 0) {
      window.alert('Please select a sheet from the list to start editing.');
      return;
    }
    const editor = $('albumEditorModal');
    if (!editor) return;
    editor.classList.remove('hidden');
    window.setupFooterResizer();
    await window.loadSheetsInEditor();
  }

  Object.assign(window, {
    initializeAllSelectors, getPrefix, handlePanelChange, onPackChange, loadSizes, refreshTemplates,
    updateDropdown, resetDropdowns, changeAiTemplateMode, loadFavoriteTemplate, saveFavoriteTemplate,
    openAlbumEditors,
  });

  const bindChange = (id, handler) => { const el = $(id); if (el) el.addEventListener('change', handler); };
  bindChange('ThemeSelect', () => handlePanelChange('Normal'));
  bindChange('PackSelect', () => onPackChange('Normal'));
  bindChange('SizeSelect', () => refreshTemplates('Normal'));
  const refresh = () => initializeAllSelectors().catch((err) => console.error('Selectors not filled:', err));
  api().onRefreshSelectors(refresh);
  refresh();
})();
