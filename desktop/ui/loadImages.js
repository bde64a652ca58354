// Album Design: the project folders, the photo grid with its selection and
// "USED" badges, the photo-selection record, the photo menu, "Hide Used"
// and Alt + double-click to change the active frame's image. Shares its
// parts with the screen's other scripts through window.albumDesign.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const { element, errorText } = window.toolkit;
  const screen = (window.albumDesign = window.albumDesign || {});

  const grid = () => $('thumbnailGridContainer');
  const folderInput = () => $('folderInput');
  const message = () => $('photoGridMsg');

  let cards = []; // { el, original, thumb, index }
  const selected = new Set();
  let anchor = null;
  let usedImages = new Set();

  const slashes = (p) => String(p).replace(/\\/g, '/');
  const fileName = (p) => String(p).split(/[\\/]/).pop();

  // The shell's asset address of a local file; an "https://" address is
  // used in its "http://" form.
  const assetUrl = (p) => String(api().convertSrc(slashes(p))).replace(/^https:\/\//, 'http://');

  function showMessage(text) {
    const el = message();
    el.textContent = text;
    el.classList.remove('hidden');
  }
  const hideMessage = () => message().classList.add('hidden');
  const showLoader = (on) => $('loadingModal').classList.toggle('hidden', !on);

  const projectFolder = () => folderInput().value || '';

  function makeCard(record, index) {
    const el = element('div', 'thumb-card album-photo');
    el.dataset.index = String(index);
    const img = element('img', 'album-photo-img');
    img.loading = 'lazy';
    img.draggable = false;
    img.src = assetUrl(record.thumb);
    const name = fileName(record.original);
    const caption = element('div', 'thumb-overlay', name);
    caption.title = name;
    const number = element('span', 'selection-badge hidden');
    const used = element('span', 'thumb-used hidden', 'USED');
    el.append(img, caption, number, used);
    const card = { el, original: record.original, thumb: record.thumb, index };
    el.addEventListener('click', (e) => onCardClick(card, e));
    el.addEventListener('dblclick', (e) => { if (e.altKey) changeImage(card); });
    el.addEventListener('contextmenu', (e) => openPhotoMenu(e));
    return card;
  }

  function setUsedBadge(card, used) {
    card.el.classList.toggle('photo-used', used);
    card.el.querySelector('.thumb-used').classList.toggle('hidden', !used);
  }

  function applyHideFilter() {
    const hide = $('hideUsedCheckbox').checked;
    for (const card of cards) {
      const used = usedImages.has(card.original) || usedImages.has(slashes(card.original));
      card.el.classList.toggle('hidden', hide && used);
    }
  }

  async function loadGrid(folder) {
    showLoader(true);
    grid().replaceChildren();
    cards = [];
    hideMessage();
    selected.clear();
    anchor = null;
    try {
      const records = await api().getThumbnails(folder);
      const used = await api().getUsedImages(folder);
      usedImages = new Set(Array.isArray(used) ? used : []);
      if (!Array.isArray(records) || records.length === 0) {
        showMessage('No images found');
        return;
      }
      cards = records.map(makeCard);
      for (const card of cards) setUsedBadge(card, usedImages.has(card.original));
      grid().append(...cards.map((c) => c.el));
      applyHideFilter();
    } catch (err) {
      showMessage('Failed to load images' + errorText(err));
    } finally {
      showLoader(false);
    }
  }

  async function addFolder() {
    const chosen = await api().selectFolder();
    if (!chosen) return;
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!folder) return;
    const input = folderInput();
    if (![...input.options].some((o) => o.value === folder)) {
      const option = element('option', '', folder);
      option.value = folder;
      input.append(option);
    }
    input.value = folder;
    await loadGrid(folder);
  }

  // Selection: Shift + click spans from the anchor, Ctrl/Cmd + click
  // toggles, a plain click selects one card.
  function onCardClick(card, e) {
    if (e.shiftKey && anchor !== null) {
      selected.clear();
      const [from, to] = anchor <= card.index ? [anchor, card.index] : [card.index, anchor];
      for (let i = from; i <= to; i++) selected.add(i);
    } else if (e.ctrlKey || e.metaKey) {
      if (selected.has(card.index)) selected.delete(card.index);
      else selected.add(card.index);
      if (anchor === null) anchor = card.index;
    } else {
      selected.clear();
      selected.add(card.index);
      anchor = card.index;
    }
    renumber();
    if (selected.size >= 2 && typeof window.countVerticalHorizontal === 'function') window.countVerticalHorizontal();
  }

  const selectedCards = () => cards.filter((c) => selected.has(c.index));

  function renumber() {
    let n = 0;
    for (const card of cards) {
      const badge = card.el.querySelector('.selection-badge');
      const on = selected.has(card.index);
      card.el.classList.toggle('selected', on);
      badge.classList.toggle('hidden', !on);
      badge.textContent = on ? '#' + ++n : '';
    }
  }

  // Width and height of a picture as loaded, or null when it cannot be.
  function measure(url) {
    return new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
      img.onerror = () => resolve(null);
      img.src = url;
    });
  }

  // The photo-selection record, in grid order, measured on the thumbnails;
  // one that cannot be loaded counts in photosPath and total only.
  async function selectionRecord() {
    const chosen = selectedCards();
    const sizes = await Promise.all(chosen.map((c) => measure(assetUrl(c.thumb))));
    const orientation = [];
    for (const size of sizes) if (size) orientation.push(size.width > size.height ? 'H' : 'V');
    const horizontal = orientation.filter((o) => o === 'H').length;
    return {
      photosPath: chosen.map((c) => c.original),
      vertical: orientation.length - horizontal,
      horizontal,
      total: chosen.length,
      orientation,
    };
  }

  // Marks the selected photos used or unused; the page follows only when
  // the command answers true. The selection is kept.
  async function markSelected(used) {
    const folder = projectFolder();
    const paths = selectedCards().map((c) => c.original);
    if (!folder || paths.length === 0) return;
    let done = false;
    try {
      done = (await (used ? api().markUsedImages(folder, paths) : api().removeUsedImages(folder, paths))) === true;
    } catch (err) {
      console.error('Marking photos failed:', err);
    }
    if (!done) return;
    for (const card of selectedCards()) {
      if (used) usedImages.add(card.original);
      else usedImages.delete(card.original);
      setUsedBadge(card, used);
    }
    applyHideFilter();
  }
  const markSelectedUsed = () => markSelected(true);

  function changeImage(card) {
    if (screen.isBusy()) return;
    screen.setBusy(true);
    setTimeout(async () => {
      try {
        screen.notifyFailure(await api().change_Image({ photoPath: card.original }));
      } catch {
        screen.notify('Photoshop error!');
      } finally {
        screen.setBusy(false);
      }
    }, 300);
  }

  function placeMenu(menu, e) {
    menu.style.left = e.clientX + 'px';
    menu.style.top = e.clientY + 'px';
    menu.style.display = 'block';
  }

  function openPhotoMenu(e) {
    e.preventDefault();
    placeMenu($('custom-context-menu'), e);
  }

  function bind() {
    $('addPathBtn').addEventListener('click', () => { addFolder().catch((err) => console.error('Adding a folder failed:', err)); });
    folderInput().addEventListener('change', () => { if (projectFolder()) loadGrid(projectFolder()); });
    $('hideUsedCheckbox').addEventListener('change', applyHideFilter);
    $('menu-mark-used').addEventListener('click', () => { markSelected(true); });
    $('menu-mark-unused').addEventListener('click', () => { markSelected(false); });
    document.addEventListener('click', () => { $('custom-context-menu').style.display = 'none'; });
  }

  bind();
  Object.assign(screen, {
    projectFolder, selectionRecord, selectedCount: () => selected.size, markSelectedUsed, assetUrl, placeMenu, fileName,
    slashes, measure,
  });
})();
