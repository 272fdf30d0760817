"""The runs the page lists and the gallery of recent images: what each run saved, which runs are
pinned and which images are filed as reviewed, following the saved files when they move or are
deleted. Kept in the data root's state folder and written whole after every change (a sibling
temporary file, flushed, renamed into place), so a restart lists the same Archive."""

import json
import os

from standin.common import ApiError, log
from standin.media import resolve_below, write_json_file

GALLERY_KEEP = 48
STATE_FILE = "run-state.json"
STATE_FORMAT = "qor-run-state"
STATE_VERSION = 2


def is_record(value, text_member):
    return isinstance(value, dict) and isinstance(value.get(text_member), str)


def well_formed(run):
    """A run as this engine writes it: every part the handlers walk has its type."""
    if not is_record(run, "runId") or not isinstance(run.get("models"), list):
        return False
    return all(isinstance(model, dict) and isinstance(model.get("images"), list)
               and all(is_record(image, "name") for image in model["images"])
               for model in run["models"])


class Runs:
    def __init__(self, state_root, media_root):
        self.path = os.path.join(state_root, STATE_FILE)
        self.media_root = media_root
        self.listed = []
        self.gallery = []
        self.load()

    def load(self):
        try:
            with open(self.path, "r", encoding="utf-8") as handle:
                document = json.load(handle)
        except FileNotFoundError:
            return
        except (OSError, ValueError) as error:
            return self.set_aside(f"it cannot be read ({error})")
        if not isinstance(document, dict) or document.get("format") != STATE_FORMAT:
            return self.set_aside(f"it is not a {STATE_FORMAT} document")
        if document.get("schemaVersion") != STATE_VERSION:
            return self.set_aside(f"its schema version is not {STATE_VERSION}")
        runs, gallery = document.get("runs"), document.get("gallery")
        if not isinstance(runs, list) or not isinstance(gallery, list):
            return self.set_aside("it lacks its runs or its gallery")
        self.listed = [run for run in runs if well_formed(run)]
        self.gallery = [entry for entry in gallery if is_record(entry, "name")]
        # Files removed while the engine was stopped leave the lists.
        for name in {entry["name"] for entry in self.gallery} | self.image_names():
            if not self.saved(name):
                self.forget(name)

    def set_aside(self, reason):
        """A state this engine cannot read is kept beside, never written over."""
        aside = self.path + ".unreadable"
        log(f"the run state {self.path} is set aside as {aside}: {reason}")
        try:
            os.replace(self.path, aside)
        except OSError as error:
            log(f"the run state could not be set aside: {error.strerror}")

    def save(self):
        write_json_file(self.path, {"format": STATE_FORMAT, "schemaVersion": STATE_VERSION,
                                    "runs": self.listed, "gallery": self.gallery})

    def image_names(self):
        return {image["name"] for run in self.listed for model in run["models"] for image in model["images"]}

    def saved(self, name):
        try:
            return os.path.isfile(resolve_below(self.media_root, name))
        except ApiError:
            return False

    def add(self, run):
        """A new run, listed with its models and no images yet."""
        self.listed.append(run)
        self.save()

    def record_image(self, item, name, stamp, seconds):
        """A saved image of a queue item, in the gallery and under its run's model."""
        self.gallery.append({"name": name, "stamp": stamp, "status": "complete",
                             "runId": item["runId"], "modelId": item["model"], "model": item["model"]})
        del self.gallery[:-GALLERY_KEEP]
        for run in self.listed:
            if run["runId"] == item["runId"]:
                for model in run["models"]:
                    if model["modelId"] == item["model"]:
                        model["images"].append({
                            "name": name, "filename": name.rsplit("/", 1)[-1], "stamp": stamp,
                            "reviewed": False, "reviewId": None, "mediaType": "image",
                            "generationSeconds": round(seconds, 3), "loras": item["loras"]})
                        break
        self.save()

    def forget(self, name, new_name=None):
        """Follow a move (new_name) or a deletion (None) in memory; True when anything changed."""
        changed = False

        def follow(entries):
            nonlocal changed
            kept = []
            for entry in entries:
                if entry["name"] != name:
                    kept.append(entry)
                    continue
                changed = True
                if new_name:
                    kept.append(dict(entry, name=new_name))
            return kept

        self.gallery = follow(self.gallery)
        for run in self.listed:
            for model in run["models"]:
                model["images"] = follow(model["images"])
        return changed

    def rename(self, name, new_name):
        """Follow a move (new_name) or a deletion (None) in the gallery and the runs."""
        if self.forget(name, new_name):
            self.save()

    def mark_reviewed(self, name, reviewed):
        changed = False
        for run in self.listed:
            for model in run["models"]:
                for image in model["images"]:
                    if image["name"] == name and image.get("reviewed") != reviewed:
                        image["reviewed"] = reviewed
                        changed = True
        if changed:
            self.save()

    def set_pinned(self, body):
        if not isinstance(body.get("pinned"), bool):
            raise ApiError(400, "Choose whether the run is pinned.")
        for run in self.listed:
            if run["runId"] == body.get("runId"):
                if run.get("pinned") != body["pinned"]:
                    run["pinned"] = body["pinned"]
                    self.save()
                return {"ok": True, "runId": run["runId"], "pinned": run["pinned"]}
        raise ApiError(404, "The run is no longer listed.")

    def clear_reviewed(self):
        def reviewed(run):
            images = [image for model in run["models"] for image in model["images"]]
            return images and all(image.get("reviewed") for image in images)
        kept = [run for run in self.listed if run.get("pinned") or not reviewed(run)]
        removed, self.listed = len(self.listed) - len(kept), kept
        if removed:
            self.save()
        return {"ok": True, "removed": removed}
