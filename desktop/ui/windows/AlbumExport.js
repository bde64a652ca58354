// The album export window: shows what the AI Designer's queue will export,
// takes the folder, album size, resolution and file kinds, checks that
// Photoshop is attached, starts the export in the Engine without waiting
// for it and closes.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const DEFAULT_SIZE = '12x36';

  let albumData = [];
  let settings = {};

  function waitForBridge() {
    return new Promise((resolve) => {
      const poll = () => (window.electronAPI ? resolve() : setTimeout(poll, 10));
      poll();
    });
  }

  // "12x36" → [12, 36]: height first, then width, in inches.
  const sizeParts = (size) => String(size).toLowerCase().replace(/\s+/g, '').split('x');

  async function cloudSizes() {
    try {
      const value = await api().getCloudSizes();
      if (Array.isArray(value)) return value;
      return value && Array.isArray(value.data) ? value.data : [];
    } catch {
      return [];
    }
  }

  function fillSizes(sizes) {
    const list = $('albumSize');
    for (const entry of sizes) {
      if (!entry || entry.Size === undefined) continue;
      const [height, width] = sizeParts(entry.Size);
      const option = new Option(`${entry.Label} - (${height} Height, ${width} Width)`, String(entry.Size));
      if (entry.Size === DEFAULT_SIZE) option.selected = true;
      list.append(option);
    }
  }

  async function load() {
    try {
      const data = await api().requestExportData();
      if (Array.isArray(data)) {
        albumData = data;
      } else {
        console.warn('No album data received or data is invalid');
        albumData = [];
      }
      $('totalSheets').textContent = String(albumData.filter((s) => s && s.shouldExport === true).length);
      fillSizes(await cloudSizes());
      $('totalPhotos').textContent = String(albumData.reduce(
        (n, s) => n + (s && Array.isArray(s.photos) ? s.photos.length : 0), 0));
      settings = (await api().getGlobalSettings()) || {};
      if (settings.paths) $('exportPath').value = settings.paths.psd_path || '';
    } catch (err) {
      window.alert('Data Load Error in Build: ' + window.toolkit.errorText(err));
    }
  }

  async function browse() {
    const chosen = await api().selectFolder();
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (folder) $('exportPath').value = folder;
  }

  function request(size) {
    const [height, width] = sizeParts(size).map(Number);
    const options = settings.options || {};
    return {
      path: $('exportPath').value,
      width,
      height,
      smart_object: options.smart_object === undefined || options.smart_object === null ? true : options.smart_object,
      res: parseInt($('resolution').value, 10),
      psd: $('onlyPsd').checked,
      jpg: $('psdWithJpg').checked,
      data: albumData,
    };
  }

  async function startExport() {
    if (!$('exportPath').value) {
      window.alert('Please select an export folder first!');
      return;
    }
    // Without a size the export would have no height and no width.
    const size = $('albumSize').value;
    if (!size) {
      window.alert('Please select an album size.');
      return;
    }
    try {
      const payload = request(size);
      const reply = await api().photoshopStatus();
      if (reply.status === 'false') {
        window.alert('Photoshop not found or not responding. Please restart app and Photoshop.');
        return;
      }
      const agreed = await window.showConfirm('Are You Agree?', 'You are currently using ' + reply.appName + ' (' +
        reply.year + ').' + '\n\nDo you want to continue with this version?', 'warning');
      if (!agreed) return;
      api().albumExport(payload).catch((err) => console.error('Album export failed:', err));
      setTimeout(() => api().closeWindow(), 100);
    } catch (err) {
      window.alert('Export error: ' + window.toolkit.errorText(err));
    }
  }

  function bind() {
    $('browseBtn').addEventListener('click', () => { browse().catch((err) => console.error(err)); });
    const boxes = [$('onlyPsd'), $('psdWithJpg')];
    for (const box of boxes) {
      box.addEventListener('change', () => {
        if (box.checked) for (const other of boxes) if (other !== box) other.checked = false;
      });
    }
    $('startExport').addEventListener('click', () => { startExport(); });
  }

  bind();
  waitForBridge().then(load);
})();
