"""The runs the page lists and the gallery of recent images: what each run saved, kept in memory
and following the saved files when they move, are filed as reviewed or are deleted."""

from standin.common import ApiError

GALLERY_KEEP = 48


class Runs:
    def __init__(self):
        self.listed = []
        self.gallery = []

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

    def rename(self, name, new_name):
        """Follow a move (new_name) or a deletion (None) in the gallery and the runs."""
        self.gallery = [dict(entry, name=new_name) if entry["name"] == name else entry
                        for entry in self.gallery if new_name or entry["name"] != name]
        for run in self.listed:
            for model in run["models"]:
                model["images"] = [dict(image, name=new_name) if image["name"] == name else image
                                   for image in model["images"] if new_name or image["name"] != name]

    def mark_reviewed(self, name, reviewed):
        for run in self.listed:
            for model in run["models"]:
                for image in model["images"]:
                    if image["name"] == name:
                        image["reviewed"] = reviewed

    def set_pinned(self, body):
        if not isinstance(body.get("pinned"), bool):
            raise ApiError(400, "Choose whether the run is pinned.")
        for run in self.listed:
            if run["runId"] == body.get("runId"):
                run["pinned"] = body["pinned"]
                return {"ok": True, "runId": run["runId"], "pinned": run["pinned"]}
        raise ApiError(404, "The run is no longer listed.")

    def clear_reviewed(self):
        def reviewed(run):
            images = [image for model in run["models"] for image in model["images"]]
            return images and all(image["reviewed"] for image in images)
        kept = [run for run in self.listed if run["pinned"] or not reviewed(run)]
        removed, self.listed = len(self.listed) - len(kept), kept
        return {"ok": True, "removed": removed}
