// The main window's frame: tabs and the screens they load on first use,
// the Album Design split and zoom, the sidebar, compact mode, the profile
// view and the settings opener. Nothing here is called by name from
// elsewhere, so nothing is exported.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const api = () => window.electronAPI;

  // The screen table is the tab buttons' data: `data-fragment`, the
  // space-separated `data-scripts` and `data-init` (called after loading,
  // on every click). A tab without a fragment is a screen not built yet:
  // it shows its empty container and fetches nothing.
  function screenOf(button) {
    const d = button.dataset;
    if (!d.fragment) return null;
    return { fragment: d.fragment, scripts: (d.scripts || '').split(/\s+/).filter(Boolean), init: d.init };
  }

  function loadScriptsOnce(scripts) {
    for (const src of scripts) {
      const held = [...document.scripts].some((s) => s.getAttribute('src') === src);
      if (held) continue;
      const script = document.createElement('script');
      script.src = src;
      script.async = true;
      document.body.append(script);
    }
  }

  async function loadDynamicContent(containerId, url, scripts) {
    const container = $(containerId);
    if (!container || container.dataset.loaded === 'true') return;
    let markup;
    try {
      markup = await (await fetch(url)).text();
    } catch (err) {
      // The screen stays empty and not loaded; the next click tries again.
      console.error(`Screen fragment ${url} not fetched: ${window.toolkit.errorText(err)}`);
      return;
    }
    container.innerHTML = markup;
    container.dataset.loaded = 'true';
    loadScriptsOnce(scripts);
  }

  // The screen's init runs once per click: now if its script is there,
  // else after 100 ms or when one of its scripts finishes loading,
  // whichever finds it first.
  function runScreenInit(name, scripts) {
    let done = false;
    const attempt = () => {
      if (done || typeof window[name] !== 'function') return;
      done = true;
      window[name]();
    };
    attempt();
    if (done) return;
    setTimeout(attempt, 100);
    for (const script of document.scripts) {
      if (scripts.includes(script.getAttribute('src'))) script.addEventListener('load', attempt, { once: true });
    }
  }

  const HIGHLIGHT = ['bg-gray-700', 'rounded-xl'];

  async function openTab(button) {
    document.querySelectorAll('.tab-content').forEach((el) => el.classList.add('hidden'));
    document.querySelectorAll('.tab-btn').forEach((el) => el.classList.remove(...HIGHLIGHT));
    const tab = button.dataset.tab;
    const screen = screenOf(button);
    if (screen) {
      await loadDynamicContent(tab, screen.fragment, screen.scripts);
      if (screen.init) runScreenInit(screen.init, screen.scripts);
    }
    const container = $(tab);
    if (container) container.classList.remove('hidden');
    button.classList.add(...HIGHLIGHT);
  }

  function bindTabs() {
    document.querySelectorAll('.tab-btn').forEach((button) => {
      button.addEventListener('click', () => { if (!button.disabled) openTab(button); });
    });
  }

  // Album Design: dragging the handle column resizes the right panel.
  const MIN_PANEL = 250;

  function bindSplit() {
    const handle = $('dragHandler');
    const right = $('rightPanel');
    if (!handle || !right) return;
    window.toolkit.dragSplitter(handle, {
      start: (e) => {
        if (e.target.closest('button, input, label')) return false;
        document.body.classList.add('resizing');
      },
      move: (e) => {
        const box = right.parentElement.getBoundingClientRect();
        const width = box.right - e.clientX;
        if (width > MIN_PANEL && width < box.width - MIN_PANEL) {
          right.style.flex = 'none';
          right.style.width = width + 'px';
        }
      },
      end: () => document.body.classList.remove('resizing'),
    });
  }

  const zoom = { left: 1, right: 1 };
  const ZOOM_STEP = 0.1;
  const ZOOM_MIN = 0.5;
  const ZOOM_MAX = 3;

  function applyZoom(grid, factor) {
    if (!grid) return;
    grid.style.transformOrigin = 'top left';
    grid.style.transform = factor === 1 ? '' : `scale(${factor})`;
    grid.style.width = 100 / factor + '%';
  }

  function zoomBy(direction) {
    const right = $('zoomTargetToggle').checked;
    const side = right ? 'right' : 'left';
    const next = Math.round((zoom[side] + direction * ZOOM_STEP) * 10) / 10;
    zoom[side] = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
    applyZoom($(right ? 'TemplatesGridContainer' : 'thumbnailGridContainer'), zoom[side]);
  }

  function bindZoom() {
    const stopped = (handler) => (e) => { e.stopPropagation(); handler(); };
    $('zoomInBtn').addEventListener('click', stopped(() => zoomBy(1)));
    $('zoomOutBtn').addEventListener('click', stopped(() => zoomBy(-1)));
    $('resetPanels').addEventListener('click', stopped(() => {
      const right = $('rightPanel');
      right.style.flex = 'none';
      right.style.width = '50%';
      zoom.left = 1;
      zoom.right = 1;
      applyZoom($('thumbnailGridContainer'), 1);
      applyZoom($('TemplatesGridContainer'), 1);
    }));
    const toggle = $('zoomTargetToggle');
    toggle.addEventListener('change', () => {
      const label = $('targetLabel');
      label.textContent = toggle.checked ? 'Right' : 'Left';
      label.classList.toggle('text-yellow-400', toggle.checked);
    });
  }

  function bindModeSlider() {
    for (const [id, mode] of [['btnModeShuffle', 'shuffle'], ['btnModeAuto', 'normal'], ['btnModeFav', 'favorite']]) {
      $(id).addEventListener('click', () => window.changeAiTemplateMode(mode, 'ModeSlider'));
    }
  }

  function toggleSidebar() {
    const collapsed = document.body.classList.toggle('sidebar-collapsed');
    $('toggleSidebar').querySelector('.material-symbols-rounded').textContent = collapsed ? 'menu' : 'menu_open';
  }

  function setCompact(compact) {
    if (compact === true) {
      document.body.classList.add('compact-mode');
      api().resizeWindow(1200, 95);
    } else {
      document.body.classList.remove('compact-mode');
      api().resizeWindow(window.screen.width, 270);
    }
  }

  const firstLetter = (name) => (name ? String(name).charAt(0).toUpperCase() : '');

  async function loadProfile() {
    try {
      window.userDetails = await api().userDetails();
    } catch {
      return;
    }
    const user = window.userDetails;
    if (!user) return;
    if (user.first_name) {
      $('first_name').textContent = user.first_name;
      $('short_name').textContent = firstLetter(user.first_name);
    }
    if (user.role) $('user_type').textContent = user.role;
  }

  async function showProfile() {
    $('profileModal').classList.remove('hidden');
    const version = await api().appVersion();
    const user = window.userDetails;
    if (user) {
      $('profile-name').textContent = user.first_name || '';
      $('profile-role').textContent = user.role || '';
      $('profile-avatar').textContent = firstLetter(user.first_name);
    }
    $('profile-version').textContent = version == null ? '' : String(version);
  }

  async function logout() {
    const button = $('handleLogout');
    const content = [...button.childNodes];
    button.disabled = true;
    button.classList.add('opacity-75', 'cursor-not-allowed');
    const spinner = document.createElement('span');
    spinner.className = 'material-symbols-rounded animate-spin';
    spinner.textContent = 'progress_activity';
    button.replaceChildren(spinner, document.createTextNode(' Logging out...'));
    try {
      await api().logOutApp();
    } catch (err) {
      console.error('Logout failed:', err);
      button.replaceChildren(...content);
      button.disabled = false;
      button.classList.remove('opacity-75', 'cursor-not-allowed');
    }
  }

  function bindFrame() {
    document.addEventListener('click', (e) => {
      if (e.target.closest('#toggleSidebar')) toggleSidebar();
    });
    $('userProfile').addEventListener('click', () => { showProfile().catch(() => {}); });
    $('closeProfileModal').addEventListener('click', () => $('profileModal').classList.add('hidden'));
    $('handleLogout').addEventListener('click', logout);
    $('controlsBtn').addEventListener('click', () => api().openControls());
    api().on('toggle-compact-mode', setCompact);
  }

  bindSplit();
  bindZoom();
  bindModeSlider();
  bindTabs();
  bindFrame();
  document.querySelector('.tab-btn[data-tab="createAlbums"]').click();

  document.addEventListener('DOMContentLoaded', () => {
    for (const id of ['ModeSlider', 'aiModeSlider']) {
      if ($(id)) window.changeAiTemplateMode('normal', id);
    }
    document.addEventListener('click', (e) => {
      if (e.target.closest('#openSettings')) api().openSettings();
    });
    loadProfile();
  });
})();
