#!/usr/bin/env bash
# Tests of the pictures of the message boxes: every picture that the Windows
# user's guide (docs/users-guide.md) shows is in docs/boxes and is a whole
# PNG of a box's size whose caption's close button is drawn as Windows draws
# it, a diagonal cross (Wine without its Marlett font draws the letter "r"
# there); the boxes that scripts/screenshots.sh captures are exactly those
# the guide shows, so that neither can lose one unnoticed; the README shows
# only pictures of docs/boxes; and the HTML guide of the release zip links
# each picture from its "boxes" folder. The checks are also run against
# broken pictures and lists, and against a picture with the "r", which they
# must reject.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PYTHON=python3
[[ -x /usr/bin/python3 ]] && PYTHON=/usr/bin/python3
cd "$ROOT" || exit 1

"$PYTHON" - <<'EOF'
import struct
import subprocess
import sys
import zlib
from pathlib import Path

sys.path.insert(0, "scripts")
import guide_html  # noqa: E402

passed = failed = 0


def expect(condition, what):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print("FAIL " + what)


# A box is at least a line of text and a button, and no more than a
# quarter of a 1024x768 screen in either direction beyond half of it.
MIN_SIZE, MAX_SIZE = (150, 60), (800, 500)
MAX_BYTES = 16 * 1024
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def png_problem(data):
    """Why DATA is not a whole PNG of a box's size; None when it is."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return "no PNG signature"
    if len(data) > MAX_BYTES:
        return "%d bytes, more than %d" % (len(data), MAX_BYTES)
    at, chunks, idat = 8, [], b""
    while at + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or at + 12 + length > len(data):
            return "chunk %r cut off" % kind
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            return "chunk %r has a wrong CRC" % kind
        chunks.append((kind, body))
        if kind == b"IDAT":
            idat += body
        at += 12 + length
    if not chunks or chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND" or at != len(data):
        return "not IHDR ... IEND"
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if not (MIN_SIZE[0] <= width <= MAX_SIZE[0] and MIN_SIZE[1] <= height <= MAX_SIZE[1]):
        return "%dx%d is not a box's size" % (width, height)
    if colour not in CHANNELS or interlace != 0:
        return "colour type %d, interlace %d" % (colour, interlace)
    try:
        pixels = zlib.decompress(idat)
    except zlib.error as error:
        return "image data does not inflate: %s" % error
    row = (width * CHANNELS[colour] * depth + 7) // 8 + 1
    if len(pixels) != row * height:
        return "image data of %d bytes, %d expected" % (len(pixels), row * height)
    return None


def pixels(data):
    """The rows of a whole PNG (8-bit or palette) as lists of (r, g, b)."""
    at, idat, palette = 8, b"", None
    while at + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    channels = CHANNELS[colour]
    step = max(1, channels * depth // 8)
    stride = (width * channels * depth + 7) // 8
    raw, rows, previous = zlib.decompress(idat), [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                near = min((abs(p - a), 0, a), (abs(p - b), 1, b), (abs(p - c), 2, c))[2]
                line[i] = (line[i] + near) & 255
        previous = line
        row = []
        for x in range(width):
            if colour == 3:
                per = 8 // depth
                index = (line[x // per] >> (8 - depth * (x % per + 1))) & ((1 << depth) - 1)
                row.append(palette[index])
            elif colour in (0, 4):
                row.append((line[x * channels],) * 3)
            else:
                row.append(tuple(line[x * channels:x * channels + 3]))
        rows.append(row)
    return rows


def lightness(rgb):
    return (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]) // 1000


def close_button_problem(rows):
    """Why the caption's close button of a box is not the cross Windows
    draws (Marlett's "r" glyph is that cross; without Marlett the letter r
    is drawn); None when it is. The button is the light face in the
    caption's top right corner (the largest patch of light pixels there
    that does not touch the window's frame at the picture's edges); its
    ink the dark pixels on that face."""
    width, height = len(rows[0]), min(32, len(rows))
    light = {(x, y) for y in range(height) for x in range(max(0, width - 48), width)
             if lightness(rows[y][x]) >= 200}
    face = []
    while light:
        patch, todo = [], [light.pop()]
        while todo:
            x, y = todo.pop()
            patch.append((x, y))
            for step in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if step in light:
                    light.remove(step)
                    todo.append(step)
        if len(patch) > len(face) and not any(x == width - 1 or y == 0 for x, y in patch):
            face = patch
    if len(face) < 50:
        return "no close button in the caption's corner"
    left, right = min(x for x, _ in face), max(x for x, _ in face)
    top, bottom = min(y for _, y in face), max(y for _, y in face)
    ink = [(x, y) for y in range(top + 1, bottom) for x in range(left + 1, right)
           if lightness(rows[y][x]) < 160]
    if len(ink) < 6:
        return "the close button has no mark (%d dark pixels)" % len(ink)
    ink_left, ink_right = min(x for x, _ in ink), max(x for x, _ in ink)
    ink_top, ink_bottom = min(y for _, y in ink), max(y for _, y in ink)
    across, down = ink_right - ink_left + 1, ink_bottom - ink_top + 1
    if not (down >= 4 and 0.6 <= across / down <= 1.6):
        return "the close button's mark is %dx%d, not a square cross" % (across, down)
    middle_x, middle_y = (ink_left + ink_right) / 2, (ink_top + ink_bottom) / 2
    falling = sum(1 for x, y in ink if abs((x - middle_x) - (y - middle_y)) <= 1.5)
    rising = sum(1 for x, y in ink if abs((x - middle_x) + (y - middle_y)) <= 1.5)
    off = sum(1 for x, y in ink if min(abs((x - middle_x) - (y - middle_y)), abs((x - middle_x) + (y - middle_y))) > 1.5)
    if off > len(ink) // 5 or min(falling, rising) < len(ink) // 4:
        return "the close button's mark is not a diagonal cross (%d of %d dark pixels off both diagonals)" % (
            off, len(ink))
    # A cross reaches all four corners of its square and crosses each column
    # in a few pixels; a letter's stem runs down one column.
    corners = [(ink_left, ink_top), (ink_right, ink_top), (ink_left, ink_bottom), (ink_right, ink_bottom)]
    empty = [c for c in corners if not any(abs(x - c[0]) <= 1 and abs(y - c[1]) <= 1 for x, y in ink)]
    if empty:
        return "the close button's mark does not reach %d of its corners: not a cross" % len(empty)
    tallest = max(sum(1 for x, _ in ink if x == column) for column in range(ink_left, ink_right + 1))
    if tallest > down // 2 + 1:
        return "the close button's mark runs %d pixels down one column: a letter's stem, not a cross" % tallest
    return None


guide = guide_html.guide_of(Path("docs/users-guide.md").read_text(encoding="utf-8"))
# The guide names its pictures relative to docs/.
shown = ["docs/" + path for path in guide_html.pictures_of(guide)]
names = [Path(path).stem for path in shown]
listed = subprocess.run([sys.executable, "tests/wine/screenshots.py", "--list"], capture_output=True,
                        text=True, check=True).stdout.split()

# -- the pictures the guide shows ----------------------------------------------
expect(len(shown) > 0, "the guide shows no picture")
expect(len(set(shown)) == len(shown), "the guide shows a picture twice: %r" % shown)
for path in shown:
    expect(path.startswith("docs/boxes/") and path.endswith(".png"), "%s: not a PNG in docs/boxes" % path)
    if not Path(path).is_file():
        expect(False, "%s: the guide shows it, docs/boxes lacks it" % path)
        continue
    problem = png_problem(Path(path).read_bytes())
    expect(problem is None, "%s: %s" % (path, problem))
    if problem is None:
        problem = close_button_problem(pixels(Path(path).read_bytes()))
        expect(problem is None, "%s: %s (take the pictures again with Wine's fonts: scripts/screenshots.sh)" % (
            path, problem))
stale = sorted(p.name for p in Path("docs/boxes").glob("*") if "docs/boxes/" + p.name not in shown)
expect(stale == [], "pictures in docs/boxes that the guide does not show: %s" % stale)

# -- the screenshot script's boxes are the guide's -----------------------------
expect(sorted(listed) == sorted(names),
       "screenshots.py captures %s, the guide shows %s" % (sorted(listed), sorted(names)))
expect(len(set(listed)) == len(listed), "screenshots.py lists a box twice: %r" % listed)

# -- the README shows pictures of docs/boxes that the guide shows too ----------
for path in guide_html.pictures_of(Path("README.md").read_text(encoding="utf-8")):
    expect(path in shown, "README.md shows %s, which is not a picture of the guide" % path)

# -- the HTML guide links every picture from its boxes folder ------------------
page = guide_html.page(guide, "0.0")
for name in names:
    expect(page.count('src="boxes/%s.png"' % name) == 1, "the HTML guide does not show boxes/%s.png once" % name)
expect("docs/" not in page, "the HTML guide names a path in docs/, which the zip does not have")
outside_code = "".join(part.split("</code>")[-1] for part in page.split("<code>"))
for leftover in ("```", "**", "]("):
    expect(leftover not in outside_code, "Markdown %r left in the HTML guide outside code" % leftover)

# -- the checks reject what they are there to catch -----------------------------
sample = Path(shown[0]).read_bytes() if shown and Path(shown[0]).is_file() else None
if sample is not None:
    expect(png_problem(sample[:-20]) is not None, "a cut-off PNG passes")
    broken = bytearray(sample)
    broken[40] ^= 0xFF  # inside the first chunk after IHDR
    expect(png_problem(bytes(broken)) is not None, "a PNG with a damaged chunk passes")
    ihdr = bytearray(sample)
    struct.pack_into(">I", ihdr, 16, 1024)  # the width
    struct.pack_into(">I", ihdr, 29, zlib.crc32(bytes(ihdr[12:29])))
    expect(png_problem(bytes(ihdr)) is not None, "a screen-wide PNG passes")
# A box taken by Wine without its fonts: the close button shows the letter r.
letter_r = pixels(Path("tests/scripts/data/close-button-letter-r.png").read_bytes())
expect(close_button_problem(letter_r) is not None, "a close button drawn as the letter r passes")
blank = [[(255, 255, 255)] * len(letter_r[0]) for _ in letter_r]
expect(close_button_problem(blank) is not None, "a picture without a close button passes")
extra = guide + "\n\n![A box](boxes/never-taken.png)\n"
expect(guide_html.pictures_of(extra)[-1] == "boxes/never-taken.png", "a picture added to the guide is not found")
expect(sorted(listed) != sorted(Path(p).stem for p in guide_html.pictures_of(extra)),
       "a picture the screenshot script does not take goes unnoticed")

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
EOF
