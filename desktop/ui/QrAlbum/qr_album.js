// QR Album screen: the album list with its summary and share dialog, the
// create form (photographer, function, song, covers and sheets), the edit
// form with drag reordering, the photographer directory and its dialog, and
// the upload progress panel fed by "upload-progress". The frame calls
// loadQrAlbums on every click of the tab; the pure parts (dates, addresses,
// sheet order, progress, the directory's texts) are on window.qrAlbum.
// Every text from the cloud or the disk goes in as text.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const { element, show, markEmptyDate } = window.toolkit;

  const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp'];
  const SHEET_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp', 'psd'];
  const NO_SONG_CHOSEN = 'कृपया पहले सूची से कोई गाना (Song) चुनें!';
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  // Page state for the life of the main window.
  let lastAlbums = null;
  let songs = [];
  let playing = null; // { item, src }
  let deletedSheets = [];
  let storageBase = null; // promise of the object storage's public base
  const covers = { front: null, back: null };
  let sheets = [];
  let editSortable = null;

  // --- views and overlay ---

  const VIEWS = ['qrListView', 'qrCreateForm', 'qrEditForm', 'qrDirectoryView'];
  function showView(id) {
    for (const view of VIEWS) show($(view), view === id);
  }

  function busy(title = 'Syncing Data...', subtitle = 'Connecting to cloud server...') {
    $('qrBusyTitle').textContent = title;
    $('qrBusySubtitle').textContent = subtitle;
    show($('qrBusyOverlay'), true);
  }
  const idle = () => show($('qrBusyOverlay'), false);

  // A list out of a reply: the named member, else `data`, else the reply.
  function listOf(reply, name) {
    if (Array.isArray(reply)) return reply;
    if (reply && Array.isArray(reply[name])) return reply[name];
    if (reply && Array.isArray(reply.data)) return reply.data;
    return [];
  }

  function fillSelect(select, options, first) {
    select.replaceChildren();
    if (first) select.append(new Option(first.text, first.value));
    for (const o of options) select.append(new Option(o.text, o.value));
  }

  // --- album list ---

  function createdText(value) {
    if (!value) return '';
    const date = new Date(value);
    if (Number.isNaN(date.getTime())) return '';
    return `${String(date.getDate()).padStart(2, '0')} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
  }

  const resolved = (reply, album, path) =>
    typeof path === 'string' && path.startsWith('http') ? path : `${reply.domain ?? ''}${album.Link ?? ''}${path ?? ''}`;

  // Sheets as the cloud and the edit record hold them: one {path: position} per sheet, from 1.
  const sheetPositions = (paths) => paths.map((path, i) => ({ [path]: i + 1 }));

  function sheetsOf(album) {
    const entries = [];
    for (const image of Array.isArray(album.Images) ? album.Images : []) {
      if (!image || typeof image !== 'object') continue;
      for (const [path, position] of Object.entries(image)) entries.push({ path, position: Number(position) });
    }
    return entries.sort((a, b) => a.position - b.position);
  }

  function messageRow(body, columns, text) {
    const row = element('tr');
    const cell = element('td', 'p-6 text-center text-gray-400', text);
    cell.colSpan = columns;
    row.append(cell);
    body.replaceChildren(row);
  }

  function albumRow(reply, album) {
    const row = element('tr', 'border-t border-gray-700');
    const party = element('td', 'p-3');
    const wrap = element('div', 'flex items-center gap-3');
    const cover = element('img', 'h-12 w-12 rounded object-cover');
    cover.alt = '';
    cover.src = resolved(reply, album, album.FrontCover);
    const names = element('div');
    names.append(element('p', 'font-semibold', album.ClientName || 'Untitled Album'),
      element('p', 'text-xs text-gray-400', album.FunctionDate ?? ''));
    wrap.append(cover, names);
    party.append(wrap);

    const share = element('button', 'qr-share rounded bg-gray-700 px-2 py-1', 'Share');
    share.type = 'button';
    share.dataset.link = `${reply.view_link ?? ''}${album.SecureLink ?? ''}`;
    share.dataset.qr = `${reply.domain ?? ''}${album.Link ?? ''}${album.ClientName ?? ''}.png`;
    share.addEventListener('click', () => openShare(share.dataset.link, share.dataset.qr));
    const edit = element('button', 'qr-edit rounded bg-blue-700 px-2 py-1', 'Edit');
    edit.type = 'button';
    edit.dataset.albumId = String(album.AlbumId);
    edit.addEventListener('click', () => openEdit(edit.dataset.albumId));

    const cells = [party,
      element('td', 'p-3', album.FunctionName || 'Wedding'),
      element('td', 'p-3', Array.isArray(album.Images) ? album.Images.length : 0),
      element('td', 'p-3', album.Views || 0),
      element('td', 'p-3', createdText(album.CreatedAt)),
      element('td', 'p-3'), element('td', 'p-3'), element('td', 'p-3')];
    cells[5].append(element('span', 'rounded-full bg-green-700 px-2 text-xs', 'Approved'));
    cells[6].append(share);
    cells[7].append(edit);
    row.append(...cells);
    return row;
  }

  async function loadQrAlbums() {
    busy('Loading Albums', 'Fetching your QR album records...');
    const body = $('qrAlbumTableBody');
    try {
      const reply = await api().getQrAlbums();
      lastAlbums = reply;
      const albums = reply && Array.isArray(reply.albums) ? reply.albums : [];
      $('qrTotalAlbums').textContent = String(albums.length);
      $('qrTotalViews').textContent = String((reply && reply.views) || 0);
      $('qrApproved').textContent = `${(reply && reply.approved) || 0} / ${albums.length}`;
      $('qrExpiry').textContent = `${(reply && reply.expiry) || 0} Days`;
      if (albums.length === 0) messageRow(body, 8, 'No QR albums found.');
      else body.replaceChildren(...albums.map((a) => albumRow(reply, a)));
    } catch (err) {
      console.error('QR albums not loaded:', err);
      messageRow(body, 8, 'Failed to load data from server.');
    } finally {
      idle();
    }
  }

  function openShare(link, qr) {
    $('qrShareLink').value = link;
    $('qrShareQr').src = qr;
    show($('qrShareDialog'), true);
  }

  async function copyLink() {
    const button = $('qrCopyLink');
    try {
      await navigator.clipboard.writeText($('qrShareLink').value);
    } catch (err) {
      console.error('Link not copied:', err);
      return;
    }
    button.textContent = 'COPIED';
    setTimeout(() => { button.textContent = 'Copy'; }, 1500);
  }

  // --- songs and the player ---

  function publicBase() {
    if (!storageBase) {
      storageBase = Promise.resolve()
        .then(() => api().getBaseUrl())
        .then((url) => new URL(String(url)).origin + '/')
        .catch((err) => {
          storageBase = null;
          console.error('Storage address not known:', err);
          return '';
        });
    }
    return storageBase;
  }

  // A path under the storage's public base, with one slash between them.
  const underBase = (base, url) => (base.endsWith('/') && url.startsWith('/') ? base + url.slice(1) : base + url);

  // A song's file: an absolute address as it is, else under the public base.
  async function songAddress(song) {
    const url = String(song.FileURL ?? '');
    if (url.startsWith('http')) return url;
    return underBase(await publicBase(), url);
  }

  async function loadSongs() {
    try {
      const reply = await api().fetchMusicList();
      songs = Array.isArray(reply) ? reply : reply && Array.isArray(reply.songs) ? reply.songs : [];
    } catch (err) {
      console.error('Songs not loaded:', err);
      songs = [];
    }
  }

  const audio = () => $('qrAudio');
  const FORMS = {
    create: { search: 'qrSongSearch', id: 'qrMusicId', grid: 'qrSongGrid', stop: 'qrStopMusic' },
    edit: { search: 'qrEditSongSearch', id: 'qrEditMusicId', grid: 'qrEditSongGrid', stop: 'qrEditStopMusic' },
  };

  function updateStopButtons() {
    const on = playing && !audio().paused;
    for (const form of Object.values(FORMS)) $(form.stop).textContent = on ? 'Stop Music' : 'Play Music';
  }

  function stopMusic() {
    const player = audio();
    player.pause();
    try { player.currentTime = 0; } catch { /* nothing loaded yet */ }
    updateStopButtons();
  }

  function play() {
    const started = audio().play();
    if (started && started.catch) started.catch((err) => console.error('Song not played:', err)).finally(updateStopButtons);
    updateStopButtons();
  }

  async function chooseSong(form, song, item) {
    const f = FORMS[form];
    $(f.search).value = song.title ?? '';
    $(f.id).value = song.MusicId ?? '';
    for (const el of $(f.grid).children) el.classList.remove('bg-blue-700');
    item.classList.add('bg-blue-700');
    if (playing && playing.song === song && playing.form === form) {
      if (audio().paused) play();
      else { audio().pause(); updateStopButtons(); }
      return;
    }
    const src = await songAddress(song);
    playing = { song, form, src };
    audio().src = src;
    play();
  }

  function renderSongs(form, first) {
    const f = FORMS[form];
    const grid = $(f.grid);
    const needle = $(f.search).value.toLowerCase();
    let list = songs.filter((s) => String(s.title ?? '').toLowerCase().includes(needle));
    if (first) list = [first, ...list.filter((s) => s !== first)];
    if (list.length === 0) {
      grid.replaceChildren(element('p', 'col-span-3 text-gray-400', 'No songs available'));
      return;
    }
    grid.replaceChildren(...list.map((song) => {
      const item = element('button', 'qr-song truncate rounded bg-gray-800 p-2 text-left hover:bg-gray-700', song.title ?? '');
      item.type = 'button';
      item.dataset.musicId = String(song.MusicId ?? '');
      if (String(song.MusicId) === $(f.id).value && $(f.id).value !== '') item.classList.add('bg-blue-700');
      item.addEventListener('click', () => chooseSong(form, song, item));
      return item;
    }));
  }

  function toggleMusic() {
    if (!playing) {
      alert(NO_SONG_CHOSEN);
      return;
    }
    if (!audio().paused) stopMusic();
    else play();
  }

  // --- photographers and functions ---

  function photographerText(p) {
    const studio = p.StudioName ? `(${p.StudioName})` : '';
    return `${p.FirstName ?? ''} ${p.LastName ?? ''} - ${studio}`.trim();
  }

  async function loadPhotographerSelect() {
    const select = $('qrPhotographerSelect');
    fillSelect(select, [], { text: 'Loading photographers...', value: '' });
    try {
      const list = listOf(await api().fetchPhotographersList(), 'photographers');
      fillSelect(select, list.map((p) => ({ text: photographerText(p), value: String(p.PhotographerId) })),
        { text: 'Self', value: '' });
    } catch (err) {
      console.error('Photographers not loaded:', err);
      fillSelect(select, [], { text: 'Failed to load photographers', value: '' });
    }
  }

  async function loadFunctions(select, loading = true) {
    if (loading) fillSelect(select, [], { text: 'Loading functions...', value: '' });
    try {
      const reply = await api().fetchEventType();
      const list = reply && Array.isArray(reply.functions) ? reply.functions : [];
      fillSelect(select, list.map((f) => ({ text: f.FunctionName ?? '', value: String(f.FunctionId) })),
        loading ? { text: 'Select Function', value: '' } : null);
      return list;
    } catch (err) {
      console.error('Functions not loaded:', err);
      fillSelect(select, [], { text: 'Failed to load functions', value: '' });
      return [];
    }
  }

  // --- covers and sheets of the create form ---

  function firstPath(chosen) {
    if (Array.isArray(chosen)) return chosen.length ? String(chosen[0]) : null;
    return typeof chosen === 'string' && chosen ? chosen : null;
  }

  function renderCover(which) {
    const area = $(which === 'front' ? 'qrFrontCover' : 'qrBackCover');
    const path = covers[which];
    if (!path) {
      area.replaceChildren(element('span', 'qr-cover-placeholder text-gray-400', which === 'front' ? 'Front Cover' : 'Back Cover'));
      return;
    }
    const img = element('img', 'qr-cover-preview h-40 w-full object-contain');
    img.alt = '';
    img.src = api().convertSrc(path);
    img.dataset.path = path;
    area.replaceChildren(img, element('span', 'text-sm text-gray-300', 'Change Cover'));
  }

  async function pickCover(which) {
    try {
      const chosen = firstPath(await api().universalDialog({
        mode: 'singleFile', filterName: which === 'front' ? 'Front Cover' : 'Back Cover', extensions: IMAGE_EXTENSIONS,
      }));
      if (!chosen) return;
      covers[which] = chosen;
      renderCover(which);
    } catch (err) {
      console.error('Cover not chosen:', err);
    }
  }

  const fileName = (path) => String(path).split(/[\\/]/).pop();

  // A sheet's tile; `address` is what the page loads (the local file's
  // asset address unless given).
  function sheetTile(path, onRemove, address) {
    const tile = element('div', 'qr-sheet relative rounded bg-gray-900 p-1');
    tile.dataset.path = path;
    if (/\.psd$/i.test(path)) {
      tile.append(element('div', 'flex h-20 items-center justify-center text-xs text-gray-400', 'PSD'));
    } else {
      const img = element('img', 'h-20 w-full object-cover');
      img.alt = '';
      img.src = address ?? api().convertSrc(path);
      tile.append(img);
    }
    tile.append(element('p', 'truncate text-xs', fileName(path)));
    const remove = element('button', 'qr-sheet-remove absolute right-1 top-1 rounded bg-red-700 px-1 text-xs', '✕');
    remove.type = 'button';
    remove.addEventListener('click', (e) => { e.stopPropagation(); onRemove(tile); });
    tile.append(remove);
    return tile;
  }

  function renderSheets() {
    const grid = $('qrSheetGrid');
    grid.replaceChildren(...sheets.map((path) => sheetTile(path, () => {
      sheets = sheets.filter((p) => p !== path);
      renderSheets();
    })));
    show($('qrSheetPlaceholder'), sheets.length === 0);
    $('qrSheetBadge').textContent = `${sheets.length} ${sheets.length === 1 ? 'Sheet' : 'Sheets'}`;
  }

  async function addSheets() {
    try {
      const chosen = await api().universalDialog({ mode: 'multipleFiles', filterName: 'Inner Sheets', extensions: SHEET_EXTENSIONS });
      const paths = Array.isArray(chosen) ? chosen : chosen ? [chosen] : [];
      for (const p of paths) {
        const path = String(p);
        if (!sheets.includes(path)) sheets.push(path);
      }
      renderSheets();
    } catch (err) {
      console.error('Sheets not chosen:', err);
    }
  }

  function resetInputs() {
    $('qrClientName').value = '';
    $('qrFunctionDate').value = '';
    $('qrFunctionSelect').value = '';
    $('qrSongSearch').value = '';
    $('qrMusicId').value = '';
    $('qrPhotographerSelect').value = '';
  }

  function resetCreateForm() {
    resetInputs();
    covers.front = null;
    covers.back = null;
    renderCover('front');
    renderCover('back');
    sheets = [];
    renderSheets();
    stopMusic();
    renderSongs('create');
  }

  async function openCreate() {
    showView('qrCreateForm');
    resetCreateForm();
    busy('Preparing Create', 'Loading creation parameters...');
    try {
      await Promise.all([loadPhotographerSelect(), loadSongs(), loadFunctions($('qrFunctionSelect'))]);
      renderSongs('create');
    } finally {
      idle();
    }
  }

  async function submitCreate(event) {
    event.preventDefault();
    stopMusic();
    const checks = [
      [!$('qrMusicId').value, 'Please select music/song.'],
      [!covers.front, 'Please select the front cover image!'],
      [!covers.back, 'Please select the back cover image!'],
      [sheets.length === 0, 'Please add at least one inner sheet!'],
    ];
    for (const [failed, text] of checks) {
      if (failed) {
        alert(text);
        return;
      }
    }
    const photographer = $('qrPhotographerSelect').value;
    const record = {
      photographerId: photographer ? photographer : null,
      clientName: $('qrClientName').value.trim(),
      functionDate: $('qrFunctionDate').value,
      functionType: $('qrFunctionSelect').value || '',
      musicId: $('qrMusicId').value,
      frontCover: covers.front,
      backCover: covers.back,
      innerSheets: [...sheets],
    };
    const button = $('qrSubmitBtn');
    busy('Creating Album', 'Saving local data...');
    button.disabled = true;
    try {
      await api().createQrAlbum(record);
    } catch (err) {
      idle();
      button.disabled = false;
      alert('Failed to create album: ' + err);
      return;
    }
    idle();
    button.disabled = false;
    startProgress(2 + record.innerSheets.length);
    resetInputs();
    showView('qrListView');
  }

  // --- upload progress ---

  function startProgress(total) {
    show($('qrProgressPanel'), true);
    $('qrProgressBar').style.width = '0%';
    $('qrProgressPercent').textContent = '0%';
    $('qrProgressCount').textContent = `Syncing: 0 / ${total}`;
    $('qrProgressText').textContent = 'Connecting to cloud... Please wait.';
  }

  // Whole percent of the files sent; 0 when the figures are no numbers.
  function progressPercent(uploaded, total) {
    const ratio = Math.round((Number(uploaded) / Number(total)) * 100);
    return Number.isFinite(ratio) ? ratio : 0;
  }

  function onProgress(data) {
    const d = data || {};
    if (d.status === 'error') {
      $('qrProgressCount').textContent = 'Upload Failed';
      $('qrProgressText').textContent = '❌ ' + (d.message || 'Something went wrong!');
      return;
    }
    const percent = progressPercent(d.uploaded, d.total);
    show($('qrProgressPanel'), true);
    $('qrProgressBar').style.width = percent + '%';
    $('qrProgressPercent').textContent = percent + '%';
    $('qrProgressCount').textContent = `Syncing: ${d.uploaded} / ${d.total}`;
    const failed = Array.isArray(d.failed_files) ? d.failed_files.map(String) : [];
    if (d.status === 'completed' && failed.length > 0) {
      // The album is there without these files; the panel stays so that
      // the names can be read.
      $('qrProgressCount').textContent = `Completed: ${d.uploaded} / ${d.total}`;
      $('qrProgressText').textContent =
        `Completed with errors: ${d.uploaded} of ${d.total} files uploaded; not uploaded: ${failed.join(', ')}`;
      showView('qrListView');
      loadQrAlbums();
    } else if (d.status === 'completed') {
      $('qrProgressCount').textContent = `Completed: ${d.total} / ${d.total}`;
      $('qrProgressText').textContent = '✅ Upload successful! Redirecting...';
      setTimeout(() => {
        show($('qrProgressPanel'), false);
        showView('qrListView');
        loadQrAlbums();
      }, 2000);
    }
  }

  // --- edit form ---

  function editSheetTile(path, address) {
    return sheetTile(path, async (tile) => {
      const confirmed = await window.showConfirm('Delete Sheet', 'Are you sure you want to remove this sheet?');
      if (!confirmed) return;
      deletedSheets.push(path);
      tile.remove();
    }, address);
  }

  async function openEdit(albumId) {
    const albums = lastAlbums && Array.isArray(lastAlbums.albums) ? lastAlbums.albums : [];
    const album = albums.find((a) => parseInt(a.AlbumId, 10) === parseInt(albumId, 10));
    if (!album) {
      alert('Album data not found!');
      return;
    }
    busy('Preparing Edit', 'Loading album details & files...');
    try {
      deletedSheets = [];
      $('qrEditClientName').value = album.ClientName ?? '';
      $('qrEditFunctionDate').value = album.FunctionDate ?? '';
      markEmptyDate($('qrEditFunctionDate'));
      $('qrEditAlbumId').value = String(album.AlbumId);
      const select = $('qrEditFunctionSelect');
      const functions = await loadFunctions(select, false);
      const match = functions.find((f) => String(f.FunctionId) === String(album.FunctionId)) ||
        functions.find((f) => f.FunctionName === album.FunctionName);
      if (match) select.value = String(match.FunctionId);
      if (songs.length === 0) await loadSongs();
      const song = songs.find((s) => String(s.MusicId) === String(album.MusicId));
      $('qrEditSongSearch').value = song ? song.title ?? '' : '';
      $('qrEditMusicId').value = song ? String(song.MusicId) : '';
      const search = $('qrEditSongSearch').value;
      $('qrEditSongSearch').value = '';
      renderSongs('edit', song);
      $('qrEditSongSearch').value = search;
      $('qrEditFrontCover').src = resolved(lastAlbums, album, album.FrontCover);
      $('qrEditFrontCover').dataset.path = album.FrontCover ?? '';
      $('qrEditBackCover').src = resolved(lastAlbums, album, album.BackCover);
      $('qrEditBackCover').dataset.path = album.BackCover ?? '';
      const grid = $('qrEditSheetGrid');
      grid.replaceChildren(...sheetsOf(album).map((s) => editSheetTile(s.path, resolved(lastAlbums, album, s.path))));
      if (!editSortable && window.Sortable) {
        editSortable = new window.Sortable(grid, {
          animation: 150, ghostClass: 'opacity-50', forceFallback: true, fallbackTolerance: 0,
        });
      }
      showView('qrEditForm');
    } finally {
      idle();
    }
  }

  async function submitEdit(event) {
    event.preventDefault();
    stopMusic();
    const music = $('qrEditMusicId').value;
    const record = {
      albumId: $('qrEditAlbumId').value,
      clientName: $('qrEditClientName').value.trim(),
      functionDate: $('qrEditFunctionDate').value,
      functionType: $('qrEditFunctionSelect').value,
      musicId: music ? music : null,
      frontCover: $('qrEditFrontCover').dataset.path,
      backCover: $('qrEditBackCover').dataset.path,
      innerSheets: sheetPositions([...$('qrEditSheetGrid').children].map((tile) => tile.dataset.path)),
      deletedSheets: [...deletedSheets],
    };
    const button = $('qrSaveChangesBtn');
    button.disabled = true;
    busy('Updating Album', 'Saving changes to cloud...');
    try {
      const reply = await api().updateQrAlbum(record);
      console.log('Album updated:', reply);
      showView('qrListView');
      await loadQrAlbums();
    } catch (err) {
      idle();
      alert('Failed to update album: ' + err);
    } finally {
      button.disabled = false;
    }
  }

  // --- photographer directory and dialog ---

  const titleCase = (text) => String(text).toLowerCase().replace(/(^|\s)(\S)/g, (m, space, c) => space + c.toUpperCase());

  function locationText(p) {
    const text = `${p.City ? titleCase(p.City) : ''}, ${p.State ?? ''}`.trim().replace(/^,\s*/, '').replace(/,\s*$/, '').trim();
    return text || 'N/A';
  }

  async function loadDirectory() {
    busy('Loading Photographers', 'Fetching directory from cloud...');
    const body = $('qrPhotographerTableBody');
    try {
      const list = listOf(await api().fetchPhotographersList(), 'photographers');
      $('qrPhotographerTotal').textContent = String(list.length);
      if (list.length === 0) messageRow(body, 5, 'No photographers found.');
      else body.replaceChildren(...list.map((p) => {
        const name = `${p.FirstName ?? ''} ${p.LastName ?? ''}`.trim();
        const row = element('tr', 'qr-photographer border-t border-gray-700');
        const initial = element('td', 'p-3');
        initial.append(element('span', 'rounded-full bg-blue-700 px-2 font-bold', name.charAt(0).toUpperCase()));
        row.append(initial, element('td', 'p-3', name), element('td', 'p-3', p.StudioName || 'Independent Studio'),
          element('td', 'p-3', p.Mobile || 'N/A'), element('td', 'p-3', locationText(p)));
        return row;
      }));
      filterDirectory();
    } catch (err) {
      console.error('Directory not loaded:', err);
      messageRow(body, 5, 'Failed to load photographers.');
    } finally {
      idle();
    }
  }

  function filterDirectory() {
    const needle = $('qrPhotographerSearch').value.toLowerCase();
    for (const row of $('qrPhotographerTableBody').querySelectorAll('tr.qr-photographer')) {
      show(row, row.textContent.toLowerCase().includes(needle));
    }
  }

  async function loadStates() {
    const select = $('qrPgState');
    fillSelect(select, [], { text: 'Loading states...', value: '' });
    fillSelect($('qrPgCity'), [], { text: '----Select City----', value: '' });
    try {
      const list = listOf(await api().fetchStates(), 'states');
      fillSelect(select, list.map((s) => ({ text: s.Name ?? '', value: String(s.StateCd) })),
        { text: '----Select State----', value: '' });
    } catch (err) {
      console.error('States not loaded:', err);
      fillSelect(select, [], { text: '----Select State----', value: '' });
    }
  }

  async function loadCities() {
    const select = $('qrPgCity');
    const state = $('qrPgState').value;
    if (!state) return;
    fillSelect(select, [], { text: 'Loading cities...', value: '' });
    try {
      const list = listOf(await api().fetchCities(state), 'cities');
      fillSelect(select, list.map((c) => ({ text: c.Name ?? '', value: String(c.CityId) })),
        { text: '----Select City----', value: '' });
    } catch (err) {
      console.error('Cities not loaded:', err);
      fillSelect(select, [], { text: 'Error loading cities', value: '' });
    }
  }

  function openPhotographerDialog() {
    show($('qrPhotographerDialog'), true);
    loadStates();
  }

  async function submitPhotographer(event) {
    event.preventDefault();
    const button = $('qrPgSubmit');
    const label = button.textContent;
    button.textContent = 'Adding...';
    button.disabled = true;
    const record = {
      firstName: $('qrPgFirstName').value.trim(),
      lastName: $('qrPgLastName').value.trim(),
      studioName: $('qrPgStudioName').value.trim(),
      mobile: $('qrPgMobile').value.trim(),
      state: $('qrPgState').value,
      city: $('qrPgCity').value,
    };
    try {
      const reply = await api().addPhotographer(record);
      if (reply !== null && reply !== false && reply !== 0 && reply !== '' && reply !== undefined) {
        show($('qrPhotographerDialog'), false);
        $('qrPhotographerForm').reset();
        await Promise.all([loadDirectory(), loadPhotographerSelect()]);
        alert('Photographer added successfully!');
      }
    } catch (err) {
      console.error('Photographer not added:', err);
    } finally {
      button.textContent = label;
      button.disabled = false;
    }
  }

  // --- wiring ---

  function on(id, event, handler) {
    const el = $(id);
    if (el) el.addEventListener(event, handler);
  }

  function bind() {
    on('qrCreateNewBtn', 'click', openCreate);
    on('qrCreateQrBtn', 'click', openCreate);
    on('qrBackToAlbums', 'click', () => { stopMusic(); showView('qrListView'); });
    on('qrCancelEdit', 'click', () => { stopMusic(); showView('qrListView'); });
    on('qrManagePhotographersBtn', 'click', () => { showView('qrDirectoryView'); loadDirectory(); });
    on('qrBackToCreate', 'click', () => showView('qrCreateForm'));
    on('qrCreateForm', 'submit', submitCreate);
    on('qrEditForm', 'submit', submitEdit);
    on('qrResetForm', 'click', resetCreateForm);
    on('qrFrontCover', 'click', () => pickCover('front'));
    on('qrBackCover', 'click', () => pickCover('back'));
    on('qrSheetArea', 'click', () => { if (sheets.length === 0) addSheets(); });
    on('qrAddMoreSheets', 'click', addSheets);
    on('qrClearSheets', 'click', () => { sheets = []; renderSheets(); });
    for (const form of Object.keys(FORMS)) {
      on(FORMS[form].search, 'input', () => renderSongs(form));
      on(FORMS[form].search, 'focus', () => renderSongs(form));
      on(FORMS[form].stop, 'click', toggleMusic);
    }
    on('qrAudio', 'play', updateStopButtons);
    on('qrAudio', 'pause', updateStopButtons);
    on('qrAudio', 'ended', updateStopButtons);
    on('qrAddPhotographerBtn', 'click', openPhotographerDialog);
    on('qrAddNewPhotographer', 'click', openPhotographerDialog);
    on('qrClosePhotographerDialog', 'click', () => show($('qrPhotographerDialog'), false));
    on('qrPgState', 'change', loadCities);
    on('qrPhotographerForm', 'submit', submitPhotographer);
    on('qrPhotographerSearch', 'input', filterDirectory);
    on('qrCloseShareDialog', 'click', () => show($('qrShareDialog'), false));
    on('qrCopyLink', 'click', copyLink);
  }

  bind();
  api().on('upload-progress', onProgress);

  window.qrAlbum = {
    listOf, createdText, resolved, sheetsOf, sheetPositions, underBase, photographerText, firstPath, fileName,
    progressPercent, titleCase, locationText,
  };
  Object.assign(window, { loadQrAlbums });
})();
