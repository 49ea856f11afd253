"""Small crafted pictures."""
import io

from PIL import Image


def declared_jpeg(width, height):
    """A tiny JPEG whose frame header declares width x height pixels:
    decoding it would allocate the full size, reading its header costs
    nothing."""
    buf = io.BytesIO()
    Image.new("RGB", (16, 16), (9, 9, 9)).save(buf, "JPEG")
    data = bytearray(buf.getvalue())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 7] = height.to_bytes(2, "big")
    data[sof + 7:sof + 9] = width.to_bytes(2, "big")
    return bytes(data)


def _chunk(kind, body):
    import zlib
    return len(body).to_bytes(4, "big") + kind + body + zlib.crc32(kind + body).to_bytes(4, "big")


def ico_holding_png(width, height):
    """An icon whose one picture is a PNG declaring width x height grey
    pixels, with a few rows of data: a reader that decodes the icon's picture
    to learn its size allocates all of it."""
    import zlib
    png = (b"\x89PNG\r\n\x1a\n"
           + _chunk(b"IHDR", width.to_bytes(4, "big") + height.to_bytes(4, "big") + b"\x08\x00\x00\x00\x00")
           + _chunk(b"IDAT", zlib.compress(b"\x00" * (width + 1) * 4))
           + _chunk(b"IEND", b""))
    header = (b"\x00\x00\x01\x00\x01\x00"                      # icon, one picture
              + bytes([0, 0, 0, 0]) + (1).to_bytes(2, "little") + (8).to_bytes(2, "little")
              + len(png).to_bytes(4, "little") + (22).to_bytes(4, "little"))
    return header + png


def eps(width, height):
    """An Encapsulated PostScript file: its header gives a size; drawing it
    takes Ghostscript."""
    return (f"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 {width} {height}\n%%EndComments\n"
            f"0 0 moveto {width} {height} lineto stroke\nshowpage\n%%EOF\n").encode()


def _jpeg_scans(data):
    """(start, end) of every scan of a JPEG: its header and coded data."""
    scans, i = [], 2
    while data[i + 1] != 0xD9:
        end = i + 2 + int.from_bytes(data[i + 2:i + 4], "big")
        if data[i + 1] == 0xDA:
            while data[end] != 0xFF or data[end + 1] == 0 or 0xD0 <= data[end + 1] <= 0xD7:
                end += 1
            scans.append((i, end))
        i = end
    return scans


def many_scans_jpeg(scans, comment_sos=0, lead=b""):
    """A small progressive JPEG of `scans` scans (its last scan repeated, as a
    crafted file does to make each decode one more pass over the image);
    with comment_sos, a comment before the frame holds that many
    start-of-scan byte pairs that are no scans; `lead` comes right after the
    start of image."""
    buf = io.BytesIO()
    Image.new("RGB", (32, 24), (200, 40, 40)).save(buf, "JPEG", progressive=True)
    data = buf.getvalue()
    found = _jpeg_scans(data)
    start, end = found[-1]
    data = data[:end] + data[start:end] * (scans - len(found)) + data[end:]
    if comment_sos:
        body = b"\xff\xda" * comment_sos
        data = data[:2] + b"\xff\xfe" + (len(body) + 2).to_bytes(2, "big") + body + data[2:]
    return data[:2] + lead + data[2:]



def junk_marked_jpeg(scans):
    """A small progressive JPEG of `scans` scans with restart markers, each
    repeated scan holding a code libjpeg passes over before its first restart
    (FF 3F, then FF FF as if the length of a segment that hides what follows)."""
    buf = io.BytesIO()
    Image.new("RGB", (32, 24), (200, 40, 40)).save(buf, "JPEG", progressive=True,
                                                   restart_marker_blocks=1)
    data = buf.getvalue()
    found = _jpeg_scans(data)
    start, end = found[-1]
    coded = start + 2 + int.from_bytes(data[start + 2:start + 4], "big")
    restart = next(i for i in range(coded, end) if data[i] == 0xFF and 0xD0 <= data[i + 1] <= 0xD7)
    scan = data[start:restart] + b"\xff\x3f\xff\xff" + data[restart:end]
    return data[:end] + scan * (scans - len(found)) + data[end:]


def mpo_of_many_scans_second(scans):
    """A multi-picture JPEG of two small progressive frames, red and then blue,
    the second of `scans` scans."""
    buf = io.BytesIO()
    Image.new("RGB", (32, 24), (200, 40, 40)).save(
        buf, "MPO", save_all=True, append_images=[Image.new("RGB", (32, 24), (40, 40, 200))],
        progressive=True)
    data = buf.getvalue()
    with Image.open(io.BytesIO(data)) as mpo:
        mpo.seek(1)
        at = mpo.tile[0][2]
    # The second frame is the last: its scans can grow without moving an offset.
    second = data[at:]
    found = _jpeg_scans(second)
    start, end = found[-1]
    return data[:at] + second[:end] + second[start:end] * (scans - len(found)) + second[end:]
