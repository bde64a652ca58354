// Build-time rewriting of the pages for the content security policy: style
// elements and (our own) script elements get nonce placeholders, inline
// scripts are hashed. A page that loads a script from the network is refused
// outright: that code would run unchecked.
import { createHash } from 'node:crypto';

export const SCRIPT_NONCE_PLACEHOLDER = '__PELNARA_SCRIPT_NONCE__';
export const STYLE_NONCE_PLACEHOLDER = '__PELNARA_STYLE_NONCE__';

export function hashSource(text) {
  const normalised = text.replace(/\r\n?/g, '\n');
  return `'sha256-${createHash('sha256').update(normalised, 'utf8').digest('base64')}'`;
}

// Attribute scanner for one start tag body (between the tag name and '>').
function parseAttributes(body) {
  const attrs = [];
  const re = /([^\s"'>\/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
  let m;
  while ((m = re.exec(body))) {
    attrs.push({ name: m[1].toLowerCase(), value: m[2] ?? m[3] ?? m[4] ?? '' });
  }
  return attrs;
}

// Returns { html, inlineHashes } or throws with a message naming the page.
export function rewritePage(html, pageName) {
  let out = '';
  const inlineHashes = [];
  let i = 0;
  const lower = html.toLowerCase();
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      out += html.slice(i);
      break;
    }
    out += html.slice(i, lt);
    if (html.startsWith('<!--', lt)) {
      const end = html.indexOf('-->', lt + 4);
      const stop = end < 0 ? html.length : end + 3;
      out += html.slice(lt, stop);
      i = stop;
      continue;
    }
    const tag = /^<(script|style)(?=[\s>\/])/i.exec(html.slice(lt, lt + 8));
    if (!tag) {
      out += '<';
      i = lt + 1;
      continue;
    }
    const name = tag[1].toLowerCase();
    const gt = html.indexOf('>', lt);
    if (gt < 0) throw new Error(`${pageName}: unterminated <${name}> tag`);
    const body = html.slice(lt + 1 + name.length, gt);
    const close = lower.indexOf(`</${name}`, gt + 1);
    if (close < 0) throw new Error(`${pageName}: <${name}> without </${name}>`);
    const closeEnd = html.indexOf('>', close);
    const content = html.slice(gt + 1, close);
    const attrs = parseAttributes(body);
    const has = (n) => attrs.some((a) => a.name === n);
    let startTag = html.slice(lt, gt + 1);
    if (name === 'script') {
      const src = attrs.find((a) => a.name === 'src');
      if (src && /^\s*(https?:)?\/\//i.test(src.value)) {
        throw new Error(`${pageName}: remote script "${src.value}" refused (pages load scripts only from the program)`);
      }
      if (!src && content.length > 0) inlineHashes.push(hashSource(content));
    } else if (!has('nonce')) {
      startTag = startTag.slice(0, -1).replace(/\s*\/?$/, '') + ` nonce="${STYLE_NONCE_PLACEHOLDER}">`;
    }
    out += startTag + content + html.slice(close, closeEnd + 1);
    i = closeEnd + 1;
  }
  return { html: out, inlineHashes };
}
