"""The generation queue and its worker: requests become queue items, one worker thread
"generates" their images step by step (a preview each step, a saved PNG with its record at the
end), and the queue can be paused, resumed, cancelled, reordered and cleared. A model under
maintenance is kept out of it. Everything here runs under the engine's one lock."""

import hashlib
import threading
import time
import traceback

from standin.common import ApiError, integer_member, log, new_id, text_member
from standin.images import render_png, with_record
from standin.media import resolve_below, write_media
from standin.models import DEFAULT_STEPS

IDLE_STATES = ("idle", "failed", "complete", "cancelled")
FINISHED_ITEM_STATES = ("complete", "failed", "cancelled")

# Small and quick on purpose: a default image takes about 0.4 s, long enough for a poll
# to see it run, short enough for tests.
STEP_SECONDS = 0.1
LOG_KEEP = 200
OUTCOME_KEEP = 50


class Generation:
    def __init__(self, cond, models, runs, media_root):
        self.cond = cond
        self.models = models
        self.runs = runs
        self.media_root = media_root
        self.queue = []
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
        self.leases = {}  # maintenance lease -> the model it keeps out of the queue
        self.stopping = False

    def start(self):
        threading.Thread(target=self.work, name="generation-worker", daemon=True).start()

    def stop(self):
        """The worker ends when it next looks for work; the caller holds the lock."""
        self.stopping = True
        self.cond.notify_all()

    def note(self, line):
        self.logs.append(line)
        del self.logs[:-LOG_KEEP]
        log(line)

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
            self.runs.add(run)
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
        self.runs.record_image(item, name, stamp, seconds)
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

    # ---- maintenance -------------------------------------------------------------------

    def begin_maintenance(self, body):
        model_id = body.get("modelId")
        if not isinstance(model_id, str) or not model_id:
            raise ApiError(400, "Select a valid installed model.")
        if model_id in self.leases.values():
            raise ApiError(409, "Model maintenance is already active for this model.")
        busy = self.active is not None and self.active["model"] == model_id
        if busy or any(item["model"] == model_id and item["status"] == "queued" for item in self.queue):
            raise ApiError(409, "The model is still queued or generating. Wait for it to finish.")
        lease = new_id("lease")
        self.leases[lease] = model_id
        return {"ok": True, "lease": lease, "modelId": model_id}

    def end_maintenance(self, body):
        lease = body.get("lease")
        if self.leases.pop(lease, None) is None:
            raise ApiError(404, "The model maintenance lease is unknown.")
        return {"ok": True, "released": True}
