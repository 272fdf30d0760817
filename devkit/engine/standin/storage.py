"""The storage policy: checking a chosen storage folder (and its mirror), activating it with one
step of rollback, and the policy file that keeps it across restarts. Created media still goes to
the data root whatever the policy says."""

import json
import os

from standin.common import ApiError, log
from standin.media import write_json_file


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


class StoragePolicy:
    def __init__(self, policy_path, media_root):
        self.policy_path = policy_path
        self.media_root = media_root
        self.policy = None
        self.previous_policy = None
        if policy_path and os.path.isfile(policy_path):
            try:
                with open(policy_path, "r", encoding="utf-8") as handle:
                    detail, policy = check_policy(json.load(handle))
                if detail is None:
                    self.policy = policy
            except (OSError, ValueError):
                log("ignoring an unreadable storage policy file")

    def status(self):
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

    def store(self):
        if not self.policy_path:
            return
        if self.policy is None:
            if os.path.exists(self.policy_path):
                os.remove(self.policy_path)
        else:
            write_json_file(self.policy_path, self.policy)

    def test(self, body):
        detail, policy = check_policy(body)
        if detail is not None:
            return {"ok": False, "detail": detail, "state": "invalid", "root": None, "policy": body}
        return {"ok": True, "detail": "The storage folder is ready.", "state": "ready",
                "root": policy["storageRoot"], "policy": policy}

    def activate(self, body):
        detail, policy = check_policy(body)
        if detail is not None:
            raise ApiError(400, detail)
        self.previous_policy, self.policy = (self.policy or {"mode": "default"}), policy
        self.store()
        return self.status()

    def rollback(self):
        if self.previous_policy is None:
            raise ApiError(409, "No earlier storage policy is available.")
        previous = self.previous_policy
        self.policy = None if previous.get("mode") == "default" else previous
        self.previous_policy = None
        self.store()
        return dict(self.status(), ok=True)
