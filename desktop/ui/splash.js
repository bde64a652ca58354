// First splash page: shows the version and the boot progress. The page API is
// the shell's global one (this page does not load bridge.js).
(function () {
  const api = window.__PELNARA__;
  const $ = (id) => document.getElementById(id);

  function setProgress(message, percent) {
    $('status-text').textContent = message;
    $('progress-bar').style.width = `${percent}%`;
    $('percent-text').textContent = `${percent}%`;
  }

  async function start() {
    document.documentElement.dataset.splashScript = 'ran';
    if (!api) return;
    try {
      const version = await api.app.getVersion();
      $('app-version').textContent = `v${version}`;
    } catch (err) {
      console.error('version:', err);
    }
    try {
      await api.event.listen('boot-progress', (event) => {
        const p = event.payload || {};
        setProgress(String(p.message ?? ''), Number(p.percent) || 0);
      });
    } catch (err) {
      console.error('boot-progress listener:', err);
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
