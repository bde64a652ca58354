#!/usr/bin/python3
"""The skin smoothing written plainly with OpenCV's Python bindings and
NumPy: the benchmark's peer and the pipeline test's pixel reference.

    smooth_twin.py <input> <output> [threads] [runs]

Smooths <input> into <output> `runs` times (default 1) on `threads` OpenCV
threads (default: OpenCV's choice) and prints one line per run: the
milliseconds from reading the photo to the written file."""
import sys
import time

import cv2
import numpy as np


def process_step_by_step(img):
    hsv = cv2.cvtColor(img, cv2.COLOR_BGR2HSV)
    skin_mask = cv2.inRange(hsv, np.array([0, 15, 60], np.uint8), np.array([25, 255, 255], np.uint8))
    gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    texture = cv2.convertScaleAbs(cv2.Laplacian(gray, cv2.CV_64F))
    _, hair_mask = cv2.threshold(texture, 15, 255, cv2.THRESH_BINARY)
    final_mask = cv2.bitwise_and(skin_mask, cv2.bitwise_not(hair_mask))
    final_mask = cv2.GaussianBlur(final_mask, (25, 25), 0)

    low_freq = cv2.bilateralFilter(img, 9, 75, 75)
    high_freq = img.astype(np.float32) - low_freq.astype(np.float32)
    l, a, b = cv2.split(cv2.cvtColor(low_freq, cv2.COLOR_BGR2Lab))

    skin_l = l[final_mask > 200]
    avg_l = float(np.mean(skin_l)) if skin_l.size else 140.0
    boost = 1.0 if avg_l > 175 else float(np.clip(200.0 / max(avg_l, 1.0), 1.0, 1.35))
    l_boosted = np.power(l / 255.0, 1.0 / boost) * 255.0
    mask_norm = final_mask / 255.0
    l_final = np.clip(l_boosted * mask_norm + l * (1.0 - mask_norm), 0, 255).astype(np.uint8)

    tone = cv2.cvtColor(cv2.merge([l_final, a, b]), cv2.COLOR_Lab2BGR).astype(np.float32)
    final_result = np.clip(tone + high_freq, 0, 255).astype(np.uint8)

    _, thresh = cv2.threshold(cv2.cvtColor(final_result, cv2.COLOR_BGR2GRAY), 75, 255, cv2.THRESH_BINARY)
    hair_indices = np.where(thresh == 0)
    darkened = (final_result.astype(np.float32) * np.float32(0.9)).astype(np.uint8)
    for c in range(3):
        final_result[:, :, c][hair_indices] = darkened[:, :, c][hair_indices]
    return final_result


def final_master_tone_lock(input_path, output_path):
    img = cv2.imread(input_path)
    if img is None:
        return None
    h, w = img.shape[:2]
    scale = min(max(max(h, w) / 2500.0, 0.3), 1.5)
    dyn_blur = max(5, int(21 * scale))
    if dyn_blur % 2 == 0:
        dyn_blur += 1

    img_lit = process_step_by_step(img)
    gray = cv2.cvtColor(img_lit, cv2.COLOR_BGR2GRAY)
    ycrcb = cv2.cvtColor(img_lit, cv2.COLOR_BGR2YCrCb)
    skin_ycrcb = cv2.inRange(ycrcb, np.array([0, 130, 75], np.uint8), np.array([255, 180, 135], np.uint8))
    hsv = cv2.cvtColor(img_lit, cv2.COLOR_BGR2HSV)
    skin_hsv = cv2.inRange(hsv, np.array([0, 15, 60], np.uint8), np.array([30, 160, 255], np.uint8))
    skin_m = cv2.bitwise_or(skin_ycrcb, skin_hsv)
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (15, 15))
    skin_m = cv2.morphologyEx(skin_m, cv2.MORPH_CLOSE, kernel)
    skin_m = cv2.dilate(skin_m, kernel, iterations=1)

    edges = cv2.Canny(cv2.GaussianBlur(gray, (5, 5), 0), 80, 170)
    edges = cv2.dilate(edges, np.ones((2, 2), np.uint8), iterations=1)
    _, dark = cv2.threshold(gray, 65, 255, cv2.THRESH_BINARY_INV)
    skin_m = cv2.subtract(skin_m, cv2.bitwise_or(edges, dark))

    mask = cv2.GaussianBlur(skin_m, (dyn_blur, dyn_blur), 0)
    mask_3f = cv2.merge([mask, mask, mask]).astype(np.float32) / 255.0
    clean = cv2.bilateralFilter(img_lit, 11, 35, 35)
    smooth = cv2.ximgproc.guidedFilter(guide=img_lit, src=clean, radius=max(6, int(20 * scale)), eps=500)
    final_base = (smooth.astype(np.float32) * mask_3f + img_lit.astype(np.float32) * (1.0 - mask_3f)).astype(np.uint8)
    final_output = cv2.addWeighted(final_base, 0.9, img_lit, 0.1, 0)
    cv2.imwrite(output_path, final_output)
    return output_path


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if len(sys.argv) > 3:
        cv2.setNumThreads(int(sys.argv[3]))
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    for _ in range(runs):
        start = time.perf_counter()
        if final_master_tone_lock(sys.argv[1], sys.argv[2]) is None:
            sys.exit("cannot read " + sys.argv[1])
        print(f"{(time.perf_counter() - start) * 1000.0:.1f}", flush=True)


if __name__ == "__main__":
    main()
