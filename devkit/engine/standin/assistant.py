"""The prompt assistant: one proposal per model with how well it fits a stand-in encoder's
token count, after a short wait that the caller may cancel; and the Refine loops, whose stand-in
judge always asks for sharper focus."""

import math
import threading

from standin.common import ApiError, new_id, text_member

PROMPT_SECONDS = 0.3
PROMPT_TOKEN_LIMIT = 77


def measured_fit(prompt):
    """A stand-in encoder count: a word and a quarter per token, against a CLIP-sized limit."""
    tokens = math.ceil(len(prompt.split()) * 1.28)
    truncated = tokens > PROMPT_TOKEN_LIMIT
    return {"status": "truncated" if truncated else "fits", "encoders": [
        {"encoder": "clip-l", "tokens": tokens, "limit": PROMPT_TOKEN_LIMIT,
         "truncated": truncated}]}


class Assistant:
    def __init__(self, cond):
        self.cond = cond
        self.prompt_cancels = {}  # request id -> the event that ends its wait
        self.loops = []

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

    def latest_loop(self):
        return {"ok": True, "loop": self.loops[-1] if self.loops else None, "recoveryPending": False}

    def clear_loops(self):
        cleared = len(self.loops)
        self.loops.clear()
        return {"ok": True, "cleared": cleared}
