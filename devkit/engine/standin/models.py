"""The models the stand-in offers: two image models, a video model that never generates, and one
model of each LoRA converter family with the contract and graph fingerprint a development build
of the studio accepts; and the preferences the user may change on them."""

import hashlib

from standin.common import ApiError

DEFAULT_STEPS = 4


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


def development_graph_fingerprint(model_id):
    """The graph fingerprint a development build of the studio expects of a converter family's model."""
    return hashlib.sha256(f"qor development graph {model_id}".encode()).hexdigest()


def set_model_preferences(models, body):
    model = models.get(body.get("model"))
    if model is None:
        raise ApiError(404, "Select an installed model.")
    for key, kind in (("favorite", bool), ("hidden", bool), ("notes", str), ("displayName", str)):
        if key in body:
            if not isinstance(body[key], kind):
                raise ApiError(400, f"{key} has the wrong type.")
            model[key] = body[key]
            if key == "displayName" and not body[key]:
                model[key] = model["originalName"]
    return {"ok": True, "models": models}
