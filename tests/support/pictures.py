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
