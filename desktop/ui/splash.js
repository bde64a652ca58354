// The splash page: update check, then the boot with its progress; sign-in and
// error panels when the boot fails. Calls the shell's page API directly (this
// page does not load bridge.js).
(function () {
  'use strict';
  const api = window.__PELNARA__;
  const $ = (id) => document.getElementById(id);
  const invoke = (name) => api.core.invoke(name);

  const PANELS = ['loading-state', 'error-state', 'login-state'];
  function showPanel(id) {
    for (const panel of PANELS) $(panel).classList.toggle('hidden', panel !== id);
  }
  function setStatus(text) {
    $('status-text').textContent = String(text);
  }
  function setProgress(percent) {
    const p = Number.isFinite(Number(percent)) ? Number(percent) : 0;
    $('progress-bar').style.width = `${p}%`;
    $('percent-text').textContent = `${p}%`;
  }
  function exitApp() {
    invoke('exit_app').catch((err) => console.error('exit_app:', err));
  }

  function showError(title, description, icon) {
    showPanel('error-state');
    $('error-icon').textContent = icon;
    $('error-title').textContent = title;
    $('error-desc').textContent = String(description);
    const retry = $('error-btn-secondary');
    retry.textContent = 'Retry';
    retry.classList.remove('hidden');
    retry.onclick = () => {
      showPanel('loading-state');
      setProgress(0);
      startBootSequence();
    };
    const exit = $('error-btn-primary');
    exit.textContent = 'Exit Studio';
    exit.onclick = exitApp;
  }

  function showLogin() {
    showPanel('login-state');
    $('error-btn-primary2').onclick = exitApp;
    const button = $('login-btn-browser');
    button.onclick = async () => {
      button.disabled = true;
      button.textContent = 'Opening Browser...';
      button.classList.add('opacity-50', 'cursor-not-allowed');
      try {
        await invoke('open_browser_login');
      } catch (err) {
        // Left disabled: the browser did not open; Exit still works.
        console.error('open_browser_login:', err);
        return;
      }
      setTimeout(() => {
        button.disabled = false;
        button.textContent = 'Login in Browser';
        button.classList.remove('opacity-50', 'cursor-not-allowed');
      }, 3000);
    };
  }

  function showBootFailure(err) {
    const text = String(err).toLowerCase();
    if (text.includes('login_required')) {
      showLogin();
    } else if (['timeout', 'slow', 'key_sync_err', 'error sending request'].some((s) => text.includes(s))) {
      showError('Connection Failed',
        'Internet connection is not working or the server is currently offline. Please check and try again.',
        'wifi_off');
    } else {
      showError('Startup Failed', 'Something went wrong. Please restart the application.', 'warning');
    }
  }

  // Downloads and installs an offered update; answers false when that failed.
  async function installUpdate(update) {
    let received = 0;
    let total = Number(update.contentLength) > 0 ? Number(update.contentLength) : 0;
    try {
      await update.downloadAndInstall((event) => {
        const data = (event && event.data) || {};
        switch (event && event.event) {
          case 'Started':
            received = 0;
            if (Number(data.contentLength) > 0) total = Number(data.contentLength);
            setStatus('Starting download...');
            break;
          case 'Progress': {
            received += Number(data.chunkLength) || 0;
            const mb = (received / (1024 * 1024)).toFixed(2);
            if (total > 0) {
              const p = Math.round((received / total) * 100);
              setProgress(p);
              setStatus(`Downloading: ${mb}MB (${p}%)`);
            } else {
              setStatus(`Downloading: ${mb}MB...`);
            }
            break;
          }
          case 'Finished':
            setStatus('Update installed! Restarting...');
            setTimeout(() => {
              api.process.relaunch().catch((err) => {
                console.error('relaunch:', err);
                exitApp();
              });
            }, 1500);
            break;
          default:
            break;
        }
      });
      return true;
    } catch (err) {
      console.error('update:', err);
      return false;
    }
  }

  async function bootOnce() {
    try {
      $('app-version').textContent = `v${await invoke('get_app_version')}`;
    } catch (err) {
      console.error('get_app_version:', err);
    }

    setStatus('Checking for updates...');
    let update = null;
    try {
      update = await api.updater.check();
    } catch (err) {
      console.error('update check:', err);
    }
    if (update) {
      // Offered updates are mandatory: no boot of the old version.
      setStatus(`New version v${update.version} found.`);
      if (!(await installUpdate(update))) {
        showError('Update Failed',
          'The new version could not be downloaded or installed. Please check your connection and try again.',
          'system_update');
      }
      return;
    }

    setStatus('Verifying system components...');
    let stop = null;
    try {
      stop = await api.event.listen('boot-progress', (event) => {
        const p = (event && event.payload) || {};
        setStatus(p.message ?? '');
        setProgress(p.percent);
      });
    } catch (err) {
      console.error('boot-progress listener:', err);
    }
    try {
      await invoke('run_boot_sequence');
    } catch (err) {
      console.error('run_boot_sequence:', err);
      showBootFailure(err);
    } finally {
      if (stop) stop();
    }
  }

  // One run at a time; a request during a run is kept and starts one fresh
  // run when the current one has ended.
  let running = false;
  let requested = false;
  async function startBootSequence() {
    if (running) {
      requested = true;
      return;
    }
    running = true;
    try {
      do {
        requested = false;
        await bootOnce();
        if (requested) showPanel('loading-state');
      } while (requested);
    } finally {
      running = false;
    }
  }

  function initDeepLinkListener() {
    api.event.listen('deep-link-login-success', () => {
      setStatus('Security Verified! Loading...');
      showPanel('loading-state');
      startBootSequence();
    }).catch((err) => console.error('deep-link-login-success listener:', err));
    api.event.listen('login-error', (event) => {
      showError('Security Alert', event ? event.payload : '', 'security');
    }).catch((err) => console.error('login-error listener:', err));
  }

  function start() {
    if (!api) {
      console.error('splash: the page API of the shell is missing');
      return;
    }
    initDeepLinkListener();
    startBootSequence();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
