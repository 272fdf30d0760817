"""Style images: the style folders and saving a reference as a style image (its text carried
in the file as a generation record), the style analysis of a reference, which takes a while and
can be cancelled, and the analysers on offer."""

import hashlib
import threading
import time

from standin.common import ApiError, text_member
from standin.images import with_record
from standin.media import IMAGE_TYPES, list_media, resolve_below, split_state, write_media

ANALYSIS_SECONDS = 5.0


def style_engines():
    return {"assistant": {"models": [
        {"id": "stand-in-tagger", "kind": "tagger", "label": "Stand-in Tagger", "available": True,
         "reason": ""},
        {"id": "stand-in-caption", "kind": "caption", "label": "Stand-in Caption", "available": True,
         "reason": ""}], "runtimeReason": "", "taggerAvailable": True}}


class Styles:
    def __init__(self, cond, uploads, style_root):
        self.cond = cond
        self.uploads = uploads
        self.style_root = style_root
        self.analysis_cancel = None  # set while an analysis waits

    def folders(self):
        groups = {}
        for name, _, _ in list_media(self.style_root, IMAGE_TYPES):
            folders, state, _ = split_state(name)
            if folders:
                groups.setdefault(folders[0], []).append((name, state))
        return {"folders": [{
            "folder": folder, "categoryLabel": folder.replace("-", " ").title(),
            "cover": {"name": ([n for n, s in names if s == "revealed"] or [names[0][0]])[0]},
            "count": len(names)} for folder, names in sorted(groups.items())]}

    def save(self, body):
        if not isinstance(body, dict):
            raise ApiError(400, "The style image request must be an object.")
        token, (data, kind) = self.uploads.find(body.get("token"))
        extension = {"image/png": ".png", "image/jpeg": ".jpg", "image/webp": ".webp"}.get(kind)
        if extension is None:
            raise ApiError(415, "Only PNG, JPEG or WebP references can be saved as style images.")
        folder = {"tagger": "tagged-styles", "caption": "captioned-styles"}.get(body.get("engine"),
                                                                              "styles")
        name = f"{folder}/{time.strftime('%Y%m%d-%H%M%S')}-{token[-6:]}{extension}"
        text = text_member(body, "text")
        record = {"prompt": text, "styleObservation": body.get("observation"), "engine": body.get("engine")}
        if kind == "image/png":
            write_media(resolve_below(self.style_root, name), with_record(data, record), {})
        else:
            write_media(resolve_below(self.style_root, name), data, {"generation": record})
        return {"ok": True, "name": name}

    def analyze(self, body):
        if not isinstance(body, dict):
            raise ApiError(400, "The analysis request must be an object.")
        with self.cond:
            _, (data, _) = self.uploads.find(body.get("token"))
            if self.analysis_cancel is not None:
                raise ApiError(409, "Another style analysis is already running.")
            cancel = self.analysis_cancel = threading.Event()
        try:
            cancelled = cancel.wait(ANALYSIS_SECONDS)
        finally:
            with self.cond:
                self.analysis_cancel = None
        if cancelled:
            raise ApiError(409, "The style analysis was cancelled.")
        digest = hashlib.sha256(data).digest()
        words = {
            "subject": ["a quiet harbour", "a mountain path", "a city rooftop", "a forest clearing"],
            "style": ["soft watercolour", "bold ink", "flat vector", "grainy film"],
            "palette": ["warm ochres", "cool blues", "muted greens", "neon pinks"],
            "lighting": ["golden hour", "overcast", "studio light", "moonlight"],
            "composition": ["rule of thirds", "centred", "wide panorama", "close-up"],
            "mood": ["calm", "dramatic", "playful", "melancholic"],
        }
        details = {key: options[digest[i] % len(options)] for i, (key, options) in enumerate(words.items())}
        analyzer = body.get("analyzer") if body.get("analyzer") in ("tagger", "caption") else "tagger"
        prompt = ", ".join(details.values())
        return {"ok": True, "analysis": dict(details, observation={"details": details}, prompt=prompt,
                                             description=f"{details['subject']} in {details['style']}",
                                             analyzer=analyzer,
                                             assistantModelLabel=f"Stand-in {analyzer.title()}")}

    def cancel_analysis(self):
        with self.cond:
            cancel = self.analysis_cancel
        if cancel is not None:
            cancel.set()
        return {"ok": True, "cancelled": cancel is not None}
