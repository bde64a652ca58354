// The Watermark screen: a text or logo mark laid over a photo, alone or as a
// pattern, saved for one photo or for every photo of a folder. All drawing
// and encoding happen here on Fabric canvases; the back end only writes the
// finished bytes. Nothing is stored, and nothing is called by name from
// elsewhere, so nothing is exported.
(function () {
  'use strict';

  const screen = document.getElementById('watermark');
  if (!screen || !window.fabric) return;
  // Only this screen's elements: other screens live in the same page.
  const $ = (id) => screen.querySelector('#' + id);
  const api = () => window.electronAPI;

  const HANDLE_COLOR = '#00d2ff';
  const LAYOUT_DELAY_MS = 10;
  const ZOOM_MIN = 0.1;
  const ZOOM_MAX = 15;
  const MARK_STYLE = {
    originX: 'center', originY: 'center', borderColor: HANDLE_COLOR, cornerColor: HANDLE_COLOR,
    cornerStrokeColor: HANDLE_COLOR, transparentCorners: false,
  };

  // Page state; none of it outlives the page.
  let appMode = 'single';
  let currentImagePath = '';
  let canvasHasImage = false;
  let imageRatio = 1;
  let lastSourceObj = null;
  let batchImagesList = [];
  let currentBatchIndex = 0;
  let currentBatchFolder = '';
  let stopBatch = false;
  let photoObj = null;
  let renderToken = 0;
  let layoutTimer = null;
  let spaceHeld = false;
  let panning = null;

  const el = {
    workspace: $('wmWorkspace'), prompt: $('wmPrompt'), promptTitle: $('wmPromptTitle'), promptHint: $('wmPromptHint'),
    canvasBox: $('wmCanvasBox'), close: $('wmClose'), prev: $('wmPrev'), next: $('wmNext'), badge: $('wmBadge'),
    zoomHint: $('wmZoomHint'), modeLabel: $('wmModeLabel'), modeSwitch: $('wmModeSwitch'),
    addLogo: $('wmAddLogo'), addText: $('wmAddText'), logoFile: $('wmLogoFile'), font: $('wmFont'), color: $('wmColor'),
    bold: $('wmBold'), italic: $('wmItalic'), underline: $('wmUnderline'), textCase: $('wmCase'),
    preset: $('wmPreset'), opacity: $('wmOpacity'), size: $('wmSize'), spacing: $('wmSpacing'),
    rotation: $('wmRotation'), quality: $('wmQuality'), clear: $('wmClear'),
    exportBtn: $('wmExport'), exportIcon: $('wmExportIcon'), exportText: $('wmExportText'),
    batchWindow: $('wmBatchWindow'), batchLabel: $('wmBatchLabel'), batchBar: $('wmBatchBar'),
    batchCount: $('wmBatchCount'), batchCancel: $('wmBatchCancel'),
  };
  const labels = {
    opacity: [$('wmOpacityLabel'), (v) => Math.round(v * 100) + '%'],
    size: [$('wmSizeLabel'), (v) => Math.round(v * 100) + '%'],
    spacing: [$('wmSpacingLabel'), (v) => v + 'px'],
    rotation: [$('wmRotationLabel'), (v) => v + '°'],
    quality: [$('wmQualityLabel'), (v) => Math.round(v * 100) + '%'],
  };

  // Elements laid out as flex boxes get their display back when shown.
  const FLEX = new Set([el.prompt, el.zoomHint, el.batchWindow]);
  function show(node, visible = true) {
    window.toolkit.show(node, visible);
    if (FLEX.has(node)) node.classList.toggle('flex', visible);
  }

  const canvas = new fabric.Canvas($('wmCanvas'), {
    preserveObjectStacking: true, renderOnAddRemove: false, selection: false, stopContextMenu: true,
  });

  const fileNameOf = (path) => String(path).split(/[\\/]/).pop();
  const isText = (obj) => !!obj && typeof obj.text === 'string';
  const isPng = (name) => /\.png$/i.test(name);
  const watermarkObjects = () => canvas.getObjects().filter((o) => o !== photoObj);
  const angledPreset = (preset) => preset === 'diagonal' || preset === 'cross';

  function refreshLabels() {
    for (const [key, [label, format]] of Object.entries(labels)) label.textContent = format(Number(el[key].value));
  }

  function resetSliders() {
    el.preset.value = 'single';
    el.opacity.value = '1';
    el.size.value = '1';
    el.rotation.value = '0';
    el.spacing.value = '120';
    refreshLabels();
    el.textCase.classList.remove('ring-2', 'ring-sky-400');
  }

  function showStyleState() {
    const t = isText(lastSourceObj) ? lastSourceObj : null;
    const on = [[el.bold, t && t.fontWeight === 'bold'], [el.italic, t && t.fontStyle === 'italic'],
      [el.underline, t && t.underline]];
    for (const [button, active] of on) {
      button.classList.toggle('ring-2', !!active);
      button.classList.toggle('ring-sky-400', !!active);
    }
  }

  function resetView() {
    canvas.setViewportTransform([1, 0, 0, 1, 0, 0]);
    canvas.requestRenderAll();
  }

  // A copy of a watermark object with all its properties, drawn the same;
  // made at once (no reload of a logo's picture).
  function copyOf(obj) {
    const props = obj.toObject();
    delete props.type;
    delete props.version;
    if (obj.type === 'image') {
      delete props.src;
      delete props.filters;
      delete props.resizeFilter;
      return new fabric.Image(obj.getElement(), props);
    }
    const text = props.text;
    delete props.text;
    props.styles = fabric.util.stylesFromArray(props.styles, text);
    return new fabric.Text(text, props);
  }

  // Lays the pattern out from the master and the controls.
  function applySmartPreset() {
    const master = lastSourceObj;
    if (!master || !photoObj) return;
    const gap = Math.max(Number(el.spacing.value), 50);
    const opacity = Number(el.opacity.value);
    const size = Number(el.size.value);
    let rot = Number(el.rotation.value);
    if (rot >= -4 && rot <= 4) {
      rot = 0;
      el.rotation.value = '0';
    }
    refreshLabels();
    for (const obj of canvas.getObjects().slice()) {
      if (obj !== photoObj && obj !== master) canvas.remove(obj);
    }
    const preset = el.preset.value;
    const angle = angledPreset(preset) ? 45 + rot : rot;
    const scale = master.wmBaseScale * size;
    master.set({ opacity, scaleX: scale, scaleY: scale, angle });
    if (!canvas.contains(master)) canvas.add(master);
    const cx = canvas.getWidth() / 2;
    const cy = canvas.getHeight() / 2;

    if (preset === 'single') {
      master.set({ lockMovementX: false, lockMovementY: false });
      master.setCoords();
      canvas.setActiveObject(master);
      canvas.requestRenderAll();
      return;
    }
    master.set({ left: cx, top: cy, lockMovementX: true, lockMovementY: true });
    const place = (x, y, a) => {
      const copy = copyOf(master);
      copy.set({ left: x, top: y, angle: a, selectable: false, evented: false });
      canvas.add(copy);
    };
    if (preset === 'corners') {
      const bw = photoObj.getScaledWidth();
      const bh = photoObj.getScaledHeight();
      const pad = Math.max(gap / 2, 40);
      const left = cx - bw / 2 + pad;
      const right = cx + bw / 2 - pad;
      const top = cy - bh / 2 + pad;
      const bottom = cy + bh / 2 - pad;
      master.set({ left, top });
      place(right, top, angle);
      place(left, bottom, angle);
      place(right, bottom, angle);
    } else {
      const cols = Math.ceil(canvas.getWidth() / gap) + 1;
      const rows = Math.ceil(canvas.getHeight() / gap) + 1;
      for (let i = -cols; i <= cols; i++) {
        for (let j = -rows; j <= rows; j++) {
          if (i === 0 && j === 0) continue;
          const offset = preset === 'staggered' && Math.abs(j) % 2 === 1 ? gap / 2 : 0;
          let a = angle;
          if (preset === 'cross') a = (i + j) % 2 === 0 ? 45 + rot : -45 + rot;
          place(cx + i * gap + offset, cy + j * gap, a);
        }
      }
    }
    master.setCoords();
    canvas.bringToFront(master);
    canvas.requestRenderAll();
  }

  function scheduleLayout() {
    clearTimeout(layoutTimer);
    layoutTimer = setTimeout(applySmartPreset, LAYOUT_DELAY_MS);
  }

  // A text is drawn with its family's own bold and italic faces once they
  // have loaded; until then the browser would fake them and Fabric would
  // keep the fake's measurements.
  function loadFaces(obj) {
    if (!isText(obj) || !document.fonts) return Promise.resolve();
    const font = `${obj.fontStyle} ${obj.fontWeight} ${obj.fontSize}px "${obj.fontFamily}"`;
    return document.fonts.load(font, obj.text).then(() => {
      fabric.util.clearFabricFontCache(obj.fontFamily);
      obj.initDimensions();
      obj.setCoords();
      if (obj === lastSourceObj) scheduleLayout();
      canvas.requestRenderAll();
    }, (err) => console.error('Watermark font not loaded:', err));
  }

  function setMaster(obj, baseScale) {
    if (lastSourceObj && lastSourceObj !== obj) canvas.remove(lastSourceObj);
    obj.wmBaseScale = baseScale;
    lastSourceObj = obj;
    showStyleState();
    applySmartPreset();
  }

  function addText() {
    if (!canvasHasImage) return alert('Please upload background first!');
    resetSliders();
    const text = new fabric.IText('Pelnara Studio', Object.assign({}, MARK_STYLE, {
      left: canvas.getWidth() / 2, top: canvas.getHeight() / 2, fill: el.color.value, fontFamily: el.font.value,
      fontSize: Math.max(25, canvas.getWidth() * 0.035), angle: 0, scaleX: 1, scaleY: 1,
    }));
    setMaster(text, 1);
    return loadFaces(text);
  }

  function addLogo(file) {
    if (!file) return;
    if (!canvasHasImage) return alert('Please upload background first!');
    const reader = new FileReader();
    reader.onload = () => {
      fabric.util.loadImage(reader.result, (img, failed) => {
        if (failed || !img) return console.error('Logo could not be read:', file.name);
        resetSliders();
        const scale = Math.max(80, canvas.getWidth() * 0.15) / img.width;
        const logo = new fabric.Image(img, Object.assign({}, MARK_STYLE, {
          left: canvas.getWidth() / 2, top: canvas.getHeight() / 2, angle: 0, scaleX: scale, scaleY: scale,
        }));
        setMaster(logo, scale);
      });
    };
    reader.onerror = () => console.error('Logo could not be read:', file.name);
    reader.readAsDataURL(file);
  }

  function loadPicture(path) {
    return new Promise((resolve, reject) => {
      fabric.util.loadImage(api().convertSrc(path), (img, failed) => {
        if (failed || !img || !img.naturalWidth) reject(new Error('cannot load ' + path));
        else resolve(img);
      }, null, 'anonymous');
    });
  }

  async function renderImageToCanvas(path) {
    const token = ++renderToken;
    currentImagePath = path;
    show(el.prompt, false);
    show(el.canvasBox);
    let img;
    try {
      img = await loadPicture(path);
    } catch (err) {
      console.error('Watermark photo not shown:', err);
      return;
    }
    if (token !== renderToken) return;
    const w = el.workspace.clientWidth;
    const h = el.workspace.clientHeight;
    canvas.setDimensions({ width: w, height: h });
    imageRatio = Math.min(w / img.naturalWidth, h / img.naturalHeight);
    if (photoObj) canvas.remove(photoObj);
    photoObj = new fabric.Image(img, {
      originX: 'center', originY: 'center', left: w / 2, top: h / 2, scaleX: imageRatio, scaleY: imageRatio,
      selectable: false, evented: false,
    });
    canvas.clipPath = new fabric.Rect({
      originX: 'center', originY: 'center', left: w / 2, top: h / 2,
      width: img.naturalWidth * imageRatio, height: img.naturalHeight * imageRatio,
    });
    canvas.add(photoObj);
    canvas.sendToBack(photoObj);
    canvasHasImage = true;
    show(el.close);
    show(el.zoomHint);
    resetView();
    if (lastSourceObj) applySmartPreset();
    canvas.requestRenderAll();
  }

  function safeRemoveImage() {
    renderToken++;
    canvas.clear();
    canvas.clipPath = null;
    photoObj = null;
    lastSourceObj = null;
    currentImagePath = '';
    canvasHasImage = false;
    batchImagesList = [];
    currentBatchIndex = 0;
    show(el.canvasBox, false);
    show(el.prompt);
    for (const node of [el.close, el.zoomHint, el.prev, el.next, el.badge]) show(node, false);
    resetView();
    showStyleState();
  }

  function showBatchPhoto(index) {
    currentBatchIndex = index;
    el.badge.textContent = `Image ${index + 1} / ${batchImagesList.length}`;
    return renderImageToCanvas(batchImagesList[index]);
  }

  async function openPhoto() {
    if (appMode === 'single') {
      try {
        const path = await api().selectRetouchTarget('single');
        if (path) await renderImageToCanvas(path);
      } catch (err) {
        console.error('Photo not chosen:', err);
      }
      return;
    }
    let folder, list;
    try {
      folder = await api().selectFolder();
      if (!folder) return;
      list = await api().getFolderImages(folder);
    } catch (err) {
      console.error('Folder not read:', err);
      return;
    }
    if (!Array.isArray(list) || list.length === 0) return alert('No images found in the selected folder.');
    batchImagesList = list.slice();
    currentBatchFolder = folder;
    for (const node of [el.prev, el.next, el.badge]) show(node);
    await showBatchPhoto(0);
  }

  // The photo at its own pixel size with every watermark object carried
  // over: centres measured from the preview photo's top-left corner and
  // scaled, like the objects' scales, by photo width / preview width.
  function renderAtPhotoSize(offscreen, img, marks, format) {
    const refWidth = photoObj.getScaledWidth();
    const refLeft = photoObj.left - refWidth / 2;
    const refTop = photoObj.top - photoObj.getScaledHeight() / 2;
    const factor = img.naturalWidth / refWidth;
    offscreen.setDimensions({ width: img.naturalWidth, height: img.naturalHeight });
    offscreen.setBackgroundImage(new fabric.Image(img, { left: 0, top: 0 }));
    for (const mark of marks) {
      const copy = copyOf(mark);
      copy.set({
        left: (mark.left - refLeft) * factor, top: (mark.top - refTop) * factor,
        scaleX: mark.scaleX * factor, scaleY: mark.scaleY * factor,
      });
      offscreen.add(copy);
    }
    offscreen.renderAll();
    return offscreen.toDataURL({ format, quality: Number(el.quality.value), enableRetinaScaling: false });
  }

  function newOffscreen() {
    return new fabric.StaticCanvas(null, { enableRetinaScaling: false, renderOnAddRemove: false });
  }

  function flashExport(text, colour) {
    el.exportText.textContent = text;
    el.exportBtn.classList.remove('bg-emerald-600');
    el.exportBtn.classList.add(colour);
    setTimeout(() => {
      el.exportBtn.classList.remove(colour);
      el.exportBtn.classList.add('bg-emerald-600');
      restoreExportButton();
    }, 2000);
  }

  function restoreExportButton() {
    el.exportBtn.disabled = false;
    el.exportIcon.classList.remove('animate-spin');
    el.exportIcon.textContent = appMode === 'single' ? 'download' : 'folder';
    el.exportText.textContent = appMode === 'single' ? 'Save Image' : 'Export Batch';
  }

  async function downloadImage() {
    if (!canvasHasImage) return alert('Upload image first!');
    if (!currentImagePath) return alert('Original image path not found!');
    el.exportBtn.disabled = true;
    el.exportIcon.textContent = 'progress_activity';
    el.exportIcon.classList.add('animate-spin');
    el.exportText.textContent = 'Exporting...';
    let target;
    try {
      target = await api().saveFileDialog(fileNameOf(currentImagePath) || 'Watermarked_Image.jpg');
    } catch (err) {
      console.error('Save dialog failed:', err);
    }
    if (!target) return restoreExportButton();
    // Encoded once the name is known, so that the bytes match it.
    const offscreen = newOffscreen();
    let capture;
    try {
      capture = renderAtPhotoSize(offscreen, photoObj.getElement(), watermarkObjects(), isPng(target) ? 'png' : 'jpeg');
    } finally {
      offscreen.dispose();
    }
    try {
      await api().exportWatermarkImage(capture, target);
      flashExport('Saved!', 'bg-green-500');
    } catch (err) {
      console.error('Watermarked photo not saved:', err);
      flashExport('Failed', 'bg-red-600');
    }
  }

  function completionMessage(folder, total, failedSaves, unloaded) {
    const where = `${folder}/Watermark`;
    if (failedSaves === 0 && unloaded === 0) return `Process Complete! Images saved in: ${where}`;
    const problems = [];
    if (failedSaves) problems.push(`${failedSaves} could not be saved`);
    if (unloaded) problems.push(`${unloaded} could not be loaded`);
    const saved = total - failedSaves - unloaded;
    return `Process finished with errors: ${saved} of ${total} images saved in: ${where}; ${problems.join(', ')}.`;
  }

  async function startBatchProcess() {
    if (!batchImagesList.length) return alert('Please load a folder first!');
    if (!lastSourceObj) return alert('Please set a design or text layer first!');
    show(el.batchWindow);
    stopBatch = false;
    const marks = watermarkObjects();
    const photos = batchImagesList.slice();
    const folder = currentBatchFolder;
    const total = photos.length;
    let done = 0;
    let failedSaves = 0;
    let unloaded = 0;
    el.batchBar.style.width = '0%';
    el.batchCount.textContent = `0 / ${total}`;
    const offscreen = newOffscreen();
    for (const path of photos) {
      if (stopBatch) break;
      const name = fileNameOf(path);
      el.batchLabel.textContent = 'Processing: ' + name;
      try {
        const img = await loadPicture(path);
        const dataURL = renderAtPhotoSize(offscreen, img, marks, isPng(name) ? 'png' : 'jpeg');
        try {
          await api().batchWatermark({ dataURL, fileName: name, rootPath: folder });
        } catch (err) {
          failedSaves++;
          console.error('Batch copy not saved:', name, err);
        }
      } catch (err) {
        unloaded++;
        console.error('Batch photo not loaded:', name, err);
      }
      offscreen.clear();
      done++;
      el.batchBar.style.width = Math.round((done / total) * 100) + '%';
      el.batchCount.textContent = `${done} / ${total}`;
    }
    offscreen.dispose();
    show(el.batchWindow, false);
    if (!stopBatch) alert(completionMessage(folder, total, failedSaves, unloaded));
  }

  function toggleMode() {
    appMode = el.modeSwitch.checked ? 'batch' : 'single';
    const single = appMode === 'single';
    el.modeLabel.textContent = single ? 'Single Image Mode' : 'Batch Process Mode';
    el.promptTitle.textContent = single ? 'Select Image' : 'Select Folder';
    el.promptHint.textContent = single ? 'Click to import image' : 'Click to select image directory';
    restoreExportButton();
    safeRemoveImage();
  }

  function clearDesign() {
    if (watermarkObjects().length === 0) return;
    for (const obj of watermarkObjects()) canvas.remove(obj);
    lastSourceObj = null;
    resetSliders();
    showStyleState();
    canvas.requestRenderAll();
  }

  function styleText(apply) {
    if (!isText(lastSourceObj)) return;
    apply(lastSourceObj);
    showStyleState();
    loadFaces(lastSourceObj);
    scheduleLayout();
  }

  function toggleCase() {
    styleText((t) => {
      const upper = t.text.toUpperCase();
      t.set('text', t.text === upper
        ? t.text.toLowerCase().replace(/(^|\s)(\S)/g, (m, space, ch) => space + ch.toUpperCase())
        : upper);
    });
    el.textCase.classList.toggle('ring-2');
    el.textCase.classList.toggle('ring-sky-400');
  }

  function changeFont() {
    const active = canvas.getActiveObject();
    const target = isText(active) ? active : isText(lastSourceObj) ? lastSourceObj : null;
    if (!target) return;
    target.set('fontFamily', el.font.value);
    loadFaces(target);
    scheduleLayout();
  }

  const typing = () => {
    const a = document.activeElement;
    return !!a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT' || a.isContentEditable);
  };
  const editingText = () => !!(lastSourceObj && lastSourceObj.isEditing);
  const screenShown = () => !screen.classList.contains('hidden');

  function zoomAround(point, zoom) {
    canvas.zoomToPoint(point, Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom)));
    canvas.requestRenderAll();
  }

  function onKeyDown(e) {
    if (!screenShown() || !canvasHasImage) return;
    if (e.ctrlKey && (e.key === '=' || e.key === '+' || e.key === '-')) {
      e.preventDefault();
      const centre = new fabric.Point(canvas.getWidth() / 2, canvas.getHeight() / 2);
      zoomAround(centre, canvas.getZoom() * (e.key === '-' ? 0.9 : 1.1));
      return;
    }
    if (typing() || editingText()) return;
    if (e.code === 'Space' || e.key === ' ') {
      e.preventDefault();
      spaceHeld = true;
      canvas.skipTargetFind = true;
      canvas.defaultCursor = 'grab';
    } else if (e.key === 'Alt') {
      canvas.skipTargetFind = true;
    } else if (e.key === 'Delete' || e.key === 'Backspace') {
      const active = canvas.getActiveObject();
      if (!active || active === photoObj) return;
      e.preventDefault();
      canvas.discardActiveObject();
      canvas.remove(active);
      if (active === lastSourceObj) lastSourceObj = null;
      canvas.requestRenderAll();
    }
  }

  function onKeyUp(e) {
    if ((e.code === 'Space' || e.key === ' ') && spaceHeld) {
      // The space that panned must not also press a focused button.
      e.preventDefault();
      spaceHeld = false;
      canvas.defaultCursor = 'default';
    }
    if (!spaceHeld && !e.altKey) canvas.skipTargetFind = false;
  }

  function bindCanvas() {
    canvas.on('mouse:wheel', (opt) => {
      if (!canvasHasImage) return;
      const e = opt.e;
      zoomAround(new fabric.Point(e.offsetX, e.offsetY), canvas.getZoom() * Math.pow(0.999, e.deltaY));
      e.preventDefault();
      e.stopPropagation();
    });
    canvas.on('mouse:down', (opt) => {
      if (canvasHasImage && (spaceHeld || opt.e.altKey)) panning = { x: opt.e.clientX, y: opt.e.clientY };
    });
    canvas.on('mouse:move', (opt) => {
      if (!panning) return;
      canvas.relativePan(new fabric.Point(opt.e.clientX - panning.x, opt.e.clientY - panning.y));
      panning = { x: opt.e.clientX, y: opt.e.clientY };
    });
    canvas.on('mouse:up', () => { panning = null; });
    canvas.on('mouse:dblclick', (opt) => { if (canvasHasImage && !opt.target) resetView(); });
    canvas.on('object:scaling', (opt) => {
      if (opt.target !== lastSourceObj) return;
      el.size.value = String(lastSourceObj.scaleX / lastSourceObj.wmBaseScale);
      scheduleLayout();
    });
    canvas.on('object:rotating', (opt) => {
      if (opt.target !== lastSourceObj) return;
      let deg = Math.round(lastSourceObj.angle) - (angledPreset(el.preset.value) ? 45 : 0);
      deg = ((((deg + 180) % 360) + 360) % 360) - 180;
      el.rotation.value = String(deg);
      scheduleLayout();
    });
    canvas.on('text:changed', (opt) => { if (opt.target === lastSourceObj) scheduleLayout(); });
    const adopt = (opt) => {
      const picked = opt.selected && opt.selected[0];
      if (el.preset.value !== 'single' || !picked || picked === photoObj || picked === lastSourceObj) return;
      lastSourceObj = picked;
      if (!picked.wmBaseScale) picked.wmBaseScale = picked.scaleX || 1;
      showStyleState();
    };
    canvas.on('selection:created', adopt);
    canvas.on('selection:updated', adopt);
  }

  function bindControls() {
    el.prompt.addEventListener('click', openPhoto);
    el.close.addEventListener('click', safeRemoveImage);
    el.prev.addEventListener('click', () => { if (currentBatchIndex > 0) showBatchPhoto(currentBatchIndex - 1); });
    el.next.addEventListener('click', () => {
      if (currentBatchIndex < batchImagesList.length - 1) showBatchPhoto(currentBatchIndex + 1);
    });
    el.modeSwitch.addEventListener('change', toggleMode);
    el.addText.addEventListener('click', addText);
    el.addLogo.addEventListener('click', () => el.logoFile.click());
    el.logoFile.addEventListener('change', () => {
      addLogo(el.logoFile.files && el.logoFile.files[0]);
      el.logoFile.value = '';
    });
    for (const key of ['opacity', 'size', 'spacing', 'rotation']) {
      el[key].addEventListener('input', () => { refreshLabels(); scheduleLayout(); });
    }
    el.quality.addEventListener('input', refreshLabels);
    el.preset.addEventListener('change', scheduleLayout);
    el.color.addEventListener('input', () => {
      if (!lastSourceObj) return;
      lastSourceObj.set('fill', el.color.value);
      scheduleLayout();
    });
    el.font.addEventListener('change', changeFont);
    el.bold.addEventListener('click', () => styleText((t) => t.set('fontWeight', t.fontWeight === 'bold' ? 'normal' : 'bold')));
    el.italic.addEventListener('click', () => styleText((t) => t.set('fontStyle', t.fontStyle === 'italic' ? 'normal' : 'italic')));
    el.underline.addEventListener('click', () => styleText((t) => t.set('underline', !t.underline)));
    el.textCase.addEventListener('click', toggleCase);
    el.clear.addEventListener('click', clearDesign);
    el.exportBtn.addEventListener('click', () => (appMode === 'single' ? downloadImage() : startBatchProcess()));
    el.batchCancel.addEventListener('click', () => {
      stopBatch = true;
      show(el.batchWindow, false);
    });
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('keyup', onKeyUp);
  }

  bindCanvas();
  bindControls();
  refreshLabels();
})();
