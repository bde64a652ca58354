// Small image files made by the tests: one colour all over, no metadata;
// and camera EXIF added to a JPEG.
import zlib from 'node:zlib';

// An 8-bit RGB PNG.
export function solidPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([Buffer.from(type, 'latin1'), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const rows = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// An 8-bit RGB PSD with raw composite data only.
export function solidPsd(width, height, [r, g, b]) {
  const header = Buffer.alloc(26);
  header.write('8BPS', 0, 'latin1');
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(3, 12);
  header.writeUInt32BE(height, 14);
  header.writeUInt32BE(width, 18);
  header.writeUInt16BE(8, 22);
  header.writeUInt16BE(3, 24);
  const sections = Buffer.alloc(12 + 2); // colour mode data, resources, layers: empty; raw compression
  const planes = [r, g, b].map((v) => Buffer.alloc(width * height, v));
  return Buffer.concat([header, sections, ...planes]);
}

// The pixels of an 8-bit, non-interlaced PNG (grey, grey+alpha, RGB or RGBA),
// such as a WebDriver screenshot: { width, height, rgb(x, y) -> [r, g, b] }.
export function readPng(bytes) {
  if (bytes.subarray(0, 8).toString('latin1') !== '\x89PNG\r\n\x1a\n') throw new Error('not a PNG');
  let width = 0, height = 0, channels = 0;
  const data = [];
  for (let at = 8; at + 8 <= bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) throw new Error(`unsupported PNG: depth ${depth} colour ${colour}`);
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const up = y ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0, b = up[i], c = i >= channels ? up[i - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) throw new Error(`bad PNG filter ${filter}`);
      out[i] = (line[i] + predicted) & 0xff;
    }
  }
  return {
    width,
    height,
    rgb(x, y) {
      const i = (y * width + x) * channels;
      return channels < 3 ? [pixels[i], pixels[i], pixels[i]] : [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

// The JPEG with an EXIF block as a camera writes it after its start marker:
// IFD0 with Make, Model and Orientation, the Exif directory with
// DateTimeOriginal, and IFD1 with a tiny embedded thumbnail (little-endian).
export function withCameraExif(jpeg, { make = 'Pelnara Optics', model = 'PX-100 Mark II', orientation = 6,
  dateTimeOriginal = '2024:01:01 12:34:56' } = {}) {
  const parts = [];
  let size = 8;
  const place = (bytes) => { const at = size; parts.push(bytes); size += bytes.length + (bytes.length & 1); if (bytes.length & 1) parts.push(Buffer.alloc(1)); return at; };
  const text = (s) => Buffer.from(`${s}\0`, 'latin1');
  const directory = (entries) => Buffer.alloc(2 + 12 * entries + 4);
  const entry = (dir, i, tag, type, count, value) => {
    const e = 2 + 12 * i;
    dir.writeUInt16LE(tag, e); dir.writeUInt16LE(type, e + 2); dir.writeUInt32LE(count, e + 4);
    if (type === 3) dir.writeUInt16LE(value, e + 8); else dir.writeUInt32LE(value, e + 8);
  };
  const ifd0 = directory(4), exif = directory(1), ifd1 = directory(2);
  const ifd0At = place(ifd0);
  const makeAt = place(text(make)), modelAt = place(text(model));
  const exifAt = place(exif), dateAt = place(text(dateTimeOriginal));
  const ifd1At = place(ifd1), thumbnail = Buffer.from([0xff, 0xd8, 0xff, 0xd9]), thumbAt = place(thumbnail);
  ifd0.writeUInt16LE(4, 0);
  entry(ifd0, 0, 0x010f, 2, make.length + 1, makeAt);
  entry(ifd0, 1, 0x0110, 2, model.length + 1, modelAt);
  entry(ifd0, 2, 0x0112, 3, 1, orientation);
  entry(ifd0, 3, 0x8769, 4, 1, exifAt);
  ifd0.writeUInt32LE(ifd1At, 2 + 12 * 4);
  exif.writeUInt16LE(1, 0);
  entry(exif, 0, 0x9003, 2, dateTimeOriginal.length + 1, dateAt);
  ifd1.writeUInt16LE(2, 0);
  entry(ifd1, 0, 0x0201, 4, 1, thumbAt);
  entry(ifd1, 1, 0x0202, 4, 1, thumbnail.length);
  const tiff = Buffer.concat([Buffer.from([0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00]), ...parts]);
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]);
}
