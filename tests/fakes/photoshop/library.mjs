// Sample template library and photos inside a fake Photoshop sandbox.
import fs from 'node:fs';
import path from 'node:path';

export function writeFake(sandbox, windowsPath, description) {
  const p = path.join(sandbox, ...windowsPath.replace(/^([A-Za-z]):/, '$1').split(/[\\/]/));
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, typeof description === 'string' ? description : JSON.stringify(description));
  return p;
}

export const toHex = (text) => [...text].map((c) => c.charCodeAt(0).toString(16)).join('');

const layer = (name, l, t, w, h, extra = {}) => ({ name, bounds: [l, t, l + w, t + h], ...extra });

// A stock template (right page of three slots, left page of four, a
// background), a compiled custom theme, a page-file custom theme and photos.
export function buildLibrary(sandbox) {
  const lib = 'D:/Lib/NORVO_DATA';
  writeFake(sandbox, `${lib}/Wedding/Pack_1/12x36_Templates/2_3/a.jpg`, { width: 600, height: 200 });
  writeFake(sandbox, `${lib}/Wedding/Pack_1/12x36_Templates/2_3/A.SAT`, '\n  \nR_2_1\r\nL_2_2\nBG1\nignored\n');
  writeFake(sandbox, `${lib}/12x36_Data/RAW_DATA/Pack_1/R_2_1.sa`, {
    width: 5400, height: 3600, resolution: 300,
    layers: [layer('Title', 100, 100, 800, 200), layer('Norvo01', 300, 300, 2000, 1200),
      layer('Norvo02', 2600, 300, 1200, 2000), layer('Norvo03', 300, 1800, 2000, 1200),
      layer('Background', 0, 0, 5400, 3600, { background: true })],
  });
  // The left page at another resolution: resized to half the sheet.
  writeFake(sandbox, `${lib}/12x36_Data/RAW_DATA/Pack_1/L_2_2.sa`, {
    width: 2700, height: 1800, resolution: 150,
    layers: [layer('Norvo01', 100, 100, 1000, 600), layer('Norvo02', 100, 900, 1000, 600),
      layer('Norvo03', 1300, 100, 600, 1000), layer('Norvo04', 2000, 100, 600, 1000)],
  });
  writeFake(sandbox, `${lib}/12x36_Data/BACKGROUNDS/BG1.jpg`, { width: 4000, height: 1000, resolution: 300 });
  for (const [name, w, h] of [['h1', 6000, 4000], ['h2', 3000, 2000], ['v1', 4000, 6000], ['v2', 2000, 3000]])
    writeFake(sandbox, `D:/Shoot/${name}.jpg`, { width: w, height: h, resolution: 300 });
  return { lib };
}

// A page-file custom theme: its thumbnail and the page file beside its folder.
export function buildCustomPage(sandbox) {
  const folder = 'D:/Lib/CustomTheme/Family/12x36_Templates/2_3';
  writeFake(sandbox, `${folder}/thumbnail/5.jpg`, { width: 600, height: 200 });
  writeFake(sandbox, `${folder}/5.sa`, {
    width: 3600, height: 1200, resolution: 100,
    layers: [layer('Norvo01', 100, 100, 400, 600), layer('Norvo02', 600, 100, 800, 500),
      layer('Background', 0, 0, 3600, 1200, { background: true })],
  });
  return { thumbnail: `${folder}/thumbnail/5.jpg`, page: `${folder}/5.sa` };
}
