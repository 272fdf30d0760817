#!/usr/bin/env python3
"""Stand-in generation engine for development and tests.

It answers every route the desktop program calls on the local engine with JSON of the
shapes the program and its front end read, keeps a small in-memory queue that "generates"
deterministic PNG gradients from the prompt, serves saved videos with byte ranges, and
stops when its lifetime pipe (standard input) closes. It is not the product's engine.

Environment:
  QOR_SESSION_TOKEN           credential every request must carry in X-Qor-Session (required)
  QOR_LOCAL_DATA_ROOT         data root; created media goes to its "media" folder (required)
  QOR_BACKEND_PORT            port on 127.0.0.1 (default 7866; 0 lets the system choose)
  QOR_RUNTIME_SELECTION       runtime selection JSON, reported back in the status document
  QOR_ENGINE_BUILD_ID         build id the launcher expects (a mismatch is only logged)
  QOR_STORAGE_POLICY          file the active storage policy is written to
  QOR_DESKTOP_LIFETIME_PIPE   "1": standard input is the lifetime pipe; EOF stops the engine

Standard output carries one line once the port is bound:
  "AI Qor Studio stand-in engine listening on http://127.0.0.1:<port>"
Everything else is logged to standard error.
"""

import hashlib
import hmac
import json
import math
import os
import secrets
import struct
import sys
import threading
import time
import traceback
import zlib
import http.client
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

APPLICATION_ID = "com.tessaline.qorvane.standalone"
API_VERSION = 6
SURFACE = "desktop"
DEFAULT_PORT = 7866
CAPABILITIES = [
    "archive-finalized-v1",
    "clear-queue-v1",
    "engine-build-identity-v1",
    "external-runtime-selection-v1",
    "fifo-batch-queue-v1",
    "image-review-v1",
    "idle-shutdown-v1",
    "long-analysis-v1",
    "model-timing-baseline-v1",
    "queue-exact-retry-v1",
    "queue-item-cancel-v1",
    "resource-aware-scheduler-v1",
    "runtime-requirements-v1",
    "session-auth-v1",
    "signed-lora-v1",
    "signed-lora-v2",
    "video-media-v1",
]
IDLE_STATES = ("idle", "failed", "complete", "cancelled")
FINISHED_ITEM_STATES = ("complete", "failed", "cancelled")

# Small and quick on purpose: a default image takes about 0.4 s, long enough for a poll
# to see it run, short enough for tests.
STEP_SECONDS = 0.1
DEFAULT_STEPS = 4
IMAGE_SIZE = 64
ANALYSIS_SECONDS = 5.0
PROMPT_SECONDS = 0.3
PROMPT_TOKEN_LIMIT = 77

JSON_BODY_LIMIT = 4 * 1024 * 1024
MAX_HEADERS = 100  # the limits of the standard header reader
MAX_HEADER_LINE = 65536
UPLOAD_LIMIT = 52_428_800
VIDEO_RANGE_LIMIT = 8_388_608
UPLOAD_KEEP = 64
LOG_KEEP = 200
GALLERY_KEEP = 48
OUTCOME_KEEP = 50

SAMPLE_VIDEO_NAME = "qor-motion/samples/stand-in.mp4"
SAMPLE_VIDEO_BYTES = 1_048_583  # a little over 1 MiB, deliberately not a round number
STATE_FOLDERS = ("covered", "unreviewed", "nsfw", "unrated")
IMAGE_TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp"}
PRIVACY_KEYS = ("hideCoveredFolders", "blurAllPreviews", "windowsHidden", "hideSensitiveText")
NO_SELECTION = {"fingerprint": "no-external-runtime-v1", "registryGeneration": None}


class ApiError(Exception):
    """A refusal that becomes the engine error body."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Reply:
    """A non-JSON answer (image, video) or a JSON answer with a status other than 200."""

    def __init__(self, status, body, content_type, headers=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or []


def log(line):
    print(f"[engine] {line}", file=sys.stderr, flush=True)


def new_id(prefix):
    return f"{prefix}-{secrets.token_hex(8)}"


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(65536), b""):
            digest.update(block)
    return digest.hexdigest()


# ---------------------------------------------------------------------------------------
# Images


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


# ---------------------------------------------------------------------------------------
# Saved media names: relative paths below a root, never leaving it.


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
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = f"{path}.tmp-{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(value, handle, indent=2)
        handle.write("\n")
    os.replace(temporary, path)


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


# ---------------------------------------------------------------------------------------
# The model registry the stand-in offers.


def stand_in_models():
    def lora_contract(model_id):
        return {
            "id": "stand-in-lora-contract-v1",
            "graphFingerprint": hashlib.sha256(f"stand-in graph {model_id}".encode()).hexdigest(),
            "maximumSelected": 1,
            "rankClasses": [16, 32],
            "scale": {"minimum": 0.0, "maximum": 1.5},
        }

    def image_model(model_id, display, short, description, contract):
        entry = {
            "displayName": display, "shortName": short, "name": display, "originalName": display,
            "kind": "image", "available": True, "installed": True,
            "packageManaged": False, "packageReceiptSigned": False, "packageVersion": "1.0.0",
            "hidden": False, "favorite": False, "notes": "", "requiresPrompt": True,
            "category": "image", "categoryLabel": "Images", "engine": "stand-in",
            "description": description, "npuEnabled": False,
            "runtimeCapability": {"id": "qor-torch-media", "version": "1"},
            "runtimeDependencies": [], "runtimeId": "qor-torch-media", "runtimeFamily": "stand-in",
            "fields": {
                "steps": {"type": "number", "label": "Steps", "min": 1, "max": 50, "step": 1,
                          "default": DEFAULT_STEPS},
                "seed": {"type": "number", "label": "Seed", "min": 0, "max": 2147483647, "step": 1,
                         "default": 0},
            },
            "supportsInputImage": False, "requiresMask": False,
        }
        if contract:
            entry["loraContract"] = lora_contract(model_id)
        return entry

    models = {
        "qor-sketch": image_model("qor-sketch", "Stand-in Sketch", "Sketch",
                                  "Deterministic gradients; accepts one LoRA.", True),
        "qor-gradient": image_model("qor-gradient", "Stand-in Gradient", "Gradient",
                                    "Deterministic gradients without a LoRA contract.", False),
    }
    video = image_model("qor-motion", "Stand-in Motion", "Motion", "A video model (never generates).",
                        False)
    video.update({"kind": "video", "category": "video", "categoryLabel": "Videos"})
    models["qor-motion"] = video
    # A model of a converter family, so that a family LoRA (qor-lora-devkit sample) runs end to
    # end: the accepted Z-Image contract with a development build's graph fingerprint.
    zimage = image_model("z-image-turbo-512", "Stand-in Z-Image Turbo 512", "Z-Image 512",
                         "Deterministic gradients; accepts one Z-Image LoRA.", False)
    zimage.update({
        "runtimeCapability": {"id": "qor-zimage-snapdragon", "version": "2"},
        "runtimeId": "qor-zimage-snapdragon",
        "loraContract": {
            "id": "zimage-turbo-512-factor-input-rank16-v1",
            "graphFingerprint": development_graph_fingerprint("z-image-turbo-512"),
            "maximumSelected": 1,
            "rankClasses": [16],
            "scale": {"minimum": 0.0, "maximum": 1.0},
        },
    })
    models["z-image-turbo-512"] = zimage
    # The other accepted LoRA graphs, so that a LoRA of any converter family converts and installs
    # against the engine's own list: FLUX.2 Klein and the Krea 2 roster. Hidden, so that Create's
    # list and its default selection stay those of the models above.
    def family_model(model_id, display, runtime, contract_id, rank_class, minimum):
        entry = image_model(model_id, display, display, "Deterministic gradients; a converter family's graph.",
                            False)
        entry.update({
            "hidden": True,
            "runtimeCapability": {"id": runtime[0], "version": runtime[1]},
            "runtimeId": runtime[0],
            "loraContract": {
                "id": contract_id,
                "graphFingerprint": development_graph_fingerprint(model_id),
                "maximumSelected": 1,
                "rankClasses": [rank_class],
                "scale": {"minimum": minimum, "maximum": 1.0},
            },
        })
        return entry

    models["flux2-klein-9b-npu"] = family_model("flux2-klein-9b-npu", "Stand-in FLUX.2 Klein 9B",
                                                ("qor-flux2-snapdragon", "3"),
                                                "flux2-klein-9b-factor-input-rank16-v1", 16, 1.0)
    for model_id in KREA2_ROSTER:
        models[model_id] = family_model(model_id, "Stand-in " + model_id, ("qor-krea2-snapdragon", "3"),
                                        "krea2-factor-input-rank32-v1", 32, 1.0)
    return models


# The qualified Krea 2 graphs, in their declared order.
KREA2_ROSTER = ("krea2-realism-scale08-512", "krea2-realism-scale08-1024", "krea2-realism-ns-scale08-512",
                "krea2-realism-ns-scale08-1024", "krea2-turbo-512")


def measured_fit(prompt):
    """A stand-in encoder count: a word and a quarter per token, against a CLIP-sized limit."""
    tokens = math.ceil(len(prompt.split()) * 1.28)
    truncated = tokens > PROMPT_TOKEN_LIMIT
    return {"status": "truncated" if truncated else "fits", "encoders": [
        {"encoder": "clip-l", "tokens": tokens, "limit": PROMPT_TOKEN_LIMIT,
         "truncated": truncated}]}


def development_graph_fingerprint(model_id):
    """The graph fingerprint a development build of the studio expects of a converter family's model."""
    return hashlib.sha256(f"qor development graph {model_id}".encode()).hexdigest()


def text_member(document, member, default=""):
    value = document.get(member) if isinstance(document, dict) else None
    return value if isinstance(value, str) else default


def integer_member(request, member, low, high, default):
    if member not in request:
        return default
    value = request[member]
    if isinstance(value, bool) or not isinstance(value, int):
        raise ApiError(400, f"{member} must be an integer.")
    if not low <= value <= high:
        raise ApiError(400, f"{member} is outside the supported range.")
    return value


def check_policy(policy):
    """(detail or None, policy) for a storage policy document."""
    if not isinstance(policy, dict) or policy.get("version") != 2:
        return "The storage policy is invalid.", policy
    if policy.get("mode") != "selected-location":
        return "The storage policy is invalid.", policy
    root = policy.get("storageRoot")
    if not isinstance(root, str) or not root.strip() or not os.path.isabs(root.strip()):
        return "Choose a storage folder.", policy
    root = root.strip()
    if not os.path.isdir(root):
        return "The storage folder does not exist.", policy
    if not os.access(root, os.W_OK):
        return "The storage folder is not writable.", policy
    for flag in ("lockOnDisconnect", "shieldOnDisconnect"):
        if not isinstance(policy.get(flag, False), bool):
            return "The storage policy is invalid.", policy
    mirror_mode = policy.get("mirrorMode", "off")
    mirror_root = policy.get("mirrorRoot")
    if mirror_mode not in ("strict", "off"):
        return "The storage policy is invalid.", policy
    if mirror_mode == "strict":
        if not isinstance(mirror_root, str) or not os.path.isabs(mirror_root.strip()):
            return "Choose a mirror folder.", policy
        mirror_root = mirror_root.strip()
        if not os.path.isdir(mirror_root):
            return "The mirror folder does not exist.", policy
        if os.path.realpath(mirror_root) == os.path.realpath(root):
            return "The mirror folder must differ from the storage folder.", policy
    else:
        mirror_root = None
    return None, {
        "version": 2, "mode": "selected-location", "storageRoot": root,
        "lockOnDisconnect": bool(policy.get("lockOnDisconnect", False)),
        "shieldOnDisconnect": bool(policy.get("shieldOnDisconnect", False)),
        "mirrorMode": mirror_mode, "mirrorRoot": mirror_root,
    }


# ---------------------------------------------------------------------------------------
# Engine state. One condition variable guards everything; handlers and the worker take it.


class Engine:
    def __init__(self, data_root, selection, build_id, policy_path):
        self.cond = threading.Condition()
        self.data_root = data_root
        self.media_root = os.path.join(data_root, "media")
        self.style_root = os.path.join(data_root, "style-media")
        self.selection = selection
        self.build_id = build_id
        self.policy_path = policy_path
        os.makedirs(self.media_root, exist_ok=True)
        os.makedirs(self.style_root, exist_ok=True)
        sample = os.path.join(self.media_root, *SAMPLE_VIDEO_NAME.split("/"))
        if not os.path.exists(sample):
            write_media(sample, sample_video_bytes(), {
                "generation": {"prompt": "stand-in sample video", "model": "qor-motion",
                               "modelId": "qor-motion", "settings": {}, "seed": 0}})

        self.models = stand_in_models()
        self.queue = []
        self.runs = []
        self.gallery = []
        self.outcomes = []
        self.logs = []
        self.active = None
        self.last_item = None  # the queue item that ran last
        self.paused = False
        self.outcome = "idle"
        self.error = None
        self.failed_model = None
        self.last_request = None
        self.batch_number = 0
        self.preview = None
        self.preview_stamp = 0
        self.output = None
        self.output_stamp = 0
        self.uploads = {}
        self.leases = {}
        self.privacy = {key: False for key in PRIVACY_KEYS}
        self.analysis_cancel = None
        self.prompt_cancels = {}
        self.loops = []
        self.policy = None
        self.previous_policy = None
        self.stopping = False
        if policy_path and os.path.isfile(policy_path):
            try:
                with open(policy_path, "r", encoding="utf-8") as handle:
                    detail, policy = check_policy(json.load(handle))
                if detail is None:
                    self.policy = policy
            except (OSError, ValueError):
                log("ignoring an unreadable storage policy file")
        threading.Thread(target=self.work, name="generation-worker", daemon=True).start()

    def note(self, line):
        self.logs.append(line)
        del self.logs[:-LOG_KEEP]
        log(line)

    # ---- status ------------------------------------------------------------------------

    def public_item(self, item):
        return {key: value for key, value in item.items() if not key.startswith("_")}

    def current_status(self):
        if self.active is not None:
            if self.active["status"] == "cancelling":
                return "cancelling"
            return "pausing" if self.paused else "running"
        pending = [item for item in self.queue if item["status"] in ("queued", "paused")]
        if pending:
            return "paused" if self.paused else "running"
        return self.outcome

    def is_idle(self):
        return (self.current_status() in IDLE_STATES and self.active is None
                and all(item["status"] in FINISHED_ITEM_STATES for item in self.queue))

    def batch_counts(self):
        """(model, images done, batch size, index of the image in hand) for the status document.

        While a model runs: its own counts, the index being the image it makes. Once the queue
        has stopped: the last batch's, so a finished run still reads as what it saved, and the
        index is the last image it saved (0 when it saved none).
        """
        active = self.active
        if active is not None:
            return active["model"], active["completed"], active["total"], active["completed"] + 1
        paused = [item for item in self.queue if item["status"] == "paused"]
        if paused:
            item = paused[0]
            return item["model"], item["completed"], item["total"], item["completed"] + 1
        last = self.last_item
        if last is None or self.current_status() not in IDLE_STATES:
            return None, 0, 0, 0
        batch = [item for item in self.queue if item["batchNumber"] == last["batchNumber"]]
        completed = sum(item["completed"] for item in batch)
        total = sum(item["total"] for item in batch)
        return last["model"], completed, total, last["completed"]

    def status_document(self):
        active = self.active
        status = self.current_status()
        queued = [item for item in self.queue if item["status"] in ("queued", "paused")]
        model, completed, total, index = self.batch_counts()
        return {
            "application": APPLICATION_ID,
            "apiVersion": API_VERSION,
            "surface": SURFACE,
            "engineBuildId": self.build_id,
            "runtimeSelection": self.selection,
            "capabilities": list(CAPABILITIES),
            "status": status,
            "workerActive": active is not None,
            "queueItems": [self.public_item(item) for item in self.queue],
            "model": model,
            "failedModel": self.failed_model,
            "mediaType": "image",
            "batchCompleted": completed,
            "batchCount": total,
            "batchIndex": index,
            "stage": active["stage"] if active else status,
            "stageCompleted": active["stageCompleted"] if active else 0,
            "stageTotal": active["stageTotal"] if active else 0,
            "queuedBatchCount": len({item["batchNumber"] for item in queued}),
            "error": self.error,
            "gallery": list(self.gallery),
            "terminalOutcomes": list(self.outcomes),
            "logs": list(self.logs),
            "scheduler": {"activeWorkers": [{
                "role": "exclusive", "outputIdentity": active["queueItemId"],
                "runtimeFamily": "stand-in"}] if active else []},
            "npu": {"phase": "active" if active else "idle"},
            "queueAppendable": True,
            "queuePausable": status == "running",
            "queueResumable": self.paused,
            "retryAvailable": False,
            "recoveryPending": False,
            "request": self.last_request,
            "seedBase": self.queue[0]["seed"] if self.queue else None,
            "outputReady": self.output is not None,
            "outputStamp": self.output_stamp,
            "previewReady": self.preview is not None,
            "previewStamp": self.preview_stamp,
            "analysisActive": self.analysis_cancel is not None,
            "maintenanceModels": sorted(set(self.leases.values())),
            "drive": {"ready": True, "state": "ready",
                      "mode": self.policy["mode"] if self.policy else "default",
                      "mirrorMode": self.policy["mirrorMode"] if self.policy else "off",
                      "bypassed": False},
        }

    # ---- generation --------------------------------------------------------------------

    def submit(self, request):
        if not isinstance(request, dict):
            raise ApiError(400, "The generation request must be an object.")
        if request.get("mediaType") == "video":
            raise ApiError(400, "Video workflows are unavailable in this hardware release.")
        image_count = integer_member(request, "imageCount", 1, 12, 1)
        run_count = integer_member(request, "runCount", 1, 20, 1)
        queue = request.get("modelQueue")
        if isinstance(queue, list) and queue:
            entries = []
            for entry in queue:
                if not isinstance(entry, dict) or not isinstance(entry.get("settings"), dict):
                    raise ApiError(400, "The model queue contains an invalid entry.")
                entries.append((entry.get("model"), entry["settings"]))
        else:
            entries = [(request.get("model"), request)]
        for model_id, _ in entries:
            if not isinstance(model_id, str) or model_id not in self.models:
                raise ApiError(400, "Select an installed model.")
            if self.models[model_id]["kind"] == "video":
                raise ApiError(400, "Video workflows are unavailable in this hardware release.")
            if model_id in self.leases.values():
                raise ApiError(409, f"Model maintenance is active for {model_id}. "
                                    "Wait for it to finish before generating.")

        appended = any(item["status"] not in FINISHED_ITEM_STATES for item in self.queue)
        self.batch_number += 1
        series_id = new_id("series")
        shared_prompt = text_member(request, "prompt")
        item_ids = []
        run_ids = []
        for run_number in range(1, run_count + 1):
            run_id = new_id("run")
            run_ids.append(run_id)
            run = {"runId": run_id, "seriesId": series_id, "runNumber": run_number,
                   "runCount": run_count,
                   "rerunSeedStrategy": request.get("rerunSeedStrategy", "random-every-model"),
                   "stamp": time.time_ns(), "prompt": shared_prompt, "pinned": False,
                   "modelCount": len(entries), "imageCount": image_count, "models": []}
            self.runs.append(run)
            for model_id, settings in entries:
                prompt = text_member(settings, "prompt", shared_prompt)
                steps = settings.get("steps")
                if isinstance(steps, bool) or not isinstance(steps, int) or not 1 <= steps <= 50:
                    steps = DEFAULT_STEPS
                seed = settings.get("seed")
                if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
                    digest = hashlib.sha256(prompt.encode("utf-8")).digest()
                    seed = int.from_bytes(digest[:4], "big") & 0x7FFFFFFF
                display = self.models[model_id]["displayName"]
                run["models"].append({"modelId": model_id, "name": display, "images": []})
                item = {
                    "queueItemId": new_id("item"), "runId": run_id, "seriesId": series_id,
                    "model": model_id, "name": display, "status": "queued",
                    "completed": 0, "total": image_count, "steps": steps,
                    "stage": "queued", "stageCompleted": 0, "stageTotal": steps,
                    "phase": "queued", "workflow": "image", "startedAt": None,
                    "estimatedSecondsPerImage": round(steps * STEP_SECONDS, 3),
                    "batchNumber": self.batch_number, "runNumber": run_number,
                    "runCount": run_count, "runNext": False,
                    "loras": settings.get("loras") if isinstance(settings.get("loras"), list) else [],
                    "seed": seed, "error": None,
                    "_prompt": prompt,
                    "_settings": {k: v for k, v in settings.items() if not k.startswith("_")},
                }
                self.queue.append(item)
                item_ids.append(item["queueItemId"])
        self.last_request = request
        self.error = None
        self.note(f"queued batch {self.batch_number}: {len(item_ids)} model run(s), "
                  f"{image_count} image(s) each")
        self.cond.notify_all()
        return {"ok": True, "appended": appended, "batchNumber": self.batch_number,
                "seriesId": series_id, "modelCount": len(item_ids), "runId": run_ids[0],
                "runIds": run_ids, "queueItemIds": item_ids,
                "batchReceipt": {"batchNumber": self.batch_number, "seriesId": series_id,
                                 "imageCount": image_count}}

    def next_item(self):
        queued = [item for item in self.queue if item["status"] == "queued"]
        for item in queued:
            if item["runNext"]:
                return item
        return queued[0] if queued else None

    def work(self):
        while True:
            with self.cond:
                while True:
                    if self.stopping:
                        return
                    item = None if self.paused else self.next_item()
                    if item is not None:
                        break
                    self.cond.wait()
                item.update(status="running", stage="starting", phase="generating",
                            startedAt=item["startedAt"] or time.time(), runNext=False)
                self.active = item
            try:
                self.run_item(item)
            except Exception:  # a fault in the fixture must not leave the queue busy forever
                log(traceback.format_exc())
                with self.cond:
                    item["error"] = "The stand-in engine failed while generating."
                    self.finish_item(item, "failed")

    def run_item(self, item):
        while True:
            started = time.monotonic()
            with self.cond:
                self.note(f"[{item['completed'] + 1}/{item['total']} · {item['model']}] Starting")
            for step in range(1, item["steps"] + 1):
                time.sleep(STEP_SECONDS)
                with self.cond:
                    if item["status"] == "cancelling":
                        return self.finish_item(item, "cancelled")
                    item.update(stage="generating", stageCompleted=step)
                    self.preview = render_png(item["_prompt"], step, item["steps"])
                    self.preview_stamp += 1
                    self.note(f"step {step}/{item['steps']} elapsed={time.monotonic() - started:.1f}s")
            with self.cond:
                try:
                    self.publish_image(item, time.monotonic() - started)
                except OSError as error:
                    item["error"] = f"Could not save the image: {error.strerror}"
                    return self.finish_item(item, "failed")
                if item["completed"] >= item["total"]:
                    return self.finish_item(item, "complete")
                if item["status"] == "cancelling":
                    return self.finish_item(item, "cancelled")
                if self.paused:
                    item.update(status="paused", stage="paused")
                    self.active = None
                    self.note(f"paused after {item['completed']} of {item['total']} image(s)")
                    self.cond.notify_all()
                    return None

    def publish_image(self, item, seconds):
        data = render_png(item["_prompt"])
        index = item["completed"] + 1
        file_name = f"{item['runId']}-{item['queueItemId'][-4:]}-{index}.png"
        name = f"{item['model']}/{time.strftime('%Y-%m-%d')}/{file_name}"
        model = self.models.get(item["model"], {})
        generation = {"prompt": item["_prompt"], "model": item["model"], "modelId": item["model"],
                      "modelName": model.get("originalName", item["model"]),
                      "modelDisplayName": model.get("displayName", item["model"]),
                      "engine": model.get("engine", "stand-in"),
                      "settings": item["_settings"], "seed": item["seed"] + index - 1,
                      "generatedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                      "generationSeconds": round(seconds, 3), "runId": item["runId"]}
        data = with_record(data, generation)
        write_media(resolve_below(self.media_root, name), data, {"reviewed": False})
        stamp = time.time_ns()
        item.update(completed=index, stageCompleted=0, stage="publishing")
        self.output, self.output_stamp, self.preview = data, stamp, None
        self.gallery.append({"name": name, "stamp": stamp, "status": "complete",
                             "runId": item["runId"], "modelId": item["model"], "model": item["model"]})
        del self.gallery[:-GALLERY_KEEP]
        for run in self.runs:
            if run["runId"] == item["runId"]:
                for model in run["models"]:
                    if model["modelId"] == item["model"]:
                        model["images"].append({
                            "name": name, "filename": name.rsplit("/", 1)[-1], "stamp": stamp,
                            "reviewed": False, "reviewId": None, "mediaType": "image",
                            "generationSeconds": round(seconds, 3), "loras": item["loras"]})
                        break
        self.note(f"saved {name}")

    def finish_item(self, item, status):
        item.update(status=status, stage=status, phase=status)
        self.active = None
        self.last_item = item
        if status == "failed":
            self.error = item["error"]
            self.failed_model = item["model"]
        self.outcomes.append({"runId": item["runId"], "status": status, "error": item["error"],
                              "name": item["name"]})
        del self.outcomes[:-OUTCOME_KEEP]
        self.outcome = status
        self.note(f"{item['model']} {status}: {item['completed']} of {item['total']} image(s)")
        self.cond.notify_all()

    def pause(self):
        if self.current_status() not in ("running", "pausing"):
            raise ApiError(409, "There is no running queue to pause.")
        self.paused = True
        self.note("pause requested")
        return {"ok": True, "status": self.current_status()}

    def resume(self):
        if not self.paused:
            raise ApiError(409, "The queue is not paused.")
        self.paused = False
        for item in self.queue:
            if item["status"] == "paused":
                item.update(status="queued", stage="queued")
        self.note("queue resumed")
        self.cond.notify_all()
        return {"ok": True, "status": self.current_status()}

    def cancel_all(self):
        count = 0
        for item in self.queue:
            if item["status"] in ("queued", "paused"):
                item.update(status="cancelled", stage="cancelled")
                count += 1
        if self.active is not None:
            self.active["status"] = "cancelling"
            count += 1
        elif count:
            self.outcome = "cancelled"
        self.paused = False
        self.cond.notify_all()
        return {"ok": True, "cancelled": count, "status": self.current_status()}

    def cancel_item(self, body):
        item_id = body.get("queueItemId")
        for item in self.queue:
            if item["queueItemId"] == item_id:
                if item["status"] in ("queued", "paused"):
                    item.update(status="cancelled", stage="cancelled")
                elif item["status"] == "running":
                    item["status"] = "cancelling"
                else:
                    raise ApiError(409, "That queue item has already finished.")
                self.cond.notify_all()
                return {"ok": True, "queueItemId": item_id, "status": item["status"]}
        raise ApiError(404, "The queue item is no longer in the queue.")

    def run_next(self, body):
        index, run_next = body.get("index"), body.get("runNext")
        if isinstance(index, bool) or not isinstance(index, int) or not isinstance(run_next, bool):
            raise ApiError(400, "Choose a queue position and whether it runs next.")
        if not 0 <= index < len(self.queue):
            raise ApiError(404, "No queue item is at that position.")
        item = self.queue[index]
        if item["status"] not in ("queued", "paused"):
            raise ApiError(409, "Only a waiting queue item can be moved.")
        item["runNext"] = run_next
        return {"ok": True, "queueItemId": item["queueItemId"], "runNext": run_next}

    def clear_queue(self):
        if self.active is not None:
            raise ApiError(409, "The queue is running. Pause or cancel it before clearing.")
        removed = len(self.queue)
        self.queue = []
        self.last_item = None
        self.paused = False
        self.outcome = "idle"
        self.error = None
        self.failed_model = None
        return {"ok": True, "removed": removed, "status": self.current_status()}

    # ---- saved media -------------------------------------------------------------------

    def media_path(self, name, what="image", root=None):
        root = root or self.media_root
        path = resolve_below(root, name)
        extension = os.path.splitext(name)[1].lower()
        if not (extension == ".mp4" if what == "video" else extension in IMAGE_TYPES):
            raise ApiError(400, f"Select a valid saved {what}")
        if not os.path.isfile(path):
            raise ApiError(404, f"The saved {what} no longer exists.")
        return path

    def rename_in_runs(self, name, new_name):
        """Follow a move (new_name) or a deletion (None) in the gallery and the runs."""
        self.gallery = [dict(entry, name=new_name) if entry["name"] == name else entry
                        for entry in self.gallery if new_name or entry["name"] != name]
        for run in self.runs:
            for model in run["models"]:
                model["images"] = [dict(image, name=new_name) if image["name"] == name else image
                                   for image in model["images"] if new_name or image["name"] != name]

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
        self.rename_in_runs(name, new_name)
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
        for run in self.runs:
            for model in run["models"]:
                for image in model["images"]:
                    if image["name"] == name:
                        image["reviewed"] = reviewed
        return {"ok": True, "name": name, "reviewed": reviewed}

    def delete(self, root, body, what):
        name = check_media_name(body.get("name"))
        path = self.media_path(name, what, root)
        os.remove(path)
        if os.path.exists(sidecar(path)):
            os.remove(sidecar(path))
        self.rename_in_runs(name, None)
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

    # ---- uploads -----------------------------------------------------------------------

    def add_upload(self, data):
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

    def upload(self, token_value):
        token = check_media_name(token_value)
        if token not in self.uploads:
            raise ApiError(404, "The uploaded image is no longer available.")
        return token, self.uploads[token]

    # ---- style images ------------------------------------------------------------------

    def style_folders(self):
        groups = {}
        for name, _, _ in list_media(self.style_root, IMAGE_TYPES):
            folders, state, _ = split_state(name)
            if folders:
                groups.setdefault(folders[0], []).append((name, state))
        return {"folders": [{
            "folder": folder, "categoryLabel": folder.replace("-", " ").title(),
            "cover": {"name": ([n for n, s in names if s == "revealed"] or [names[0][0]])[0]},
            "count": len(names)} for folder, names in sorted(groups.items())]}

    def style_save(self, body):
        if not isinstance(body, dict):
            raise ApiError(400, "The style image request must be an object.")
        token, (data, kind) = self.upload(body.get("token"))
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
            _, (data, _) = self.upload(body.get("token"))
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

    # ---- assistant ---------------------------------------------------------------------

    def assist(self, body):
        if not isinstance(body, dict):
            raise ApiError(400, "Invalid prompt request.")
        if "cancelRequestId" in body:
            with self.cond:
                event = self.prompt_cancels.get(body["cancelRequestId"])
            if event is not None:
                event.set()
            return {"ok": True, "cancelled": event is not None}
        request_id = text_member(body, "requestId") or new_id("prompt")
        event = threading.Event()
        with self.cond:
            self.prompt_cancels[request_id] = event
        try:
            if event.wait(PROMPT_SECONDS):
                raise ApiError(409, "The prompt request was cancelled.")
        finally:
            with self.cond:
                self.prompt_cancels.pop(request_id, None)
        prompt = text_member(body, "prompt")
        action = text_member(body, "action", "improve")
        if isinstance(body.get("_modelInputs"), dict):
            models = list(body["_modelInputs"])
        elif isinstance(body.get("models"), list):
            models = [model for model in body["models"] if isinstance(model, str)]
        else:
            models = [None]
        candidate = text_member(body, "candidatePrompt")
        revised = candidate or {"shorten": prompt[:80], "critique": prompt}.get(
            action, f"{prompt}, finely detailed")
        revised = revised.strip() or "a detailed scene"
        return {"ok": True, "requestId": request_id, "assistance": {
            "action": action,
            "proposals": [{"modelId": model, "prompt": revised,
                           "validation": measured_fit(revised),
                           "assistantModelId": text_member(body, "assistantModelId"),
                           "originalPrompt": prompt,
                           "direction": text_member(body, "direction"),
                           "capabilityNotes": [] if model is None else
                           [f"{model} reads prompts up to {PROMPT_TOKEN_LIMIT} tokens."]}
                          for model in models]}}

    def find_loop(self, body):
        session_id = body.get("sessionId") if isinstance(body, dict) else None
        for loop in self.loops:
            if loop["sessionId"] == session_id:
                return loop
        raise ApiError(404, "The Refine session is no longer available.")

    def loop_start(self, body):
        tracks = body.get("tracks") if isinstance(body, dict) else None
        if not isinstance(tracks, list) or not tracks:
            raise ApiError(400, "Add at least one model to refine.")
        cap = body.get("cap", 10)
        cap = cap if isinstance(cap, int) and not isinstance(cap, bool) and 1 <= cap <= 50 else 10
        loop = {"sessionId": new_id("refine"), "error": None, "recovered": False, "tracks": []}
        for track in tracks:
            track = track if isinstance(track, dict) else {}
            prompt = text_member(track, "prompt")
            loop["tracks"].append({
                "trackId": new_id("track"), "model": track.get("model"), "iteration": 1, "cap": cap,
                "state": "awaiting-operator", "prompt": prompt,
                "pendingRevision": f"{prompt}, sharper focus".strip(", "),
                "reasons": ["The stand-in judge always asks for sharper focus."],
                "history": [{"iteration": 1, "prompt": prompt, "failed": ["focus"]}]})
        self.loops.append(loop)
        return {"ok": True, "loop": loop}

    def loop_accept(self, body):
        loop = self.find_loop(body)
        for track in loop["tracks"]:
            if track["trackId"] == body.get("trackId"):
                if track["state"] != "awaiting-operator" or track["pendingRevision"] is None:
                    raise ApiError(409, "This track has no revision to accept.")
                prompt = text_member(body, "prompt", track["pendingRevision"])
                track["iteration"] += 1
                track["prompt"] = prompt
                track["history"].append({"iteration": track["iteration"], "prompt": prompt, "failed": []})
                if track["iteration"] >= track["cap"]:
                    track.update(state="capped", pendingRevision=None)
                else:
                    track["pendingRevision"] = f"{prompt}, sharper focus"
                return {"ok": True, "loop": loop}
        raise ApiError(404, "The Refine track is no longer available.")

    def loop_stop(self, body):
        loop = self.find_loop(body)
        for track in loop["tracks"]:
            if track["state"] not in ("converged", "capped", "stopped", "failed", "cancelled"):
                track.update(state="stopped", pendingRevision=None)
        return {"ok": True, "loop": loop}

    # ---- storage policy ----------------------------------------------------------------

    def storage_status(self):
        policy = self.policy
        if policy is None:
            policy_view = {"mode": "default", "storageRoot": self.media_root, "shieldOnDisconnect": False,
                           "mirrorMode": "off", "mirrorRoot": None}
            detail = "Created media is saved in the app data folder."
        else:
            policy_view = {key: policy[key] for key in
                           ("version", "mode", "storageRoot", "lockOnDisconnect", "shieldOnDisconnect",
                            "mirrorMode", "mirrorRoot")}
            detail = "Created media is saved in the selected folder."
        return {"ready": True, "state": "ready", "detail": detail, "mode": policy_view["mode"],
                "root": policy_view["storageRoot"], "mirrorMode": policy_view["mirrorMode"],
                "mirrorRoot": policy_view["mirrorRoot"],
                "rollbackAvailable": self.previous_policy is not None, "selectionRequired": False,
                "shieldOnDisconnect": policy_view["shieldOnDisconnect"], "policy": policy_view}

    def store_policy(self):
        if not self.policy_path:
            return
        if self.policy is None:
            if os.path.exists(self.policy_path):
                os.remove(self.policy_path)
        else:
            write_json_file(self.policy_path, self.policy)

    def policy_test(self, body):
        detail, policy = check_policy(body)
        if detail is not None:
            return {"ok": False, "detail": detail, "state": "invalid", "root": None, "policy": body}
        return {"ok": True, "detail": "The storage folder is ready.", "state": "ready",
                "root": policy["storageRoot"], "policy": policy}

    def policy_activate(self, body):
        detail, policy = check_policy(body)
        if detail is not None:
            raise ApiError(400, detail)
        self.previous_policy, self.policy = (self.policy or {"mode": "default"}), policy
        self.store_policy()
        return self.storage_status()

    def policy_rollback(self):
        if self.previous_policy is None:
            raise ApiError(409, "No earlier storage policy is available.")
        previous = self.previous_policy
        self.policy = None if previous.get("mode") == "default" else previous
        self.previous_policy = None
        self.store_policy()
        return dict(self.storage_status(), ok=True)


# ---------------------------------------------------------------------------------------
# Routes


def json_reply(value, status=200):
    return Reply(status, json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8"),
                 "application/json")


def image_reply(data, content_type):
    return Reply(200, data, content_type, [("Cache-Control", "no-store")])


def file_image_reply(path):
    with open(path, "rb") as handle:
        data = handle.read()
    return image_reply(data, IMAGE_TYPES.get(os.path.splitext(path)[1].lower(), "application/octet-stream"))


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


def object_body(request):
    if not isinstance(request.body, dict):
        raise ApiError(400, "The request body must be a JSON object.")
    return request.body


def build_routes(engine):
    """path -> {method: handler(request)}; a handler returns a dict (200 JSON) or a Reply."""
    e = engine
    media, style = e.media_root, e.style_root

    def locked(function):
        # Encoded under the lock too: the worker changes these documents while it runs.
        def run(request):
            with e.cond:
                reply = function(request)
                return reply if isinstance(reply, Reply) else json_reply(reply)
        return run

    def privacy(request):
        if request.method == "POST":
            body = request.body
            if (not isinstance(body, dict) or not body
                    or any(key not in PRIVACY_KEYS or not isinstance(value, bool) for key, value in body.items())):
                raise ApiError(400, "Invalid privacy settings.")
            e.privacy.update(body)
        return dict(e.privacy)

    def models(request):
        return {"models": e.models}

    def model_prefs(request):
        body = object_body(request)
        model = e.models.get(body.get("model"))
        if model is None:
            raise ApiError(404, "Select an installed model.")
        for key, kind in (("favorite", bool), ("hidden", bool), ("notes", str), ("displayName", str)):
            if key in body:
                if not isinstance(body[key], kind):
                    raise ApiError(400, f"{key} has the wrong type.")
                model[key] = body[key]
                if key == "displayName" and not body[key]:
                    model[key] = model["originalName"]
        return {"ok": True, "models": e.models}

    def recent_image(request):
        return file_image_reply(e.media_path(check_media_name(request.query.get("name"))))

    def active_image(request):
        kind = request.query.get("kind")
        if kind not in ("preview", "output"):
            raise ApiError(400, "Select preview or output image data")
        data = e.preview if kind == "preview" else e.output
        if data is None:
            raise ApiError(404, f"No {kind} image is available.")
        return image_reply(data, "image/png")

    def uploaded_image(request):
        _, (data, kind) = e.upload(request.query.get("token"))
        return image_reply(data, kind)

    def image_metadata(request):
        name = check_media_name(request.query.get("name"))
        return e.metadata(e.media_path(name), name, "image")

    def video(request):
        name = check_media_name(request.query.get("name"), "video")
        return video_reply(e.media_path(name, "video"), request.headers.get("Range"))

    def video_poster(request):
        name = check_media_name(request.query.get("name"), "video")
        e.media_path(name, "video")
        return image_reply(render_png(f"poster:{name}"), "image/png")

    def active_video(request):
        if request.query.get("kind") != "poster":
            raise ApiError(400, "Select the active video poster.")
        videos = list_media(media, (".mp4",))
        if not videos:
            raise ApiError(404, "No video is active.")
        return image_reply(render_png(f"poster:{videos[0][0]}"), "image/png")

    def video_metadata(request):
        name = check_media_name(request.query.get("name"), "video")
        return e.metadata(e.media_path(name, "video"), name, "video")

    def use_library_image(request):
        path = e.media_path(check_media_name(object_body(request).get("name")))
        with open(path, "rb") as handle:
            return e.add_upload(handle.read())

    def discard_upload(request):
        token = check_media_name(object_body(request).get("token"))
        return {"ok": True, "discarded": e.uploads.pop(token, None) is not None}

    def maintenance_begin(request):
        model_id = object_body(request).get("modelId")
        if not isinstance(model_id, str) or not model_id:
            raise ApiError(400, "Select a valid installed model.")
        if model_id in e.leases.values():
            raise ApiError(409, "Model maintenance is already active for this model.")
        busy = e.active is not None and e.active["model"] == model_id
        if busy or any(item["model"] == model_id and item["status"] == "queued" for item in e.queue):
            raise ApiError(409, "The model is still queued or generating. Wait for it to finish.")
        lease = new_id("lease")
        e.leases[lease] = model_id
        return {"ok": True, "lease": lease, "modelId": model_id}

    def maintenance_end(request):
        lease = object_body(request).get("lease")
        if e.leases.pop(lease, None) is None:
            raise ApiError(404, "The model maintenance lease is unknown.")
        return {"ok": True, "released": True}

    def run_state(request):
        body = object_body(request)
        if not isinstance(body.get("pinned"), bool):
            raise ApiError(400, "Choose whether the run is pinned.")
        for run in e.runs:
            if run["runId"] == body.get("runId"):
                run["pinned"] = body["pinned"]
                return {"ok": True, "runId": run["runId"], "pinned": run["pinned"]}
        raise ApiError(404, "The run is no longer listed.")

    def clear_reviewed_runs(request):
        def reviewed(run):
            images = [image for model in run["models"] for image in model["images"]]
            return images and all(image["reviewed"] for image in images)
        kept = [run for run in e.runs if run["pinned"] or not reviewed(run)]
        removed, e.runs = len(e.runs) - len(kept), kept
        return {"ok": True, "removed": removed}

    def style_engines(request):
        return {"assistant": {"models": [
            {"id": "stand-in-tagger", "kind": "tagger", "label": "Stand-in Tagger", "available": True,
             "reason": ""},
            {"id": "stand-in-caption", "kind": "caption", "label": "Stand-in Caption", "available": True,
             "reason": ""}], "runtimeReason": "", "taggerAvailable": True}}

    def style_history(request):
        folder = request.query.get("folder")
        folder = check_media_name(folder) if folder is not None and folder.strip() else ""
        return e.history(style, folder)

    def style_image(request):
        return file_image_reply(e.media_path(check_media_name(request.query.get("name")), "image", style))

    def style_metadata(request):
        name = check_media_name(request.query.get("name"))
        return e.metadata(e.media_path(name, "image", style), name, "image", required=("prompt",))

    def loop_clear(request):
        cleared = len(e.loops)
        e.loops.clear()
        return {"ok": True, "cleared": cleared}

    def shutdown(request):
        if not e.is_idle():
            raise ApiError(409, "The engine is busy. Finish or cancel its queue first.")
        e.stopping = True
        e.cond.notify_all()
        request.after_reply = request.server.stop
        return {"ok": True, "stopping": True}

    b = object_body  # short alias for the table below
    return {
        "/api/models": {"GET": locked(models)},
        "/api/status": {"GET": locked(lambda r: e.status_document())},
        "/api/runs": {"GET": locked(lambda r: {"runs": e.runs})},
        "/api/folders": {"GET": locked(lambda r: e.folders())},
        "/api/history": {"GET": locked(lambda r: e.history(media, check_media_name(r.query.get("folder"))))},
        "/api/privacy-controls": {"GET": locked(privacy), "POST": locked(privacy)},
        "/api/recent-image": {"GET": locked(recent_image)},
        "/api/image": {"GET": locked(active_image)},
        "/api/uploaded-image": {"GET": locked(uploaded_image)},
        "/api/image-metadata": {"GET": locked(image_metadata)},
        "/api/set-preview-state": {"POST": locked(lambda r: e.set_preview_state(media, b(r), "image"))},
        "/api/delete-image": {"POST": locked(lambda r: e.delete(media, b(r), "image"))},
        "/api/image-review": {"POST": locked(lambda r: e.set_reviewed(b(r), "image"))},
        "/api/video": {"GET": locked(video)},
        "/api/video-poster": {"GET": locked(video_poster)},
        "/api/active-video": {"GET": locked(active_video)},
        "/api/video-metadata": {"GET": locked(video_metadata)},
        "/api/set-video-preview-state": {"POST": locked(lambda r: e.set_preview_state(media, b(r), "video"))},
        "/api/delete-video": {"POST": locked(lambda r: e.delete(media, b(r), "video"))},
        "/api/video-review": {"POST": locked(lambda r: e.set_reviewed(b(r), "video"))},
        "/api/use-library-image": {"POST": locked(use_library_image)},
        "/api/upload-image": {"POST": locked(lambda r: e.add_upload(r.raw))},
        "/api/discard-upload": {"POST": locked(discard_upload)},
        "/api/generate": {"POST": locked(lambda r: e.submit(r.body))},
        "/api/retry-recovered-queue": {"POST": locked(lambda r: {"ok": True, "modelCount": 0})},
        "/api/queue-run-next": {"POST": locked(lambda r: e.run_next(b(r)))},
        "/api/cancel-queue-item": {"POST": locked(lambda r: e.cancel_item(b(r)))},
        "/api/pause": {"POST": locked(lambda r: e.pause())},
        "/api/resume": {"POST": locked(lambda r: e.resume())},
        "/api/cancel": {"POST": locked(lambda r: e.cancel_all())},
        "/api/clear-queue": {"POST": locked(lambda r: e.clear_queue())},
        "/api/model-maintenance/begin": {"POST": locked(maintenance_begin)},
        "/api/model-maintenance/end": {"POST": locked(maintenance_end)},
        "/api/run-state": {"POST": locked(run_state)},
        "/api/clear-reviewed-runs": {"POST": locked(clear_reviewed_runs)},
        "/api/model-prefs": {"POST": locked(model_prefs)},
        "/api/style-engines": {"GET": style_engines},
        # The two long waits (analysis, prompt) take the lock only for their bookkeeping.
        "/api/assistant/analyze-image": {"POST": lambda r: e.analyze(r.body)},
        "/api/analyze-cancel": {"POST": lambda r: e.cancel_analysis()},
        "/api/assistant/prompt": {"POST": lambda r: e.assist(r.body)},
        "/api/assistant/loop/start": {"POST": locked(lambda r: e.loop_start(r.body))},
        "/api/assistant/loop/latest": {"POST": locked(lambda r: {
            "ok": True, "loop": e.loops[-1] if e.loops else None, "recoveryPending": False})},
        "/api/assistant/loop/clear": {"POST": locked(loop_clear)},
        "/api/assistant/loop/state": {"POST": locked(lambda r: {"ok": True, "loop": e.find_loop(r.body)})},
        "/api/assistant/loop/accept": {"POST": locked(lambda r: e.loop_accept(b(r)))},
        "/api/assistant/loop/stop": {"POST": locked(lambda r: e.loop_stop(b(r)))},
        "/api/style-save": {"POST": locked(lambda r: e.style_save(r.body))},
        "/api/style-folders": {"GET": locked(lambda r: e.style_folders())},
        "/api/style-history": {"GET": locked(style_history)},
        "/api/style-image": {"GET": locked(style_image)},
        "/api/style-image-metadata": {"GET": locked(style_metadata)},
        "/api/style-set-preview-state": {"POST": locked(lambda r: e.set_preview_state(style, b(r), "image"))},
        "/api/style-delete": {"POST": locked(lambda r: e.delete(style, b(r), "image"))},
        "/api/storage-policy": {"GET": locked(lambda r: e.storage_status())},
        "/api/storage-policy/test": {"POST": locked(lambda r: e.policy_test(r.body))},
        "/api/storage-policy/activate": {"POST": locked(lambda r: e.policy_activate(r.body))},
        "/api/storage-policy/rollback": {"POST": locked(lambda r: e.policy_rollback())},
        "/api/shutdown": {"POST": locked(shutdown)},
    }


# Routes that change or remove something the user cannot get back carry a confirm header.
CONFIRM_HEADERS = {
    "/api/delete-image": "X-Qor-Image-Delete",
    "/api/style-delete": "X-Qor-Image-Delete",
    "/api/delete-video": "X-Qor-Video-Delete",
    "/api/storage-policy/activate": "X-Qor-Storage-Change",
    "/api/storage-policy/rollback": "X-Qor-Storage-Change",
    "/api/discard-upload": "X-Qor-Upload-Discard",
}
RAW_BODY_ROUTES = {"/api/upload-image": UPLOAD_LIMIT}


class Request:
    def __init__(self, method, query, headers, raw, body, server):
        self.method = method
        self.query = query
        self.headers = headers
        self.raw = raw
        self.body = body
        self.server = server
        self.after_reply = None


def read_headers(stream, _class=http.client.HTTPMessage):
    """A request's header block, read line by line into the same message type the standard
    reader makes. The standard reader hands the block to the e-mail parser, which cost a third
    of the engine's time per request; the desktop polls twice a second."""
    message = _class()
    for _ in range(MAX_HEADERS + 1):
        line = stream.readline(MAX_HEADER_LINE + 1)
        if len(line) > MAX_HEADER_LINE:
            raise http.client.LineTooLong("header line")
        if line in (b"\r\n", b"\n", b""):
            return message
        name, colon, value = line.decode("iso-8859-1").partition(":")
        if colon:
            message[name.strip()] = value.strip()
    raise http.client.HTTPException(f"got more than {MAX_HEADERS} headers")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QorStandInEngine/1"

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def log_request(self, code="-", size="-"):
        # The page reads the status and the storage policy every second: successful reads would
        # fill the log with two lines a second, so only changes and refusals are logged.
        if self.command == "GET" and isinstance(code, int) and 200 <= code < 300:
            return
        super().log_request(code, size)

    def log_message(self, format, *args):
        log(f"{self.address_string()} {format % args}")

    def send(self, reply, request_id):
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("X-Qor-Request-ID", request_id)
        for name, value in reply.headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        # Head and body leave in one write: one system call, and the body never waits for the
        # peer to acknowledge the head.
        self._headers_buffer.append(b"\r\n")
        if self.command != "HEAD":
            self._headers_buffer.append(reply.body)
        self.flush_headers()

    def fail(self, status, message, request_id, headers=None):
        reply = json_reply({"error": message, "requestId": request_id}, status)
        reply.headers = headers or []
        self.send(reply, request_id)

    def read_body(self, path):
        """The request body, or None after an error reply was sent."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.close_connection = True
            return None, (411, "Send the request body with a Content-Length.")
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        limit = RAW_BODY_ROUTES.get(path, JSON_BODY_LIMIT)
        if length < 0 or length > limit:
            self.close_connection = True
            message = ("Image uploads are limited to 50 MB." if path in RAW_BODY_ROUTES
                       else "The request body is too large.")
            return None, (413 if length > limit else 400, message)
        return self.rfile.read(length), None

    def dispatch(self, method):
        request_id = self.headers.get("X-Qor-Request-ID") or secrets.token_hex(16)
        url = urlsplit(self.path)
        raw, problem = self.read_body(url.path)
        if problem:
            return self.fail(*problem, request_id)
        # The credential is checked before anything else, so an unauthorised caller learns
        # nothing about routes or media.
        given = self.headers.get("X-Qor-Session", "")
        if not hmac.compare_digest(given.encode("utf-8", "replace"), self.server.token.encode("utf-8")):
            return self.fail(401, "The engine session is not authorised.", request_id)
        route = self.server.routes.get(url.path)
        if route is None:
            return self.fail(404, "The engine has no such route.", request_id)
        handler = route.get(method)
        if handler is None:
            return self.fail(405, f"{url.path} does not accept {method}.", request_id,
                             [("Allow", ", ".join(sorted(route)))])
        confirm = CONFIRM_HEADERS.get(url.path)
        if confirm and self.headers.get(confirm) != "confirm":
            return self.fail(428, "This change needs the user's confirmation.", request_id)
        body = None
        if url.path not in RAW_BODY_ROUTES and raw:
            try:
                body = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return self.fail(400, "The request body is not valid JSON.", request_id)
        elif url.path not in RAW_BODY_ROUTES:
            body = {}
        query = {key: values[0] for key, values in parse_qs(url.query, keep_blank_values=True).items()}
        request = Request(method, query, self.headers, raw, body, self.server)
        try:
            reply = handler(request)
        except ApiError as error:
            return self.fail(error.status, error.message, request_id)
        except OSError as error:
            log(traceback.format_exc())
            return self.fail(500, f"The stand-in engine could not use its files: {error.strerror}", request_id)
        except Exception:  # a fault in the fixture itself must still answer with the error body
            log(traceback.format_exc())
            return self.fail(500, "The stand-in engine failed unexpectedly.", request_id)
        if not isinstance(reply, Reply):
            reply = json_reply(reply)
        if request.after_reply:
            self.close_connection = True
        self.send(reply, request_id)
        if request.after_reply:
            self.wfile.flush()
            request.after_reply()


class EngineServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, token, engine):
        super().__init__(("127.0.0.1", port), Handler)
        self.token = token
        self.engine = engine
        self.routes = build_routes(engine)
        self.stop_once = threading.Lock()

    def stop(self):
        # shutdown() waits for serve_forever to return, so it runs on a thread of its own.
        if self.stop_once.acquire(blocking=False):
            threading.Thread(target=self.shutdown, name="engine-stop", daemon=True).start()


def watch_lifetime_pipe(server):
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    log("lifetime pipe closed; stopping")
    server.stop()


def read_environment():
    token = os.environ.get("QOR_SESSION_TOKEN", "")
    data_root = os.environ.get("QOR_LOCAL_DATA_ROOT", "")
    if not token:
        raise SystemExit("stand-in engine: QOR_SESSION_TOKEN is not set")
    if not data_root:
        raise SystemExit("stand-in engine: QOR_LOCAL_DATA_ROOT is not set")
    port_text = os.environ.get("QOR_BACKEND_PORT", str(DEFAULT_PORT))
    if not port_text.isdigit() or int(port_text) > 65535:
        raise SystemExit(f"stand-in engine: QOR_BACKEND_PORT is not a port: {port_text!r}")
    selection_text = os.environ.get("QOR_RUNTIME_SELECTION")
    if selection_text is None:
        selection = dict(NO_SELECTION)
    else:
        try:
            selection = json.loads(selection_text)
        except ValueError:
            selection = None
        if not isinstance(selection, dict):
            raise SystemExit("stand-in engine: QOR_RUNTIME_SELECTION is not a JSON object")
    return token, data_root, int(port_text), selection


def main():
    # http.server reads every request's headers through this function.
    http.client.parse_headers = read_headers
    token, data_root, port, selection = read_environment()
    build_id = sha256_file(os.path.realpath(__file__))
    expected = os.environ.get("QOR_ENGINE_BUILD_ID")
    if expected and expected.lower() != build_id:
        log(f"started as build {expected} but this file is build {build_id}")
    engine = Engine(os.path.abspath(data_root), selection, build_id, os.environ.get("QOR_STORAGE_POLICY"))
    server = EngineServer(port, token, engine)
    if os.environ.get("QOR_DESKTOP_LIFETIME_PIPE") == "1":
        threading.Thread(target=watch_lifetime_pipe, args=(server,), name="lifetime-pipe",
                         daemon=True).start()
    print(f"AI Qor Studio stand-in engine listening on http://127.0.0.1:{server.server_address[1]}",
          flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        with engine.cond:
            engine.stopping = True
            engine.cond.notify_all()
        server.server_close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
