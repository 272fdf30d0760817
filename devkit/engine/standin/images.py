"""The images the engine makes and reads: deterministic PNG gradients, the generation record
each saved PNG carries inside itself, and telling an upload's image type from its first bytes.
Pure functions of their inputs: an image's pixels depend on its prompt alone."""

import hashlib
import json
import struct
import zlib

from standin.common import ApiError

IMAGE_SIZE = 64


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def render_png(prompt, fade_numerator=1, fade_denominator=1, size=IMAGE_SIZE):
    """A gradient whose colours, direction and stripes come from the prompt's SHA-256.

    Integer arithmetic only, so the bytes depend on the prompt (and the fade) alone.
    A fade below 1 pulls the colours toward grey, which serves as a step preview.
    """
    digest = hashlib.sha256(prompt.encode("utf-8")).digest()
    start, end, accent = digest[0:3], digest[3:6], digest[6:9]
    wx, wy = digest[9] % 4 + 1, digest[10] % 4 + 1
    stripe, offset = digest[11] % 3 + 2, digest[12]
    span = (size - 1) * (wx + wy)
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # filter type "none"
        for x in range(size):
            t = x * wx + y * wy
            striped = ((x + y + offset) >> stripe) & 1
            for c in range(3):
                v = start[c] + (end[c] - start[c]) * t // span
                if striped:
                    v = (v * 3 + accent[c]) // 4
                v = 128 + (v - 128) * fade_numerator // fade_denominator
                rows.append(max(0, min(255, v)))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + png_chunk(b"IEND", b""))


# The generation record travels inside the saved PNG, as an international text chunk under this
# keyword, holding the record's JSON text (UTF-8, uncompressed).
RECORD_KEYWORD = b"qor-generation"
# A PNG text chunk this large is no record of ours; reading stops there.
RECORD_CHUNK_LIMIT = 1 << 20
# What a complete generation record of a generated image holds.
RECORD_FIELDS = ("prompt", "modelId", "settings", "seed", "generatedAt", "generationSeconds")


def png_chunks(data):
    """(kind, content) of every chunk, or None when the bytes are no well-formed PNG."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    chunks, offset = [], 8
    while offset < len(data):
        if offset + 12 > len(data):
            return None
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        end = offset + 12 + length
        if end > len(data):
            return None
        content = data[offset + 8:offset + 8 + length]
        if struct.unpack(">I", data[end - 4:end])[0] != zlib.crc32(kind + content):
            return None
        chunks.append((kind, content))
        offset = end
        if kind == b"IEND":
            break
    return chunks if chunks and chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND" else None


def record_chunk(text):
    """An iTXt chunk: keyword, no compression, no language, no translated keyword, the text."""
    return png_chunk(b"iTXt", RECORD_KEYWORD + b"\x00\x00\x00" + b"\x00" + b"\x00" + text.encode("utf-8"))


def with_record(data, record):
    """The PNG with its generation record embedded (an earlier record of ours is replaced)."""
    chunks = png_chunks(data)
    if chunks is None:
        raise ApiError(415, "Only a well-formed PNG can carry a generation record.")
    text = json.dumps(record, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    out = [b"\x89PNG\r\n\x1a\n"]
    for kind, content in chunks:
        if kind == b"iTXt" and content.split(b"\x00", 1)[0] == RECORD_KEYWORD:
            continue
        if kind == b"IEND":
            out.append(record_chunk(text))
        out.append(png_chunk(kind, content))
    return b"".join(out)


def embedded_record_text(data):
    """The text of the generation record a PNG carries, or None."""
    for kind, content in png_chunks(data) or []:
        if kind != b"iTXt" or len(content) > RECORD_CHUNK_LIMIT:
            continue
        keyword, _, rest = content.partition(b"\x00")
        if keyword != RECORD_KEYWORD or len(rest) < 2:
            continue
        compressed, method, rest = rest[0], rest[1], rest[2:]
        _, _, rest = rest.partition(b"\x00")  # language tag
        _, _, rest = rest.partition(b"\x00")  # translated keyword
        try:
            if compressed:
                if method != 0:
                    continue
                inflater = zlib.decompressobj()
                rest = inflater.decompress(rest, RECORD_CHUNK_LIMIT)
                if inflater.unconsumed_tail:
                    continue
            return rest.decode("utf-8")
        except (zlib.error, UnicodeDecodeError):
            continue
    return None


def sniff_image_type(data):
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    if data.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    if data[0:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "image/webp"
    if data.startswith(b"BM"):
        return "image/bmp"
    if data.startswith(b"GIF87a") or data.startswith(b"GIF89a"):
        return "image/gif"
    if data.startswith(b"II*\x00") or data.startswith(b"MM\x00*"):
        return "image/tiff"
    if data.startswith(b"\x00\x00\x00\x0cjP  \r\n\x87\n") or data.startswith(b"\xff\x4f\xff\x51"):
        return "image/jp2"
    return None
