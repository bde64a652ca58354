// AI Designer template panel: the templates of the library folder that fits
// the selected photos, and the Ctrl + click that adds, replaces or releases
// a sheet of the queue.
(function () {
  'use strict';

  const ns = (window.PelnaraAiDesigner = window.PelnaraAiDesigner || { parts: {} });
  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const images = () => ns.parts.images;

  // The Album Design screen's rules: root/theme/pack/size/count (or
  // root/theme/pack/count/thumbnail without a size), and the three orders.
  const templateFolder = (...parts) => window.albumDesign.templateFolderPath(...parts);
  const ordered = (...args) => window.albumDesign.orderTemplates(...args);

  const countOf = (orientations) =>
    orientations.filter((o) => o === 'H').length + '_' + orientations.filter((o) => o !== 'H').length;

  // The template cards now shown, with the folder they were listed from.
  let cards = [];
  let loads = 0;

  // Each card shows "Ready: Sheet n" for the first sheet of the queue that
  // has its exact template path.
  function refreshOverlays() {
    for (const card of cards) {
      const sheet = ns.state.queue.find((s) => s.template === card.path);
      card.ready = sheet ? sheet.sheetNumber : null;
      card.overlay.textContent = sheet ? 'Ready: Sheet ' + sheet.sheetNumber : '';
      card.overlay.classList.toggle('hidden', !sheet);
    }
  }

  function showMessage(text) {
    const msg = $('AiTemplatesGridMessage');
    msg.textContent = text;
    msg.classList.toggle('hidden', !text);
  }

  function makeCard(templatePath, folder) {
    const el = ns.element('div', 'template-card ai-template');
    const img = ns.element('img');
    img.loading = 'lazy';
    img.draggable = false;
    img.src = window.albumDesign.assetUrl(templatePath);
    const overlay = ns.element('span', 'ai-ready hidden');
    el.append(img, overlay);
    const card = { path: templatePath, folder, el, overlay, ready: null };
    el.addEventListener('dblclick', () => ns.showPreview(templatePath));
    el.addEventListener('click', (e) => {
      if (e.ctrlKey || e.metaKey) confirmTemplate(card).catch((err) => console.error('Sheet not recorded:', err));
    });
    return card;
  }

  async function countAiVerticalHorizontal() {
    const mine = ++loads;
    const grid = $('AiTemplatesGridContainer');
    const selected = images().selectedCards();
    if (selected.length < 2) {
      grid.replaceChildren();
      cards = [];
      return;
    }
    const orientations = await Promise.all(selected.map(images().orientationOf));
    if (mine !== loads) return;
    const count = countOf(orientations);
    $('AiloadingModal2').classList.remove('hidden');
    showMessage('');
    grid.replaceChildren();
    cards = [];
    try {
      const value = (id, fallback) => $(id).value || fallback;
      const folder = templateFolder(window.baseDataPath, value('AiThemeSelect', 'DefaultTheme'),
        value('AiPackSelect', 'Pack_05'), value('AiSizeSelect', ''), count);
      await window.loadFavoriteTemplate(folder);
      const listed = await api().getTemplates(folder);
      if (mine !== loads) return;
      const list = Array.isArray(listed) ? listed : [];
      if (list.length === 0) {
        showMessage('No Templates found for ' + count.replace('_', '_Horizontal + ') + '_Vertical Photos');
        return;
      }
      cards = ordered(list, window.currentTemplateMode, window.aiFavoriteTemplates).map((t) => makeCard(t, folder));
      grid.append(...cards.map((c) => c.el));
      refreshOverlays();
    } catch (err) {
      if (mine === loads) showMessage('Error loading templates.');
      console.error('Templates not listed:', err);
    } finally {
      if (mine === loads) $('AiloadingModal2').classList.add('hidden');
    }
  }

  function release(sheetNumber, group) {
    const state = ns.state;
    state.queue = state.queue.filter((s) => s.sheetNumber !== sheetNumber);
    for (const card of state.cards) if (card.sheet === sheetNumber) images().clearBadge(card);
    for (const card of group) images().setSelected(card, true);
    images().renumber();
    refreshOverlays();
    ns.updateCounters();
  }

  function replace(sheet, card) {
    sheet.template = card.path;
    refreshOverlays();
  }

  async function addSheet(group, card) {
    const state = ns.state;
    const orientations = await Promise.all(group.map(images().orientationOf));
    const sheetNumber = ns.nextSheetNumber();
    state.queue.push({
      id: Date.now(), sheetNumber, photos: group.map((c) => c.original), orientations,
      template: card.path, status: 'pending', shouldExport: true,
    });
    group.forEach((c, i) => {
      images().setBadge(c, sheetNumber, i + 1);
      images().setSelected(c, false);
    });
    images().renumber();
    refreshOverlays();
    ns.updateCounters();
    const saved = await ns.saveQueue(state.queue);
    if (!saved) window.alert('Sheet ' + sheetNumber + ' could not be saved to the folder: it is kept in this window only.');
    try {
      await window.saveFavoriteTemplate(card.path, card.folder);
    } catch (err) {
      console.error('Favourites not stored:', err);
    }
  }

  async function confirmTemplate(card) {
    const state = ns.state;
    let group = images().selectedCards();
    if (group.length === 0) group = state.lastGroup;
    if (group.length < 2) {
      window.alert('First Select Photos.');
      return;
    }
    state.lastGroup = group;
    const k = group[0].sheet;
    if (k !== null) {
      if (card.ready === k) release(k, group);
      else if (ns.sheetByNumber(k)) replace(ns.sheetByNumber(k), card);
      return;
    }
    await addSheet(group, card);
  }

  ns.parts.templates = {
    bind() {
      const run = () => countAiVerticalHorizontal().catch((err) => console.error(err));
      $('AiThemeSelect').addEventListener('change', () => window.handlePanelChange('AI'));
      $('AiPackSelect').addEventListener('change', () => window.onPackChange('AI'));
      $('AiSizeSelect').addEventListener('change', run);
    },
    countAiVerticalHorizontal: () => { countAiVerticalHorizontal().catch((err) => console.error(err)); },
    templateFolder, countOf, refreshOverlays,
  };
  if (ns.tryStart) ns.tryStart();
})();
