// The Converter screen: a queue of PSD files with their sizes and previews,
// converted to JPEG or PNG by one Engine task that the page polls. Its
// handlers are bound to the screen's own controls only. Nothing here is
// called by name from elsewhere, so nothing is exported.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;

  const POLL_MS = 800;
  // Each preview decodes a whole document in the back end: a few at a time.
  const PREVIEWS_IN_FLIGHT = 3;
  const UNKNOWN_SIZE = '3.5 MB';
  const SOURCE = 'source';
  const CUSTOM = 'custom';

  let fileQueue = [];
  let sortChoice = 'name-asc';
  let nextKey = 1;

  const lastSeparator = (path) => Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  const nameOf = (path) => path.slice(lastSeparator(path) + 1);
  function extensionOf(name) {
    const dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  }

  // The folder a file lies in; a file at a root gives the root itself
  // ("/", "C:\"), never an empty or drive-relative text.
  function folderOf(path) {
    const cut = lastSeparator(path);
    if (cut < 0) return null;
    const folder = path.slice(0, cut);
    if (folder === '' || /^[A-Za-z]:$/.test(folder)) return folder + path[cut];
    return folder;
  }

  // --- Queue display ---

  function stateOf(status) {
    if (status === 'success') return { word: 'DONE', text: 'text-green-400', border: 'border-green-500' };
    if (status === 'error') return { word: 'FAILED', text: 'text-red-400', border: 'border-red-500' };
    return { word: 'PENDING', text: 'text-yellow-400', border: 'border-neutral-700' };
  }

  function icon(name, extra = '') {
    const span = document.createElement('span');
    span.className = 'material-symbols-rounded ' + extra;
    span.textContent = name;
    return span;
  }

  function previewOf(item) {
    const box = document.createElement('div');
    box.className = 'converter-preview flex h-32 items-center justify-center overflow-hidden rounded bg-neutral-900';
    if (item.previewUrl === null) {
      box.append(icon('progress_activity', 'converter-spinner animate-spin text-neutral-500'));
    } else if (item.previewUrl === 'error') {
      box.append(icon('broken_image', 'converter-broken text-red-400'));
    } else {
      const img = document.createElement('img');
      img.className = 'h-full w-full object-contain';
      img.alt = item.name;
      img.src = item.previewUrl;
      box.append(img);
    }
    return box;
  }

  function cardOf(item, index) {
    const state = stateOf(item.status);
    const card = document.createElement('div');
    card.className = `converter-card relative flex flex-col gap-1 rounded border-2 bg-neutral-800 p-2 ${state.border}`;
    card.dataset.key = String(item.key);
    card.dataset.status = item.status;
    card.draggable = true;

    const top = document.createElement('div');
    top.className = 'flex items-center justify-between text-xs text-neutral-400';
    const position = document.createElement('span');
    position.className = 'converter-position';
    position.textContent = '#' + (index + 1);
    const remove = document.createElement('button');
    remove.className = 'converter-remove hover:text-red-400';
    remove.title = 'Remove';
    remove.append(icon('close', 'text-sm'));
    top.append(position, remove);

    const name = document.createElement('p');
    name.className = 'converter-name truncate text-xs font-semibold';
    name.textContent = item.name;
    name.title = item.path;
    const size = document.createElement('p');
    size.className = 'converter-size text-xs text-neutral-400';
    size.textContent = item.size;
    const word = document.createElement('span');
    word.className = `converter-state text-xs font-bold ${state.text}`;
    word.textContent = state.word;
    if (item.message) word.title = item.message;

    card.append(top, previewOf(item), name, size, word);
    return card;
  }

  function renderQueue() {
    const grid = $('converterGrid');
    if (!grid) return;
    $('converterCount').textContent = `${fileQueue.length} Items`;
    $('converterEmpty').classList.toggle('hidden', fileQueue.length > 0);
    grid.replaceChildren(...fileQueue.map(cardOf));
  }

  // --- Order ---

  const sizeNumber = (item) => parseFloat(item.size);
  function bySize(a, b) {
    const x = sizeNumber(a);
    const y = sizeNumber(b);
    return Number.isNaN(x) || Number.isNaN(y) ? 0 : x - y;
  }
  const COMPARE = {
    'name-asc': (a, b) => a.name.localeCompare(b.name),
    'name-desc': (a, b) => b.name.localeCompare(a.name),
    'size-asc': bySize,
    'size-desc': (a, b) => bySize(b, a),
  };

  function sortQueue() {
    const compare = COMPARE[sortChoice];
    if (compare) fileQueue.sort(compare);
  }

  function chooseSort(choice) {
    sortChoice = COMPARE[choice] ? choice : null;
    sortQueue();
    renderQueue();
  }

  // A card dropped on another takes that card's place; the order is then
  // the user's own until a sort entry is chosen again.
  function moveItem(fromKey, toKey) {
    const from = fileQueue.findIndex((i) => i.key === fromKey);
    const to = fileQueue.findIndex((i) => i.key === toKey);
    if (from < 0 || to < 0 || from === to) return;
    const [moved] = fileQueue.splice(from, 1);
    fileQueue.splice(to, 0, moved);
    sortChoice = null;
    $('converterSort').value = '';
    renderQueue();
  }

  function removeItem(key) {
    fileQueue = fileQueue.filter((i) => i.key !== key);
    renderQueue();
  }

  function clearQueue() {
    fileQueue = [];
    renderQueue();
  }

  // --- Sizes and previews ---

  const previewsWaiting = [];
  let previewsRunning = 0;

  function pumpPreviews() {
    while (previewsRunning < PREVIEWS_IN_FLIGHT && previewsWaiting.length > 0) {
      const item = previewsWaiting.shift();
      if (!fileQueue.includes(item)) continue;
      previewsRunning += 1;
      Promise.resolve()
        .then(() => api().getPsdThumbnail(item.path))
        .then((url) => {
          item.previewUrl = typeof url === 'string' && url.startsWith('data:image/') ? url : 'error';
        }, () => {
          item.previewUrl = 'error';
        })
        .finally(() => {
          previewsRunning -= 1;
          renderQueue();
          pumpPreviews();
        });
    }
  }

  // Every queued item gets its preview asked for once.
  function requestPreviews() {
    for (const item of fileQueue) {
      if (!item.path || item.previewAsked) continue;
      item.previewAsked = true;
      previewsWaiting.push(item);
    }
    pumpPreviews();
  }

  function requestSize(item) {
    Promise.resolve()
      .then(() => api().getFileSize(item.path))
      .then((size) => { item.size = size == null ? UNKNOWN_SIZE : String(size); }, () => { item.size = UNKNOWN_SIZE; })
      .then(renderQueue);
  }

  // --- Adding ---

  function handleFiles(paths) {
    const added = [];
    for (const raw of paths) {
      const path = String(raw);
      const name = nameOf(path);
      if (extensionOf(name) !== 'psd') {
        console.warn('Skipped, not a PSD file:', path);
        continue;
      }
      const item = { key: nextKey++, name, path, size: 'Calculating...', status: 'pending', previewUrl: null };
      fileQueue.push(item);
      added.push(item);
    }
    added.forEach(requestSize);
    if (added.length > 0) {
      sortQueue();
      renderQueue();
    }
    requestPreviews();
  }

  async function addFiles() {
    let picked;
    try {
      picked = await api().openFileDialog(['psd'], 'Photoshop Files');
    } catch (err) {
      console.error('Open dialog failed:', err);
      return;
    }
    if (!picked) return;
    handleFiles(Array.isArray(picked) ? picked : [picked]);
  }

  async function addFolder() {
    let folder;
    let entries;
    try {
      folder = await api().selectFolder();
      if (!folder) return;
      entries = await api().readDir(folder, { recursive: true });
    } catch (err) {
      console.error('Cannot list the folder:', err);
      return;
    }
    const separator = folder.includes('\\') ? '\\' : '/';
    const prefix = folder.endsWith(separator) ? folder : folder + separator;
    const queued = new Set(fileQueue.map((i) => i.path));
    const paths = (Array.isArray(entries) ? entries : [])
      .filter((e) => e && typeof e.name === 'string' && !e.isDirectory && e.name.toLowerCase().endsWith('.psd'))
      .map((e) => prefix + e.name)
      .filter((p) => !queued.has(p));
    if (paths.length === 0) {
      window.alert('Koi nayi PSD file nahi mili.');
      return;
    }
    handleFiles(paths);
  }

  // The web view gives dropped files no path, so a drop from the desktop
  // adds only what does carry one.
  function dropFiles(e) {
    const files = e.dataTransfer ? [...e.dataTransfer.files] : [];
    const paths = files.map((f) => f.path).filter((p) => typeof p === 'string' && p);
    if (paths.length > 0) handleFiles(paths);
  }

  // --- Destination ---

  async function destinationChanged() {
    const select = $('converterDestination');
    if (select.value !== CUSTOM) return;
    let folder = null;
    try {
      folder = await api().selectFolder();
    } catch (err) {
      console.error('Folder dialog failed:', err);
    }
    if (typeof folder !== 'string' || !folder) {
      select.value = SOURCE;
      return;
    }
    if (![...select.options].some((o) => o.value === folder)) select.add(new Option(folder, folder));
    select.value = folder;
  }

  function chosenFolder() {
    const value = $('converterDestination').value;
    return value === SOURCE || value === CUSTOM ? null : value;
  }

  // --- Converting ---

  function showProgress(text, percent) {
    $('converterOverlay').classList.remove('hidden');
    $('converterOverlay').classList.add('flex');
    $('converterProgressText').textContent = text;
    if (percent !== undefined) $('converterProgressBar').style.width = percent + '%';
  }

  function hideOverlayLater(ms) {
    setTimeout(() => {
      $('converterOverlay').classList.add('hidden');
      $('converterOverlay').classList.remove('flex');
      $('converterProgressBar').style.width = '0%';
    }, ms);
  }

  function markAll(items, status) {
    for (const item of items) item.status = status;
    renderQueue();
  }

  function failed(items, text) {
    markAll(items, 'error');
    showProgress('Conversion failed!' + text);
    $('converterSummary').textContent = 'Conversion failed.';
    hideOverlayLater(1500);
  }

  // The task's results are one per file, in the order sent.
  function finish(record, items) {
    const results = Array.isArray(record.results) ? record.results : [];
    let failures = 0;
    items.forEach((item, i) => {
      const result = results[i];
      if (result && result.status === 'success') {
        item.status = 'success';
        item.message = null;
      } else {
        item.status = 'error';
        item.message = result && result.message ? String(result.message) : 'No result for this file';
        failures += 1;
      }
    });
    renderQueue();
    const summary = failures === 0
      ? 'All files converted successfully!'
      : `${items.length - failures} of ${items.length} files converted, ${failures} failed.`;
    showProgress(summary, 100);
    $('converterSummary').textContent = summary;
    hideOverlayLater(1000);
  }

  // Each check waits for the one before; a failed check is logged and tried
  // again, a task that reports an error or completes ends the polling.
  function poll(taskId, items) {
    const onAnswer = (record) => {
      if (!record || typeof record !== 'object' || record.status === 'error') {
        const message = record && record.message ? String(record.message) : 'No progress record';
        console.error('Conversion task:', message);
        failed(items, message);
        return true;
      }
      if (record.status === 'complete') {
        finish(record, items);
        return true;
      }
      const current = Number(record.current);
      const total = Number(record.total);
      if (current > 0 && total > 0) {
        showProgress(`Converting (${current}/${total}): ${record.file}`, Math.round((current / total) * 100));
        items.forEach((item, i) => {
          if (i < current - 1) item.status = 'success';
          else if (i === current - 1) item.status = 'processing';
        });
        renderQueue();
      }
      return false;
    };
    const onFailure = (err) => {
      console.error('Progress check failed:', err);
      return false;
    };
    window.toolkit.poll({ period: POLL_MS, chained: true, ask: () => api().checkPsdProgress(taskId), onAnswer, onFailure });
  }

  async function startConversion() {
    if (fileQueue.length === 0) return;
    const items = fileQueue.slice();
    for (const item of items) item.message = null;
    showProgress('', 0);
    try {
      const files = items.map((i) => i.path);
      const destination = chosenFolder() || folderOf(files[0]);
      if (!destination) throw new Error('No folder to write into for ' + files[0]);
      const format = $('converterFormat').value;
      showProgress(`Starting conversion for ${files.length} files...`);
      $('converterSummary').textContent = '';
      renderQueue();
      const reply = await api().startPsdConversion({ files, destination, format });
      if (!reply || reply.status !== 'success') throw new Error('Failed to get task ID from Engine');
      poll(reply.task_id, items);
    } catch (err) {
      console.error('Conversion failed:', err);
      failed(items, err instanceof Error ? 'Error: ' + err.message : String(err));
    }
  }

  // --- Binding ---

  function bindGrid(grid) {
    let dragged = null;
    const keyOf = (el) => Number(el.closest('.converter-card').dataset.key);
    grid.addEventListener('click', (e) => {
      const button = e.target.closest('.converter-remove');
      if (button) removeItem(keyOf(button));
    });
    grid.addEventListener('dragstart', (e) => {
      const card = e.target.closest('.converter-card');
      if (!card) return;
      dragged = keyOf(card);
      if (e.dataTransfer) e.dataTransfer.setData('text/plain', String(dragged));
    });
    grid.addEventListener('dragover', (e) => { if (e.target.closest('.converter-card')) e.preventDefault(); });
    grid.addEventListener('drop', (e) => {
      const card = e.target.closest('.converter-card');
      if (!card || dragged === null) return;
      e.preventDefault();
      e.stopPropagation();
      moveItem(dragged, keyOf(card));
      dragged = null;
    });
    grid.addEventListener('dragend', () => { dragged = null; });
  }

  function bind() {
    if (!$('converterScreen')) return;
    $('converterAddFiles').addEventListener('click', addFiles);
    $('converterAddFolder').addEventListener('click', addFolder);
    $('converterClearAll').addEventListener('click', clearQueue);
    $('converterClearQueue').addEventListener('click', clearQueue);
    $('converterStart').addEventListener('click', startConversion);
    $('converterSort').addEventListener('change', (e) => chooseSort(e.target.value));
    $('converterDestination').addEventListener('change', destinationChanged);
    const area = $('converterQueueArea');
    area.addEventListener('dragover', (e) => e.preventDefault());
    area.addEventListener('drop', (e) => {
      e.preventDefault();
      dropFiles(e);
    });
    bindGrid($('converterGrid'));
  }

  function setUp() {
    fileQueue = [];
    sortChoice = 'name-asc';
    $('converterSort').value = 'name-asc';
    $('converterEmptyTitle').textContent = 'Drop PSD Files Here';
    $('converterEmptyText').textContent = 'Extract layers and artboards to JPG/PNG';
    renderQueue();
  }

  bind();
  if ($('converterScreen')) setTimeout(setUp, 100);
})();
