"""Saved media on disk: names are relative paths below a root that never leave it, a file's
preview state is the folder it sits in, and a JSON file beside each keeps the engine's own
bookkeeping."""

import json
import os

from standin.common import ApiError

STATE_FOLDERS = ("covered", "unreviewed", "nsfw", "unrated")
IMAGE_TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp"}


def check_media_name(value, what="image"):
    if not isinstance(value, str):
        raise ApiError(400, f"Select a valid saved {what}")
    name = value.strip()
    if not name or len(name.encode("utf-8")) > 2048:
        raise ApiError(400, f"Select a valid saved {what}")
    if name.startswith("/") or "\\" in name or "\x00" in name:
        raise ApiError(400, "The saved image name is not a safe relative path")
    if any(piece in ("", ".", "..") for piece in name.split("/")):
        raise ApiError(400, "The saved image name is not a safe relative path")
    return name


def resolve_below(root, name):
    path = os.path.join(root, *name.split("/"))
    real_root = os.path.realpath(root)
    real = os.path.realpath(path)
    if real != real_root and not real.startswith(real_root + os.sep):
        raise ApiError(400, "The saved image name is not a safe relative path")
    return path


def split_state(name):
    """(folder pieces without the preview-state folder, state, file name)."""
    pieces = name.split("/")
    folders, file_name = pieces[:-1], pieces[-1]
    state = "revealed"
    if folders and folders[-1].lower() in STATE_FOLDERS:
        state = {"nsfw": "covered", "unrated": "unreviewed"}.get(folders[-1].lower(), folders[-1].lower())
        folders = folders[:-1]
    return folders, state, file_name


def sidecar(path):
    return path + ".json"


def read_sidecar(path):
    try:
        with open(sidecar(path), "r", encoding="utf-8") as handle:
            value = json.load(handle)
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def write_json_file(path, value):
    """Publishes the document whole: a crash leaves the old file or the new one, never a part."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    temporary = f"{path}.tmp-{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(value, handle, indent=2)
        handle.write("\n")
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_media(path, data, metadata):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)
    write_json_file(sidecar(path), metadata)


def move_media(root, name, target_name):
    source = resolve_below(root, name)
    target = resolve_below(root, target_name)
    if target == source:
        return
    if os.path.lexists(target):
        raise ApiError(409, "A saved file with that name already exists.")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.rename(source, target)
    if os.path.exists(sidecar(source)):
        os.rename(sidecar(source), sidecar(target))


def list_media(root, extensions):
    """Saved media below root as (name, path, mtime), newest first."""
    found = []
    for folder, _, files in os.walk(root):
        for file_name in files:
            if os.path.splitext(file_name)[1].lower() not in extensions:
                continue
            path = os.path.join(folder, file_name)
            name = os.path.relpath(path, root).replace(os.sep, "/")
            try:
                found.append((name, path, os.stat(path).st_mtime))
            except OSError:
                continue
    found.sort(key=lambda entry: (-entry[2], entry[0]))
    return found


def media_type_of(name):
    return "video" if name.lower().endswith(".mp4") else "image"
