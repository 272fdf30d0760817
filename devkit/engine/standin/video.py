"""Saved videos: the sample file written at start-up, and serving a file whole or by byte range."""

import hashlib
import json
import os
import struct

from standin.common import Reply
from standin.media import write_media

SAMPLE_VIDEO_NAME = "qor-motion/samples/stand-in.mp4"
SAMPLE_VIDEO_BYTES = 1_048_583  # a little over 1 MiB, deliberately not a round number
VIDEO_RANGE_LIMIT = 8_388_608


def sample_video_bytes(length=SAMPLE_VIDEO_BYTES):
    """An MP4-looking file (ftyp box, then one mdat box of hash-chain filler)."""
    ftyp = struct.pack(">I", 24) + b"ftypisom" + struct.pack(">I", 0x200) + b"isomiso2"
    filler = bytearray()
    counter = 0
    body_length = length - len(ftyp) - 8
    while len(filler) < body_length:
        filler += hashlib.sha256(b"stand-in video %d" % counter).digest()
        counter += 1
    return ftyp + struct.pack(">I", body_length + 8) + b"mdat" + bytes(filler[:body_length])


def write_sample_video(media_root):
    """The one video a data root holds (the motion model never generates), written once."""
    sample = os.path.join(media_root, *SAMPLE_VIDEO_NAME.split("/"))
    if not os.path.exists(sample):
        write_media(sample, sample_video_bytes(), {
            "generation": {"prompt": "stand-in sample video", "model": "qor-motion",
                           "modelId": "qor-motion", "settings": {}, "seed": 0}})


def video_reply(path, range_header):
    """200 for the whole file, 206 for one range (at most 8 MiB), 416 past the end."""
    size = os.path.getsize(path)
    span = None
    if range_header and range_header.startswith("bytes="):
        byte_range = range_header[len("bytes="):].split(",")[0].strip()
        first, dash, last = byte_range.partition("-")
        if dash and (first.isdigit() or (not first and last.isdigit())) and (not last or last.isdigit()):
            if not first:
                suffix = int(last)
                span = (max(0, size - suffix), size - 1) if suffix else (size, size)
            else:
                span = (int(first), min(int(last), size - 1) if last else size - 1)
            if span[0] >= size or span[0] > span[1]:
                headers = [("Content-Range", f"bytes */{size}"), ("Accept-Ranges", "bytes")]
                body = json.dumps({"error": "The requested video range is not available."}).encode()
                return Reply(416, body, "application/json", headers)
            span = (span[0], min(span[1], span[0] + VIDEO_RANGE_LIMIT - 1))
    with open(path, "rb") as handle:
        if span is None:
            return Reply(200, handle.read(), "video/mp4", [("Accept-Ranges", "bytes")])
        handle.seek(span[0])
        data = handle.read(span[1] - span[0] + 1)
    return Reply(206, data, "video/mp4", [("Accept-Ranges", "bytes"),
                                          ("Content-Range", f"bytes {span[0]}-{span[1]}/{size}")])
