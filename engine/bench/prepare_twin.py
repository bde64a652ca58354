#!/usr/bin/python3
# The upload's photo preparation with Pillow, step by step as the Engine does
# it, for the preparation benchmark: prepare_twin.py <photo> <out.jpg>.
# Prints the CPUs it may run on, then runs the preparation once per line read
# from its input and answers each with the wall time in milliseconds; the
# last result is written to out.jpg.
import io
import os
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
        # Pillow's fast path: a box reduction by a whole factor first, then
        # Lanczos on at least twice the fitted size (no draft(): full decode).
        img = img.resize(size, Image.LANCZOS, reducing_gap=2.0)
    img = img.filter(ImageFilter.UnsharpMask(1, 120, 3))
    out = io.BytesIO()
    img.save(out, "JPEG", quality=75, optimize=True)
    return out.getvalue()


def main():
    path, target = sys.argv[1], sys.argv[2]
    print("cpus " + ",".join(str(c) for c in sorted(os.sched_getaffinity(0))), flush=True)
    data = None
    for _ in sys.stdin:
        start = time.perf_counter()
        data = prepare(path)
        elapsed = time.perf_counter() - start
        print(f"{elapsed * 1000:.2f}", flush=True)
    if data is not None:
        with open(target, "wb") as f:
            f.write(data)


main()
