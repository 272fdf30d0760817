"""Uploaded images, kept in memory under a token until they are discarded or pushed out by newer
ones: references for the style analysis and the style images."""

from standin.common import ApiError, new_id
from standin.images import sniff_image_type
from standin.media import check_media_name

UPLOAD_LIMIT = 52_428_800
UPLOAD_KEEP = 64


class Uploads:
    def __init__(self):
        self.uploads = {}  # token -> (bytes, media type), oldest first

    def add(self, data):
        if not data:
            raise ApiError(400, "The uploaded image is empty.")
        kind = sniff_image_type(data)
        if kind is None:
            raise ApiError(415, "The upload is not a supported image.")
        token = new_id("upload")
        self.uploads[token] = (data, kind)
        while len(self.uploads) > UPLOAD_KEEP:
            del self.uploads[next(iter(self.uploads))]
        return {"ok": True, "token": token, "mediaType": kind, "bytes": len(data)}

    def find(self, token_value):
        token = check_media_name(token_value)
        if token not in self.uploads:
            raise ApiError(404, "The uploaded image is no longer available.")
        return token, self.uploads[token]

    def discard(self, body):
        token = check_media_name(body.get("token"))
        return {"ok": True, "discarded": self.uploads.pop(token, None) is not None}
