// AI Designer screen: the page state its four scripts share, the sheet
// queue and its one folder on disk, the counters, the folder list, Export
// and Edit Album, the panel zoom and splitter and the template preview.
//
// The screen's scripts (this one, aiLoadImages.js, aiLoadTemplates.js and
// albumEditor.js) arrive in no fixed order. They follow the Album Design
// screen's template-folder rule, ordering and thumbnail measure
// (window.albumDesign, loaded with the main page). Each registers its part in the
// namespace window.PelnaraAiDesigner; once all four are there the screen
// starts and only then puts on window the names the frame calls.
(function () {
  'use strict';

  const ns = (window.PelnaraAiDesigner = window.PelnaraAiDesigner || { parts: {} });
  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const PARTS = ['designer', 'images', 'templates', 'editor'];

  // Page state, lost when the window closes.
  const state = {
    queue: [], // album sheet records, in creation order
    queueLoaded: false,
    mainFolder: '', // the folder the queue was loaded from and is saved to
    cards: [], // photo cards of the grid, in grid order
    anchor: null,
    lastGroup: [], // cards of the last sheet created or changed by a Ctrl + click
  };

  const deepCopy = (value) => JSON.parse(JSON.stringify(value));

  function sheetByNumber(number) {
    return state.queue.find((s) => s.sheetNumber === number) || null;
  }

  // The first sheet, in queue order, that holds this exact photo path.
  function sheetOfPhoto(photoPath) {
    return state.queue.find((s) => Array.isArray(s.photos) && s.photos.includes(photoPath)) || null;
  }

  function nextSheetNumber() {
    const used = new Set(state.queue.map((s) => s.sheetNumber));
    let n = 1;
    while (used.has(n)) n += 1;
    return n;
  }

  // The queue always goes to the folder it was loaded from, whichever
  // folder the list shows now, so one folder's plan never lands in another's.
  // Answers whether the back end stored it.
  async function saveQueue(data) {
    if (!state.mainFolder) return false;
    try {
      return (await api().updateAiDesignerState(state.mainFolder, data)) === true;
    } catch (err) {
      console.error('Saving the album plan failed:', err);
      return false;
    }
  }

  function readTarget() {
    const n = parseInt($('AitargetInput').value, 10);
    return Number.isFinite(n) ? n : 0;
  }

  function updateCounters() {
    const total = state.cards.length;
    const used = state.cards.filter((c) => c.sheet !== null).length;
    const rem = total - used;
    const target = readTarget();
    const sheets = state.queue.length;
    let avg = '0';
    if (target !== 0) {
      const remaining = target - sheets;
      if (remaining > 0) avg = (rem / remaining).toFixed(1);
      else if (rem > 0) avg = 'OVER';
    }
    $('AitotalCount').textContent = String(total);
    $('AiusedCount').textContent = String(used);
    $('AiremCount').textContent = String(rem);
    $('AisheetCount').textContent = sheets + '/' + target;
    $('AiavgCount').textContent = avg;
    applyHideUsed();
  }

  function applyHideUsed() {
    const hide = $('AihideUsedCheckbox').checked;
    for (const card of state.cards) card.el.classList.toggle('hidden', hide && card.sheet !== null);
  }

  // Folders: the first one added since the window opened loads the queue
  // and becomes the main folder; the others only show their photos.
  function folderListed(folder) {
    return [...$('AifolderInput').options].some((o) => o.value === folder);
  }

  async function addFolder() {
    const chosen = await api().selectFolder();
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!folder) return;
    if (!state.queueLoaded) {
      let loaded = [];
      try {
        loaded = await api().getAiDesignerState(folder);
      } catch (err) {
        console.error('The album plan could not be read:', err);
      }
      state.queue = Array.isArray(loaded) ? loaded : [];
      state.queueLoaded = true;
      state.mainFolder = folder;
    }
    await ns.parts.images.loadGrid(folder);
    if (!folderListed(folder)) {
      const option = ns.element('option', '', folder);
      option.value = folder;
      $('AifolderInput').append(option);
      $('AifolderInput').value = folder;
    }
  }

  function exportQueue() {
    if (state.queue.length === 0) {
      window.alert('First you need create template selection!');
      return;
    }
    api().openExporter(state.queue);
  }

  // Panel zoom (the grid's minimum column width) and the splitter.
  const ZOOM = { step: 20, min: 80, photos: 110, templates: 170 };
  const widths = { photos: ZOOM.photos, templates: ZOOM.templates };

  function applyGridWidth(which) {
    const grid = $(which === 'photos' ? 'AithumbnailGridContainer' : 'AiTemplatesGridContainer');
    const w = widths[which];
    grid.style.gridTemplateColumns = `repeat(auto-fill, minmax(${w}px, 1fr))`;
    grid.style.setProperty('--card-height', (which === 'photos' ? w : w / 2) + 'px');
  }

  function zoomBy(direction) {
    const which = $('AizoomTargetToggle').checked ? 'templates' : 'photos';
    widths[which] = Math.max(ZOOM.min, widths[which] + direction * ZOOM.step);
    applyGridWidth(which);
  }

  function bindZoomAndSplit() {
    const stopped = (handler) => (e) => { e.stopPropagation(); handler(); };
    $('AizoomInBtn').addEventListener('click', stopped(() => zoomBy(1)));
    $('AizoomOutBtn').addEventListener('click', stopped(() => zoomBy(-1)));
    $('AiresetPanels').addEventListener('click', stopped(() => {
      widths.photos = ZOOM.photos;
      widths.templates = ZOOM.templates;
      applyGridWidth('photos');
      applyGridWidth('templates');
      $('AirightPanel').style.width = '50%';
    }));
    const toggle = $('AizoomTargetToggle');
    toggle.addEventListener('change', () => {
      $('AitargetLabel').textContent = toggle.checked ? 'Right' : 'Left';
      $('AitargetLabel').classList.toggle('text-yellow-400', toggle.checked);
    });
    applyGridWidth('photos');
    applyGridWidth('templates');

    const MARGIN = 200;
    window.toolkit.dragSplitter($('AidragHandler'), {
      start: (e) => {
        if (e.target.closest('button, input, label')) return false;
        document.body.classList.add('resizing');
      },
      move: (e) => {
        const box = $('AisplitContainer').getBoundingClientRect();
        const width = box.right - e.clientX;
        if (width > MARGIN && width < box.width - MARGIN) $('AirightPanel').style.width = width + 'px';
      },
      end: () => document.body.classList.remove('resizing'),
    });
  }

  function showPreview(templatePath) {
    $('AiPreviewImage').src = window.albumDesign.assetUrl(templatePath);
    $('AiPreviewName').textContent = window.albumDesign.fileName(templatePath);
    $('AiPreviewModal').classList.remove('hidden');
  }

  function hidePreview() {
    $('AiPreviewModal').classList.add('hidden');
  }

  function bindPage() {
    $('AiaddPathBtn').addEventListener('click', () => {
      addFolder().catch((err) => console.error('Adding the folder failed:', err));
    });
    $('AifolderInput').addEventListener('change', () => {
      const folder = $('AifolderInput').value;
      if (folder) ns.parts.images.loadGrid(folder);
    });
    $('AihideUsedCheckbox').addEventListener('change', applyHideUsed);
    $('AitargetInput').addEventListener('input', updateCounters);
    $('AiexportBtn').addEventListener('click', exportQueue);
    $('AieditAlbumBtn').addEventListener('click', () => window.openAlbumEditors());
    $('AiPreviewClose').addEventListener('click', hidePreview);
    $('AiPreviewModal').addEventListener('click', (e) => { if (e.target !== $('AiPreviewImage')) hidePreview(); });
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') hidePreview(); });
    for (const [id, mode] of [['AibtnModeShuffle', 'shuffle'], ['AibtnModeAuto', 'normal'], ['AibtnModeFav', 'favorite']]) {
      $(id).addEventListener('click', () => window.changeAiTemplateMode(mode, 'aiModeSlider'));
    }
    bindZoomAndSplit();
  }

  let started = false;

  function tryStart() {
    if (started || !PARTS.every((p) => ns.parts[p])) return;
    started = true;
    bindPage();
    ns.parts.templates.bind();
    ns.parts.editor.bind();
    // The names the frame calls; the queue is read through a getter so that
    // the frame always sees the current one.
    Object.defineProperty(window, 'aiProcessingQueue', { get: () => state.queue, configurable: true });
    Object.assign(window, {
      countAiVerticalHorizontal: ns.parts.templates.countAiVerticalHorizontal,
      loadEditorTemplates: ns.parts.editor.loadEditorTemplates,
      setupFooterResizer: ns.parts.editor.setupFooterResizer,
      loadSheetsInEditor: ns.parts.editor.loadSheetsInEditor,
    });
    window.initializeAllSelectors().catch((err) => console.error('Selectors not filled:', err));
  }

  ns.state = state;
  ns.element = window.toolkit.element;
  ns.deepCopy = deepCopy;
  ns.sheetByNumber = sheetByNumber;
  ns.sheetOfPhoto = sheetOfPhoto;
  ns.nextSheetNumber = nextSheetNumber;
  ns.saveQueue = saveQueue;
  ns.updateCounters = updateCounters;
  ns.showPreview = showPreview;
  ns.tryStart = tryStart;
  ns.parts.designer = { loaded: true };
  tryStart();
})();
