"""Tests of the stand-in generation engine (devkit/engine/app.py), run as a real process."""

import hashlib
import http.client
import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

APP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "devkit", "engine", "app.py"))
TOKEN = "5f" * 32
SELECTION = {"capabilities": {"qor-service-core@1": "/opt/rt/python"}, "fingerprint": "ab" * 32,
             "format": "qor-runtime-selection", "formatVersion": 2, "registryGeneration": 7,
             "schedulerFingerprint": ""}
SAMPLE_VIDEO = "qor-motion/samples/stand-in.mp4"
# Generous: CI machines are small and busy.
DEADLINE = 60.0


def wait_until(predicate, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def lay_out_engine(out, source=os.path.dirname(APP)):
    """The engine as the build lays it out (app.py with its modules pinned), in out."""
    tool = os.path.join(source, "standin", "build_id.py")
    subprocess.run([sys.executable, "-B", tool, source, out], check=True)
    return os.path.join(out, "app.py")


def built_engine_id(folder):
    """The build id of the built copy of the source tree's engine: the SHA-256 of its app.py."""
    with open(lay_out_engine(os.path.join(folder, "built-engine")), "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


class EngineProcess:
    """One engine on a port the system chose, with its own data folder."""

    def __init__(self, folder, env_changes=None, app=APP):
        self.folder = folder
        self.data_root = os.path.join(folder, "data")
        self.policy_path = os.path.join(folder, "data", "state", "storage-policy.json")
        env = {key: value for key, value in os.environ.items() if not key.startswith("QOR_")}
        env.update({
            "PYTHONDONTWRITEBYTECODE": "1",
            "QOR_BACKEND_PORT": "0",
            "QOR_SESSION_TOKEN": TOKEN,
            "QOR_LOCAL_DATA_ROOT": self.data_root,
            "QOR_STORAGE_POLICY": self.policy_path,
            "QOR_RUNTIME_SELECTION": json.dumps(SELECTION, separators=(",", ":"), sort_keys=True),
            "QOR_DESKTOP_LIFETIME_PIPE": "1",
        })
        for key, value in (env_changes or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.log_path = os.path.join(folder, "engine.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([sys.executable, "-B", app], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log)
        self.port = None

    def wait_ready(self):
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            line = lines.get(timeout=DEADLINE).decode()
        except queue.Empty:
            line = ""
        if "listening on http://127.0.0.1:" not in line:
            raise AssertionError(f"engine did not start: {line!r}\n{self.log_text()}")
        self.port = int(line.rsplit(":", 1)[1])
        return self

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def request(self, method, path, body=None, headers=None, session=True, raw=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        all_headers = {"X-Qor-Session": TOKEN} if session else {}
        all_headers.update(headers or {})
        payload = raw
        if body is not None:
            payload = json.dumps(body).encode()
            all_headers["Content-Type"] = "application/json"
        try:
            connection.request(method, path, body=payload, headers=all_headers)
            reply = connection.getresponse()
            return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
        finally:
            connection.close()

    def json(self, method, path, body=None, **options):
        status, _, data = self.request(method, path, body, **options)
        return status, json.loads(data)

    def status(self):
        code, document = self.json("GET", "/api/status")
        assert code == 200, document
        return document

    def wait_idle(self):
        def idle():
            status = self.status()
            finished = status["status"] in ("idle", "complete", "cancelled", "failed")
            return status if finished and not status["workerActive"] else None
        return wait_until(idle, "an idle engine")

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


def png_chunks(data):
    """Checks the PNG structure (signature, chunk CRCs, pixel data length); returns its chunks."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    offset, chunks, idat = 8, [], b""
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        content = data[offset + 8:offset + 8 + length]
        (crc,) = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        assert crc == zlib.crc32(kind + content), f"CRC of {kind!r}"
        chunks.append((kind, content))
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", content[:10])
        if kind == b"IDAT":
            idat += content
        offset += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", chunks
    assert (depth, colour) == (8, 2)
    assert len(zlib.decompress(idat)) == height * (1 + width * 3)
    return chunks


def png_facts(data):
    """The size of a well-formed PNG."""
    return struct.unpack(">II", png_chunks(data)[0][1][:8])


def png_pixels(data):
    return zlib.decompress(b"".join(content for kind, content in png_chunks(data) if kind == b"IDAT"))


def embedded_record(data):
    """The generation record of an iTXt chunk "qor-generation" (uncompressed, no language)."""
    texts = [content for kind, content in png_chunks(data) if kind == b"iTXt"]
    assert len(texts) == 1, texts
    keyword, flags, text = texts[0].split(b"\x00", 1)[0], texts[0][15:17], texts[0][19:]
    assert (keyword, flags, texts[0][17:19]) == (b"qor-generation", b"\x00\x00", b"\x00\x00"), texts[0][:24]
    return json.loads(text.decode("utf-8"))


class SharedEngineTest(unittest.TestCase):
    """Behaviour of one running engine; each test leaves the queue idle."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qor-engine-test-")
        cls.engine = EngineProcess(cls.folder).wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def media(self, name):
        return os.path.join(self.engine.data_root, "media", *name.split("/"))

    def generate(self, prompt, image_count=1):
        code, receipt = self.engine.json("POST", "/api/generate",
                                         {"model": "qor-sketch", "prompt": prompt, "imageCount": image_count})
        self.assertEqual(code, 200, receipt)
        self.engine.wait_idle()
        _, runs = self.engine.json("GET", "/api/runs")
        run = next(run for run in runs["runs"] if run["runId"] == receipt["runId"])
        return [image["name"] for image in run["models"][0]["images"]]

    def test_the_z_image_model_reports_the_accepted_z_image_contract(self):
        code, registry = self.engine.json("GET", "/api/models")
        self.assertEqual(code, 200, registry)
        model = registry["models"]["z-image-turbo-512"]
        self.assertEqual(model["runtimeCapability"], {"id": "qor-zimage-snapdragon", "version": "2"})
        fingerprint = hashlib.sha256(b"qor development graph z-image-turbo-512").hexdigest()
        self.assertEqual(model["loraContract"], {
            "id": "zimage-turbo-512-factor-input-rank16-v1", "graphFingerprint": fingerprint,
            "maximumSelected": 1, "rankClasses": [16], "scale": {"minimum": 0.0, "maximum": 1.0}})
        self.assertTrue(model["available"])
        self.assertEqual(model["kind"], "image")

    def test_requests_without_the_session_credential_are_refused(self):
        request_id = "0123456789ABCDEF0123456789abcdef"
        cases = [
            ("GET", "/api/status", {}),
            ("GET", "/api/status", {"X-Qor-Session": "wrong"}),
            ("GET", "/api/status", {"X-Qor-Session": TOKEN.upper()}),
            ("GET", "/api/status", {"X-Qor-Session": ""}),
            ("POST", "/api/generate", {}),
            ("GET", "/api/video?name=" + SAMPLE_VIDEO, {}),
            ("GET", "/api/no-such-route", {}),
            ("POST", "/api/shutdown", {}),
        ]
        for method, path, headers in cases:
            with self.subTest(method=method, path=path, headers=headers):
                status, reply_headers, data = self.engine.request(
                    method, path, body={} if method == "POST" else None,
                    headers=dict(headers, **{"X-Qor-Request-ID": request_id}), session=False)
                self.assertEqual(status, 401)
                body = json.loads(data)
                self.assertTrue(body["error"].strip())
                self.assertEqual(body["requestId"], request_id)
                self.assertEqual(reply_headers["content-type"], "application/json")
        # Without a request id of its own the engine still names the request.
        status, body = self.engine.json("GET", "/api/status", session=False)
        self.assertEqual(status, 401)
        self.assertRegex(body["requestId"], "^[0-9a-f]{32}$")
        self.assertEqual(self.engine.proc.poll(), None, "refused shutdown must not stop the engine")

    def test_status_document_carries_what_the_supervisor_reads(self):
        status = self.engine.status()
        self.assertEqual(status["application"], "com.tessaline.qorvane.standalone")
        self.assertIs(type(status["apiVersion"]), int)
        self.assertEqual(status["apiVersion"], 6)
        self.assertEqual(status["surface"], "desktop")
        self.assertIn(status["status"], ("idle", "complete", "cancelled", "failed"))
        required = {
            "archive-finalized-v1", "clear-queue-v1", "engine-build-identity-v1",
            "external-runtime-selection-v1", "fifo-batch-queue-v1", "image-review-v1",
            "idle-shutdown-v1", "long-analysis-v1", "model-timing-baseline-v1",
            "queue-exact-retry-v1", "queue-item-cancel-v1", "resource-aware-scheduler-v1",
            "runtime-requirements-v1", "session-auth-v1", "signed-lora-v1", "signed-lora-v2",
            "video-media-v1"}
        self.assertLessEqual(required, set(status["capabilities"]))
        self.assertEqual(status["engineBuildId"], built_engine_id(self.folder))
        self.assertEqual(status["runtimeSelection"], SELECTION)
        self.assertIs(status["workerActive"], False)
        self.assertIsInstance(status["queueItems"], list)
        for item in status["queueItems"]:
            self.assertIn(item["status"], ("complete", "failed", "cancelled"))

    def test_generation_writes_png_bytes_that_depend_on_the_prompt_alone(self):
        first = self.generate("a lighthouse at dusk", image_count=2)
        again = self.generate("a lighthouse at dusk")
        other = self.generate("a red fox in snow")
        self.assertEqual((len(first), len(again), len(other)), (2, 1, 1))
        self.assertEqual(len(set(first + again + other)), 4, "every image gets its own name")

        def read(name):
            with open(self.media(name), "rb") as handle:
                return handle.read()
        reference = read(first[0])
        self.assertEqual(png_facts(reference), (64, 64))
        self.assertEqual(png_pixels(read(first[1])), png_pixels(reference))
        self.assertEqual(png_pixels(read(again[0])), png_pixels(reference))
        self.assertNotEqual(png_pixels(read(other[0])), png_pixels(reference))

        # Each file carries its own generation record; the metadata route reads that one back.
        record = embedded_record(reference)
        self.assertEqual({key: record[key] for key in ("prompt", "model", "modelId", "modelName", "modelDisplayName")},
                         {"prompt": "a lighthouse at dusk", "model": "qor-sketch", "modelId": "qor-sketch",
                          "modelName": "Stand-in Sketch", "modelDisplayName": "Stand-in Sketch"})
        self.assertEqual(embedded_record(read(first[1]))["seed"], record["seed"] + 1)
        with open(self.media(first[0]) + ".json", encoding="utf-8") as handle:
            self.assertNotIn("generation", json.load(handle), "the record lives in the PNG, not beside it")
        status, metadata = self.engine.json("GET", "/api/image-metadata?name=" + first[0])
        self.assertEqual(status, 200)
        self.assertEqual(metadata["generation"], record)
        self.assertEqual((metadata["complete"], metadata["missingFields"]), (True, []))
        self.assertEqual(json.loads(metadata["parameters"]), record)

        status, headers, data = self.engine.request("GET", "/api/recent-image?name=" + first[0])
        self.assertEqual((status, headers["content-type"], data), (200, "image/png", reference))
        status, headers, data = self.engine.request("GET", "/api/image?kind=output")
        self.assertEqual((status, headers["content-type"], data), (200, "image/png", read(other[0])))

    def test_a_finished_run_keeps_its_counts_and_model_in_the_status(self):
        code, receipt = self.engine.json("POST", "/api/generate", {
            "modelQueue": [{"model": "qor-sketch", "settings": {"prompt": "one", "steps": 1}},
                           {"model": "qor-gradient", "settings": {"prompt": "two", "steps": 1}}],
            "imageCount": 2})
        self.assertEqual(code, 200, receipt)
        status = self.engine.wait_idle()
        newest = status["gallery"][-1]
        self.assertEqual((status["status"], status["model"], status["batchCompleted"], status["batchCount"],
                          status["batchIndex"], status["outputReady"]),
                         ("complete", "qor-gradient", 4, 4, 2, True))
        self.assertEqual(newest["modelId"], "qor-gradient")

    def test_an_image_without_an_embedded_record_reads_as_file_only(self):
        name = "qor-sketch/imported/plain.png"
        os.makedirs(os.path.dirname(self.media(name)), exist_ok=True)
        with open(self.media(name), "wb") as handle:
            handle.write(b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
                         + struct.pack(">I", zlib.crc32(b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)))
                         + struct.pack(">I", 0) + b"IEND" + struct.pack(">I", zlib.crc32(b"IEND")))
        try:
            status, metadata = self.engine.json("GET", "/api/image-metadata?name=" + name)
            self.assertEqual(status, 200, metadata)
            self.assertNotIn("generation", metadata)
            self.assertFalse(metadata["complete"])
        finally:
            os.remove(self.media(name))

    def test_requests_on_one_connection_are_answered_in_turn(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.engine.port, timeout=30)
        try:
            for _ in range(3):
                connection.request("GET", "/api/status", headers={"X-Qor-Session": TOKEN})
                reply = connection.getresponse()
                self.assertEqual((reply.status, reply.getheader("Connection")), (200, None))
                self.assertEqual(json.loads(reply.read())["application"], "com.tessaline.qorvane.standalone")
        finally:
            connection.close()

    def test_status_polling_follows_a_generation_to_its_end(self):
        code, receipt = self.engine.json("POST", "/api/generate", {
            "modelQueue": [{"model": "qor-sketch", "settings": {"prompt": "one", "steps": 3}},
                           {"model": "qor-gradient", "settings": {"prompt": "two", "steps": 3}}],
            "imageCount": 2})
        self.assertEqual((code, receipt["modelCount"]), (200, 2))
        seen = set()

        def finished():
            status = self.engine.status()
            items = [item for item in status["queueItems"] if item["queueItemId"] in receipt["queueItemIds"]]
            seen.update((item["status"], item["completed"]) for item in items)
            return all(item["status"] == "complete" for item in items) and not status["workerActive"]
        wait_until(finished, "both queued models to complete")
        self.assertIn(("complete", 2), seen)
        self.assertEqual(self.engine.status()["status"], "complete")

    def test_video_answers_byte_ranges(self):
        with open(self.media(SAMPLE_VIDEO), "rb") as handle:
            video = handle.read()
        size = len(video)
        path = "/api/video?name=" + SAMPLE_VIDEO
        cases = [
            (None, 200, 0, size - 1),
            ("bytes=0-1023", 206, 0, 1023),
            ("bytes=1000-", 206, 1000, size - 1),
            ("bytes=-100", 206, size - 100, size - 1),
            (f"bytes={size - 10}-{size + 50}", 206, size - 10, size - 1),
            (f"bytes={size - 1}-{size - 1}", 206, size - 1, size - 1),
            (f"bytes={size}-", 416, None, None),
            (f"bytes={size + 5}-{size + 9}", 416, None, None),
        ]
        for range_header, expected, first, last in cases:
            with self.subTest(range=range_header):
                status, headers, data = self.engine.request(
                    "GET", path, headers={"Range": range_header} if range_header else {})
                self.assertEqual(status, expected)
                self.assertEqual(headers["accept-ranges"], "bytes")
                if expected == 416:
                    self.assertEqual(headers["content-range"], f"bytes */{size}")
                    continue
                self.assertEqual(headers["content-type"], "video/mp4")
                self.assertEqual(data, video[first:last + 1])
                if expected == 206:
                    self.assertEqual(headers["content-range"], f"bytes {first}-{last}/{size}")
                else:
                    self.assertNotIn("content-range", headers)

        # A reply never carries more than 8 MiB, whatever the range asks for.
        big = os.urandom(9 * 1024 * 1024)
        os.makedirs(os.path.dirname(self.media("clips/2026-01-01/big.mp4")), exist_ok=True)
        with open(self.media("clips/2026-01-01/big.mp4"), "wb") as handle:
            handle.write(big)
        status, headers, data = self.engine.request("GET", "/api/video?name=clips/2026-01-01/big.mp4",
                                                    headers={"Range": "bytes=0-"})
        self.assertEqual((status, headers["content-range"]), (206, f"bytes 0-8388607/{len(big)}"))
        self.assertEqual(data, big[:8388608])

        for name, expected in (("clips/missing.mp4", 404), ("clips/2026-01-01/big.png", 400),
                               ("../outside.mp4", 400), ("/etc/x.mp4", 400)):
            with self.subTest(name=name):
                status, body = self.engine.json("GET", "/api/video?name=" + name)
                self.assertEqual(status, expected)
                self.assertTrue(body["error"])

    def test_confirm_headers_guard_destructive_routes(self):
        image = "manual/2026-01-01/keep.png"
        os.makedirs(os.path.dirname(self.media(image)), exist_ok=True)
        with open(self.media(image), "wb") as handle:
            handle.write(b"\x89PNG\r\n\x1a\n" + b"\x00" * 16)
        status, upload = self.engine.json("POST", "/api/upload-image", raw=b"\x89PNG\r\n\x1a\nrest",
                                          headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(status, 200, upload)
        policy = {"version": 2, "mode": "selected-location", "storageRoot": self.folder,
                  "lockOnDisconnect": False, "shieldOnDisconnect": False, "mirrorMode": "off",
                  "mirrorRoot": None}
        cases = [
            ("/api/delete-image", "X-Qor-Image-Delete", {"name": image}),
            ("/api/style-delete", "X-Qor-Image-Delete", {"name": "styles/a.png"}),
            ("/api/delete-video", "X-Qor-Video-Delete", {"name": SAMPLE_VIDEO}),
            ("/api/storage-policy/activate", "X-Qor-Storage-Change", policy),
            ("/api/storage-policy/rollback", "X-Qor-Storage-Change", {}),
            ("/api/discard-upload", "X-Qor-Upload-Discard", {"token": upload["token"]}),
        ]
        for path, header, body in cases:
            for value in (None, "Confirm", "yes"):
                with self.subTest(path=path, value=value):
                    status, reply = self.engine.json("POST", path, body,
                                                     headers={header: value} if value else {})
                    self.assertEqual(status, 428)
                    self.assertTrue(reply["error"])
        # Nothing changed, and the confirmed requests go through.
        self.assertTrue(os.path.exists(self.media(image)))
        self.assertTrue(os.path.exists(self.media(SAMPLE_VIDEO)))
        self.assertEqual(self.engine.request("GET", "/api/uploaded-image?token=" + upload["token"])[0], 200)
        status, _ = self.engine.json("POST", "/api/delete-image", {"name": image},
                                     headers={"X-Qor-Image-Delete": "confirm"})
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(self.media(image)))
        status, reply = self.engine.json("POST", "/api/discard-upload", {"token": upload["token"]},
                                         headers={"X-Qor-Upload-Discard": "confirm"})
        self.assertEqual((status, reply["discarded"]), (200, True))

    def test_storage_policy_is_written_and_rolled_back(self):
        policy = {"version": 2, "mode": "selected-location", "storageRoot": self.folder,
                  "lockOnDisconnect": False, "shieldOnDisconnect": True, "mirrorMode": "off",
                  "mirrorRoot": None}
        status, tested = self.engine.json("POST", "/api/storage-policy/test",
                                          dict(policy, storageRoot=os.path.join(self.folder, "absent")))
        self.assertEqual((status, tested["ok"]), (200, False))
        status, tested = self.engine.json("POST", "/api/storage-policy/test", policy)
        self.assertEqual((status, tested["ok"]), (200, True))
        change = {"X-Qor-Storage-Change": "confirm"}
        status, active = self.engine.json("POST", "/api/storage-policy/activate", tested["policy"],
                                          headers=change)
        self.assertEqual((status, active["root"], active["rollbackAvailable"]), (200, self.folder, True))
        with open(self.engine.policy_path, "r", encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["storageRoot"], self.folder)
        status, _ = self.engine.json("POST", "/api/storage-policy/rollback", {}, headers=change)
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(self.engine.policy_path))
        status, reply = self.engine.json("POST", "/api/storage-policy/rollback", {}, headers=change)
        self.assertEqual(status, 409)

    def test_analysis_can_be_cancelled(self):
        status, upload = self.engine.json("POST", "/api/upload-image", raw=b"\x89PNG\r\n\x1a\nref")
        self.assertEqual(status, 200)
        status, reply = self.engine.json("POST", "/api/analyze-cancel", {})
        self.assertEqual((status, reply["cancelled"]), (200, False))
        result = {}

        def analyse():
            result["reply"] = self.engine.json("POST", "/api/assistant/analyze-image",
                                               {"token": upload["token"], "analyzer": "tagger"})
        worker = threading.Thread(target=analyse)
        worker.start()
        wait_until(lambda: self.engine.status()["analysisActive"], "the analysis to start")
        status, reply = self.engine.json("POST", "/api/analyze-cancel", {})
        self.assertEqual((status, reply["cancelled"]), (200, True))
        worker.join(DEADLINE)
        status, body = result["reply"]
        self.assertEqual(status, 409)
        self.assertIn("cancelled", body["error"])

    def test_every_route_of_the_table_is_served(self):
        routes = [
            ("GET", "/api/models"), ("GET", "/api/status"), ("GET", "/api/runs"),
            ("GET", "/api/folders"), ("GET", "/api/history?folder=qor-sketch"),
            ("GET", "/api/privacy-controls"), ("GET", "/api/recent-image?name=a/b/c.png"),
            ("GET", "/api/image?kind=preview"), ("GET", "/api/uploaded-image?token=upload-x"),
            ("GET", "/api/image-metadata?name=a/b/c.png"), ("POST", "/api/set-preview-state"),
            ("POST", "/api/delete-image"), ("POST", "/api/image-review"),
            ("GET", "/api/video?name=" + SAMPLE_VIDEO), ("GET", "/api/video-poster?name=" + SAMPLE_VIDEO),
            ("GET", "/api/active-video?kind=poster"), ("GET", "/api/video-metadata?name=" + SAMPLE_VIDEO),
            ("POST", "/api/set-video-preview-state"), ("POST", "/api/delete-video"),
            ("POST", "/api/video-review"), ("POST", "/api/use-library-image"),
            ("POST", "/api/upload-image"), ("POST", "/api/discard-upload"), ("POST", "/api/generate"),
            ("POST", "/api/retry-recovered-queue"), ("POST", "/api/queue-run-next"),
            ("POST", "/api/cancel-queue-item"), ("POST", "/api/pause"), ("POST", "/api/resume"),
            ("POST", "/api/cancel"), ("POST", "/api/clear-queue"),
            ("POST", "/api/model-maintenance/begin"), ("POST", "/api/model-maintenance/end"),
            ("POST", "/api/run-state"), ("POST", "/api/clear-reviewed-runs"), ("POST", "/api/model-prefs"),
            ("GET", "/api/style-engines"), ("POST", "/api/assistant/analyze-image"),
            ("POST", "/api/analyze-cancel"), ("POST", "/api/assistant/prompt"),
            ("POST", "/api/assistant/loop/start"), ("POST", "/api/assistant/loop/latest"),
            ("POST", "/api/assistant/loop/clear"), ("POST", "/api/assistant/loop/state"),
            ("POST", "/api/assistant/loop/accept"), ("POST", "/api/assistant/loop/stop"),
            ("POST", "/api/style-save"), ("GET", "/api/style-folders"), ("GET", "/api/style-history"),
            ("GET", "/api/style-image?name=s/a.png"), ("GET", "/api/style-image-metadata?name=s/a.png"),
            ("POST", "/api/style-set-preview-state"), ("POST", "/api/style-delete"),
            ("GET", "/api/storage-policy"), ("POST", "/api/storage-policy/test"),
            ("POST", "/api/storage-policy/activate"), ("POST", "/api/storage-policy/rollback"),
        ]
        self.assertEqual(len(routes), 57)
        confirm = {"X-Qor-Image-Delete": "confirm", "X-Qor-Video-Delete": "confirm",
                   "X-Qor-Storage-Change": "confirm", "X-Qor-Upload-Discard": "confirm"}
        binary = {"/api/video", "/api/video-poster", "/api/active-video"}
        for method, path in routes:
            with self.subTest(method=method, path=path):
                status, headers, data = self.engine.request(
                    method, path, body={} if method == "POST" else None,
                    headers=dict(confirm, **{"X-Qor-Request-ID": "ab" * 16}))
                self.assertNotIn(status, (405, 428, 500))
                if path.split("?")[0] in binary:
                    self.assertEqual(status // 100, 2)
                    continue
                body = json.loads(data)
                self.assertIsInstance(body, dict)
                if status // 100 != 2:
                    self.assertNotEqual(body["error"], "The engine has no such route.")
                    self.assertEqual(body["requestId"], "ab" * 16)
        self.engine.wait_idle()
        status, body = self.engine.json("POST", "/api/no-such-route", {})
        self.assertEqual((status, body["error"]), (404, "The engine has no such route."))
        status, body = self.engine.json("GET", "/api/generate")
        self.assertEqual(status, 405)


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qor-engine-life-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, env_changes=None, app=APP):
        engine = EngineProcess(self.folder, env_changes, app)
        self.addCleanup(engine.stop)
        return engine

    def assert_port_closed(self, port):
        def refused():
            try:
                http.client.HTTPConnection("127.0.0.1", port, timeout=5).connect()
            except OSError:
                return True
            return False
        wait_until(refused, "the port to close")

    def test_closing_standard_input_stops_the_engine(self):
        engine = self.start().wait_ready()
        self.assertEqual(engine.request("GET", "/api/status")[0], 200)
        engine.proc.stdin.close()
        self.assertEqual(engine.proc.wait(timeout=DEADLINE), 0)
        self.assert_port_closed(engine.port)

    def test_shutdown_is_refused_while_busy_and_accepted_when_idle(self):
        engine = self.start().wait_ready()
        code, _ = engine.json("POST", "/api/generate", {"model": "qor-sketch", "prompt": "long",
                                                        "imageCount": 12, "runCount": 20})
        self.assertEqual(code, 200)
        engine.json("POST", "/api/pause", {})
        status, body = engine.json("POST", "/api/shutdown", {})
        self.assertEqual(status, 409)
        self.assertTrue(body["error"])
        engine.json("POST", "/api/cancel", {})
        engine.wait_idle()
        status, body = engine.json("POST", "/api/shutdown", {})
        self.assertEqual((status, body["ok"]), (200, True))
        self.assertEqual(engine.proc.wait(timeout=DEADLINE), 0)
        self.assert_port_closed(engine.port)

    def test_runs_pins_and_filing_survive_a_restart(self):
        engine = self.start().wait_ready()
        code, receipt = engine.json("POST", "/api/generate",
                                    {"model": "qor-sketch", "prompt": "kept", "imageCount": 3})
        self.assertEqual(code, 200, receipt)
        engine.wait_idle()
        _, runs = engine.json("GET", "/api/runs")
        filed, covered, removed = [image["name"] for image in runs["runs"][0]["models"][0]["images"]]
        self.assertEqual(engine.json("POST", "/api/run-state", {"runId": receipt["runId"], "pinned": True})[0], 200)
        self.assertEqual(engine.json("POST", "/api/image-review", {"name": filed, "reviewed": True})[0], 200)
        code, moved = engine.json("POST", "/api/set-preview-state", {"name": covered, "previewState": "covered"})
        self.assertEqual(code, 200, moved)
        _, before = engine.json("GET", "/api/runs")
        gallery = engine.status()["gallery"]
        engine.stop()
        state = os.path.join(engine.data_root, "state")
        self.assertEqual(sorted(os.listdir(state)), ["run-state.json"])
        with open(os.path.join(state, "run-state.json"), encoding="utf-8") as handle:
            document = json.load(handle)
        self.assertEqual((document["format"], document["schemaVersion"]), ("qor-run-state", 2))
        # An image whose file went while the engine was stopped is no longer listed.
        os.remove(os.path.join(engine.data_root, "media", *removed.split("/")))

        again = self.start().wait_ready()
        _, after = again.json("GET", "/api/runs")
        for model in before["runs"][0]["models"]:
            model["images"] = [image for image in model["images"] if image["name"] != removed]
        self.assertEqual(after, before)
        self.assertEqual(after["runs"][0]["pinned"], True)
        self.assertEqual([(image["name"], image["reviewed"]) for image in after["runs"][0]["models"][0]["images"]],
                         [(filed, True), (moved["name"], False)])
        self.assertEqual(again.status()["gallery"], [entry for entry in gallery if entry["name"] != removed])

    def test_a_run_state_it_cannot_read_is_set_aside_and_not_written_over(self):
        state = os.path.join(self.folder, "data", "state")
        for name, text in (("not JSON", "{\"runs\": ["),
                           ("a newer version", json.dumps({"format": "qor-run-state", "schemaVersion": 3,
                                                           "runs": [], "gallery": []})),
                           ("another format", json.dumps({"format": "qor-runs", "schemaVersion": 2,
                                                          "runs": [], "gallery": []}))):
            with self.subTest(name):
                os.makedirs(state, exist_ok=True)
                with open(os.path.join(state, "run-state.json"), "w", encoding="utf-8") as handle:
                    handle.write(text)
                engine = self.start().wait_ready()
                self.assertEqual(engine.json("GET", "/api/runs")[1], {"runs": []})
                with open(os.path.join(state, "run-state.json.unreadable"), encoding="utf-8") as handle:
                    self.assertEqual(handle.read(), text)
                self.assertEqual(engine.json("POST", "/api/generate", {"model": "qor-sketch", "prompt": "new"})[0], 200)
                engine.wait_idle()
                engine.stop()
                with open(os.path.join(state, "run-state.json"), encoding="utf-8") as handle:
                    self.assertEqual(len(json.load(handle)["runs"]), 1)
                shutil.rmtree(state)

    def test_the_build_id_covers_every_module_of_the_engine(self):
        source = os.path.join(self.folder, "source")
        shutil.copytree(os.path.dirname(APP), source, ignore=shutil.ignore_patterns("__pycache__"))
        built = lay_out_engine(os.path.join(self.folder, "built"), source)
        with open(built, "rb") as handle:
            built_id = hashlib.sha256(handle.read()).hexdigest()
        engine = self.start(app=built).wait_ready()
        self.assertEqual(engine.status()["engineBuildId"], built_id)
        engine.stop()
        # A changed module changes the id of the engine laid out again, and of a run from source.
        module = os.path.join(source, "standin", "status.py")
        with open(module, "a", encoding="utf-8") as handle:
            handle.write("# changed\n")
        rebuilt = lay_out_engine(os.path.join(self.folder, "rebuilt"), source)
        with open(rebuilt, "rb") as handle:
            rebuilt_id = hashlib.sha256(handle.read()).hexdigest()
        self.assertNotEqual(rebuilt_id, built_id)
        engine = self.start(app=os.path.join(source, "app.py")).wait_ready()
        self.assertEqual(engine.status()["engineBuildId"], rebuilt_id)
        engine.stop()
        # A built app.py never runs beside a module it does not name.
        shutil.copy(module, os.path.join(self.folder, "built", "standin", "status.py"))
        engine = self.start(app=built)
        self.assertNotEqual(engine.proc.wait(timeout=DEADLINE), 0)
        self.assertEqual(engine.proc.stdout.read(), b"")
        self.assertIn("standin/status.py", engine.log_text())

    def test_unusable_environment_stops_the_engine_at_once(self):
        for changes in ({"QOR_SESSION_TOKEN": None}, {"QOR_LOCAL_DATA_ROOT": None},
                        {"QOR_RUNTIME_SELECTION": "[1]"}, {"QOR_BACKEND_PORT": "70000"}):
            with self.subTest(changes=changes):
                engine = self.start(changes)
                self.assertNotEqual(engine.proc.wait(timeout=DEADLINE), 0)
                self.assertEqual(engine.proc.stdout.read(), b"")


if __name__ == "__main__":
    unittest.main()
