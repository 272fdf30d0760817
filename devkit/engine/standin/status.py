"""The status document: who the engine is (application, API version, capabilities, build and
runtime selection), which the supervisor checks before it trusts an engine, and the state of the
queue, previews and drive, which the page polls every second."""

APPLICATION_ID = "com.tessaline.qorvane.standalone"
API_VERSION = 6
SURFACE = "desktop"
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


def status_document(engine):
    g = engine.generation
    active = g.active
    status = g.current_status()
    queued = [item for item in g.queue if item["status"] in ("queued", "paused")]
    model, completed, total, index = g.batch_counts()
    policy = engine.storage.policy
    return {
        "application": APPLICATION_ID,
        "apiVersion": API_VERSION,
        "surface": SURFACE,
        "engineBuildId": engine.build_id,
        "runtimeSelection": engine.selection,
        "capabilities": list(CAPABILITIES),
        "status": status,
        "workerActive": active is not None,
        "queueItems": [g.public_item(item) for item in g.queue],
        "model": model,
        "failedModel": g.failed_model,
        "mediaType": "image",
        "batchCompleted": completed,
        "batchCount": total,
        "batchIndex": index,
        "stage": active["stage"] if active else status,
        "stageCompleted": active["stageCompleted"] if active else 0,
        "stageTotal": active["stageTotal"] if active else 0,
        "queuedBatchCount": len({item["batchNumber"] for item in queued}),
        "error": g.error,
        "gallery": list(engine.runs.gallery),
        "terminalOutcomes": list(g.outcomes),
        "logs": list(g.logs),
        "scheduler": {"activeWorkers": [{
            "role": "exclusive", "outputIdentity": active["queueItemId"],
            "runtimeFamily": "stand-in"}] if active else []},
        "npu": {"phase": "active" if active else "idle"},
        "queueAppendable": True,
        "queuePausable": status == "running",
        "queueResumable": g.paused,
        "retryAvailable": False,
        "recoveryPending": False,
        "request": g.last_request,
        "seedBase": g.queue[0]["seed"] if g.queue else None,
        "outputReady": g.output is not None,
        "outputStamp": g.output_stamp,
        "previewReady": g.preview is not None,
        "previewStamp": g.preview_stamp,
        "analysisActive": engine.styles.analysis_cancel is not None,
        "maintenanceModels": sorted(set(g.leases.values())),
        "drive": {"ready": True, "state": "ready",
                  "mode": policy["mode"] if policy else "default",
                  "mirrorMode": policy["mirrorMode"] if policy else "off",
                  "bypassed": False},
    }
