// AI Designer photo grid: one card per thumbnail, the sheet badges and
// locks, the selection, and each photo's orientation.
(function () {
  'use strict';

  const ns = (window.PelnaraAiDesigner = window.PelnaraAiDesigner || { parts: {} });
  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const shared = () => window.albumDesign;

  // "H" when the thumbnail is wider than high, otherwise "V". Measured once
  // per card and kept, so that the template folder's counts and the sheet
  // record read the same value; a thumbnail that does not load is "V" in
  // both.
  function orientationOf(card) {
    if (!card.orientation) {
      card.orientation = shared().measure(shared().assetUrl(card.thumb))
        .then((size) => (size && size.width > size.height ? 'H' : 'V'));
    }
    return card.orientation;
  }

  function setBadge(card, sheetNumber, position) {
    card.sheet = sheetNumber;
    card.el.classList.add('ai-locked');
    card.badge.textContent = 'S' + sheetNumber + '-' + position;
    card.badge.classList.remove('hidden');
  }

  function clearBadge(card) {
    card.sheet = null;
    card.el.classList.remove('ai-locked');
    card.badge.textContent = '';
    card.badge.classList.add('hidden');
  }

  function setSelected(card, selected) {
    card.selected = selected;
    card.el.classList.toggle('selected', selected);
  }

  const selectedCards = () => ns.state.cards.filter((c) => c.selected);

  function renumber() {
    let n = 0;
    for (const card of ns.state.cards) {
      card.number.textContent = card.selected ? '#' + ++n : '';
      card.number.classList.toggle('hidden', !card.selected);
    }
  }

  function onCardClick(card, e) {
    const state = ns.state;
    if (card.sheet !== null && !card.selected) return;
    const ctrl = e.ctrlKey || e.metaKey;
    if (!ctrl && !e.shiftKey) {
      for (const c of state.cards) setSelected(c, false);
      state.lastGroup = [];
      state.anchor = card.index;
      setSelected(card, true);
    } else if (e.shiftKey && state.anchor !== null) {
      const [from, to] = [Math.min(state.anchor, card.index), Math.max(state.anchor, card.index)];
      for (const c of state.cards.slice(from, to + 1)) if (c.sheet === null) setSelected(c, true);
    } else {
      setSelected(card, !card.selected);
      if (card.selected) state.anchor = card.index;
    }
    renumber();
    ns.parts.templates.countAiVerticalHorizontal();
  }

  function makeCard(record, index) {
    const el = ns.element('div', 'thumb-card ai-photo');
    const img = ns.element('img');
    img.loading = 'lazy';
    img.draggable = false;
    img.src = shared().assetUrl(record.thumb);
    const caption = ns.element('p', 'thumb-caption', shared().fileName(record.original));
    const number = ns.element('span', 'thumb-number hidden');
    const badge = ns.element('span', 'ai-sheet-badge hidden');
    el.append(img, caption, number, badge);
    const card = { index, original: record.original, thumb: record.thumb, el, number, badge, sheet: null,
      selected: false, orientation: null };
    el.addEventListener('click', (e) => onCardClick(card, e));
    const sheet = ns.sheetOfPhoto(card.original);
    if (sheet) setBadge(card, sheet.sheetNumber, sheet.photos.indexOf(card.original) + 1);
    return card;
  }

  // Later loads win: an older listing that answers last is dropped.
  let loads = 0;

  async function loadGrid(folder) {
    const state = ns.state;
    const mine = ++loads;
    const grid = $('AithumbnailGridContainer');
    $('AiloadingModal').classList.remove('hidden');
    $('AiphotoGridMsg').classList.add('hidden');
    grid.replaceChildren();
    state.cards = [];
    state.anchor = null;
    try {
      const records = await api().getThumbnails(folder);
      if (mine !== loads) return;
      const list = Array.isArray(records) ? records : [];
      if (list.length === 0) {
        $('AiphotoGridMsg').textContent = 'No images found';
        $('AiphotoGridMsg').classList.remove('hidden');
      }
      state.cards = list.map(makeCard);
      grid.append(...state.cards.map((c) => c.el));
      ns.updateCounters();
    } catch (err) {
      console.error('Thumbnails not listed:', err);
    } finally {
      if (mine === loads) $('AiloadingModal').classList.add('hidden');
    }
  }

  ns.parts.images = {
    loadGrid, orientationOf, setBadge, clearBadge, setSelected, selectedCards, renumber,
  };
  if (ns.tryStart) ns.tryStart();
})();
