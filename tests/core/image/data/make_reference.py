#!/usr/bin/python3
"""Regenerates the resampler's reference outputs with Debian's Pillow (python3-pil).

Run from this folder at development time; the outputs are committed, the tests only read
them. Every 4-channel image is resized as CMYK, which Pillow resamples channel by channel
with no colour conversion. Outputs are raw bytes, 4 per pixel, named NAME_WxH.raw.
"""
import random
from PIL import Image

def noise(w, h, seed):
    rnd = random.Random(seed)
    img = Image.new("RGBA", (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            # mostly smooth with hard edges and full-range spikes, so ringing and clamping show
            base = (x * 7 + y * 13) % 256
            if rnd.random() < 0.15:
                px.append((rnd.choice((0, 255)), rnd.randrange(256), rnd.choice((0, 255)), rnd.randrange(256)))
            else:
                px.append((base, 255 - base, (x * 40) % 256 if x < w // 2 else 255, 128 + (y % 2) * 127))
    img.putdata(px)
    return img

def gradient(w, h):
    img = Image.new("RGBA", (w, h))
    img.putdata([(x * 255 // (w - 1), y * 255 // (h - 1), (x + y) * 255 // (w + h - 2), 255)
                 for y in range(h) for x in range(w)])
    return img

def as_cmyk(img):
    return Image.frombytes("CMYK", img.size, img.tobytes())

SIZES = {
    "noise_37x23.png": [(27, 17), (13, 7), (5, 19), (1, 1), (1, 23), (37, 1), (37, 11), (20, 23), (50, 31), (74, 46)],
    "gradient_64x48.png": [(48, 36), (17, 13), (63, 47), (1, 48), (64, 12), (96, 72)],
}

noise(37, 23, 4).save("noise_37x23.png")
gradient(64, 48).save("gradient_64x48.png")

for name, sizes in SIZES.items():
    src = as_cmyk(Image.open(name).convert("RGBA"))
    stem = name.split("_")[0]
    for (w, h) in sizes:
        out = src.resize((w, h), Image.LANCZOS)
        with open(f"{stem}_{w}x{h}.raw", "wb") as f:
            f.write(out.tobytes())

# A logo-like picture with a transparent surround, fitted the way the window shows it.
logo = Image.new("RGBA", (200, 50), (0, 0, 0, 0))
for y in range(50):
    for x in range(200):
        if 20 <= x < 180 and 10 <= y < 40:
            logo.putpixel((x, y), (13, 110, 253, 255) if (x // 10) % 2 else (255, 255, 255, 200))
logo.save("logo_200x50.png")
logo.resize((160, 40), Image.LANCZOS).save("logo_fit_160x40.png")

# A busy piece of the shared desktop fixture (window title and terminal text), cut once:
#   Image.open("desktop-1920x1080.png").convert("RGB").crop((690, 190, 882, 298))
crop = as_cmyk(Image.open("desktop_crop_192x108.png").convert("RGBA"))
with open("desktop_144x81.raw", "wb") as f:
    f.write(crop.resize((144, 81), Image.LANCZOS).tobytes())

# The same 6x4 picture in each format the logo may come in.
tiny = Image.new("RGB", (6, 4))
tiny.putdata([(255, 0, 0) if x < 3 else (0, 0, 255) for y in range(4) for x in range(6)])
tiny.save("tiny_6x4.bmp")
tiny.save("tiny_6x4.gif")
tiny.save("tiny_6x4.jpg", quality=95)
tiny.convert("P").save("tiny_6x4_palette.png")
la = Image.new("LA", (6, 4), (200, 255))
la.putpixel((0, 0), (200, 0))
la.save("tiny_6x4_grey_alpha.png")
