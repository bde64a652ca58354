// Album Design: the template panel. The selected photos' orientation count
// picks one template folder of the library; its templates are ordered by
// the page-wide mode and rendered 40 per frame; a double-click fills the
// template in Photoshop; the template menu marks it unused again.
// Exported: countVerticalHorizontal (the frame refills the panel through
// it) and, on window.albumDesign, the template-folder rule and the
// ordering, which the AI Designer's panel follows too.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const { element } = window.toolkit;
  const screen = (window.albumDesign = window.albumDesign || {});

  const BATCH = 40;
  const panel = () => $('TemplatesGridContainer');
  const showLoader = (on) => $('loadingModal2').classList.toggle('hidden', !on);
  const slashes = (p) => screen.slashes(p);

  // The folder of one theme, pack, size and orientation count; without a
  // size, a page-file custom theme's thumbnail folder.
  function templateFolderPath(root, theme, pack, size, count) {
    return size ? screen.joinPath(root, theme, pack, size, count) : screen.joinPath(root, theme, pack, count, 'thumbnail');
  }

  // "normal": listing order; "shuffle": a uniform random permutation;
  // "favorite": the favourites first, in their list's order, then the rest
  // in listing order.
  function orderTemplates(templates, mode, favourites) {
    const list = templates.slice();
    if (mode === 'shuffle') {
      for (let i = list.length - 1; i > 0; i--) {
        const j = Math.floor(Math.random() * (i + 1));
        [list[i], list[j]] = [list[j], list[i]];
      }
      return list;
    }
    if (mode === 'favorite') {
      const favs = Array.isArray(favourites) ? favourites : [];
      const first = favs.filter((f) => list.includes(f));
      const firstSet = new Set(first);
      return [...new Set(first)].concat(list.filter((t) => !firstSet.has(t)));
    }
    return list;
  }

  const selectValue = (id, fallback) => {
    const el = $(id);
    return (el && el.value) || fallback;
  };

  // What the shown cards were filled with: the double-click uses these.
  let shown = null; // { folder, project, size, resolution, saveJpg, smartObject }
  let usedTemplates = new Set();
  let generation = 0;

  function showMessage(text) {
    const el = $('TemplatesGridMessage');
    el.textContent = text;
    el.classList.remove('hidden');
  }

  function makeCard(templatePath) {
    const el = element('div', 'template-card');
    el.dataset.path = templatePath;
    const img = element('img', 'template-img');
    img.loading = 'lazy';
    img.draggable = false;
    img.src = screen.assetUrl(templatePath);
    const name = screen.fileName(templatePath);
    const caption = element('div', 'thumb-overlay', name);
    caption.title = name;
    const used = element('span', 'template-used-badge hidden', 'Used: Sheet');
    el.append(img, caption, used);
    setUsedOverlay(el, usedTemplates.has(slashes(templatePath)));
    el.addEventListener('dblclick', () => { fillTemplate(templatePath, el).catch((err) => console.error('Fill failed:', err)); });
    el.addEventListener('contextmenu', (e) => openTemplateMenu(e, templatePath, el));
    return el;
  }

  function setUsedOverlay(el, used) {
    el.classList.toggle('template-used', used);
    el.querySelector('.template-used-badge').classList.toggle('hidden', !used);
  }

  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

  async function countVerticalHorizontal() {
    if (screen.selectedCount() < 2) return;
    const run = ++generation;
    const record = await screen.selectionRecord();
    if (run !== generation || record.total < 2) return;
    showLoader(true);
    $('TemplatesGridMessage').classList.add('hidden');
    panel().replaceChildren();
    try {
      const settings = await screen.readSettings();
      const count = record.horizontal + '_' + record.vertical;
      const size = selectValue('SizeSelect', '');
      const folder = templateFolderPath(settings.paths.data_path || '', selectValue('ThemeSelect', 'DefaultTheme'),
        selectValue('PackSelect', 'Pack_05'), size, count);
      const project = screen.projectFolder();
      await window.loadFavoriteTemplate(folder);
      const [templates, used] = await Promise.all([api().getTemplates(folder), api().getUsedTemplates(project)]);
      if (run !== generation) return;
      if (!Array.isArray(templates) || templates.length === 0) {
        showMessage('No Templates found for ' + count.replace('_', ' '));
        showLoader(false);
        return;
      }
      const ordered = orderTemplates(templates, window.currentTemplateMode, window.aiFavoriteTemplates);
      usedTemplates = new Set((Array.isArray(used) ? used : []).map(slashes));
      shown = {
        folder, project,
        size: settings.sizeOption.size, resolution: settings.sizeOption.resolution,
        saveJpg: settings.options.save_jpg, smartObject: settings.options.smart_object,
      };
      for (let at = 0; at < ordered.length; at += BATCH) {
        await nextFrame();
        if (run !== generation) return;
        panel().append(...ordered.slice(at, at + BATCH).map(makeCard));
      }
      showLoader(false);
    } catch (err) {
      if (run === generation) showLoader(false);
      console.error('Templates not loaded:', err);
    }
  }

  async function fillTemplate(templatePath, card) {
    if (screen.isBusy() || usedTemplates.has(slashes(templatePath)) || !shown) return;
    if (screen.selectedCount() < 2) {
      screen.notify('Please select at least 2 photos to use templates.');
      return;
    }
    const fill = shown;
    screen.setBusy(true);
    try {
      const record = await screen.selectionRecord();
      if (!screen.wholeRecord(record)) {
        screen.notify(screen.UNREADABLE);
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 300));
      let reply;
      try {
        reply = await api().DefaultFill({
          photos: record.photosPath, templatePath, photoinfo: record, size: fill.size, resolution: fill.resolution,
          save_option: fill.saveJpg, smart_object: fill.smartObject,
        });
      } catch {
        screen.notify('Something went wrong in Photoshop!');
        return;
      }
      if (!screen.succeeded(reply)) {
        screen.notify(reply && reply.msg);
        return;
      }
      // Each step stands alone: a failed one does not keep the later ones
      // from recording the sheet.
      await api().markUsedTemplates(fill.project, [templatePath]).catch((err) => console.error('Template not marked used:', err));
      await window.saveFavoriteTemplate(templatePath, fill.folder).catch((err) => console.error('Favourites not saved:', err));
      usedTemplates.add(slashes(templatePath));
      setUsedOverlay(card, true);
      await screen.markSelectedUsed();
    } finally {
      screen.setBusy(false);
    }
  }

  let menuTarget = null;

  function openTemplateMenu(e, templatePath, el) {
    e.preventDefault();
    menuTarget = { templatePath, el };
    screen.placeMenu($('templateContextMenu'), e);
  }

  async function markUnused() {
    if (!menuTarget) return;
    const { templatePath, el } = menuTarget;
    const project = screen.projectFolder();
    if (!project) {
      screen.notify('Select project folder first');
      return;
    }
    let done = false;
    try {
      done = (await api().markUnUsedTemplates(project, [templatePath])) === true;
    } catch (err) {
      console.error('Template not marked unused:', err);
    }
    if (!done) return;
    usedTemplates.delete(slashes(templatePath));
    setUsedOverlay(el, false);
  }

  $('ctxUnused').addEventListener('click', () => { markUnused(); });
  document.addEventListener('click', () => { $('templateContextMenu').style.display = 'none'; });

  Object.assign(screen, { templateFolderPath, orderTemplates });
  window.countVerticalHorizontal = countVerticalHorizontal;
})();
