// Album editor of the AI Designer: the sheet list, the active sheet shown
// large, the templates that fit it, the export check boxes, Save and
// Delete Project.
//
// The editor works on a deep copy of the queue, taken at each opening.
// Applying a template changes the sheet in the copy and in the AI
// Designer's queue at once (in memory); the check boxes change the copy
// only. Nothing reaches the disk before Save (the copy) or Delete Project
// (an empty plan); Save makes the copy the queue, Exit drops it.
(function () {
  'use strict';

  const ns = (window.PelnaraAiDesigner = window.PelnaraAiDesigner || { parts: {} });
  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;

  const editor = {
    copy: [],
    active: null, // sheet number; stays chosen between openings
    zoom: 1,
    loads: 0,
    cards: [], // template cards, reused from one load to the next
  };

  const preview = (p) => window.albumDesign.assetUrl(p);
  const activeSheet = () => editor.copy.find((s) => s.sheetNumber === editor.active) || null;

  function showMain(sheet) {
    const img = $('EdMainPreview');
    if (sheet) {
      $('EdSheetTitle').textContent = 'SHEET: ' + String(sheet.sheetNumber).padStart(2, '0') +
        ' | PHOTOS: ' + (Array.isArray(sheet.photos) ? sheet.photos.length : 0);
      img.src = preview(sheet.template);
      img.classList.remove('hidden');
      $('EdMainEmpty').classList.add('hidden');
    } else {
      $('EdSheetTitle').textContent = '';
      img.removeAttribute('src');
      img.classList.add('hidden');
      $('EdMainEmpty').classList.remove('hidden');
    }
  }

  function chooseSheet(sheetNumber) {
    editor.active = sheetNumber;
    for (const item of $('EdSheetList').children) {
      item.classList.toggle('active', Number(item.dataset.sheet) === sheetNumber);
    }
    showMain(activeSheet());
    loadEditorTemplates();
  }

  function sheetItem(sheet) {
    const item = ns.element('li', 'editor-sheet');
    item.dataset.sheet = String(sheet.sheetNumber);
    const img = ns.element('img', 'editor-sheet-preview');
    img.draggable = false;
    img.src = preview(sheet.template);
    const caption = ns.element('span', 'editor-sheet-caption', 'SHEET ' + sheet.sheetNumber);
    const box = ns.element('input', 'editor-sheet-export');
    box.type = 'checkbox';
    box.checked = sheet.shouldExport !== false;
    box.addEventListener('change', () => { sheet.shouldExport = box.checked; });
    for (const el of [img, caption]) el.addEventListener('click', () => chooseSheet(sheet.sheetNumber));
    item.append(img, caption, box);
    return item;
  }

  async function loadSheetsInEditor() {
    editor.copy = ns.deepCopy(ns.state.queue);
    $('EdSheetList').replaceChildren(...editor.copy.map(sheetItem));
    if (!activeSheet()) editor.active = editor.copy.length ? editor.copy[0].sheetNumber : null;
    if (editor.active !== null) chooseSheet(editor.active);
    else showMain(null);
  }

  function setCardCount(n) {
    const grid = $('EdTemplatesGrid');
    while (editor.cards.length < n) {
      const el = ns.element('div', 'template-card editor-template');
      const img = ns.element('img');
      img.loading = 'lazy';
      img.draggable = false;
      el.append(img, ns.element('span', 'editor-apply', 'APPLY'));
      const card = { el, img, path: '' };
      el.addEventListener('click', (e) => { if (e.ctrlKey || e.metaKey) applyTemplate(card.path); });
      editor.cards.push(card);
      grid.append(el);
    }
    editor.cards.forEach((card, i) => card.el.classList.toggle('hidden', i >= n));
  }

  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

  async function loadEditorTemplates() {
    const sheet = activeSheet();
    if (!sheet) return;
    const mine = ++editor.loads;
    const orientations = Array.isArray(sheet.orientations) ? sheet.orientations : [];
    const count = ns.parts.templates.countOf(orientations);
    const value = (id) => $(id).value || '';
    const folder = ns.parts.templates.templateFolder(window.baseDataPath, value('EdThemeSelect'),
      value('EdPackSelect'), value('EdSizeSelect'), count);
    let list;
    try {
      list = await api().getTemplates(folder);
    } catch (err) {
      console.error('Editor templates not listed:', err);
      return;
    }
    if (mine !== editor.loads) return;
    list = Array.isArray(list) ? list : [];
    $('EdTemplatesMessage').classList.toggle('hidden', list.length > 0);
    setCardCount(list.length);
    const BATCH = 15;
    for (let i = 0; i < list.length; i += BATCH) {
      if (i > 0) await nextFrame();
      if (mine !== editor.loads) return;
      for (let j = i; j < Math.min(i + BATCH, list.length); j++) {
        const card = editor.cards[j];
        card.path = String(list[j]).replace(/\\/g, '/');
        card.el.dataset.path = card.path;
        card.img.src = preview(card.path);
      }
    }
  }

  function applyTemplate(templatePath) {
    const sheet = activeSheet();
    if (!sheet || !templatePath) return;
    sheet.template = templatePath;
    const queued = ns.sheetByNumber(sheet.sheetNumber);
    if (queued) queued.template = templatePath;
    showMain(sheet);
    const item = [...$('EdSheetList').children].find((li) => Number(li.dataset.sheet) === sheet.sheetNumber);
    if (item) item.querySelector('img').src = preview(templatePath);
    ns.parts.templates.refreshOverlays();
  }

  async function save() {
    const saved = await ns.saveQueue(editor.copy);
    if (!saved) {
      await window.showConfirm('Save Project', 'Your Changes Could Not Be Saved.', 'danger', true);
      return;
    }
    ns.state.queue = ns.deepCopy(editor.copy);
    ns.parts.templates.refreshOverlays();
    ns.updateCounters();
    await window.showConfirm('Save Project', 'Your Changes Saved Successfully.', 'success', true);
  }

  function closeEditor() {
    $('albumEditorModal').classList.add('hidden');
  }

  // A plan that could not be emptied on disk stays whole on the page too.
  async function deleteProject() {
    if (!(await window.showConfirm('Delete Project?', 'Are you sure?', 'danger'))) return;
    if (!(await ns.saveQueue([]))) {
      await window.showConfirm('Delete Project', 'The project could not be deleted.', 'danger', true);
      return;
    }
    closeEditor();
    for (const card of ns.state.cards) ns.parts.images.clearBadge(card);
    ns.state.queue = [];
    ns.state.lastGroup = [];
    ns.parts.templates.refreshOverlays();
    ns.updateCounters();
    editor.copy = [];
    editor.active = null;
    $('EdSheetList').replaceChildren();
    showMain(null);
  }

  function zoomBy(delta) {
    if (delta > 0 && editor.zoom >= 3) return;
    if (delta < 0 && editor.zoom <= 0.5) return;
    editor.zoom = Math.round((editor.zoom + delta) * 10) / 10;
    $('EdTemplatesGrid').style.gridTemplateColumns = `repeat(auto-fill, minmax(${170 * editor.zoom}px, 1fr))`;
  }

  let resizerBound = false;

  function setupFooterResizer() {
    if (resizerBound) return;
    resizerBound = true;
    window.toolkit.dragSplitter($('EdFooterResizer'), {
      start: (e) => { e.preventDefault(); },
      move: (e) => {
        const height = window.innerHeight - e.clientY;
        if (height > 100 && height < window.innerHeight * 0.8) $('editorFooter').style.height = height + 'px';
      },
    });
  }

  function bind() {
    $('EdCloseBtn').addEventListener('click', closeEditor);
    $('EdExitBtn').addEventListener('click', closeEditor);
    $('EdSaveBtn').addEventListener('click', () => { save().catch((err) => console.error(err)); });
    $('EdDeleteBtn').addEventListener('click', () => { deleteProject().catch((err) => console.error(err)); });
    $('EdZoomIn').addEventListener('click', () => zoomBy(0.2));
    $('EdZoomOut').addEventListener('click', () => zoomBy(-0.2));
    $('EdThemeSelect').addEventListener('change', () => window.handlePanelChange('Editor'));
    $('EdPackSelect').addEventListener('change', () => window.onPackChange('Editor'));
    $('EdSizeSelect').addEventListener('change', () => loadEditorTemplates());
  }

  ns.parts.editor = {
    bind,
    loadEditorTemplates: () => { loadEditorTemplates().catch((err) => console.error(err)); },
    setupFooterResizer,
    loadSheetsInEditor,
  };
  if (ns.tryStart) ns.tryStart();
})();
