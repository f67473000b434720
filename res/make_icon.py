"""Makes the program's icon from res/kolvex-icon.txt, byte for byte the same
on every build: a Windows .ico with a 16 x 16 and a 32 x 32 image (32-bit
BGRA bitmaps with their masks), and a C++ header with the 32 x 32 image as
RGBA bytes for the Linux window.
Usage: make_icon.py SOURCE ICO HEADER
"""
import struct
import sys

PALETTE = {
    '.': (0, 0, 0, 0),
    'K': (0x10, 0x1c, 0x3c, 0xff),
    'B': (0x1f, 0x3a, 0x93, 0xff),
    'L': (0x6f, 0x9c, 0xe8, 0xff),
    'Y': (0xff, 0xd2, 0x1f, 0xff),
    'W': (0xff, 0xff, 0xff, 0xff),
}


def read(source):
    rows = [line.rstrip('\n') for line in open(source, encoding='ascii') if line.strip() and not line.startswith('#')]
    if len(rows) != 16 or any(len(r) != 16 for r in rows):
        sys.exit('make_icon.py: the icon must be 16 rows of 16 characters')
    return [[PALETTE[c] for c in row] for row in rows]


def scaled(pixels, factor):
    return [[p for p in row for _ in range(factor)] for row in pixels for _ in range(factor)]


def bitmap(pixels):
    """The image as an .ico holds it: a BITMAPINFOHEADER of twice the height,
    BGRA rows bottom up, then the AND mask (1 where transparent)."""
    size = len(pixels)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b''.join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4
    mask = b''
    for row in reversed(pixels):
        line = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(line)
    return header + colour + mask


def main(source, ico, header):
    base = read(source)
    images = [bitmap(base), bitmap(scaled(base, 2))]
    sizes = [16, 32]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b''.join(images)
    open(ico, 'wb').write(out)
    big = scaled(base, 2)
    data = ', '.join(str(v) for row in big for p in row for v in p)
    open(header, 'w', encoding='ascii').write(
        '// Made by res/make_icon.py from res/kolvex-icon.txt; do not edit.\n'
        '#pragma once\n\n'
        'namespace kolvex {\n'
        'inline constexpr int kIconSize = 32;\n'
        'inline constexpr unsigned char kIconRgba[] = {' + data + '};\n'
        '}  // namespace kolvex\n')


if __name__ == '__main__':
    main(*sys.argv[1:4])
