#!/usr/bin/python3
# The upload's photo preparation with Pillow, step by step as the Engine does
# it, for the preparation benchmark: prepare_twin.py <photo> <runs> <out.jpg>.
# Prints the best wall time of the runs in milliseconds.
import io
import sys
import time

from PIL import Image, ImageFilter, ImageOps


def prepare(path):
    img = Image.open(path)
    img = ImageOps.exif_transpose(img)
    if img.mode in ("RGBA", "P"):
        img = img.convert("RGB")
    if img.width > 1280 or img.height > 1280:
        if img.width >= img.height:
            size = (1280, round(img.height * 1280 / img.width))
        else:
            size = (round(img.width * 1280 / img.height), 1280)
        img = img.resize(size, Image.LANCZOS)
    img = img.filter(ImageFilter.UnsharpMask(1, 120, 3))
    out = io.BytesIO()
    img.save(out, "JPEG", quality=75, optimize=True)
    return out.getvalue()


def main():
    path, runs, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        data = prepare(path)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    with open(target, "wb") as f:
        f.write(data)
    print(f"{best * 1000:.1f}")


main()
