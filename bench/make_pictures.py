#!/usr/bin/python3
"""Writes two more test pictures for frame_bench and pillow_compare.py: an editor-like
2560x1440 screen (dark text in lines on light panes) and a photo-like 1920x1080 picture
(smooth gradients with fine grain). Deterministic. Usage: bench/make_pictures.py OUTDIR"""
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter


def editor(path):
    w, h = 2560, 1440
    im = Image.new("RGB", (w, h), (250, 250, 250))
    d = ImageDraw.Draw(im)
    rnd = random.Random(7)
    d.rectangle([0, 0, w, 34], fill=(222, 225, 230))
    d.rectangle([0, 34, 300, h], fill=(37, 40, 46))
    for y in range(50, h - 40, 22):  # file tree
        d.text((20 + 14 * rnd.randint(0, 3), y), "".join(rnd.choice("abcdefghijklmnop_.") for _ in range(rnd.randint(6, 18))),
               fill=(200, 200, 205))
    for y in range(50, h - 40, 20):  # code lines
        x = 360 + 28 * rnd.randint(0, 4)
        d.text((310, y), f"{(y - 50) // 20 + 1:4d}", fill=(150, 150, 150))
        for _ in range(rnd.randint(0, 9)):
            word = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz(){};=<>") for _ in range(rnd.randint(2, 12)))
            colour = rnd.choice([(30, 30, 30), (0, 0, 160), (160, 30, 30), (20, 120, 40)])
            d.text((x, y), word, fill=colour)
            x += 8 * len(word) + 8
            if x > w - 40:
                break
    d.rectangle([0, h - 24, w, h], fill=(0, 110, 200))
    im.save(path)


def photo(path):
    w, h = 1920, 1080
    rnd = random.Random(11)
    small = Image.new("RGB", (48, 27))
    small.putdata([(rnd.randint(20, 235), rnd.randint(20, 235), rnd.randint(20, 235)) for _ in range(48 * 27)])
    im = small.resize((w, h), Image.BICUBIC).filter(ImageFilter.GaussianBlur(6))
    grain = Image.effect_noise((w, h), 18).convert("RGB")
    im = Image.blend(im, grain, 0.12)
    im.save(path)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    editor(os.path.join(out, "editor-2560x1440.png"))
    photo(os.path.join(out, "photo-1920x1080.png"))
