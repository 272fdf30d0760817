"""The library of saved media below a root (the created media, or the style images): finding a
saved file by name, the folders and what each shows, covering and revealing, filing as reviewed,
deleting, and the generation record of a saved file."""

import json
import os

from standin.common import ApiError
from standin.images import RECORD_FIELDS, embedded_record_text
from standin.media import (IMAGE_TYPES, check_media_name, list_media, media_type_of, move_media, read_sidecar,
                           resolve_below, sidecar, split_state, write_json_file)


class Library:
    def __init__(self, media_root, models, runs):
        self.media_root = media_root
        self.models = models
        self.runs = runs  # follows every move, review mark and deletion

    def media_path(self, name, what="image", root=None):
        root = root or self.media_root
        path = resolve_below(root, name)
        extension = os.path.splitext(name)[1].lower()
        if not (extension == ".mp4" if what == "video" else extension in IMAGE_TYPES):
            raise ApiError(400, f"Select a valid saved {what}")
        if not os.path.isfile(path):
            raise ApiError(404, f"The saved {what} no longer exists.")
        return path

    def folders(self):
        groups = {}
        for name, _, _ in list_media(self.media_root, (*IMAGE_TYPES, ".mp4")):
            folders, state, _ = split_state(name)
            if not folders:
                continue
            group = groups.setdefault("/".join(folders), {"names": [], "covered": 0, "unreviewed": 0,
                                                          "videos": 0})
            group["names"].append((name, state))
            group["videos"] += media_type_of(name) == "video"
            if state != "revealed":
                group[state] += 1
        result = []
        for folder, group in sorted(groups.items()):
            model_id = folder.split("/")[0]
            model = self.models.get(model_id, {})
            revealed = [name for name, state in group["names"] if state == "revealed"]
            cover = (revealed or [group["names"][0][0]])[0]
            result.append({
                "folder": folder, "model": model_id, "modelName": model.get("displayName", model_id),
                "count": len(group["names"]), "coveredCount": group["covered"],
                "unreviewedCount": group["unreviewed"],
                "concealedCount": group["covered"] + group["unreviewed"],
                "cover": {"name": cover},
                "mediaType": "video" if group["videos"] == len(group["names"]) else "image"})
        return {"folders": result}

    def history(self, root, folder):
        """The revealed media directly in folder (everywhere when folder is empty), and how
        many sit in its covered and unreviewed folders."""
        prefix = folder + "/" if folder else ""
        images = []
        counts = {"covered": 0, "unreviewed": 0}
        for name, path, _ in list_media(root, (*IMAGE_TYPES, ".mp4")):
            if not name.startswith(prefix):
                continue
            folders, state, file_name = split_state(name[len(prefix):])
            if state in counts and (not folder or not folders):
                counts[state] += 1
            elif state == "revealed" and (not folder or not folders):
                images.append({"name": name, "filename": file_name, "mediaType": media_type_of(name),
                               "loras": [], "reviewed": bool(read_sidecar(path).get("reviewed"))})
        return {"folder": folder, "images": images,
                "covered": {"folder": prefix + "covered", "count": counts["covered"]},
                "unreviewed": {"folder": prefix + "unreviewed", "count": counts["unreviewed"]}}

    def set_preview_state(self, root, body, what):
        name = check_media_name(body.get("name"))
        state = body.get("previewState")
        if state not in ("covered", "revealed"):
            raise ApiError(400, "Choose Covered or Revealed")
        self.media_path(name, what, root)
        folders, _, file_name = split_state(name)
        new_name = "/".join(folders + (["covered"] if state == "covered" else []) + [file_name])
        move_media(root, name, new_name)
        self.runs.rename(name, new_name)
        return {"ok": True, "name": new_name, "previewState": state}

    def set_reviewed(self, body, what):
        name = check_media_name(body.get("name"))
        reviewed = body.get("reviewed")
        if not isinstance(reviewed, bool):
            raise ApiError(400, "Choose whether to file or restore the image")
        path = self.media_path(name, what)
        metadata = read_sidecar(path)
        metadata["reviewed"] = reviewed
        write_json_file(sidecar(path), metadata)
        self.runs.mark_reviewed(name, reviewed)
        return {"ok": True, "name": name, "reviewed": reviewed}

    def delete(self, root, body, what):
        name = check_media_name(body.get("name"))
        path = self.media_path(name, what, root)
        os.remove(path)
        if os.path.exists(sidecar(path)):
            os.remove(sidecar(path))
        self.runs.rename(name, None)
        return {"ok": True, "deleted": name}

    def metadata(self, path, name, what, required=RECORD_FIELDS):
        """A PNG's record is the one embedded in the file; other media keep theirs beside it."""
        side = read_sidecar(path)
        reply = {"name": name, "mediaType": what, "bytes": os.path.getsize(path),
                 "reviewed": bool(side.get("reviewed"))}
        if path.lower().endswith(".png"):
            with open(path, "rb") as handle:
                raw = embedded_record_text(handle.read())
            generation = None
            if raw is not None:
                try:
                    generation = json.loads(raw)
                except ValueError:
                    generation = None
                reply["parameters"] = raw
        else:
            generation = side.get("generation")
        if not isinstance(generation, dict):
            return dict(reply, complete=False, missingFields=list(required))
        missing = [field for field in required if field not in generation]
        return dict(reply, generation=generation, complete=not missing, missingFields=missing)
