// Runs page scripts of desktop/ui in a node:vm context, without a browser:
// the context is the page's window, with a stub document (elements are
// plain records), the test's own timers and console, and what the test
// adds (an electronAPI stand-in, for instance).
//
//   const page = loadPageScripts(['toolkit.js', 'Upload/upload.js']);
//   page.window.cloudStudio.calculateCloudPrice(100, 7);
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const uiDir = path.resolve(import.meta.dirname, '../../ui');

// An element as far as the scripts' pure parts and the toolkit need one:
// class list, text, data, children and listeners that a test can fire.
export function stubElement(tag = 'div') {
  const classes = new Set();
  const listeners = new Map();
  const el = {
    tagName: tag.toUpperCase(),
    textContent: '',
    dataset: {},
    style: {},
    children: [],
    get className() { return [...classes].join(' '); },
    set className(v) { classes.clear(); for (const c of String(v).split(/\s+/).filter(Boolean)) classes.add(c); },
    classList: {
      add: (...names) => names.forEach((n) => classes.add(n)),
      remove: (...names) => names.forEach((n) => classes.delete(n)),
      contains: (n) => classes.has(n),
      toggle: (n, on = !classes.has(n)) => { if (on) classes.add(n); else classes.delete(n); return on; },
    },
    append: (...nodes) => { el.children.push(...nodes); },
    addEventListener: (type, fn) => { if (!listeners.has(type)) listeners.set(type, []); listeners.get(type).push(fn); },
    fire: (type, event = {}) => { for (const fn of listeners.get(type) || []) fn(event); },
  };
  return el;
}

export function stubDocument() {
  const doc = stubElement('#document');
  const byId = new Map();
  return Object.assign(doc, {
    body: stubElement('body'),
    scripts: [],
    byId,
    createElement: (tag) => stubElement(tag),
    createTextNode: (text) => ({ textContent: String(text) }),
    getElementById: (id) => byId.get(id) || null,
    querySelector: () => null,
    querySelectorAll: () => [],
  });
}

// Loads the named files of desktop/ui, in order, into one fresh context.
// Timers and the console go to the test's own (so node:test's mock timers
// reach the scripts).
export function loadPageScripts(files, { globals = {} } = {}) {
  const document = stubDocument();
  const sandbox = {
    document,
    console,
    setTimeout: (...a) => setTimeout(...a),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (...a) => setInterval(...a),
    clearInterval: (t) => clearInterval(t),
    alert: () => {},
    ...globals,
  };
  const context = vm.createContext(sandbox);
  vm.runInContext('var window = globalThis;', context);
  for (const file of files) {
    vm.runInContext(fs.readFileSync(path.join(uiDir, file), 'utf8'), context, { filename: file });
  }
  return { window: vm.runInContext('globalThis', context), document };
}

// A value made in the context as one of the test's own (arrays and objects
// of another context have other prototypes, which strict deepEqual sees).
export const plain = (value) => structuredClone(value);
