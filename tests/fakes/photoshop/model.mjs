// A small fake of Photoshop's scripting world: the object model the scripts
// use, action-manager events, File and Folder over a sandbox folder, and a
// node:vm context that offers only what ExtendScript (ES3) has.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

// Built-ins newer than ES3, removed from each script's context.
const ES5_AND_LATER = `
  function del(o, names) { for (var i = 0; i < names.length; i++) delete o[names[i]]; }
  del(this, ['JSON','Promise','Map','Set','WeakMap','WeakSet','Symbol','Proxy','Reflect','BigInt','Intl',
    'WebAssembly','ArrayBuffer','SharedArrayBuffer','DataView','Atomics','globalThis']);
  del(Object, ['keys','create','defineProperty','defineProperties','getOwnPropertyNames','getOwnPropertyDescriptor',
    'getOwnPropertyDescriptors','getPrototypeOf','setPrototypeOf','freeze','isFrozen','seal','isSealed',
    'preventExtensions','isExtensible','assign','entries','values','fromEntries','is','getOwnPropertySymbols']);
  del(Array, ['isArray','from','of']);
  del(Array.prototype, ['indexOf','lastIndexOf','forEach','map','filter','some','every','reduce','reduceRight',
    'find','findIndex','findLast','findLastIndex','includes','fill','keys','values','entries','flat','flatMap',
    'copyWithin','at','toSorted','toReversed','toSpliced','with']);
  del(String.prototype, ['trim','trimStart','trimEnd','trimLeft','trimRight','includes','startsWith','endsWith',
    'repeat','padStart','padEnd','codePointAt','normalize','at','replaceAll','matchAll','isWellFormed',
    'toWellFormed']);
  del(String, ['fromCodePoint','raw']);
  del(Date, ['now']);
  del(Date.prototype, ['toISOString','toJSON']);
  del(Function.prototype, ['bind']);
  del(Number, ['isFinite','isNaN','isInteger','isSafeInteger','parseFloat','parseInt','EPSILON',
    'MAX_SAFE_INTEGER','MIN_SAFE_INTEGER']);
  del(Math, ['trunc','sign','cbrt','expm1','log1p','log10','log2','hypot','clz32','fround','imul','sinh','cosh',
    'tanh','asinh','acosh','atanh']);
`;

const enumOf = (name, members) => Object.fromEntries(members.map((m) => [m, `${name}.${m}`]));

// Image size of a sandbox file: a JSON description, a PNG or a JPEG.
export function describeFile(bytes) {
  const text = bytes.subarray(0, 1).toString() === '{' ? bytes.toString('utf8') : null;
  if (text !== null) {
    const doc = JSON.parse(text);
    return { width: doc.width, height: doc.height, resolution: doc.resolution ?? 72, layers: doc.layers ?? null,
      instructions: doc.instructions ?? '' };
  }
  if (bytes.length > 24 && bytes.readUInt32BE(0) === 0x89504e47) {
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), resolution: 72, layers: null };
  }
  if (bytes[0] === 0xff && bytes[1] === 0xd8) {
    for (let i = 2; i + 9 < bytes.length;) {
      if (bytes[i] !== 0xff) break;
      const marker = bytes[i + 1];
      const length = bytes.readUInt16BE(i + 2);
      if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
        return { width: bytes.readUInt16BE(i + 7), height: bytes.readUInt16BE(i + 5), resolution: 72, layers: null };
      }
      i += 2 + length;
    }
  }
  throw new Error('not an image the fake can open');
}

// `confirmAnswer` answers every confirmation; `openDialog({ prompt, folder,
// multiSelect })` answers every open dialog with a list of paths, or null
// for Cancel (the default); `saveDialog({ prompt, file })` answers every save
// dialog with a path, or null for Cancel (the default); `scriptDialog(driver)`
// plays the user of every modal ScriptUI dialog (see dialogDriver),
// `clock()` is the time the scripts' Date reads, in milliseconds, and
// `fault({ op, path, doc })` makes an operation fail as Photoshop can (a
// damaged file, too little memory) when it answers the error's text: op
// "open" with the file's path, op "resizeImage" with the document's name.
export function createPhotoshop({ sandbox, appName = 'Adobe Photoshop', version = '25.1.0',
  confirmAnswer = true, openDialog = () => null, saveDialog = () => null, scriptDialog = null, clock = null,
  fault = () => null } = {}) {
  const state = {
    documents: [], active: null, alerts: [], alertTitles: [], confirms: [], dialogs: [], history: [], palettes: [],
    windows: [], saves: [], events: [], clipboard: null, styleClipboard: null, displayDialogs: 'DialogModes.ALL',
    rulerUnits: 'Units.INCHES', notifiersEnabled: true, nextLayerId: 100, historyStep: null, fitOnScreen: 0, purged: 0,
    frontmost: 0,
  };

  // Windows drive paths live under <sandbox>/<drive letter>/, and absolute
  // paths inside the sandbox (the Engine's own, on this platform) stand for
  // themselves; lookups ignore letter case, as on Windows; nothing resolves
  // outside the sandbox.
  function hostPath(scriptPath) {
    let p = String(scriptPath).replace(/\\/g, '/');
    if (p.startsWith(`${sandbox}/`)) p = p.slice(sandbox.length);
    let parts;
    const drive = /^([A-Za-z]):\/?(.*)$/.exec(p);
    if (drive) parts = [drive[1].toUpperCase(), ...drive[2].split('/')];
    else parts = p.split('/');
    const resolved = [];
    for (const part of parts) {
      if (part === '' || part === '.') continue;
      if (part === '..') { resolved.pop(); continue; }
      resolved.push(part);
    }
    let current = sandbox;
    for (const part of resolved) {
      let next = path.join(current, part);
      if (!fs.existsSync(next) && fs.existsSync(current) && fs.statSync(current).isDirectory()) {
        const match = fs.readdirSync(current).find((n) => n.toLowerCase() === part.toLowerCase());
        if (match) next = path.join(current, match);
      }
      current = next;
    }
    return current;
  }
  function windowsForm(scriptPath) {
    const p = String(scriptPath).replace(/\//g, '\\');
    return /^[A-Za-z]:/.test(p) ? p : String(scriptPath);
  }

  let ctx = null;
  const scriptError = (message) => new (vm.runInContext('Error', ctx))(message);
  const toScriptArray = (items) => {
    const array = vm.runInContext('[]', ctx);
    for (const item of items) array.push(item);
    return array;
  };

  function UnitValue(value, unit = 'px') {
    if (!(this instanceof UnitValue)) return new UnitValue(value, unit);
    this.value = Number(value);
    this.type = unit;
  }
  UnitValue.prototype.as = function () { return this.value; };
  UnitValue.prototype.toString = function () { return `${this.value} ${this.type}`; };
  const px = (v) => (v instanceof UnitValue ? v.value : Number(v));

  class FakeFile {
    constructor(p) { this._path = String(p); }
    get exists() { const h = hostPath(this._path); return fs.existsSync(h) && fs.statSync(h).isFile(); }
    get fsName() { return windowsForm(this._path); }
    get fullName() { return String(this._path).replace(/\\/g, '/'); }
    get name() { return this.fullName.split('/').pop(); }
    get parent() { return new FakeFolder(this.fullName.split('/').slice(0, -1).join('/')); }
    open(mode) {
      if (mode !== 'r') throw scriptError('the fake opens files for reading only');
      if (!this.exists) return false;
      this._lines = fs.readFileSync(hostPath(this._path), 'utf8').split(/\r\n|\n|\r/);
      if (this._lines.length && this._lines[this._lines.length - 1] === '') this._lines.pop();
      this._at = 0;
      return true;
    }
    get eof() { return !this._lines || this._at >= this._lines.length; }
    readln() { return this.eof ? '' : this._lines[this._at++]; }
    read() { const rest = this._lines.slice(this._at).join('\n'); this._at = this._lines.length; return rest; }
    close() { this._lines = null; return true; }
    // The save dialog proposing this file: a File, or null for Cancel.
    saveDlg(prompt) {
      const request = { prompt: String(prompt), file: this.fullName };
      state.dialogs.push(request);
      const answer = saveDialog(request);
      return answer === null || answer === undefined ? null : new FakeFile(answer);
    }
    toString() { return this.fullName; }
  }
  class FakeFolder {
    constructor(p) { this._path = String(p); }
    get exists() { const h = hostPath(this._path); return fs.existsSync(h) && fs.statSync(h).isDirectory(); }
    get fsName() { return windowsForm(this._path); }
    get fullName() { return String(this._path).replace(/\\/g, '/'); }
    get name() { return this.fullName.split('/').pop(); }
    create() { fs.mkdirSync(hostPath(this._path), { recursive: true }); return true; }
    // The open dialog started in this folder: a File, an array of them with
    // multiSelect, or null when the test's answer is Cancel.
    openDlg(prompt, filter, multiSelect) {
      const request = { prompt: String(prompt), folder: this.fullName, multiSelect: !!multiSelect };
      state.dialogs.push(request);
      const answer = openDialog(request);
      if (answer === null || answer === undefined) return null;
      const files = answer.map((p) => new FakeFile(p));
      return multiSelect ? toScriptArray(files) : files[0];
    }
    getFiles() {
      const h = hostPath(this._path);
      return toScriptArray(fs.readdirSync(h).map((n) => {
        const child = `${this.fullName}/${n}`;
        return fs.statSync(path.join(h, n)).isDirectory() ? new FakeFolder(child) : new FakeFile(child);
      }));
    }
  }
  const asCallable = (Cls) => new Proxy(Cls, { apply: (target, self, args) => new target(...args) });

  class Layer {
    constructor(doc, { name, bounds, kind = 'normal', source = null, style = null, hasMask = false }) {
      this._doc = doc;
      this._parent = null;
      this.allLocked = false;
      this.tone = null;
      this._name = name;
      this._bounds = bounds.slice();
      this.kind = kind;
      this.source = source;
      this.style = style;
      this.hasMask = hasMask;
      this.grouped = false;
      this.isBackground = false;
      this.id = state.nextLayerId++;
      this.historyStep = state.historyStep;
      this.visible = true;
    }
    get typename() { return 'ArtLayer'; }
    get parent() { return this._parent ?? this._doc; }
    get name() { return this._name; }
    set name(v) { this._name = String(v); }
    get bounds() { return toScriptArray(this._bounds.map((v) => new UnitValue(v, 'px'))); }
    get isBackgroundLayer() { return this.isBackground; }
    set isBackgroundLayer(v) {
      if (!v) { this.isBackground = false; return; }
      const list = this._doc._layers;
      if (list[list.length - 1] !== this) throw scriptError('only the bottom layer can become the background');
      this.isBackground = true;
      this._name = 'Background';
    }
    resize(wPct, hPct, anchor = 'AnchorPosition.MIDDLECENTER') {
      if (anchor !== 'AnchorPosition.MIDDLECENTER') throw scriptError('the fake resizes about the centre only');
      const [l, t, r, b] = this._bounds;
      const cx = (l + r) / 2, cy = (t + b) / 2;
      const w = ((r - l) * Number(wPct)) / 100, h = ((b - t) * Number(hPct)) / 100;
      if (!Number.isFinite(w) || !Number.isFinite(h)) throw scriptError('bad resize');
      this._bounds = [cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2];
    }
    translate(dx, dy) {
      const x = px(dx), y = px(dy);
      if (!Number.isFinite(x) || !Number.isFinite(y)) throw scriptError('bad translate');
      this._bounds = [this._bounds[0] + x, this._bounds[1] + y, this._bounds[2] + x, this._bounds[3] + y];
    }
    duplicate(relative, placement) {
      const target = relative instanceof Doc ? relative : relative._doc;
      const copy = new Layer(target, { name: this._name, bounds: this._bounds, kind: this.kind, source: this.source,
        style: this.style, hasMask: this.hasMask });
      copy.grouped = this.grouped && target === this._doc;
      copy.tone = this.tone;
      if (relative instanceof Doc) {
        if (placement === 'ElementPlacement.PLACEATEND') target._insertAboveBackground(copy);
        else target._layers.unshift(copy);
      } else {
        const at = target._layers.indexOf(relative);
        target._layers.splice(placement === 'ElementPlacement.PLACEAFTER' ? at + 1 : at, 0, copy);
      }
      return copy;
    }
    remove() {
      const list = this._doc._layers;
      list.splice(list.indexOf(this), 1);
      if (this._doc._active === this) this._doc._active = list[0] ?? null;
      this._doc._selection = this._doc._selection.filter((l) => l !== this);
    }
    move(relative, placement) {
      const list = this._doc._layers;
      if (!list.includes(relative) || relative === this) throw scriptError('cannot move next to that layer');
      list.splice(list.indexOf(this), 1);
      const at = list.indexOf(relative);
      list.splice(placement === 'ElementPlacement.PLACEAFTER' ? at + 1 : at, 0, this);
    }
    rasterize() { this.kind = 'normal'; }
  }

  // A layer group, made only by grouping the selected layers.
  class LayerSet {
    constructor(doc, members) {
      this._doc = doc;
      this._layers = members;
      this._name = 'Group 1';
      this.id = state.nextLayerId++;
      for (const layer of members) layer._parent = this;
    }
    get typename() { return 'LayerSet'; }
    get name() { return this._name; }
    get parent() { return this._doc; }
    get layers() { return toScriptArray(this._layers); }
    get artLayers() { return toScriptArray(this._layers); }
  }

  class Doc {
    constructor({ name, width, height, resolution, file = null }) {
      this._name = name;
      this._width = width;
      this._height = height;
      this.resolution = resolution;
      this.file = file;
      this._layers = [];
      this._active = null;
      this._selection = [];
      this._undo = [];
      this.closed = false;
      this.info = { instructions: '' };
      const doc = this;
      this.selection = {
        selectAll() { doc._selected = true; },
        copy() {
          const layer = doc._active;
          state.clipboard = { width: doc._width, height: doc._height, source: layer ? layer.source : null };
        },
      };
    }
    get name() { return this._name; }
    get fullName() {
      if (!this.file) throw scriptError('the document has not been saved');
      return new FakeFile(this.file);
    }
    get width() { return new UnitValue(this._width, 'px'); }
    get height() { return new UnitValue(this._height, 'px'); }
    get layers() { return toScriptArray(this._layers); }
    get artLayers() { return toScriptArray(this._layers.filter((l) => l instanceof Layer)); }
    get activeLayer() { return this._active; }
    set activeLayer(layer) {
      if (!this._layers.includes(layer)) throw scriptError('the layer is not in this document');
      this._active = layer;
      this._selection = [layer];
    }
    // One history state of the layer stack, for Undo and the step back.
    _saveState() {
      this._undo.push({ layers: this._layers.slice(), parents: this._layers.map((l) => l._parent),
        active: this._active, selection: this._selection.slice() });
    }
    _restoreState() {
      const saved = this._undo.pop();
      if (!saved) throw scriptError('nothing to undo');
      this._layers = saved.layers;
      saved.layers.forEach((l, i) => { l._parent = saved.parents[i]; });
      this._active = saved.active;
      this._selection = saved.selection;
    }
    _insertAboveBackground(layer) {
      const bottom = this._layers[this._layers.length - 1];
      if (bottom && bottom.isBackground) this._layers.splice(this._layers.length - 1, 0, layer);
      else this._layers.push(layer);
    }
    paste() {
      if (!state.clipboard) throw scriptError('nothing to paste');
      const { width, height, source } = state.clipboard;
      const left = (this._width - width) / 2, top = (this._height - height) / 2;
      const layer = new Layer(this, { name: 'Layer 1', bounds: [left, top, left + width, top + height], source });
      this._layers.splice(this._active ? this._layers.indexOf(this._active) : 0, 0, layer);
      this._active = layer;
      this._selection = [layer];
      return layer;
    }
    resizeImage(width, height, resolution, method) {
      const failed = fault({ op: 'resizeImage', doc: this._name });
      if (failed) throw scriptError(failed);
      const w = width === undefined ? this._width : px(width);
      const h = height === undefined ? this._height : px(height);
      const fx = w / this._width, fy = h / this._height;
      for (const layer of this._layers) {
        const [l, t, r, b] = layer._bounds;
        layer._bounds = [l * fx, t * fy, r * fx, b * fy];
      }
      this._width = w;
      this._height = h;
      if (resolution !== undefined) this.resolution = Number(resolution);
      state.events.push({ event: 'resizeImage', doc: this._name, width: w, height: h, resolution: this.resolution });
    }
    duplicate(name) {
      const copy = new Doc({ name: name ?? `${this._name} copy`, width: this._width, height: this._height,
        resolution: this.resolution });
      for (const layer of this._layers) {
        const dup = new Layer(copy, { name: layer._name, bounds: layer._bounds, kind: layer.kind, source: layer.source });
        dup.isBackground = layer.isBackground;
        dup.grouped = layer.grouped;
        copy._layers.push(dup);
      }
      copy._active = copy._layers[0] ?? null;
      copy.info.instructions = this.info.instructions;
      state.documents.push(copy);
      state.active = copy;
      return copy;
    }
    flatten() {
      const layer = new Layer(this, { name: 'Background', bounds: [0, 0, this._width, this._height], source: 'flattened' });
      layer.isBackground = true;
      this._layers = [layer];
      this._active = layer;
      this._selection = [layer];
      this.flattened = true;
      state.events.push({ event: 'flatten', doc: this._name });
    }
    // Writes a marker file: the document as the fake opens it again, and how
    // it was saved (format, options, as a copy, extension case).
    saveAs(file, options, asCopy = false, extension = 'Extension.LOWERCASE') {
      if (!(file instanceof FakeFile)) throw scriptError('saveAs needs a File');
      if (!options || !options._format) throw scriptError('saveAs needs save options');
      const host = hostPath(file._path);
      if (!fs.existsSync(path.dirname(host))) throw scriptError(`no folder for ${file._path}`);
      const saved = { format: options._format, options: { ...options }, asCopy: !!asCopy, extension };
      delete saved.options._format;
      fs.writeFileSync(host, JSON.stringify({
        width: this._width, height: this._height, resolution: this.resolution, instructions: this.info.instructions,
        layers: this._layers.map((l) => ({ name: l._name, id: l.id, bounds: l._bounds, grouped: l.grouped,
          background: l.isBackground, source: l.source, kind: l.kind, style: l.style, hasMask: l.hasMask })),
        saved,
      }));
      state.saves.push({ path: file.fullName, doc: this._name, ...saved });
      if (!asCopy) {
        this.file = file.fullName;
        this._name = file.name;
      }
    }
    close() {
      this.closed = true;
      state.documents.splice(state.documents.indexOf(this), 1);
      if (state.active === this) state.active = state.documents[state.documents.length - 1] ?? null;
    }
    suspendHistory(name, code) {
      if (state.historyStep !== null) throw scriptError('history steps do not nest');
      state.history.push({ name, doc: this._name });
      state.historyStep = name;
      try {
        vm.runInContext(String(code), ctx);
      } finally {
        state.historyStep = null;
      }
    }
  }

  function openFile(file) {
    const p = file instanceof FakeFile ? file._path : String(file);
    const host = hostPath(p);
    if (!fs.existsSync(host)) throw scriptError(`File not found: ${p}`);
    // A file already open: Photoshop brings that document forward and hands it back.
    const slashed = (q) => String(q).replace(/\\/g, '/');
    const already = state.documents.find((d) => d.file && slashed(d.file) === slashed(p));
    if (already) {
      state.active = already;
      state.events.push({ event: 'open', path: p, already: true });
      return already;
    }
    const failed = fault({ op: 'open', path: p });
    if (failed) throw scriptError(failed);
    const d = describeFile(fs.readFileSync(host));
    const doc = new Doc({ name: path.basename(host), width: d.width, height: d.height, resolution: d.resolution,
      file: p });
    if (d.layers) {
      for (const spec of d.layers) {
        const layer = new Layer(doc, { name: spec.name, bounds: spec.bounds, style: spec.style ?? null,
          hasMask: !!spec.hasMask, source: spec.source ?? null, kind: spec.kind ?? 'normal' });
        if (spec.id !== undefined) {
          layer.id = spec.id;
          state.nextLayerId = Math.max(state.nextLayerId, spec.id + 1);
        }
        layer.grouped = !!spec.grouped;
        doc._layers.push(layer);
        if (spec.selected) doc._selection.push(layer);
      }
      if (d.layers.length && d.layers[d.layers.length - 1].background) {
        doc._layers[doc._layers.length - 1].isBackground = true;
      }
    } else {
      const background = new Layer(doc, { name: 'Background', bounds: [0, 0, d.width, d.height], source: p });
      background.isBackground = true;
      doc._layers.push(background);
    }
    doc.info.instructions = d.instructions ?? '';
    doc._active = doc._selection[0] ?? doc._layers[0] ?? null;
    if (!doc._selection.length && doc._active) doc._selection = [doc._active];
    state.documents.push(doc);
    state.active = doc;
    state.events.push({ event: 'open', path: p });
    return doc;
  }

  // Action manager: type ids, descriptors, references and the events used.
  const charIds = new Map(), stringIds = new Map();
  const charIDToTypeID = (s) => {
    s = String(s);
    if (s.length !== 4) throw scriptError(`not a four-character id: ${s}`);
    if (!charIds.has(s)) charIds.set(s, 0x10000000 + charIds.size);
    return charIds.get(s);
  };
  const stringIDToTypeID = (s) => {
    if (!stringIds.has(s)) stringIds.set(s, 0x20000000 + stringIds.size);
    return stringIds.get(s);
  };
  const typeIDToCharID = (id) => [...charIds].find(([, v]) => v === id)?.[0] ?? '';
  class ActionDescriptor {
    constructor() { this._values = new Map(); }
    putPath(key, file) { this._values.set(key, file); }
    putEnumerated(key, type, value) { this._values.set(key, { type, value }); }
    putReference(key, ref) { this._values.set(key, ref); }
    putBoolean(key, v) { this._values.set(key, !!v); }
    putInteger(key, v) { this._values.set(key, Number(v)); }
    putString(key, v) { this._values.set(key, String(v)); }
    putList(key, list) { this._values.set(key, list); }
    putObject(key, cls, desc) { this._values.set(key, desc); }
    hasKey(key) { return this._values.has(key); }
    getPath(key) { return this._values.get(key); }
    getReference(key) { return this._values.get(key); }
    getList(key) { return this._values.get(key); }
    getObjectValue(key) { return this._values.get(key); }
    getInteger(key) {
      if (!this._values.has(key)) throw scriptError('no such key');
      return this._values.get(key);
    }
    getBoolean(key) { return this.getInteger(key); }
    getString(key) { return this.getInteger(key); }
  }
  class ActionList {
    constructor() { this._items = []; }
    putObject(cls, desc) { this._items.push(desc); }
    putInteger(v) { this._items.push(Number(v)); }
    get count() { return this._items.length; }
    getObjectValue(i) { return this._items[i]; }
  }
  class ActionReference {
    constructor() { this.parts = []; }
    putEnumerated(cls, type, value) { this.parts.push({ cls, type, value }); }
    putIdentifier(cls, id) { this.parts.push({ cls, id: Number(id) }); }
    putName(cls, name) { this.parts.push({ cls, name: String(name) }); }
    putIndex(cls, index) { this.parts.push({ cls, index: Number(index) }); }
  }
  // The layer a reference names: the target, by ID or by name (the first
  // from the top).
  function referencedLayer(ref) {
    const doc = activeDoc();
    const part = ref ? ref.parts[0] : null;
    let layer = null;
    if (!part || part.value === charIDToTypeID('Trgt')) layer = doc._active;
    else if (part.id !== undefined) layer = doc._layers.find((l) => l.id === part.id);
    else if (part.name !== undefined) layer = doc._layers.find((l) => l._name === part.name);
    if (!layer) throw scriptError('no such layer');
    return layer;
  }
  const activeDoc = () => {
    if (!state.active) throw scriptError('no document is open');
    return state.active;
  };
  const activeLayerOf = () => {
    const layer = activeDoc()._active;
    if (!layer) throw scriptError('no active layer');
    return layer;
  };
  function executeAction(id, desc) {
    const event = typeIDToCharID(id) || [...stringIds].find(([, v]) => v === id)?.[0];
    const target = desc ? desc.getReference(charIDToTypeID('null')) : null;
    state.events.push({ event, historyStep: state.historyStep });
    switch (event) {
      case 'Plc ': {
        const file = desc.getPath(charIDToTypeID('null'));
        const doc = activeDoc();
        const d = describeFile(fs.readFileSync(hostPath(file._path)));
        const left = (doc._width - d.width) / 2, top = (doc._height - d.height) / 2;
        const layer = new Layer(doc, { name: path.basename(hostPath(file._path)).replace(/\.[^.]*$/, ''),
          bounds: [left, top, left + d.width, top + d.height], kind: 'smartObject', source: file._path });
        doc._layers.splice(doc._active ? doc._layers.indexOf(doc._active) : 0, 0, layer);
        doc._active = layer;
        return new ActionDescriptor();
      }
      case 'GrpL': {
        const doc = activeDoc(), layer = activeLayerOf();
        const at = doc._layers.indexOf(layer);
        if (at + 1 >= doc._layers.length) throw scriptError('no layer below to clip to');
        layer.grouped = true;
        return new ActionDescriptor();
      }
      case 'slct': {
        const part = target.parts[0];
        if (part.value === charIDToTypeID('FtOn')) { state.fitOnScreen++; return new ActionDescriptor(); }
        const doc = activeDoc();
        if (part.cls === charIDToTypeID('HstS') && part.value === charIDToTypeID('Prvs')) {
          doc._restoreState();
          return new ActionDescriptor();
        }
        const layer = doc._layers.find((l) => l.id === part.id);
        if (!layer) throw scriptError(`no layer with ID ${part.id}`);
        doc._active = layer;
        doc._selection = [layer];
        return new ActionDescriptor();
      }
      case 'undo': {
        activeDoc()._restoreState();
        return new ActionDescriptor();
      }
      case 'move': {
        // Layer > Arrange > Reverse: the selected layers swap their places in the stack.
        const to = desc.getReference(charIDToTypeID('T   '));
        if (!to || to.parts[0].value !== charIDToTypeID('Rvrs')) throw scriptError('the fake moves layers by Reverse only');
        const doc = activeDoc();
        if (doc._selection.length < 2) throw scriptError('Reverse needs two or more selected layers');
        doc._saveState();
        const places = doc._selection.map((l) => doc._layers.indexOf(l)).sort((a, b) => a - b);
        const inOrder = places.map((i) => doc._layers[i]);
        places.forEach((place, k) => { doc._layers[place] = inOrder[inOrder.length - 1 - k]; });
        return new ActionDescriptor();
      }
      case 'groupLayersEvent': {
        const doc = activeDoc();
        if (!doc._selection.length) throw scriptError('no layer is selected');
        doc._saveState();
        const members = doc._layers.filter((l) => doc._selection.includes(l));
        const at = doc._layers.indexOf(members[0]);
        const group = new LayerSet(doc, members);
        doc._layers = doc._layers.filter((l) => !members.includes(l));
        doc._layers.splice(at, 0, group);
        doc._active = group;
        doc._selection = [group];
        return new ActionDescriptor();
      }
      case 'newPlacedLayer': {
        // The layer becomes a smart object; its mask goes into the object's contents.
        const layer = activeLayerOf();
        layer.kind = 'smartObject';
        layer.hasMask = false;
        return new ActionDescriptor();
      }
      case 'HStr': {
        const adjustment = desc.getList(charIDToTypeID('Adjs')).getObjectValue(0);
        const read = (id) => adjustment.getInteger(charIDToTypeID(id));
        const layer = activeLayerOf();
        if (layer.kind === 'smartObject') throw scriptError('Hue/Saturation needs a pixel layer');
        layer.tone = { hue: read('H   '), saturation: read('Strt'), lightness: read('Lght') };
        return new ActionDescriptor();
      }
      case 'Dplc': {
        const doc = activeDoc();
        const layer = referencedLayer(target);
        const copy = layer.duplicate(layer, 'ElementPlacement.PLACEBEFORE');
        copy.name = `${layer._name} copy`;
        doc._active = copy;
        doc._selection = [copy];
        return new ActionDescriptor();
      }
      case 'Dlt ': {
        referencedLayer(target).remove();
        return new ActionDescriptor();
      }
      case 'CpFX': {
        const layer = activeLayerOf();
        if (!layer.style) throw scriptError('the layer has no style');
        state.styleClipboard = layer.style;
        return new ActionDescriptor();
      }
      case 'PaFX': {
        if (!state.styleClipboard) throw scriptError('no style copied');
        activeLayerOf().style = state.styleClipboard;
        return new ActionDescriptor();
      }
      default:
        throw scriptError(`the fake does not know the event ${event}`);
    }
  }
  function executeActionGet(ref) {
    if (ref.parts[0].cls !== charIDToTypeID('Lyr ')) throw scriptError('the fake reads layers only');
    const layer = referencedLayer(ref);
    const result = new ActionDescriptor();
    result.putInteger(stringIDToTypeID('layerID'), layer.id);
    result.putString(charIDToTypeID('Nm  '), layer._name);
    result.putBoolean(stringIDToTypeID('hasUserMask'), !!layer.hasMask);
    result.putBoolean(charIDToTypeID('Grup'), !!layer.grouped);
    return result;
  }

  // ScriptUI: palettes, recorded with every status they show, and modal
  // dialogs, which the test's scriptDialog plays while show() waits.
  class ListItem {
    constructor(text, index) { this.text = String(text); this.index = index; }
  }
  class Control {
    constructor(window, kind, text, properties) {
      this.window = window;
      this.kind = kind;
      this.properties = properties ?? null;
      this.children = [];
      this.visible = true;
      this.preferredSize = { width: 0, height: 0 };
      this.graphics = { font: null };
      this.items = [];
      this._selection = null;
      if (kind === 'dropdownlist') {
        for (const item of text ?? []) this.add('item', item);
        this._text = '';
      } else {
        this._text = text === undefined ? '' : String(text);
      }
    }
    get text() { return this._text; }
    set text(v) {
      this._text = String(v);
      if (this.window.record.type === 'palette' && this.window.status === this) this.window.record.statuses.push(this._text);
    }
    get selection() { return this._selection === null ? null : this.items[this._selection]; }
    set selection(v) {
      if (v === null || v === undefined) { this._selection = null; return; }
      const index = v instanceof ListItem ? v.index : Number(v);
      if (!(index >= 0 && index < this.items.length)) throw scriptError(`no list item ${index}`);
      this._selection = index;
    }
    add(kind, bounds, text, properties) {
      if (this.kind === 'dropdownlist') {
        if (kind !== 'item') throw scriptError('a list holds items only');
        const item = new ListItem(bounds, this.items.length);
        this.items.push(item);
        return item;
      }
      return this.window._add(this, kind, bounds, text, properties);
    }
    removeAll() { this.items = []; this._selection = null; }
  }
  class Window {
    constructor(type, title, bounds, properties) {
      this.record = { type, title, bounds: bounds ? Array.from(bounds) : null, properties, statuses: [], values: [],
        shown: false, closed: false, result: null };
      (type === 'palette' ? state.palettes : state.windows).push(this.record);
      this.root = new Control(this, 'window', title);
      this.preferredSize = { width: 0, height: 0 };
      this.children = this.root.children;
      this.layout = { count: 0, layout: () => { this.layout.count++; } };
      this.status = null;
    }
    _add(parent, kind, bounds, text, max) {
      const control = new Control(this, kind, kind === 'progressbar' ? undefined : text,
        kind === 'progressbar' ? null : max);
      if (kind === 'progressbar') {
        const record = this.record;
        let barValue = Number(text);
        control.maxvalue = max;
        Object.defineProperty(control, 'value', {
          get: () => barValue,
          set: (v) => { barValue = Number(v); record.values.push(barValue); },
        });
      }
      if (this.record.type === 'palette' && kind === 'statictext' && parent === this.root && this.root.children.length === 1) {
        this.status = control;
        this.record.statuses.push(control.text);
      }
      parent.children.push(control);
      return control;
    }
    add(kind, bounds, text, max) { return this._add(this.root, kind, bounds, text, max); }
    center() {}
    show() {
      this.record.shown = true;
      if (this.record.type !== 'dialog') return undefined;
      if (!scriptDialog) throw scriptError('the test plays no dialog');
      scriptDialog(dialogDriver(this));
      if (!this.record.closed) this.close(2);
      return this.record.result;
    }
    close(result = 1) {
      this.record.closed = true;
      if (this.record.result === null) this.record.result = result;
    }
  }
  // What the test does in a modal dialog: find its controls, pick list
  // items, type into fields (each keystroke's onChanging, then onChange) and
  // click buttons.
  function dialogDriver(win) {
    const all = (control = win.root) => control.children.flatMap((c) => [c, ...all(c)]);
    const driver = {
      record: win.record,
      window: win,
      controls: (kind) => all().filter((c) => c.kind === kind),
      shown: (kind) => all().filter((c) => c.kind === kind && isShown(c)),
      panel: (title) => {
        const panel = all().find((c) => c.kind === 'panel' && c.text === title);
        if (!panel) throw new Error(`no panel ${title}`);
        return { list: all(panel).find((c) => c.kind === 'dropdownlist'), fields: all(panel).filter((c) => c.kind === 'edittext'),
          control: panel };
      },
      itemsOf: (list) => list.items.map((i) => i.text),
      select(list, text) {
        const index = list.items.findIndex((i) => i.text === text);
        if (index < 0) throw new Error(`no item ${text} in ${driver.itemsOf(list)}`);
        list.selection = index;
        if (list.onChange) list.onChange();
      },
      type(field, text) {
        field.text = '';
        for (const c of String(text)) {
          field.text = field.text + c;
          if (field.onChanging) field.onChanging();
        }
        if (field.onChange) field.onChange();
      },
      click(text) {
        const button = all().find((c) => c.kind === 'button' && c.text === text);
        if (!button) throw new Error(`no button ${text}`);
        if (button.onClick) button.onClick();
        else win.close(button.properties?.name === 'cancel' ? 2 : 1);
      },
    };
    // Shown when it and every container above it are visible.
    function isShown(control) {
      const chain = (c, parent = win.root) => {
        for (const child of parent.children) {
          if (child === c) return [child];
          const below = chain(c, child);
          if (below) return [child, ...below];
        }
        return null;
      };
      return (chain(control) ?? []).every((c) => c.visible);
    }
    return driver;
  }

  class PhotoshopSaveOptions { constructor() { this._format = 'PSD'; } }
  class JPEGSaveOptions { constructor() { this._format = 'JPEG'; } }

  const app = {
    get name() { return appName; },
    get version() { return version; },
    get documents() {
      const list = toScriptArray(state.documents);
      list.add = (width, height, resolution, name, mode, fill) => {
        const doc = new Doc({ name: String(name), width: px(width), height: px(height), resolution: Number(resolution) });
        const background = new Layer(doc, { name: 'Background', bounds: [0, 0, px(width), px(height)] });
        background.isBackground = true;
        doc._layers.push(background);
        doc._active = background;
        state.documents.push(doc);
        state.active = doc;
        state.events.push({ event: 'newDocument', name: doc._name, mode, fill });
        return doc;
      };
      return list;
    },
    get activeDocument() { return activeDoc(); },
    set activeDocument(doc) {
      if (!state.documents.includes(doc)) throw scriptError('the document is not open');
      state.active = doc;
    },
    open: openFile,
    get displayDialogs() { return state.displayDialogs; },
    set displayDialogs(v) { state.displayDialogs = v; },
    get notifiersEnabled() { return state.notifiersEnabled; },
    set notifiersEnabled(v) { state.notifiersEnabled = !!v; },
    preferences: {
      get rulerUnits() { return state.rulerUnits; },
      set rulerUnits(v) { state.rulerUnits = v; },
    },
    refresh() {},
    purge() { state.purged++; },
    bringToFront() { state.frontmost++; },
  };

  const globals = {
    app,
    File: asCallable(FakeFile),
    Folder: asCallable(FakeFolder),
    UnitValue,
    Window,
    PhotoshopSaveOptions,
    JPEGSaveOptions,
    ScriptUI: { newFont: (family, style, size) => ({ family, style, size }) },
    $: { sleep() {}, writeln() {} },
    alert: (message, title) => { state.alerts.push(String(message)); state.alertTitles.push(title ?? null); },
    confirm: (message, noAsDefault, title) => {
      state.confirms.push({ message: String(message), noAsDefault: !!noAsDefault, title: title ?? null });
      return confirmAnswer;
    },
    ActionDescriptor, ActionReference, ActionList, charIDToTypeID, stringIDToTypeID, typeIDToCharID, executeAction,
    executeActionGet,
    DialogModes: enumOf('DialogModes', ['ALL', 'ERROR', 'NO']),
    Units: enumOf('Units', ['PIXELS', 'INCHES', 'CM', 'MM', 'POINTS', 'PICAS', 'PERCENT']),
    ResampleMethod: enumOf('ResampleMethod', ['BICUBIC', 'BILINEAR', 'NEARESTNEIGHBOR', 'NONE']),
    ElementPlacement: enumOf('ElementPlacement', ['PLACEATBEGINNING', 'PLACEATEND', 'PLACEBEFORE', 'PLACEAFTER',
      'INSIDE']),
    SaveOptions: enumOf('SaveOptions', ['DONOTSAVECHANGES', 'SAVECHANGES', 'PROMPTTOSAVECHANGES']),
    NewDocumentMode: enumOf('NewDocumentMode', ['RGB', 'CMYK', 'GRAYSCALE']),
    DocumentFill: enumOf('DocumentFill', ['WHITE', 'TRANSPARENT', 'BACKGROUNDCOLOR']),
    AnchorPosition: enumOf('AnchorPosition', ['MIDDLECENTER', 'TOPLEFT']),
    PurgeTarget: enumOf('PurgeTarget', ['ALLCACHES', 'HISTORYCACHES']),
    RasterizeType: enumOf('RasterizeType', ['ENTIRELAYER', 'CONTENTS']),
    Extension: enumOf('Extension', ['LOWERCASE', 'UPPERCASE']),
    FormatOptions: enumOf('FormatOptions', ['STANDARDBASELINE', 'OPTIMIZEDBASELINE', 'PROGRESSIVE']),
    MatteType: enumOf('MatteType', ['NONE', 'WHITE', 'BLACK', 'BACKGROUND', 'FOREGROUND']),
  };

  // Runs one script as DoJavaScript does: its completion value as text.
  function runScript(source, { timeout = 30000 } = {}) {
    ctx = vm.createContext({ ...globals });
    vm.runInContext(ES5_AND_LATER, ctx);
    if (clock) {
      // `new Date()` reads the test's clock; every other use is the real Date.
      ctx.__clock = clock;
      vm.runInContext(`(function (Real, now) {
        function FakeDate(a, b, c, d, e, f, g) {
          if (!(this instanceof FakeDate)) return Real();
          if (arguments.length == 0) return new Real(now());
          if (arguments.length == 1) return new Real(a);
          return new Real(a, b, c === undefined ? 1 : c, d || 0, e || 0, f || 0, g || 0);
        }
        FakeDate.prototype = Real.prototype;
        FakeDate.UTC = Real.UTC;
        FakeDate.parse = Real.parse;
        Date = FakeDate;
      })(Date, __clock);`, ctx);
      delete ctx.__clock;
    }
    const result = vm.runInContext(source, ctx, { timeout });
    return result === undefined || result === null ? '' : String(result);
  }

  // A plain view of the documents for tests.
  function snapshot() {
    return state.documents.map((d) => ({
      name: d._name, width: d._width, height: d._height, resolution: d.resolution, file: d.file,
      active: state.active === d, instructions: d.info.instructions,
      selected: d._selection.map((l) => l.id),
      layers: d._layers.map((l) => ({ id: l.id, name: l._name, bounds: l._bounds ? l._bounds.slice() : null,
        kind: l.kind ?? 'group', source: l.source, grouped: l.grouped, background: l.isBackground, style: l.style,
        hasMask: l.hasMask, tone: l.tone, historyStep: l.historyStep })),
    }));
  }

  return { state, runScript, snapshot, hostPath };
}
