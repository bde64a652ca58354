// Lint of the page scripts (desktop/ui), run by scripts/test. The scripts
// share one global scope per page, so what one of them puts on window and
// another takes from there is declared here, per file, and checked:
// `no-undef` for bare names, `no-implicit-globals` for a top-level name
// that would land on window by accident, and pelnara-pages/window-names for
// `window.x` (tools/lint_pages/window_names.mjs). A new script gets an entry;
// one without may put nothing on window and take nothing from it.
import windowNames from './tools/lint_pages/window_names.mjs';

// The browser's own names the scripts use (as bare names, or as window.x).
const BROWSER = [
  'window', 'document', 'console', 'setTimeout', 'clearTimeout', 'setInterval', 'clearInterval',
  'requestAnimationFrame', 'fetch', 'alert', 'confirm', 'navigator', 'location', 'URL', 'Option', 'Image',
  'Event', 'FileReader', 'IntersectionObserver', 'innerHeight', 'screen', 'focus',
];

// What the page scripts take from outside them: the shell's page API and
// the libraries packed from node_modules.
const EXTERNAL = ['__PELNARA__', 'fabric', 'Sortable'];

const ALBUM_DESIGN = ['albumDesign'];
const AI_DESIGNER = ['PelnaraAiDesigner'];

// Per script (relative to desktop/ui): what it puts on window and what it takes from there.
const SCRIPTS = {
  'bridge.js': { provides: ['electronAPI'], uses: ['__PELNARA__'] },
  'splash.js': { uses: ['__PELNARA__'] },
  'toolkit.js': { provides: ['toolkit'] },
  'confirm.js': { provides: ['showConfirm'], uses: ['toolkit'] },
  'common.js': {
    provides: ['initializeAllSelectors', 'getPrefix', 'handlePanelChange', 'onPackChange', 'loadSizes', 'refreshTemplates',
      'updateDropdown', 'resetDropdowns', 'changeAiTemplateMode', 'loadFavoriteTemplate', 'saveFavoriteTemplate',
      'openAlbumEditors', 'baseDataPath', 'currentTemplateMode', 'aiFavoriteTemplates'],
    uses: ['electronAPI', 'aiProcessingQueue', 'setupFooterResizer', 'loadSheetsInEditor'],
  },
  'index.js': { provides: ['userDetails'], uses: ['electronAPI', 'toolkit', 'changeAiTemplateMode'] },
  'btnActions.js': { provides: ALBUM_DESIGN, uses: ['electronAPI', 'toolkit', 'showConfirm'] },
  'loadImages.js': { provides: ALBUM_DESIGN, uses: ['electronAPI', 'toolkit', 'countVerticalHorizontal'] },
  'loadTemplates.js': {
    provides: [...ALBUM_DESIGN, 'countVerticalHorizontal'],
    uses: ['electronAPI', 'toolkit', 'currentTemplateMode', 'aiFavoriteTemplates', 'loadFavoriteTemplate',
      'saveFavoriteTemplate'],
  },
  'AiDesigns/aiDesigner.js': {
    provides: [...AI_DESIGNER, 'aiProcessingQueue', 'countAiVerticalHorizontal', 'loadEditorTemplates',
      'setupFooterResizer', 'loadSheetsInEditor'],
    uses: ['electronAPI', 'toolkit', 'albumDesign', 'changeAiTemplateMode', 'initializeAllSelectors', 'openAlbumEditors'],
  },
  'AiDesigns/aiLoadImages.js': { provides: AI_DESIGNER, uses: ['electronAPI', 'albumDesign'] },
  'AiDesigns/aiLoadTemplates.js': {
    provides: AI_DESIGNER,
    uses: ['electronAPI', 'albumDesign', 'baseDataPath', 'currentTemplateMode', 'aiFavoriteTemplates', 'handlePanelChange',
      'onPackChange', 'loadFavoriteTemplate', 'saveFavoriteTemplate'],
  },
  'AiDesigns/albumEditor.js': {
    provides: AI_DESIGNER,
    uses: ['electronAPI', 'toolkit', 'albumDesign', 'baseDataPath', 'handlePanelChange', 'onPackChange', 'showConfirm'],
  },
  'photos.js': { uses: ['electronAPI', 'toolkit'] },
  'Upload/upload.js': { provides: ['initCloudStudio', 'cloudStudio'], uses: ['electronAPI', 'toolkit', 'showConfirm'] },
  'QrAlbum/qr_album.js': { provides: ['loadQrAlbums', 'qrAlbum'], uses: ['electronAPI', 'toolkit', 'showConfirm', 'Sortable'] },
  'Converters/converter.js': { uses: ['electronAPI', 'toolkit'] },
  'watermark.js': { uses: ['electronAPI', 'toolkit', 'fabric'] },
  'windows/settings.js': { uses: ['electronAPI', 'toolkit'] },
  'windows/AlbumExport.js': { uses: ['electronAPI', 'showConfirm', 'toolkit'] },
  'windows/controls.js': { provides: ['currentProcessingMode'] },
};

// Every name a script takes is one that a script puts there or that comes from outside.
const provided = new Set([...EXTERNAL, ...Object.values(SCRIPTS).flatMap((s) => s.provides || [])]);
for (const [file, { uses = [] }] of Object.entries(SCRIPTS)) {
  for (const name of uses) {
    if (!provided.has(name)) throw new Error(`eslint.config.mjs: ${file} uses ${name}, which no page script provides`);
  }
}

const readonly = (names) => Object.fromEntries(names.map((n) => [n, 'readonly']));

export default [
  // The libraries packed from node_modules, should a copy ever sit here.
  { ignores: ['desktop/ui/**/*.min.js'] },
  {
    files: ['desktop/ui/**/*.js'],
    plugins: { 'pelnara-pages': windowNames },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    languageOptions: { ecmaVersion: 'latest', sourceType: 'script', globals: readonly(BROWSER) },
    rules: {
      'no-undef': 'error',
      'no-implicit-globals': ['error', { lexicalBindings: true }],
      'pelnara-pages/window-names': ['error', { browser: BROWSER }],
    },
  },
  ...Object.entries(SCRIPTS).map(([file, { provides = [], uses = [] }]) => ({
    files: [`desktop/ui/${file}`],
    languageOptions: { globals: readonly([...BROWSER, ...uses]) },
    rules: { 'pelnara-pages/window-names': ['error', { provides, uses, browser: BROWSER }] },
  })),
];
