// Smoke test of the real program under a private Xvfb: the splash window maps
// with its title and size, and its page renders from the embedded registry
// under the content security policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startXvfb, startDriver, Session, x11Windows, isViewable } from './xvfb_driver.mjs';
import { makeSandbox } from '../../../tests/support/sandbox.mjs';

const buildDir = process.env.PELNARA_BUILD_DIR || path.resolve(import.meta.dirname, '../../../build');
const binary = path.join(buildDir, 'app', 'pelnara_studio');
const haveProgram = fs.existsSync(binary);

let xvfb, driver, session, sandbox;

before(async () => {
  if (!haveProgram) return;
  // No peer is needed: the update check and the boot meet closed ports.
  sandbox = makeSandbox('splash-smoke');
  xvfb = await startXvfb();
  driver = await startDriver(xvfb.display, sandbox);
  session = await Session.create(driver.base, binary);
  // Wait for the splash script to have run (it moves the status on).
  for (let i = 0; i < 100; i++) {
    const ran = await session.execute(
      "const s = document.getElementById('status-text'); return s && s.textContent !== 'Warming up engines...' ? 'ran' : null");
    if (ran) break;
    await new Promise((r) => setTimeout(r, 100));
  }
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  if (xvfb) xvfb.stop();
  if (sandbox) sandbox.remove();
});

test('the splash window maps with its title and size', { skip: !haveProgram && 'program not built' }, () => {
  const splash = x11Windows(xvfb.display).filter((w) => w.name === 'Pelnara Studio' && w.width === 550);
  assert.equal(splash.length, 1, JSON.stringify(x11Windows(xvfb.display)));
  assert.equal(splash[0].height, 450);
  assert.ok(isViewable(xvfb.display, splash[0].id));
  // Centred on the 1280 x 800 screen.
  assert.equal(splash[0].x, (1280 - 550) / 2);
  assert.equal(splash[0].y, (800 - 450) / 2);
});

test('the page comes from the registry with its scripts, styles and icon font', { skip: !haveProgram && 'program not built' }, async () => {
  assert.equal(await session.call('GET', '/url'), 'pelnara-app://localhost/splashscreen.html');
  assert.equal(await session.call('GET', '/title'), 'Pelnara Studio');
  const state = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    (async () => {
      await document.fonts.ready;
      const face = [...document.fonts].find((f) => f.family.includes('Material Symbols Rounded'));
      const glyph = document.createElement('span');
      glyph.className = 'material-symbols-rounded';
      glyph.textContent = 'rocket_launch';
      document.body.appendChild(glyph);
      const icon = glyph.getBoundingClientRect();
      glyph.remove();
      const policy = (await fetch('splashscreen.html')).headers.get('content-security-policy');
      done({
        script: document.getElementById('status-text').textContent !== 'Warming up engines...' ? 'ran' : null,
        version: await window.__PELNARA__.app.getVersion(),
        badge: document.getElementById('app-version').textContent,
        weight: getComputedStyle(document.querySelector('h1')).fontWeight,
        radius: getComputedStyle(document.querySelector('.splash-card')).borderTopLeftRadius,
        font: face ? face.status : null,
        iconWidth: icon.width,
        policy,
      });
    })();`);
  assert.equal(state.script, 'ran'); // splash.js, allowed by 'self' and its hash
  assert.equal(state.version, '13.7.1'); // answered through the command channel
  assert.equal(state.badge, 'v13.7.1'); // get_app_version through the dispatcher
  assert.equal(state.weight, '900'); // the generated stylesheet
  assert.equal(state.radius, '20px'); // the page's own stylesheet
  assert.equal(state.font, 'loaded');
  assert.ok(state.iconWidth > 0 && state.iconWidth < 40, `ligature rendered as one glyph (${state.iconWidth}px)`);
  assert.match(state.policy, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/=]{44}'/);
});

test('inline handlers and scripts inserted at run time are refused', { skip: !haveProgram && 'program not built' }, async () => {
  const result = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective || e.violatedDirective));
    const img = document.createElement('div');
    img.innerHTML = '<img src="data:image/png;base64,AAAA" onerror="window.__handlerRan = true">';
    document.body.appendChild(img);
    const script = document.createElement('script');
    script.textContent = 'window.__insertedRan = true';
    document.body.appendChild(script);
    const styled = document.createElement('p');
    styled.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(styled);
    setTimeout(() => done({
      handler: window.__handlerRan === true,
      inserted: window.__insertedRan === true,
      styleApplied: getComputedStyle(styled).color === 'rgb(1, 2, 3)',
      violations,
    }), 500);`);
  assert.equal(result.handler, false);
  assert.equal(result.inserted, false);
  assert.equal(result.styleApplied, false);
  assert.ok(result.violations.some((d) => d.startsWith('script-src')), JSON.stringify(result.violations));
});

test('a page that is not ours gets neither the page API nor answers', { skip: !haveProgram && 'program not built' }, async () => {
  await session.call('POST', '/url', { url: 'data:text/html,<title>elsewhere</title><p>remote</p>' });
  const result = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const got = [];
    window.__PELNARA_INTERNALS__ = { reply: (...a) => got.push(a), event: (...a) => got.push(a) };
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelnara;
    if (channel) channel.postMessage(JSON.stringify({ id: 1, cmd: 'plugin:app|version', args: {} }));
    setTimeout(() => done({ api: typeof window.__PELNARA__, got }), 500);`);
  assert.equal(result.api, 'undefined');
  assert.deepEqual(result.got, []);
});
