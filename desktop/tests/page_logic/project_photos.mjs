// Photo records of a Zudod Odezir project as the cloud keeps them, on each
// path form the grouping meets; shared by the screen's vm and page tests.
export const PHOTOS = {
  // Windows paths in both slash forms, one photo named twice in a folder.
  windows: [
    { n: 'a.jpg', full_path: 'D:\\Studio\\Wedding\\a.jpg', s: 1 },
    { n: 'b.jpg', full_path: 'D:\\Studio\\Wedding\\Day1\\b.jpg', s: 0, selected: true },
    { n: 'b.jpg', full_path: 'D:/Studio/Wedding/Day1/b.jpg', s: 0 },
    { n: 'c.jpg', full_path: 'D:/Studio/Wedding/Day1/c.jpg', s: 0 },
  ],
  linux: [
    { n: 'IMG_20240101_101500.jpg', full_path: '/home/asha/Pictures/Mehta Wedding/IMG_20240101_101500.jpg', s: 0 },
    { n: 'Pheras 0001.JPG', full_path: '/home/asha/Pictures/Mehta Wedding/Day 2 – Pheras/Pheras 0001.JPG', s: 0 },
    { n: 'Édition finale.png', full_path: '/home/asha/Pictures/Mehta Wedding/Day 2 – Pheras/Best/Édition finale.png', s: 1 },
  ],
  // A flat folder of photos, and photos known only by their cloud path.
  flat: [{ n: 'x.jpg', full_path: '/media/card/DCIM/x.jpg', s: 0 }, { n: 'y.jpg', full_path: '/media/card/DCIM/y.jpg', s: 0 }],
  cloudOnly: [{ n: 'z.jpg', url: 'Party_2026-12-01/Reception/z.jpg' }, { n: 'w.jpg', url: 'Party_2026-12-01/Reception/Stage/w.jpg' }],
};
