"""The route table: every path the desktop calls, the methods it takes and the part of the engine
that answers, with what a request must carry beyond the credential (a confirm header on the
changes the user cannot undo, a raw body on uploads)."""

import os

from standin.common import ApiError, Reply, json_reply
from standin.engine import PRIVACY_KEYS
from standin.images import render_png
from standin.media import IMAGE_TYPES, check_media_name, list_media
from standin.models import set_model_preferences
from standin.status import status_document
from standin.styles import style_engines
from standin.uploads import UPLOAD_LIMIT
from standin.video import video_reply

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


def image_reply(data, content_type):
    return Reply(200, data, content_type, [("Cache-Control", "no-store")])


def file_image_reply(path):
    with open(path, "rb") as handle:
        data = handle.read()
    return image_reply(data, IMAGE_TYPES.get(os.path.splitext(path)[1].lower(), "application/octet-stream"))


def object_body(request):
    if not isinstance(request.body, dict):
        raise ApiError(400, "The request body must be a JSON object.")
    return request.body


def build_routes(engine):
    """path -> {method: handler(request)}; a handler returns a dict (200 JSON) or a Reply."""
    e = engine
    g, library, styles, assistant, storage = e.generation, e.library, e.styles, e.assistant, e.storage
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

    def recent_image(request):
        return file_image_reply(library.media_path(check_media_name(request.query.get("name"))))

    def active_image(request):
        kind = request.query.get("kind")
        if kind not in ("preview", "output"):
            raise ApiError(400, "Select preview or output image data")
        data = g.preview if kind == "preview" else g.output
        if data is None:
            raise ApiError(404, f"No {kind} image is available.")
        return image_reply(data, "image/png")

    def uploaded_image(request):
        _, (data, kind) = e.uploads.find(request.query.get("token"))
        return image_reply(data, kind)

    def image_metadata(request):
        name = check_media_name(request.query.get("name"))
        return library.metadata(library.media_path(name), name, "image")

    def video(request):
        name = check_media_name(request.query.get("name"), "video")
        return video_reply(library.media_path(name, "video"), request.headers.get("Range"))

    def video_poster(request):
        name = check_media_name(request.query.get("name"), "video")
        library.media_path(name, "video")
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
        return library.metadata(library.media_path(name, "video"), name, "video")

    def use_library_image(request):
        path = library.media_path(check_media_name(object_body(request).get("name")))
        with open(path, "rb") as handle:
            return e.uploads.add(handle.read())

    def style_history(request):
        folder = request.query.get("folder")
        folder = check_media_name(folder) if folder is not None and folder.strip() else ""
        return library.history(style, folder)

    def style_image(request):
        return file_image_reply(library.media_path(check_media_name(request.query.get("name")), "image", style))

    def style_metadata(request):
        name = check_media_name(request.query.get("name"))
        return library.metadata(library.media_path(name, "image", style), name, "image", required=("prompt",))

    def shutdown(request):
        if not g.is_idle():
            raise ApiError(409, "The engine is busy. Finish or cancel its queue first.")
        g.stop()
        request.after_reply = request.server.stop
        return {"ok": True, "stopping": True}

    b = object_body  # short alias for the table below
    return {
        "/api/models": {"GET": locked(lambda r: {"models": e.models})},
        "/api/status": {"GET": locked(lambda r: status_document(e))},
        "/api/runs": {"GET": locked(lambda r: {"runs": e.runs.listed})},
        "/api/folders": {"GET": locked(lambda r: library.folders())},
        "/api/history": {"GET": locked(lambda r: library.history(media, check_media_name(r.query.get("folder"))))},
        "/api/privacy-controls": {"GET": locked(privacy), "POST": locked(privacy)},
        "/api/recent-image": {"GET": locked(recent_image)},
        "/api/image": {"GET": locked(active_image)},
        "/api/uploaded-image": {"GET": locked(uploaded_image)},
        "/api/image-metadata": {"GET": locked(image_metadata)},
        "/api/set-preview-state": {"POST": locked(lambda r: library.set_preview_state(media, b(r), "image"))},
        "/api/delete-image": {"POST": locked(lambda r: library.delete(media, b(r), "image"))},
        "/api/image-review": {"POST": locked(lambda r: library.set_reviewed(b(r), "image"))},
        "/api/video": {"GET": locked(video)},
        "/api/video-poster": {"GET": locked(video_poster)},
        "/api/active-video": {"GET": locked(active_video)},
        "/api/video-metadata": {"GET": locked(video_metadata)},
        "/api/set-video-preview-state": {"POST": locked(lambda r: library.set_preview_state(media, b(r), "video"))},
        "/api/delete-video": {"POST": locked(lambda r: library.delete(media, b(r), "video"))},
        "/api/video-review": {"POST": locked(lambda r: library.set_reviewed(b(r), "video"))},
        "/api/use-library-image": {"POST": locked(use_library_image)},
        "/api/upload-image": {"POST": locked(lambda r: e.uploads.add(r.raw))},
        "/api/discard-upload": {"POST": locked(lambda r: e.uploads.discard(b(r)))},
        "/api/generate": {"POST": locked(lambda r: g.submit(r.body))},
        "/api/retry-recovered-queue": {"POST": locked(lambda r: {"ok": True, "modelCount": 0})},
        "/api/queue-run-next": {"POST": locked(lambda r: g.run_next(b(r)))},
        "/api/cancel-queue-item": {"POST": locked(lambda r: g.cancel_item(b(r)))},
        "/api/pause": {"POST": locked(lambda r: g.pause())},
        "/api/resume": {"POST": locked(lambda r: g.resume())},
        "/api/cancel": {"POST": locked(lambda r: g.cancel_all())},
        "/api/clear-queue": {"POST": locked(lambda r: g.clear_queue())},
        "/api/model-maintenance/begin": {"POST": locked(lambda r: g.begin_maintenance(b(r)))},
        "/api/model-maintenance/end": {"POST": locked(lambda r: g.end_maintenance(b(r)))},
        "/api/run-state": {"POST": locked(lambda r: e.runs.set_pinned(b(r)))},
        "/api/clear-reviewed-runs": {"POST": locked(lambda r: e.runs.clear_reviewed())},
        "/api/model-prefs": {"POST": locked(lambda r: set_model_preferences(e.models, b(r)))},
        "/api/style-engines": {"GET": lambda r: style_engines()},
        # The two long waits (analysis, prompt) take the lock only for their bookkeeping.
        "/api/assistant/analyze-image": {"POST": lambda r: styles.analyze(r.body)},
        "/api/analyze-cancel": {"POST": lambda r: styles.cancel_analysis()},
        "/api/assistant/prompt": {"POST": lambda r: assistant.assist(r.body)},
        "/api/assistant/loop/start": {"POST": locked(lambda r: assistant.loop_start(r.body))},
        "/api/assistant/loop/latest": {"POST": locked(lambda r: assistant.latest_loop())},
        "/api/assistant/loop/clear": {"POST": locked(lambda r: assistant.clear_loops())},
        "/api/assistant/loop/state": {"POST": locked(lambda r: {"ok": True, "loop": assistant.find_loop(r.body)})},
        "/api/assistant/loop/accept": {"POST": locked(lambda r: assistant.loop_accept(b(r)))},
        "/api/assistant/loop/stop": {"POST": locked(lambda r: assistant.loop_stop(b(r)))},
        "/api/style-save": {"POST": locked(lambda r: styles.save(r.body))},
        "/api/style-folders": {"GET": locked(lambda r: styles.folders())},
        "/api/style-history": {"GET": locked(style_history)},
        "/api/style-image": {"GET": locked(style_image)},
        "/api/style-image-metadata": {"GET": locked(style_metadata)},
        "/api/style-set-preview-state": {"POST": locked(lambda r: library.set_preview_state(style, b(r), "image"))},
        "/api/style-delete": {"POST": locked(lambda r: library.delete(style, b(r), "image"))},
        "/api/storage-policy": {"GET": locked(lambda r: storage.status())},
        "/api/storage-policy/test": {"POST": locked(lambda r: storage.test(r.body))},
        "/api/storage-policy/activate": {"POST": locked(lambda r: storage.activate(r.body))},
        "/api/storage-policy/rollback": {"POST": locked(lambda r: storage.rollback())},
        "/api/shutdown": {"POST": locked(shutdown)},
    }
