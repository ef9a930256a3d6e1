#!/usr/bin/python3
"""Draw the launcher's built-in title picture: "Quill Moor" over a moor at dusk.

Writes a 480 x 300, 8-bit RGBA PNG. The artwork fills rows 0 to 207 and fades
out towards its bottom edge; rows 208 to 299, where the window shows its
status lines and progress bar, are fully transparent, which the window's
alpha-weighted copy turns into black.

The picture is committed next to this script (title_picture.png), so a build
needs neither Python nor Pillow. To draw it anew, with Debian's python3-pil
(sudo apt-get install python3-pil):

    /usr/bin/python3 assets/make_title_picture.py assets/title_picture.png

The drawing is seeded, so it comes out the same every time.
"""

import math
import random
import sys

try:
    from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont
except ImportError as e:
    sys.exit(
        "make_title_picture.py needs Pillow, the Python imaging package (%s).\n"
        "On Debian: sudo apt-get install python3-pil, then run it again with"
        " /usr/bin/python3." % e
    )

WIDTH, HEIGHT = 480, 300
ART_ROWS = 208  # rows 0..207 hold the artwork
FADE_ROWS = 26  # the artwork fades out over its last rows
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"
SUB_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf"

rng = random.Random(1098)


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(int(round(lerp(x, y, t))) for x, y in zip(c1, c2))


def gradient(stops, t):
    """Colour at t in 0..1 along (position, colour) stops."""
    for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
        if t <= p1:
            return mix(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0)
    return stops[-1][1]


def sky(img):
    stops = [
        (0.00, (10, 12, 36)),
        (0.30, (34, 28, 74)),
        (0.52, (92, 46, 96)),
        (0.68, (178, 82, 78)),
        (0.78, (232, 140, 78)),
        (0.86, (252, 196, 118)),
        (1.00, (255, 222, 160)),
    ]
    d = ImageDraw.Draw(img)
    horizon = 170
    for y in range(ART_ROWS):
        d.line([(0, y), (WIDTH, y)], fill=gradient(stops, min(1.0, y / horizon)) + (255,))


def stars(img):
    # Drawn on a layer of their own and blended in, so the sky stays opaque.
    layer = Image.new("RGBA", img.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    for _ in range(110):
        x = rng.uniform(0, WIDTH)
        y = rng.uniform(0, 95) ** 1.15
        fade = max(0.0, 1.0 - y / 100.0)
        v = int(150 + 105 * rng.random() * fade)
        a = int(255 * fade * rng.uniform(0.5, 1.0))
        d.point((x, y), fill=(v, v, min(255, v + 20), a))
        if rng.random() < 0.08 and fade > 0.5:
            d.point((x + 1, y), fill=(v, v, v, a // 2))
            d.point((x, y + 1), fill=(v, v, v, a // 2))
    img.alpha_composite(layer)


def glow(img, centre, radius, colour, strength):
    layer = Image.new("RGBA", img.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    cx, cy = centre
    d.ellipse([cx - radius, cy - radius, cx + radius, cy + radius], fill=colour + (int(255 * strength),))
    layer = layer.filter(ImageFilter.GaussianBlur(radius * 0.6))
    img.alpha_composite(layer)


def sun(img):
    glow(img, (338, 152), 70, (255, 170, 90), 0.55)
    glow(img, (338, 152), 34, (255, 214, 150), 0.8)
    d = ImageDraw.Draw(img)
    d.ellipse([338 - 19, 152 - 19, 338 + 19, 152 + 19], fill=(255, 236, 190, 255))


def clouds(img):
    layer = Image.new("RGBA", img.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    for cx, cy, w, h, col in [
        (90, 104, 150, 6, (238, 130, 110)),
        (200, 118, 120, 5, (250, 160, 110)),
        (410, 96, 130, 7, (214, 110, 120)),
        (300, 128, 90, 4, (255, 190, 130)),
        (40, 132, 80, 3, (255, 170, 120)),
    ]:
        for i in range(5):
            dx = rng.uniform(-w * 0.3, w * 0.3)
            dy = rng.uniform(-h, h * 0.5)
            ww = w * rng.uniform(0.4, 0.7)
            d.ellipse([cx + dx - ww / 2, cy + dy - h / 2, cx + dx + ww / 2, cy + dy + h / 2], fill=col + (150,))
    img.alpha_composite(layer.filter(ImageFilter.GaussianBlur(2.2)))


def ridge(base, amplitude, waves, roughness):
    """Heights of a hill line, one per column."""
    phases = [rng.uniform(0, 2 * math.pi) for _ in waves]
    noise = [0.0]
    for _ in range(WIDTH + 1):
        noise.append(noise[-1] * 0.9 + rng.uniform(-1, 1))
    ys = []
    for x in range(WIDTH + 1):
        y = base
        for (freq, amp), ph in zip(waves, phases):
            y -= amplitude * amp * math.sin(x * freq * 2 * math.pi / WIDTH + ph)
        y += roughness * noise[x]
        ys.append(y)
    return ys


def hills(img):
    d = ImageDraw.Draw(img)
    layers = [
        # base, amplitude, waves, roughness, colour
        (158, 7, [(1.3, 1.0), (3.1, 0.4)], 0.5, (120, 70, 96)),
        (166, 10, [(0.9, 1.0), (2.3, 0.5)], 0.6, (84, 48, 78)),
        (178, 12, [(0.7, 1.0), (1.9, 0.6), (5.0, 0.15)], 0.8, (52, 30, 56)),
        (194, 14, [(0.5, 1.0), (1.6, 0.5), (6.0, 0.2)], 1.0, (26, 16, 30)),
    ]
    tops = []
    for i, (base, amp, waves, rough, colour) in enumerate(layers):
        ys = ridge(base, amp, waves, rough)
        tops.append(ys)
        d.polygon([(0, ART_ROWS)] + [(x, ys[x]) for x in range(WIDTH + 1)] + [(WIDTH, ART_ROWS)],
            fill=colour + (255,))
        if i < len(layers) - 1:
            # A thin band of mist settles in the hollow before the next ridge.
            mist = Image.new("RGBA", img.size, (0, 0, 0, 0))
            md = ImageDraw.Draw(mist)
            top = min(ys) + 6
            md.rectangle([0, top, WIDTH, top + 8], fill=(236, 170, 150, 60 - 12 * i))
            img.alpha_composite(mist.filter(ImageFilter.GaussianBlur(4)))
            d = ImageDraw.Draw(img)
    return tops


def standing_stones(img, ys):
    d = ImageDraw.Draw(img)
    colour = (46, 26, 50, 255)
    for x, w, h, lean in [(96, 5, 14, -1), (106, 6, 18, 0), (117, 5, 12, 1), (126, 4, 9, 1)]:
        base = ys[x] + 2
        d.polygon([(x, base), (x + w, base), (x + w + lean, base - h), (x + lean, base - h + 2)], fill=colour)
    d.polygon([(103, ys[103] - 16), (121, ys[121] - 17), (121, ys[121] - 14), (103, ys[103] - 13)], fill=colour)


def tree(img, x, ys):
    d = ImageDraw.Draw(img)
    colour = (14, 8, 16, 255)
    base = ys[x] + 3

    def branch(x0, y0, angle, length, width, depth):
        x1 = x0 + length * math.cos(angle)
        y1 = y0 - length * math.sin(angle)
        d.line([(x0, y0), (x1, y1)], fill=colour, width=max(1, int(width)))
        if depth > 0:
            for da in (-0.5, 0.35):
                branch(x1, y1, angle + da + rng.uniform(-0.15, 0.15), length * 0.68, width * 0.65, depth - 1)

    # Bent by the moor's wind, leaning away from the west.
    branch(x, base, math.pi / 2 - 0.28, 24, 4, 5)


def heather(img, ys):
    d = ImageDraw.Draw(img)
    for _ in range(900):
        x = rng.uniform(0, WIDTH)
        top = ys[int(x)]
        y = rng.uniform(top + 1, ART_ROWS)
        c = rng.choice([(60, 22, 52), (74, 30, 64), (40, 20, 34), (88, 40, 70)])
        d.point((x, y), fill=c + (255,))
    for _ in range(140):
        x = rng.uniform(0, WIDTH)
        y = ys[int(x)] + rng.uniform(-1, 2)
        d.line([(x, y), (x + rng.uniform(-1.5, 1.5), y - rng.uniform(2, 5))], fill=(20, 12, 22, 255))


def quill(img, x, y, scale):
    """A feather quill, nib down at (x, y)."""
    layer = Image.new("RGBA", img.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    angle = math.radians(58)
    ux, uy = math.cos(angle), -math.sin(angle)  # along the shaft
    px, py = -uy, ux  # across it
    length = 64 * scale
    for i in range(60):
        t = i / 59
        sx, sy = x + ux * length * t, y + uy * length * t
        if t < 0.22:
            continue
        vane = math.sin(math.pi * (t - 0.22) / 0.78) ** 0.8 * 10 * scale
        for side, spread in ((1, 1.0), (-1, 0.65)):
            ex = sx + side * px * vane * spread + ux * vane * 0.6
            ey = sy + side * py * vane * spread + uy * vane * 0.6
            d.line([(sx, sy), (ex, ey)], fill=(244, 232, 206, 235), width=1)
    d.line([(x, y), (x + ux * length, y + uy * length)], fill=(196, 170, 128, 255), width=2)
    d.polygon([(x, y), (x + ux * 6 + px * 2, y + uy * 6 + py * 2), (x + ux * 6 - px * 2, y + uy * 6 - py * 2)],
        fill=(60, 44, 30, 255))
    img.alpha_composite(layer)


def title(img):
    font = ImageFont.truetype(FONT, 50)
    sub = ImageFont.truetype(SUB_FONT, 14)
    text = "Quill Moor"
    d = ImageDraw.Draw(img)
    box = d.textbbox((0, 0), text, font=font)
    tw = box[2] - box[0]
    x = (WIDTH - tw) // 2 + 14
    y = 22
    # A soft dark halo so the letters stand off the sky, then a warm rim.
    halo = Image.new("RGBA", img.size, (0, 0, 0, 0))
    ImageDraw.Draw(halo).text((x, y + 2), text, font=font, fill=(8, 4, 20, 220))
    img.alpha_composite(halo.filter(ImageFilter.GaussianBlur(5)))
    rim = Image.new("RGBA", img.size, (0, 0, 0, 0))
    ImageDraw.Draw(rim).text((x, y), text, font=font, fill=(255, 170, 90, 160))
    img.alpha_composite(rim.filter(ImageFilter.GaussianBlur(1.5)))
    # The letters: parchment, lit a little warmer towards their feet.
    mask = Image.new("L", img.size, 0)
    ImageDraw.Draw(mask).text((x, y), text, font=font, fill=255)
    fill = Image.new("RGBA", img.size, (0, 0, 0, 0))
    fd = ImageDraw.Draw(fill)
    for row in range(y, y + 64):
        t = (row - y) / 64
        fd.line([(0, row), (WIDTH, row)], fill=mix((250, 242, 220), (240, 196, 130), t) + (255,))
    img.paste(fill, (0, 0), mask)
    quill(img, x - 34, y + 58, 0.9)
    line = "~ a realm of words ~"
    sb = d.textbbox((0, 0), line, font=sub)
    sx = (WIDTH - (sb[2] - sb[0])) // 2
    layer = Image.new("RGBA", img.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    d.text((sx + 1, y + 70), line, font=sub, fill=(10, 6, 24, 200))
    d.text((sx, y + 69), line, font=sub, fill=(236, 210, 176, 255))
    img.alpha_composite(layer)


def fade_and_clear(img):
    """Fade the artwork out over its last rows; clear everything below."""
    alpha = Image.new("L", img.size, 0)
    ad = ImageDraw.Draw(alpha)
    for y in range(ART_ROWS):
        left = ART_ROWS - 1 - y
        a = 255 if left >= FADE_ROWS else int(255 * (left + 1) / (FADE_ROWS + 1))
        ad.line([(0, y), (WIDTH, y)], fill=a)
    img.putalpha(ImageChops.multiply(img.getchannel("A"), alpha))
    # Fully transparent pixels carry no colour.
    clear = Image.new("RGBA", img.size, (0, 0, 0, 0))
    mask = img.getchannel("A").point(lambda v: 255 if v else 0)
    clear.paste(img, (0, 0), mask)
    return clear


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "title_picture.png"
    img = Image.new("RGBA", (WIDTH, HEIGHT), (0, 0, 0, 0))
    art = Image.new("RGBA", (WIDTH, ART_ROWS), (0, 0, 0, 255))
    sky(art)
    stars(art)
    clouds(art)
    sun(art)
    tops = hills(art)
    standing_stones(art, tops[2])
    tree(art, 402, tops[3])
    heather(art, tops[3])
    title(art)
    img.paste(art, (0, 0))
    img = fade_and_clear(img)
    img.save(out, "PNG", optimize=True)


if __name__ == "__main__":
    main()
