#!/usr/bin/env python3
"""Writes the Windows icon MAINICON: three 16 x 16 images at 4, 8 and 32 bits per pixel.

usage: make-ico.py <16-pixel RGBA PNG> <output .ico>

The picture has fewer than 16 opaque colours and no partly transparent pixel,
so the 4- and 8-bit images carry it exactly; the AND mask marks the transparent
pixels for all three. Standard library only.
"""
import struct
import sys
import zlib

SIZE = 16


def read_png_rgba(path):
    """Decodes an 8-bit RGBA or RGB, non-interlaced PNG into rows of (r, g, b, a)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        sys.exit(f"{path}: expected an 8-bit RGB or RGBA PNG without interlace")
    channels = 4 if colour == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * channels:(x + 1) * channels]) + ((255,) if channels == 3 else ())
                     for x in range(width)])
        prev = line
    return width, height, rows


def and_mask(rows):
    # 1 bit per pixel, set where the pixel is transparent; rows bottom-up, each padded to 4 bytes.
    out = b""
    for row in reversed(rows):
        bits = 0
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits |= 1 << (31 - x)
        out += struct.pack(">I", bits)
    return out


def dib(rows, bpp, palette):
    xor = b""
    for row in reversed(rows):
        if bpp == 32:
            line = b"".join(struct.pack("BBBB", b, g, r, a) for r, g, b, a in row)
        else:
            idx = [0 if p[3] == 0 else palette.index(p[:3]) for p in row]
            if bpp == 8:
                line = bytes(idx)
            else:
                line = bytes((idx[i] << 4) | idx[i + 1] for i in range(0, len(idx), 2))
        xor += line + b"\0" * (-len(line) % 4)
    mask = and_mask(rows)
    colours = 0 if bpp == 32 else 1 << bpp
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, bpp, 0, len(xor) + len(mask), 0, 0, 0, 0)
    table = b""
    if colours:
        table = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
        table += b"\0" * (4 * colours - len(table))
    return header + table + xor + mask


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    width, height, rows = read_png_rgba(sys.argv[1])
    if (width, height) != (SIZE, SIZE):
        sys.exit(f"{sys.argv[1]}: expected {SIZE} x {SIZE} pixels")
    if any(0 < p[3] < 255 for row in rows for p in row):
        sys.exit(f"{sys.argv[1]}: partly transparent pixels cannot go into the 4- and 8-bit images")
    # Index 0 is black: the transparent pixels point at it, as Windows draws them through the mask.
    palette = [(0, 0, 0)]
    for row in rows:
        for r, g, b, a in row:
            if a and (r, g, b) not in palette:
                palette.append((r, g, b))
    if len(palette) > 16:
        sys.exit(f"{sys.argv[1]}: {len(palette)} colours do not fit a 4-bit image")
    images = [(bpp, dib(rows, bpp, palette)) for bpp in (4, 8, 32)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = len(out) + 16 * len(images)
    for bpp, image in images:
        out += struct.pack("<BBBBHHII", SIZE, SIZE, 16 if bpp == 4 else 0, 0, 1, bpp, len(image), offset)
        offset += len(image)
    out += b"".join(image for _, image in images)
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
