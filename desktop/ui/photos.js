// The Ai Retouch screen: in single mode one photo is smoothed by the Engine
// and compared with its source in a split view with zoom and pan, then saved
// over the source; in batch mode a folder is smoothed by the Engine's bulk
// job with its progress and stop. The frame calls nothing here by name, so
// nothing is exported.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;
  const root = $('retouchScreen');
  if (!root) return;

  const ZOOM_STEP = 0.15;
  const ZOOM_MIN = 1;
  const ZOOM_MAX = 4;
  const REVEAL_MS = 800;
  const POLL_MS = 800;
  const SMOOTH_TEXTS = ['Analyzing image...', 'Applying AI Filter...', 'Smoothing Skin...', 'Finalizing Details...'];

  const state = {
    appMode: 'single',
    path: null,
    isImageLoaded: false,
    zoomScale: 1,
    panX: 0,
    panY: 0,
    isPanning: false,
    panStart: { x: 0, y: 0 },
    isSpacePressed: false,
    isAltPressed: false,
  };
  let splitterPercent = 50;
  let badgeTimer = null;
  let poller = null;

  const el = {
    modeSwitch: $('retouchModeSwitch'), modeSingle: $('retouchModeSingle'), modeBatch: $('retouchModeBatch'),
    prompt: $('retouchPrompt'), promptIcon: $('retouchPromptIcon'), promptTitle: $('retouchPromptTitle'),
    promptSubtitle: $('retouchPromptSubtitle'),
    viewer: $('retouchViewer'), stage: $('retouchStage'), frame: $('retouchFrame'),
    before: $('retouchBefore'), after: $('retouchAfter'),
    labelAfter: $('retouchLabelAfter'), labelBefore: $('retouchLabelBefore'),
    splitter: $('retouchSplitter'), badge: $('retouchZoomBadge'), panel: $('retouchPanel'),
    bulkPanel: $('retouchBulkPanel'), bulkPath: $('retouchBulkPath'), bulkVersion: $('retouchBulkVersion'),
    skinSwitch: $('retouchSkinSwitch'), overwriteSwitch: $('retouchOverwriteSwitch'),
    progress: $('retouchProgress'), progressText: $('retouchProgressText'),
    bulkProgress: $('retouchBulkProgress'), bulkText: $('retouchBulkText'), bulkCount: $('retouchBulkCount'),
    bulkPercent: $('retouchBulkPercent'), bulkBar: $('retouchBulkBar'), stop: $('retouchStop'),
    stopLabel: $('retouchStopLabel'),
    modeDialog: $('retouchModeDialog'), saveDialog: $('retouchSaveDialog'),
  };

  const { show } = window.toolkit;
  // Key handlers act only while this screen's tab is the one shown.
  const screenVisible = () => {
    const tab = root.closest('.tab-content');
    return !tab || !tab.classList.contains('hidden');
  };

  function setPanelEnabled(enabled) {
    el.panel.classList.toggle('retouch-inert', !enabled);
    el.panel.inert = !enabled;
  }

  // --- split view ---

  function clipAfter(percent) {
    el.after.style.clipPath = `inset(0 ${100 - percent}% 0 0)`;
  }

  function showLabels(percent) {
    show(el.labelBefore, percent <= 90);
    show(el.labelAfter, percent >= 10);
  }

  function placeSplitter(percent) {
    splitterPercent = percent;
    el.splitter.style.left = percent + '%';
    clipAfter(percent);
    showLabels(percent);
  }

  function setTransitions(on) {
    const t = on ? `clip-path ${REVEAL_MS / 1000}s ease-in-out` : 'none';
    el.after.style.transition = t;
    el.splitter.style.transition = on ? `left ${REVEAL_MS / 1000}s ease-in-out` : 'none';
  }

  function revealSplitter() {
    if (state.zoomScale !== 1) return;
    show(el.splitter, true);
    setTransitions(true);
    clipAfter(0);
    setTimeout(() => {
      placeSplitter(50);
      setTimeout(() => setTransitions(false), REVEAL_MS);
    }, 50);
  }

  function dragSplitterTo(clientX) {
    const box = el.before.getBoundingClientRect();
    if (box.width <= 0) return;
    const percent = Math.min(100, Math.max(0, ((clientX - box.left) / box.width) * 100));
    placeSplitter(percent);
  }

  // --- zoom and pan ---

  function applyTransform() {
    el.stage.style.transform = `translate(${state.panX}px, ${state.panY}px) scale(${state.zoomScale})`;
  }

  function setZoom(next) {
    state.zoomScale = Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next)) * 100) / 100;
    if (state.zoomScale === 1) {
      state.panX = 0;
      state.panY = 0;
      show(el.splitter, true);
      placeSplitter(splitterPercent);
    } else {
      show(el.splitter, false);
      el.after.style.clipPath = 'none';
      show(el.labelAfter, false);
      show(el.labelBefore, false);
    }
    applyTransform();
    el.badge.textContent = Math.round(state.zoomScale * 100) + '%';
    show(el.badge, true);
    clearTimeout(badgeTimer);
    badgeTimer = setTimeout(() => show(el.badge, false), 1500);
  }

  function updateCursor() {
    el.viewer.classList.toggle('retouch-grab', state.isSpacePressed && state.zoomScale > 1);
  }

  function onKeyDown(e) {
    if (!state.isImageLoaded || !screenVisible()) return;
    if (e.ctrlKey && (e.key === '=' || e.key === '+' || e.key === '-')) {
      e.preventDefault();
      setZoom(state.zoomScale + (e.key === '-' ? -ZOOM_STEP : ZOOM_STEP));
      return;
    }
    if (e.code === 'Space' || e.key === ' ') {
      e.preventDefault();
      if (e.repeat) return;
      state.isSpacePressed = true;
      updateCursor();
      return;
    }
    if (e.key === 'Alt') {
      e.preventDefault();
      if (e.repeat) return;
      state.isAltPressed = true;
      el.after.style.transition = 'none';
      el.after.classList.add('invisible');
    }
  }

  function onKeyUp(e) {
    if (!screenVisible()) return;
    if (e.code === 'Space' || e.key === ' ') {
      state.isSpacePressed = false;
      state.isPanning = false;
      updateCursor();
    } else if (e.key === 'Alt') {
      e.preventDefault();
      state.isAltPressed = false;
      el.after.classList.remove('invisible');
    }
  }

  function bindViewer() {
    const splitter = window.toolkit.dragSplitter(el.splitter, {
      start: (e) => {
        e.preventDefault();
        e.stopPropagation();
      },
      move: (e) => dragSplitterTo(e.clientX),
    });
    el.viewer.addEventListener('mousedown', (e) => {
      if (!state.isSpacePressed || state.zoomScale <= 1) return;
      e.preventDefault();
      state.isPanning = true;
      state.panStart = { x: e.clientX - state.panX, y: e.clientY - state.panY };
    });
    document.addEventListener('mousemove', (e) => {
      if (!state.isPanning || splitter.dragging()) return;
      state.panX = e.clientX - state.panStart.x;
      state.panY = e.clientY - state.panStart.y;
      applyTransform();
    });
    document.addEventListener('mouseup', () => { state.isPanning = false; });
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('keyup', onKeyUp);
  }

  // --- editor ---

  function openEditor(sourceUrl, resultUrl) {
    state.isImageLoaded = true;
    el.before.src = sourceUrl;
    el.after.src = resultUrl || sourceUrl;
    show(el.prompt, false);
    show(el.viewer, true);
    setPanelEnabled(true);
    state.zoomScale = 1;
    state.panX = 0;
    state.panY = 0;
    applyTransform();
    revealSplitter();
  }

  function closeEditor() {
    state.isImageLoaded = false;
    state.path = null;
    show(el.viewer, false);
    show(el.splitter, false);
    show(el.prompt, true);
    setPanelEnabled(false);
  }

  // --- modes ---

  function applyMode(mode) {
    state.appMode = mode;
    const batch = mode === 'batch';
    el.modeSwitch.checked = batch;
    el.modeSingle.classList.toggle('retouch-mode-active', !batch);
    el.modeBatch.classList.toggle('retouch-mode-active', batch);
    if (batch) {
      el.promptIcon.textContent = 'folder_copy';
      el.promptTitle.textContent = 'Select Folder for Batch Process';
      el.promptSubtitle.textContent = 'Run Background AI on Multiple Images';
      show(el.viewer, false);
      setPanelEnabled(false);
    } else {
      el.promptIcon.textContent = 'add_photo_alternate';
      el.promptTitle.textContent = 'Select Target Image';
      el.promptSubtitle.textContent = 'For Manual Editing & Split View';
      show(el.bulkPanel, false);
    }
  }

  function onModeSwitch() {
    const target = state.appMode === 'single' ? 'batch' : 'single';
    if (!state.isImageLoaded) {
      applyMode(target);
      return;
    }
    show(el.modeDialog, true);
    $('retouchModeCancel').onclick = () => {
      show(el.modeDialog, false);
      el.modeSwitch.checked = state.appMode === 'batch';
    };
    $('retouchModeProceed').onclick = () => {
      show(el.modeDialog, false);
      closeEditor();
      applyMode(target);
    };
  }

  // --- choosing a photo or folder ---

  async function chooseFolder() {
    const folder = await api().selectRetouchTarget('folder');
    if (!folder) return null;
    state.path = folder;
    el.bulkPath.textContent = folder;
    return folder;
  }

  async function onPromptClick() {
    if (!api()) {
      console.log('Studio API not initialized.');
      return;
    }
    try {
      if (state.appMode === 'single') {
        const photo = await api().selectRetouchTarget('single');
        if (!photo) return;
        state.path = photo;
        const url = api().convertSrc(photo);
        openEditor(url, url);
      } else {
        if (!(await chooseFolder())) return;
        const version = await api().appVersion();
        el.bulkVersion.textContent = 'v' + version;
        show(el.bulkPanel, true);
        setPanelEnabled(false);
      }
    } catch (err) {
      console.error('Selection failed:', err);
    }
  }

  // --- smoothing one photo ---

  async function onSmooth() {
    if (!state.path) {
      alert('Please load an image first.');
      return;
    }
    let step = 0;
    el.progressText.textContent = SMOOTH_TEXTS[0];
    show(el.progress, true);
    const textTimer = setInterval(() => {
      step = Math.min(step + 1, SMOOTH_TEXTS.length - 1);
      el.progressText.textContent = SMOOTH_TEXTS[step];
    }, 1500);
    try {
      const reply = await api().smoothImage({ file_path: state.path, batch: false, role: 'smooth' });
      clearInterval(textTimer);
      show(el.progress, false);
      if (reply && (reply.status === true || reply.status === 'true')) {
        el.after.src = api().convertSrc(reply.file_path) + '?t=' + Date.now();
        revealSplitter();
      } else {
        alert('Error: ' + (reply ? reply.msg : ''));
      }
    } catch (err) {
      clearInterval(textTimer);
      show(el.progress, false);
      alert('Something went wrong during AI processing!' + err);
    }
    window.focus();
  }

  // --- saving over the source ---

  // WebKitGTK's canvas cannot encode WebP: a .webp source gets PNG data,
  // which the back end writes as lossless WebP.
  function encodingOf(path) {
    const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
    return ext === 'png' || ext === 'webp' ? ['image/png'] : ['image/jpeg', 1.0];
  }

  function setSaveDialog(open) {
    if (open) {
      show(el.saveDialog, true);
      requestAnimationFrame(() => el.saveDialog.classList.add('retouch-shown'));
    } else {
      el.saveDialog.classList.remove('retouch-shown');
      setTimeout(() => show(el.saveDialog, false), 300);
    }
  }

  async function saveNow() {
    setSaveDialog(false);
    const path = state.path;
    el.progressText.textContent = 'Finalizing image...';
    show(el.progress, true);
    try {
      const canvas = document.createElement('canvas');
      canvas.width = el.after.naturalWidth;
      canvas.height = el.after.naturalHeight;
      const context = canvas.getContext('2d');
      context.filter = 'none';
      context.drawImage(el.after, 0, 0);
      const dataUrl = canvas.toDataURL(...encodingOf(path));
      await api().saveFinalImage({ path, base64Data: dataUrl.slice(dataUrl.indexOf(',') + 1) });
      show(el.progress, false);
      closeEditor();
    } catch (err) {
      console.error('Save failed:', err);
      show(el.progress, false);
      alert('Failed to save image. File might be in use.');
    }
  }

  // A layer the viewer could not load (not a photo, gone) has no pixels to save.
  function viewerHasPhoto() {
    return [el.before, el.after].every((img) => img.complete && img.naturalWidth > 0);
  }

  function onSave() {
    if (!state.path || !state.isImageLoaded || !viewerHasPhoto()) {
      alert('No image loaded.');
      return;
    }
    setSaveDialog(true);
  }

  // --- batch ---

  function setBulkProgress(percent) {
    el.bulkPercent.textContent = percent + '%';
    el.bulkBar.style.width = percent + '%';
  }

  function stopPolling() {
    if (poller) poller.stop();
    poller = null;
  }

  // The batch's record, on a fixed interval; a failed check is logged and
  // the next one goes on.
  function onProgress(record) {
    if (!record) return false;
    if (record.status === 'processing') {
      const percent = record.total ? Math.round((record.current / record.total) * 100) : 0;
      el.bulkText.textContent = 'Processing: ' + (record.current_file || '...');
      el.bulkCount.textContent = record.current + ' / ' + record.total;
      setBulkProgress(percent);
    } else if (record.status === 'stopped') {
      stopPolling();
      show(el.bulkProgress, false);
      alert('Process stopped by user. ' + record.current + ' images processed.');
      closeEditor();
    } else if (record.status === 'completed') {
      stopPolling();
      setBulkProgress(100);
      el.bulkText.textContent = 'Batch Processing Complete';
      el.bulkBar.classList.replace('bg-blue-500', 'bg-green-500');
      setTimeout(() => {
        show(el.bulkProgress, false);
        alert(record.failed > 0 ? failureReport(record) : 'Success: All files have been retouched!');
        closeEditor();
      }, 1000);
    }
    return false;
  }

  function onProgressFailure(err) {
    console.error('Progress poll failed:', err);
    return false;
  }

  // The count of photos that failed, then the first ones by name with why.
  function failureReport(record) {
    const lines = (record.failures || []).map((f) => {
      const file = String(f.file);
      return file.slice(file.lastIndexOf('/') + 1) + ': ' + f.reason;
    });
    return ['Finished with errors: ' + record.failed + ' of ' + record.total + ' photos could not be retouched.',
      ...lines].join('\n');
  }

  async function onStart() {
    if (!state.path) {
      alert('Please select a folder first!');
      return;
    }
    show(el.bulkPanel, false);
    el.bulkText.textContent = 'Analyzing storage...';
    el.bulkCount.textContent = '';
    setBulkProgress(0);
    el.bulkBar.classList.replace('bg-green-500', 'bg-blue-500');
    el.stop.disabled = false;
    el.stopLabel.textContent = 'Stop Process';
    show(el.bulkProgress, true);
    try {
      const reply = await api().bulkSmoothImage({ path: state.path, overwrite: el.overwriteSwitch.checked, role: 'smooth' });
      if (reply && reply.status === 'error') {
        show(el.bulkProgress, false);
        show(el.bulkPanel, true);
        alert('Error: ' + reply.msg);
      } else if (reply && reply.status === 'started') {
        stopPolling();
        poller = window.toolkit.poll({
          period: POLL_MS, chained: false, ask: () => api().getBulkStatus(), onAnswer: onProgress, onFailure: onProgressFailure,
        });
      }
    } catch (err) {
      show(el.bulkProgress, false);
      show(el.bulkPanel, true);
      alert('System Error: ' + err);
    }
  }

  async function onStop() {
    if (!confirm('Stop the AI Batch Engine? Current file will finish first.')) return;
    el.stop.disabled = true;
    el.stopLabel.textContent = 'Stopping...';
    try {
      await api().stopBulkAction();
    } catch (err) {
      console.error('Stop failed:', err);
      el.stop.disabled = false;
      el.stopLabel.textContent = 'Stop Process';
    }
  }

  // --- wiring ---

  el.modeSwitch.addEventListener('change', onModeSwitch);
  el.prompt.addEventListener('click', onPromptClick);
  $('retouchSmooth').addEventListener('click', onSmooth);
  $('retouchSave').addEventListener('click', onSave);
  $('retouchClose').addEventListener('click', closeEditor);
  $('retouchSaveCancel').addEventListener('click', () => setSaveDialog(false));
  $('retouchSaveNow').addEventListener('click', saveNow);
  $('retouchChangeFolder').addEventListener('click', () =>
    chooseFolder().catch((err) => console.error('Selection failed:', err)));
  $('retouchAbort').addEventListener('click', () => {
    show(el.bulkPanel, false);
    state.path = null;
    el.bulkPath.textContent = 'No folder selected';
  });
  el.skinSwitch.addEventListener('change', () => { el.skinSwitch.checked = true; });
  $('retouchStart').addEventListener('click', onStart);
  el.stop.addEventListener('click', onStop);
  bindViewer();
  // The screen answers from here on (its markup is there before its script).
  root.dataset.bound = 'true';
})();
