// Zudod Odezir screen: projects and account figures, the gallery of the
// client's choices, the project form with its price, sharing, the upload of
// a local folder with its progress, the server sync and the copy of the
// selection back to disk. Everything from the cloud goes into the page as
// text or as field values. The frame calls initCloudStudio; the pure parts
// (prices, sizes, ordering, folder grouping, the queue's tree) are on
// window.cloudStudio.
(function () {
  'use strict';

  const api = () => window.electronAPI;
  const $ = (id) => document.getElementById(id);
  const { element: el, show, errorText } = window.toolkit;
  const icon = (name, cls = '') => el('span', 'material-symbols-rounded ' + cls, name);
  const notify = (kind, message) => alert('[' + kind.toUpperCase() + '] ' + message);
  const POLL_MS = 1000;
  const MAX_FAILED_POLLS = 5;
  const ROOT_NAMES = ['', '.', '/', 'None', 'Root'];

  // ---- Figures ----

  function formatSize(value, unit = 'MB') {
    const factor = { KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 }[unit] || 1;
    const bytes = Number(value) * factor;
    if (!(bytes > 0)) return '0.00 MB';
    const units = ['Bytes', 'KB', 'MB', 'GB', 'TB'];
    // Below one byte or beyond terabytes the unit stays at the ends of the list.
    const i = Math.min(units.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
    return (bytes / 1024 ** i).toFixed(2) + ' ' + units[i];
  }

  function calculateCloudPrice(count, days) {
    const n = Number(count) || 0;
    const tier = days === 7 || days === '7' ? 0 : days === 15 || days === '15' ? 1 : 2;
    if (n <= 0) return 0;
    const base = [39, 49, 59][tier];
    if (n <= 500) return base;
    if (n <= 1500) return Math.floor(base + ((n - 500) * [110, 150, 190][tier]) / 1000);
    return [149, 199, 249][tier] + [2, 3, 4][tier] * Math.ceil((n - 1500) / 50);
  }

  // An Engine reply of {"status": "error"} is a failure, not a success.
  function engineOutcome(reply) {
    if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
      const status = reply.status;
      if (status === 'error' || status === false || status === 'false') {
        throw new Error(reply.message || reply.msg || 'the Engine refused the request');
      }
    }
    return reply;
  }

  // Only pictures the page's policy can show: https or inline image data.
  function safeImageSource(value) {
    if (typeof value !== 'string') return '';
    return /^https:\/\//i.test(value) || /^data:image\//i.test(value) ? value : '';
  }

  // ---- Page state ----

  const projects = new Map();
  let activeId = null;
  let photoBaseUrl = '';
  let functionTypes = null;

  const upload = {
    folder: null, root: null, paths: [], nodes: new Map(), queued: 0, totalMB: 0,
    uploading: false, shownPath: null, shownFiles: [], rendered: 0, view: 'list', reported: new Set(), poller: null,
  };
  const gallery = { entries: [], filter: 'all', list: [], position: 0 };

  // Whole-number ids below 2^32 - 1 first in numeric order, then the rest as
  // added; `entries` are [id, project] pairs.
  function orderProjects(entries) {
    const numeric = [];
    const other = [];
    for (const [id, p] of entries) {
      if (/^(0|[1-9]\d*)$/.test(id) && Number(id) < 4294967295) numeric.push([id, p]);
      else other.push([id, p]);
    }
    numeric.sort((a, b) => Number(a[0]) - Number(b[0]));
    return numeric.concat(other);
  }

  function putProject(record) {
    const id = String(record.id);
    projects.set(id, Object.assign({}, record, {
      photos: record.photos ?? 0, storageRaw: record.storageRaw ?? 0, folders: record.folders ?? {},
    }));
  }

  // ---- Start ----

  let started = false;
  async function initCloudStudio() {
    bindOnce();
    let list;
    try {
      list = await api().getCloudProjects();
      photoBaseUrl = String((await api().getBaseUrl()) || '');
    } catch {
      // The next click of the tab tries again.
      $('csLoadingText').textContent = 'Failed to load data. Please retry.';
      show($('csLoadingSpinner'), false);
      show($('csContent'), false);
      show($('csLoading'), true);
      return;
    }
    if (Array.isArray(list)) {
      for (const record of list) if (record && record.id !== undefined && record.id !== null) putProject(record);
    }
    renderSidebar();
    await loadCounters();
    show($('csLoading'), false);
    show($('csContent'), true);
  }

  async function loadCounters() {
    const figures = [['csCredits', 'csCreditsLoader'], ['csLifetime', 'csLifetimeLoader'],
      ['csActive', 'csActiveLoader'], ['csCompleted', 'csCompletedLoader']];
    const loaderTexts = ['Fetching credits...', 'Fetching Count...', 'Fetching Details...', 'Fetching Details...'];
    figures.forEach(([value, loader], i) => {
      $(loader).textContent = loaderTexts[i];
      show($(loader), true);
      show($(value), false);
    });
    try {
      const info = (await api().fetchCloudInfo()) || {};
      const lifetime = info.uploaded_count && typeof info.uploaded_count === 'object' ? info.uploaded_count.total : info.uploaded_count;
      const values = [info.credits, lifetime, info.active, info.completed];
      figures.forEach(([value, loader], i) => {
        $(value).textContent = String(values[i] ?? 0);
        show($(loader), false);
        show($(value), true);
      });
    } catch {
      for (const [, loader] of figures) $(loader).textContent = 'Failed to load';
    }
    renderAccountStorage();
  }

  // ---- Dashboard ----

  function renderSidebar() {
    const list = $('csProjectList');
    list.replaceChildren();
    const all = orderProjects(projects);
    if (all.length === 0) {
      list.append(el('li', 'text-sm text-gray-400 p-2', 'No Projects'));
      return;
    }
    for (const [id, p] of all) {
      const item = el('li', 'cs-project group flex items-center justify-between p-2 rounded cursor-pointer' +
        (id === activeId ? ' bg-gray-700 cs-active' : ''));
      item.dataset.id = id;
      const text = el('div', 'flex flex-col min-w-0');
      text.append(el('span', 'cs-project-name text-sm truncate', p.name ?? ''), el('span', 'text-xs text-gray-400', p.date ?? ''));
      const del = el('button', 'cs-delete hidden group-hover:block');
      del.append(icon('delete'));
      del.addEventListener('click', (e) => { e.stopPropagation(); deleteProject(id); });
      item.append(text, del);
      item.addEventListener('click', () => selectProject(id));
      list.append(item);
    }
  }

  function showMain(which) {
    show($('csAccountView'), which === 'account');
    show($('csProjectView'), which === 'project');
    show($('csGalleryView'), which === 'gallery');
  }

  function renderAccountStorage() {
    let bytes = 0;
    for (const p of projects.values()) bytes += Number(p.storageRaw) || 0;
    $('csAccountStorage').textContent = formatSize(bytes, 'Bytes');
  }

  function showAccount() {
    showMain('account');
    renderAccountStorage();
  }

  function isSelectedPhoto(photo) {
    return photo && (photo.s === 1 || photo.selected === true);
  }

  function projectPhotos(p) {
    const out = [];
    for (const folder of Object.values(p.folders || {})) {
      if (folder && Array.isArray(folder.images)) out.push(...folder.images);
    }
    return out;
  }

  // Folders by path from the project's folder (the deepest folder that holds
  // all its photos, so the list starts at it, whatever the system's path
  // form); photos with the same name in one folder count once. Paths of
  // different forms (a drive, the root, a cloud path without either) share
  // no folder, so each form has its own project folder.
  function groupFolders(p) {
    const placed = [];
    for (const photo of projectPhotos(p)) {
      if (!photo) continue;
      const source = String(photo.full_path || photo.url || '').replace(/\\/g, '/');
      const parts = source.split('/').filter(Boolean);
      const form = /^[A-Za-z]:/.test(source) ? source.slice(0, 2).toUpperCase() : source.startsWith('/') ? '/' : '';
      if (parts.length > 1) placed.push({ photo, form, dirs: parts.slice(0, -1) });
    }
    const common = new Map();
    for (const { form, dirs } of placed) {
      const before = common.get(form) ?? dirs;
      let same = 0;
      while (same < before.length && same < dirs.length && before[same] === dirs[same]) same++;
      common.set(form, before.slice(0, same));
    }
    const folders = {};
    for (const { photo, form, dirs } of placed) {
      const own = dirs.slice(Math.max(0, common.get(form).length - 1));
      for (let i = 1; i <= own.length; i++) {
        const key = own.slice(0, i).join('/');
        if (!folders[key]) folders[key] = { count: 0, images: [] };
      }
      const target = folders[own.join('/')];
      if (!target.images.some((x) => x.n === photo.n)) target.images.push(photo);
    }
    for (const f of Object.values(folders)) f.count = f.images.length;
    return folders;
  }

  function selectProject(id) {
    const p = projects.get(id);
    if (!p) return;
    closePreview();
    activeId = id;
    renderSidebar();
    const grouped = groupFolders(p);
    if (Object.keys(grouped).length > 0) p.folders = grouped;
    $('csProjectName').textContent = p.name ?? '';
    $('csProjectDate').textContent = p.date ?? '';
    $('csTotalPhotos').textContent = String(p.photos ?? 0);
    $('csMaxLimit').textContent = String(p.limit ?? '');
    $('csProjectStorage').textContent = formatSize(p.storageRaw, 'Bytes');
    $('csSelectedCount').textContent = String(projectPhotos(p).filter(isSelectedPhoto).length);
    $('csProjectStatus').textContent = 'Active';
    const list = $('csFolderList');
    list.replaceChildren();
    const paths = Object.keys(p.folders || {}).sort();
    if (paths.length === 0) list.append(el('li', 'text-sm text-gray-400', 'No folders synced yet.'));
    for (const folderPath of paths) {
      const folder = p.folders[folderPath] || {};
      const item = el('li', 'cs-folder flex items-center gap-2 p-2 rounded bg-gray-800 cursor-pointer');
      item.dataset.path = folderPath;
      const name = folderPath.split('/').pop();
      item.append(icon(folderPath.includes('/') ? 'subdirectory_arrow_right' : 'folder'),
        el('span', 'cs-folder-name flex-1', name), el('span', 'cs-folder-count text-xs', (folder.count ?? 0) + ' Photos'));
      item.addEventListener('click', () => openGallery(folderPath));
      list.append(item);
    }
    showMain('project');
  }

  // ---- Gallery and preview ----

  function openGallery(folderPath) {
    const p = projects.get(activeId);
    const folder = (p && p.folders && p.folders[folderPath]) || { images: [] };
    gallery.entries = (folder.images || []).map((img, i) => ({
      id: 'gal_' + i,
      url: photoBaseUrl + String(img.url ?? ''),
      filename: String(img.n ?? ''),
      comment: img.c == null ? '' : String(img.c),
      flag: img.f ?? 0,
      selected: img.s === 1,
    }));
    gallery.filter = 'all';
    $('csGalleryTitle').textContent = folderPath;
    renderGallery();
    showMain('gallery');
  }

  function filtered() {
    if (gallery.filter === 'selected') return gallery.entries.filter((e) => e.selected);
    if (gallery.filter === 'unselected') return gallery.entries.filter((e) => !e.selected);
    return gallery.entries;
  }

  function renderGallery() {
    const grid = $('csGalleryGrid');
    grid.replaceChildren();
    for (const b of document.querySelectorAll('#csGalleryView .cs-filter')) {
      b.classList.toggle('bg-blue-600', b.dataset.filter === gallery.filter);
    }
    const list = filtered();
    if (list.length === 0) {
      const empty = el('div', 'cs-gallery-empty col-span-5 text-center text-gray-400 p-6');
      empty.append(el('p', 'font-semibold', 'No Cloud Images Yet'),
        el('p', 'text-xs', 'Images will appear here after server processing is complete.'));
      grid.append(empty);
      return;
    }
    list.forEach((entry, index) => {
      const card = el('div', 'cs-card relative group rounded overflow-hidden bg-gray-800 cursor-pointer');
      card.dataset.id = entry.id;
      const img = el('img', 'w-full h-32 object-cover');
      img.alt = '';
      img.loading = 'lazy';
      img.src = entry.url;
      const name = el('p', 'cs-card-name hidden group-hover:block text-xs truncate', entry.filename);
      const bar = el('div', 'flex justify-around p-1');
      const hasNote = entry.comment.trim() !== '';
      const note = el('button', 'cs-note' + (hasNote ? ' text-yellow-400 cs-on' : ''));
      note.append(icon('comment'));
      note.title = hasNote ? 'Note: ' + entry.comment : 'No Note';
      const fav = el('button', 'cs-fav' + (entry.flag === 1 || entry.flag === '1' ? ' text-red-400 cs-on' : ''));
      fav.append(icon('favorite'));
      fav.addEventListener('click', (e) => {
        e.stopPropagation();
        entry.flag = entry.flag === 1 || entry.flag === '1' ? 0 : 1;
        renderGallery();
      });
      const sel = el('button', 'cs-select' + (entry.selected ? ' text-green-400 cs-on' : ''));
      sel.append(icon('check_circle'));
      sel.addEventListener('click', (e) => {
        e.stopPropagation();
        entry.selected = !entry.selected;
        renderGallery();
      });
      bar.append(note, fav, sel);
      card.append(img, name, bar);
      card.addEventListener('click', () => openPreview(list, index));
      grid.append(card);
    });
  }

  function previewOpen() {
    return !$('csPreviewModal').classList.contains('hidden');
  }

  function openPreview(list, index) {
    gallery.list = list.slice();
    gallery.position = index;
    show($('csPreviewModal'), true);
    renderPreview();
  }

  function closePreview() {
    show($('csPreviewModal'), false);
  }

  function renderPreview() {
    const entry = gallery.list[gallery.position];
    if (!entry) return;
    $('csPreviewImage').src = entry.url;
    $('csPreviewName').textContent = entry.filename;
    $('csPreviewPos').textContent = gallery.position + 1 + ' / ' + gallery.list.length;
    $('csPreviewSelect').textContent = entry.selected ? 'SELECTED' : 'SELECT PHOTO';
  }

  function step(delta) {
    const next = gallery.position + delta;
    if (next < 0 || next >= gallery.list.length) return;
    gallery.position = next;
    renderPreview();
  }

  // ---- Project form ----

  let formMode = 'create';

  function updatePrice() {
    const n = parseInt($('csTotalImages').value, 10);
    $('csPrice').textContent = '₹' + calculateCloudPrice(Number.isNaN(n) ? 0 : n, Number($('csDuration').value));
  }

  function fillTypes(types, selected) {
    const choice = $('csEventType');
    choice.replaceChildren();
    choice.disabled = false;
    for (const t of types) {
      if (!t) continue;
      const option = el('option', '', t.FunctionName ?? '');
      option.value = String(t.FunctionId ?? '');
      choice.append(option);
    }
    if (selected !== undefined && selected !== null) choice.value = String(selected);
  }

  async function openForm(mode) {
    const p = projects.get(activeId);
    if (mode === 'edit' && !p) return;
    formMode = mode;
    const create = mode === 'create';
    $('csFormTitle').textContent = create ? 'New Project' : 'Edit Project';
    $('csFormSubmit').textContent = create ? 'Create Project' : 'Save Changes';
    $('csPartyName').value = create ? '' : String(p.name ?? '');
    $('csPartyDate').value = create ? '' : String(p.date ?? '');
    $('csTotalImages').value = '500';
    $('csDuration').value = '30';
    show($('csCreateOnly'), create);
    show($('csProjectModal'), true);
    updatePrice();
    const selected = create ? undefined : p.type;
    if (functionTypes) {
      fillTypes(functionTypes, selected);
      return;
    }
    const choice = $('csEventType');
    choice.replaceChildren(el('option', '', 'Loading functions...'));
    choice.disabled = true;
    try {
      const reply = await api().fetchEventType();
      const types = reply && Array.isArray(reply.functions) ? reply.functions : reply;
      if (!Array.isArray(types)) throw new Error('no function types');
      functionTypes = types;
      fillTypes(types, selected);
    } catch {
      choice.replaceChildren(el('option', '', 'Failed to load options'));
      choice.disabled = true;
    }
    updatePrice();
  }

  function closeForm() {
    show($('csProjectModal'), false);
  }

  async function submitForm() {
    const name = $('csPartyName').value.trim();
    const date = $('csPartyDate').value;
    const type = $('csEventType').disabled ? '' : $('csEventType').value;
    if (!name || !date || !type) {
      alert('Please fill in all required details!');
      return;
    }
    if (formMode === 'edit') return saveEdit(name, date, type);
    const button = $('csFormSubmit');
    const record = {
      id: Date.now(), name, date, type, limit: $('csTotalImages').value, expiry: $('csDuration').value, status: 'Created',
    };
    button.disabled = true;
    button.replaceChildren(icon('progress_activity', 'animate-spin'), document.createTextNode(' Creating Project...'));
    try {
      // Any answer means the cloud has the project: the form closes, so the
      // next Create cannot make a second one.
      const reply = await api().createCloudProject(record);
      putProject(Object.assign({}, record, { photos: 0, storageRaw: 0, folders: {}, uploadHistory: [] }));
      closeForm();
      renderSidebar();
      selectProject(String(record.id));
      const answer = reply && typeof reply === 'object' ? reply : {};
      if (typeof answer.page_error === 'string') alert('Project created, but its page could not be opened: ' + answer.page_error);
      try {
        engineOutcome(reply);
      } catch {
        alert('Project created on the server; it will appear here after the next Sync.');
      }
    } catch (err) {
      alert('Failed to create project: ' + errorText(err));
    } finally {
      button.disabled = false;
      button.textContent = 'Create Project';
    }
  }

  async function saveEdit(name, date, type) {
    const id = activeId;
    const p = projects.get(id);
    if (!p) return;
    try {
      engineOutcome(await api().updateCloudProject({ id: p.id, name, date, type }));
    } catch {
      alert('Failed to update project settings.');
      return;
    }
    Object.assign(p, { name, date, type });
    closeForm();
    renderSidebar();
    selectProject(id);
  }

  async function deleteProject(id) {
    const p = projects.get(id);
    if (!p) return;
    if (!(await window.showConfirm('Delete Project?', 'Are you sure?', 'danger'))) return;
    try {
      engineOutcome(await api().deleteCloudProject({ id: p.id }));
    } catch {
      alert('Failed to delete project.');
      return;
    }
    projects.delete(id);
    if (activeId === id) {
      activeId = null;
      showAccount();
    }
    renderSidebar();
  }

  // ---- Share dialog ----

  function applyShare(data) {
    if (!data || typeof data !== 'object' || !(data.qr_image || data.target_url)) return;
    const source = safeImageSource(data.qr_image);
    if (source) $('csQrImage').src = source;
    else $('csQrImage').removeAttribute('src');
    $('csShareLink').value = data.target_url == null ? '' : String(data.target_url);
    $('csSharePin').value = data.pin == null ? '' : String(data.pin);
  }

  async function openShare() {
    if (!projects.get(activeId)) return;
    show($('csShareLoader'), true);
    $('csShareLoader').textContent = 'Generating...';
    $('csQrImage').removeAttribute('src');
    $('csShareLink').value = 'Fetching secure link...';
    $('csSharePin').value = '';
    $('csSharePin').type = 'password';
    $('csPinToggle').textContent = 'Show';
    show($('csShareModal'), true);
    try {
      applyShare(await api().getQrCode(String(activeId)));
    } catch (err) {
      const text = errorText(err);
      const brace = text.indexOf('{');
      if (brace < 0) {
        $('csShareLink').value = 'Error loading link.';
      } else {
        try { applyShare(JSON.parse(text.slice(brace))); } catch { /* not JSON: nothing changes */ }
      }
    }
    show($('csShareLoader'), false);
  }

  function flash(button, text, cls, restore) {
    button.textContent = text;
    button.classList.add(cls);
    setTimeout(() => { button.textContent = restore; button.classList.remove(cls); }, 2000);
  }

  async function copyLink() {
    const link = $('csShareLink').value;
    if (!link || link.includes('Loading') || link.includes('Fetching')) {
      alert('Link abhi load nahi hua hai!');
      return;
    }
    const text = [
      '✨ *Pelnara Studio - PHOTO SELECTION* ✨', '',
      'Hello! Aapki wedding/event ki stunning memories ab online selection ke liye ready hain. Apne pasandida photos select karne ke liye niche diye gaye link par click karein:', '',
      '🔗 *Access Link:* ' + link,
      '🔐 *Security PIN:* `' + $('csSharePin').value + '`', '',
      '📌 *Note:* Yeh secure link sirf aapke liye hai, isliye ise kisi aur ke sath share na karein. Happy selecting! 📸',
    ].join('\n');
    try {
      await navigator.clipboard.writeText(text);
    } catch (err) {
      alert('Could not copy the link: ' + errorText(err));
      return;
    }
    flash($('csCopyLink'), 'COPIED!', 'text-green-400', 'COPY LINK');
  }

  function downloadQr() {
    const src = $('csQrImage').getAttribute('src');
    if (!src || src.includes('Loading') || src === location.href) {
      alert('QR code abhi load nahi hua hai!');
      return;
    }
    const link = el('a');
    link.href = src;
    link.download = 'Pelnara_QRCode.png';
    document.body.append(link);
    link.click();
    link.remove();
    flash($('csDownloadQr'), '✓ QR CODE DOWNLOADED!', 'text-green-400', 'Download QR Code');
  }

  // ---- Upload workspace ----

  function limitOf(p) {
    if (p.limit === undefined) return Infinity;
    return Number(p.limit === null || p.limit === '' ? 0 : p.limit);
  }

  // How many photos a folder may still add: the project's limit (500 when
  // it has none that reads as a number) less the photos it has.
  function uploadRoom(p) {
    const max = typeof p.limit === 'number' ? p.limit : Number.isFinite(Number(p.limit)) && p.limit !== '' && p.limit !== null ? Number(p.limit) : 500;
    const already = typeof p.photos === 'number' ? p.photos : 0;
    return { max, already, remaining: Math.max(0, max - already) };
  }

  async function enterUpload() {
    const p = projects.get(activeId);
    if (!p) {
      alert('Select a project first!');
      return;
    }
    if (Number(p.photos) >= limitOf(p)) {
      alert('You cannot upload more than max limit.');
      return;
    }
    if (!p.payment_status) {
      try {
        await api().paymentCheckOutById(String(activeId));
      } catch (err) {
        alert('Could not open the checkout: ' + errorText(err));
      }
      return;
    }
    $('csUploadTitle').textContent = p.name ?? '';
    $('csUploadSideName').textContent = p.name ?? '';
    upload.view = 'list';
    show($('csDashboard'), false);
    show($('csUploadView'), true);
    renderShownFolder();
  }

  async function chooseFolder() {
    if (upload.uploading) return;
    const p = projects.get(activeId);
    if (!p) return;
    const folder = await api().selectFolder();
    if (!folder) return;
    const { max, already, remaining } = uploadRoom(p);
    if (already >= max) {
      alert(['You cannot upload more than max limit.', '', '• Max Limit: ' + max, '• Already Uploaded: ' + already,
        '• Remaining Limit: 0'].join('\n'));
      return;
    }
    let scan;
    try {
      scan = await api().scanFolder(folder);
    } catch {
      return;
    }
    if (!scan || typeof scan !== 'object') return;
    let count = 0;
    for (const value of Object.values(scan)) count += photosOf(value).length;
    if (count > remaining) {
      alert(['You cannot upload more than max limit.', '', '• Remaining Limit: ' + remaining, '• You Selected: ' + count,
        '', 'Please select fewer photos.'].join('\n'));
      return;
    }
    buildQueue(folder, scan);
  }

  function photosOf(value) {
    if (!value || typeof value !== 'object') return [];
    const list = Array.isArray(value.images) ? value.images : value.files;
    return Array.isArray(list) ? list : [];
  }

  function newNode(name, depth) {
    return { name, children: {}, files: [], uploadedCount: 0, depth };
  }

  // The queue of a scanned folder: its tree of folders from the chosen one
  // down, each with its photos, the folder paths in drawing order (each
  // level by name) and the totals.
  function queueTree(folder, scan) {
    const rootName = String(folder).split(/[\\/]/).filter(Boolean).pop() || 'Project Folder';
    const root = newNode(rootName, 0);
    let next = 0;
    let totalMB = 0;
    for (const [relative, value] of Object.entries(scan)) {
      const clean = String(relative).replace(/\\/g, '/');
      let node = root;
      if (!ROOT_NAMES.includes(clean)) {
        for (const part of clean.split('/').filter(Boolean)) {
          if (!node.children[part]) node.children[part] = newNode(part, node.depth + 1);
          node = node.children[part];
        }
      }
      for (const photo of photosOf(value)) {
        const sizeMB = Number(photo.size ?? photo.s ?? 0) || 0;
        totalMB += sizeMB;
        node.files.push({ id: 'img_' + next++, name: String(photo.n ?? ''), sizeMB, status: 'Pending', uploadDate: '--', timeTaken: '--' });
      }
    }
    const nodes = new Map();
    const paths = [];
    const walk = (node, nodePath) => {
      nodes.set(nodePath, node);
      paths.push(nodePath);
      for (const name of Object.keys(node.children).sort((a, b) => a.localeCompare(b))) {
        walk(node.children[name], nodePath + '/' + name);
      }
    };
    walk(root, rootName);
    return { root, nodes, paths, queued: next, totalMB };
  }

  function buildQueue(folder, scan) {
    const { root, nodes, paths, queued, totalMB } = queueTree(folder, scan);
    upload.folder = folder;
    upload.root = root;
    upload.nodes = nodes;
    upload.paths = paths;
    upload.queued = queued;
    upload.totalMB = totalMB;
    upload.reported = new Set();
    renderTree();
    setCounters(0);
    $('csTotalSize').textContent = formatSize(totalMB);
    show($('csDropZone'), false);
    show($('csQueue'), true);
    $('csStartSyncBtn').disabled = false;
    $('csUploadMessage').textContent = '';
    showFolder(upload.paths[0]);
  }

  function renderTree(highlight) {
    const tree = $('csFolderTree');
    tree.replaceChildren();
    for (const nodePath of upload.paths) {
      const node = upload.nodes.get(nodePath);
      const item = el('li', 'cs-tree-node flex items-center gap-1 p-1 rounded cursor-pointer' +
        (nodePath === highlight ? ' bg-blue-900 cs-highlight' : '') + (nodePath === upload.shownPath ? ' font-bold' : ''));
      item.dataset.path = nodePath;
      item.append(icon(node.depth === 0 ? 'folder_open' : 'folder'), el('span', 'flex-1 truncate', node.name),
        el('span', 'cs-tree-badge text-xs', node.uploadedCount + ' / ' + node.files.length));
      item.addEventListener('click', () => showFolder(nodePath));
      tree.append(item);
    }
  }

  function showFolder(nodePath) {
    const node = upload.nodes.get(nodePath);
    upload.shownPath = nodePath || null;
    upload.shownFiles = node ? node.files : [];
    upload.rendered = 0;
    $('csFolderShownName').textContent = node ? nodePath : 'No Folder';
    renderTree(highlighted);
    renderShownFolder();
  }

  function renderShownFolder() {
    const list = upload.view === 'list';
    show($('csListView'), list && upload.shownFiles.length > 0);
    show($('csThumbView'), !list && upload.shownFiles.length > 0);
    $('csListBody').replaceChildren();
    $('csThumbView').replaceChildren();
    upload.rendered = 0;
    // A folder or view shown anew starts at its top.
    $('csQueue').scrollTop = 0;
    const empty = $('csQueueEmpty');
    if (!upload.root) {
      empty.textContent = 'No folders dropped yet.';
      show(empty, true);
      return;
    }
    empty.textContent = 'No images found here.';
    show(empty, upload.shownFiles.length === 0);
    renderMore(list ? 100 : 50);
  }

  function renderMore(count) {
    const end = Math.min(upload.shownFiles.length, upload.rendered + count);
    for (let i = upload.rendered; i < end; i++) {
      const entry = upload.shownFiles[i];
      if (upload.view === 'list') $('csListBody').append(listRow(entry));
      else $('csThumbView').append(thumbCard(entry));
    }
    upload.rendered = end;
  }

  function statusLook(entry) {
    if (entry.status === 'ALREADY SYNCED') return ['ALREADY SYNCED', 'text-teal-400'];
    if (entry.status === 'Uploaded') return ['UPLOADED', 'text-green-400'];
    if (entry.status === 'Failed') return ['Failed', 'text-red-400'];
    return ['Pending', 'text-gray-400'];
  }

  const isDone = (entry) => entry.status === 'Uploaded' || entry.status === 'ALREADY SYNCED';

  function listRow(entry) {
    const row = el('tr', 'cs-row');
    row.dataset.id = entry.id;
    const [label, cls] = statusLook(entry);
    const bar = el('div', 'h-1 bg-green-500 ' + (isDone(entry) ? 'w-full' : 'w-0'));
    const status = el('td', 'cs-status ' + cls);
    status.append(el('span', '', label), bar);
    row.append(el('td', 'cs-name', entry.name), el('td', '', formatSize(entry.sizeMB)), el('td', '', '--'),
      el('td', 'cs-date', entry.uploadDate), el('td', 'cs-time', entry.timeTaken), status);
    return row;
  }

  // A card's picture loads when it comes within 800 pixels of the queue's view.
  let lazyPictures = null;
  function watchPicture(img) {
    if (!lazyPictures) {
      lazyPictures = new IntersectionObserver((seen) => {
        for (const item of seen) {
          if (!item.isIntersecting) continue;
          item.target.src = item.target.dataset.src;
          lazyPictures.unobserve(item.target);
        }
      }, { root: $('csQueue'), rootMargin: '800px' });
    }
    lazyPictures.observe(img);
  }

  function thumbCard(entry) {
    const card = el('div', 'cs-thumb relative rounded bg-gray-800 p-1');
    card.dataset.id = entry.id;
    const img = el('img', 'w-full h-24 object-cover');
    img.alt = '';
    const below = upload.shownPath.split('/').slice(1);
    img.dataset.src = api().convertSrc([upload.folder, ...below, entry.name].join('/'));
    watchPicture(img);
    const [label, cls] = statusLook(entry);
    const bar = el('div', 'h-1 bg-green-500 ' + (isDone(entry) ? 'w-full' : 'w-0'));
    card.append(img, el('p', 'text-xs truncate', entry.name), el('p', 'text-xs', formatSize(entry.sizeMB)),
      el('p', 'cs-status text-xs ' + cls, label), bar);
    if (isDone(entry)) {
      const overlay = el('div', 'cs-done absolute top-1 right-1');
      overlay.append(icon(entry.status === 'ALREADY SYNCED' ? 'cloud_done' : 'check_circle'));
      card.append(overlay);
    }
    return card;
  }

  function onQueueScroll() {
    const box = $('csQueue');
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 200 && upload.rendered < upload.shownFiles.length) {
      renderMore(upload.view === 'list' ? 100 : 40);
    }
  }

  function setCounters(uploaded) {
    if (uploaded > upload.queued) upload.queued = uploaded;
    const pending = Math.max(0, upload.queued - uploaded);
    $('csTotalQueued').textContent = String(upload.queued);
    $('csUploadedCount').textContent = String(uploaded);
    $('csPendingCount').textContent = String(pending);
    $('csFooterPending').textContent = String(pending);
    const percent = upload.queued > 0 ? Math.round((uploaded / upload.queued) * 100) : 0;
    $('csMasterBar').style.width = percent + '%';
    $('csMasterPercent').textContent = percent + '%';
  }

  let highlighted = null;

  // The queue's folder a progress entry names: the same path, one ending in
  // it or one it ends in; else the chosen folder.
  function matchFolder(paths, folderPath) {
    const clean = String(folderPath ?? '').replace(/\\/g, '/').replace(/^\/+/, '');
    const found = paths.find((p) => p === clean || p.endsWith('/' + clean) || clean.endsWith('/' + p));
    return found || paths[0];
  }

  function applyProgress(entry, totalUploaded) {
    if (!entry || typeof entry !== 'object') return;
    const folderPath = matchFolder(upload.paths, entry.folder_path);
    highlighted = folderPath;
    setCounters(Number(totalUploaded) || 0);
    const node = upload.nodes.get(folderPath);
    const item = node && node.files.find((f) => f.name === entry.file_id);
    if (item && !upload.reported.has(item.id)) {
      upload.reported.add(item.id);
      item.status = entry.upload_type === 'Skipped' ? 'ALREADY SYNCED' : 'Uploaded';
      item.uploadDate = new Date().toLocaleTimeString();
      item.timeTaken = '0.8s';
      node.uploadedCount += 1;
      const drawn = document.querySelector(`#csQueue [data-id="${item.id}"]`);
      if (drawn) drawn.replaceWith(upload.view === 'list' ? listRow(item) : thumbCard(item));
    }
    renderTree(highlighted);
  }

  // Photos the Engine gave up on: each queued photo of that name that was not
  // reported uploaded reads "Failed".
  function markFailed(names) {
    const failed = new Set(names.map(String));
    for (const node of upload.nodes.values()) {
      for (const item of node.files) {
        if (upload.reported.has(item.id) || !failed.has(item.name)) continue;
        item.status = 'Failed';
        const drawn = document.querySelector(`#csQueue [data-id="${item.id}"]`);
        if (drawn) drawn.replaceWith(upload.view === 'list' ? listRow(item) : thumbCard(item));
      }
    }
  }

  function setUploadButtons(enabled) {
    for (const id of ['csUploadBack', 'csStartSyncBtn', 'csAddFolderBtn', 'csClearQueueBtn']) $(id).disabled = !enabled;
  }

  function stopPolling() {
    if (upload.poller) upload.poller.stop();
    upload.poller = null;
  }

  function finishUpload(message, failedCount = 0) {
    stopPolling();
    upload.uploading = false;
    setUploadButtons(true);
    const button = $('csStartSyncBtn');
    button.classList.remove('bg-green-600', 'bg-red-600');
    if (message) {
      button.textContent = 'Start Sync';
      $('csUploadMessage').textContent = message;
      return;
    }
    if (failedCount > 0) {
      button.replaceChildren(icon('error'), document.createTextNode(' ' + failedCount + ' NOT UPLOADED'));
      button.classList.add('bg-red-600');
    } else {
      button.replaceChildren(icon('check'), document.createTextNode(' SYNC DONE'));
      button.classList.add('bg-green-600');
    }
    highlighted = null;
    renderTree(null);
  }

  async function startSync() {
    const p = projects.get(activeId);
    if (!p || !upload.folder || upload.uploading) return;
    upload.uploading = true;
    const button = $('csStartSyncBtn');
    button.classList.remove('bg-green-600', 'bg-red-600');
    // Photos that failed last time are tried again.
    let retried = false;
    for (const node of upload.nodes.values()) {
      for (const item of node.files) {
        if (item.status !== 'Failed') continue;
        item.status = 'Pending';
        retried = true;
      }
    }
    if (retried) renderShownFolder();
    button.replaceChildren(icon('progress_activity', 'animate-spin'), document.createTextNode(' SYNCING...'));
    setUploadButtons(false);
    $('csUploadMessage').textContent = '';
    const projectId = String(activeId);
    try {
      engineOutcome(await api().startCloudSync({
        project_id: projectId, main_path: upload.folder, party_name: p.name, function_date: p.date,
      }));
    } catch (err) {
      finishUpload('Upload could not start: ' + errorText(err));
      return;
    }
    // Each check waits for the one before; a few failed checks in a row end the upload.
    const onAnswer = (reply) => {
      const recent = reply && Array.isArray(reply.recently_uploaded) ? reply.recently_uploaded : [];
      if (reply && reply.status === 'syncing' && recent.length > 0) {
        for (const entry of recent) {
          const folder = entry && ROOT_NAMES.includes(entry.folder_path ?? '') ? upload.paths[0] : entry && entry.folder_path;
          applyProgress(Object.assign({}, entry, { folder_path: folder }), reply.total_uploaded);
        }
        if (Number(reply.total_uploaded) >= upload.queued) {
          finishUpload();
          return true;
        }
      } else if (reply && reply.status === 'completed') {
        for (const entry of recent) applyProgress(entry, reply.total_uploaded);
        const failed = Array.isArray(reply.failed_files) ? reply.failed_files : [];
        markFailed(failed);
        finishUpload(null, failed.length);
        return true;
      }
      return false;
    };
    const onFailure = (err, failures) => {
      if (failures < MAX_FAILED_POLLS) return false;
      finishUpload('Upload status lost after ' + failures + ' failed checks: ' + errorText(err));
      return true;
    };
    upload.poller = window.toolkit.poll({
      period: POLL_MS, chained: true, ask: () => api().getSyncStatus(projectId), onAnswer, onFailure,
    });
  }

  function emptyQueue() {
    upload.folder = null;
    upload.root = null;
    upload.paths = [];
    upload.nodes = new Map();
    upload.queued = 0;
    upload.totalMB = 0;
    upload.shownPath = null;
    upload.shownFiles = [];
    upload.reported = new Set();
    highlighted = null;
    renderTree(null);
    setCounters(0);
    $('csTotalSize').textContent = formatSize(0);
    $('csFolderShownName').textContent = 'No Folder';
    const button = $('csStartSyncBtn');
    button.textContent = 'Start Sync';
    button.classList.remove('bg-green-600', 'bg-red-600');
    button.disabled = true;
    $('csUploadMessage').textContent = '';
    renderShownFolder();
  }

  function backFromUpload() {
    if (upload.uploading) {
      alert('Upload running. Please wait!');
      return;
    }
    emptyQueue();
    show($('csDropZone'), false);
    show($('csQueue'), true);
    show($('csUploadView'), false);
    show($('csDashboard'), true);
    if (activeId) selectProject(activeId);
  }

  function clearQueue() {
    if (upload.uploading) {
      alert('Sync process abhi chal raha hai! Please khatam hone ka intezaar karein.');
      return;
    }
    emptyQueue();
    show($('csDropZone'), true);
    show($('csQueue'), false);
  }

  // ---- Sync and extract ----

  async function reloadProjects() {
    try {
      const list = await api().getCloudProjects();
      photoBaseUrl = String((await api().getBaseUrl()) || '');
      projects.clear();
      if (Array.isArray(list)) for (const record of list) if (record && record.id != null) putProject(record);
      renderSidebar();
      if (activeId && projects.has(activeId)) selectProject(activeId);
      else {
        activeId = null;
        showAccount();
      }
      await loadCounters();
    } catch { /* the sync itself went through; the list stays as it was */ }
  }

  async function serverSync() {
    const button = $('csSyncBtn');
    button.disabled = true;
    $('csSyncIcon').classList.add('animate-spin');
    try {
      const reply = await api().manualServerSync();
      if (!reply || reply.success !== true) throw new Error('the sync did not succeed');
      await reloadProjects();
      const n = Number(reply.updated_count) || 0;
      if (n > 0) notify('success', 'Successfully synced ' + n + ' photos and projects!');
      else notify('info', 'Projects & data synchronized. Everything is up to date.');
    } catch {
      notify('danger', 'Sync failed. Check your internet connection.');
    } finally {
      button.disabled = false;
      $('csSyncIcon').classList.remove('animate-spin');
    }
  }

  function setExtractProgress(current, total) {
    const percent = total > 0 ? Math.round((current / total) * 100) : 0;
    $('csExtractCount').textContent = current + ' / ' + total;
    $('csExtractBar').style.width = percent + '%';
    $('csExtractPercent').textContent = percent + '%';
  }

  async function extractSelected() {
    const folder = await api().selectFolder();
    if (!folder) return;
    $('csExtractStatus').textContent = '⏳ Scanning files...';
    setExtractProgress(0, 0);
    show($('csExtractModal'), true);
    let unlisten = null;
    try {
      unlisten = await api().onProgress((e) => {
        if (!e) return;
        $('csExtractStatus').textContent = 'Copying: ' + String(e.file ?? '');
        setExtractProgress(Number(e.current) || 0, Number(e.total) || 0);
      });
      await api().extractSelectedImages(folder);
      $('csExtractStatus').textContent = '✅ Done! Images copied successfully.';
      $('csExtractBar').style.width = '100%';
      $('csExtractPercent').textContent = '100%';
      setTimeout(() => show($('csExtractModal'), false), 2000);
    } catch (err) {
      $('csExtractStatus').textContent = '❌ Error: ' + errorText(err);
      setTimeout(() => show($('csExtractModal'), false), 4000);
    } finally {
      if (typeof unlisten === 'function') unlisten();
    }
  }

  // ---- Wiring ----

  function bindOnce() {
    if (started) return;
    started = true;
    const on = (id, event, handler) => $(id).addEventListener(event, handler);
    on('csHeading', 'click', () => { closePreview(); showAccount(); });
    on('csSyncBtn', 'click', serverSync);
    on('csNewProjectBtn', 'click', () => openForm('create'));
    on('csEditBtn', 'click', () => openForm('edit'));
    on('csFormCancel', 'click', closeForm);
    on('csFormSubmit', 'click', submitForm);
    on('csTotalImages', 'input', updatePrice);
    on('csDuration', 'input', updatePrice);
    on('csDuration', 'change', updatePrice);
    on('csShareBtn', 'click', openShare);
    on('csShareClose', 'click', () => show($('csShareModal'), false));
    on('csCopyLink', 'click', copyLink);
    on('csDownloadQr', 'click', downloadQr);
    on('csPinToggle', 'click', () => {
      const pin = $('csSharePin');
      pin.type = pin.type === 'password' ? 'text' : 'password';
      $('csPinToggle').textContent = pin.type === 'password' ? 'Show' : 'Hide';
    });
    on('csUploadBtn', 'click', enterUpload);
    on('csDropZone', 'click', chooseFolder);
    on('csAddFolderBtn', 'click', chooseFolder);
    on('csStartSyncBtn', 'click', startSync);
    on('csUploadBack', 'click', backFromUpload);
    on('csClearQueueBtn', 'click', clearQueue);
    on('csQueue', 'scroll', onQueueScroll);
    on('csListViewBtn', 'click', () => { upload.view = 'list'; renderShownFolder(); });
    on('csThumbViewBtn', 'click', () => { upload.view = 'thumb'; renderShownFolder(); });
    on('csExtractBtn', 'click', extractSelected);
    on('csGalleryBack', 'click', () => selectProject(activeId));
    for (const b of document.querySelectorAll('#csGalleryView .cs-filter')) {
      b.addEventListener('click', () => { gallery.filter = b.dataset.filter; renderGallery(); });
    }
    on('csPreviewPrev', 'click', () => step(-1));
    on('csPreviewNext', 'click', () => step(1));
    on('csPreviewClose', 'click', closePreview);
    on('csPreviewSelect', 'click', () => {
      const entry = gallery.list[gallery.position];
      if (!entry) return;
      entry.selected = !entry.selected;
      renderPreview();
      renderGallery();
    });
    // The arrows step through the preview only while it is open.
    document.addEventListener('keydown', (e) => {
      if (!previewOpen() || (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight')) return;
      e.preventDefault();
      step(e.key === 'ArrowLeft' ? -1 : 1);
    });
  }

  window.cloudStudio = {
    formatSize, calculateCloudPrice, engineOutcome, safeImageSource, orderProjects, isSelectedPhoto, projectPhotos,
    groupFolders, limitOf, uploadRoom, photosOf, queueTree, statusLook, isDone, matchFolder,
  };
  Object.assign(window, { initCloudStudio });
})();
