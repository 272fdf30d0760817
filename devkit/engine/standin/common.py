"""What every part of the engine shares: the refusal that becomes the error body, the reply
that is not a plain 200 JSON document, the log, fresh ids and the readers of request members."""

import json
import secrets
import sys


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


def json_reply(value, status=200):
    return Reply(status, json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8"),
                 "application/json")


def log(line):
    print(f"[engine] {line}", file=sys.stderr, flush=True)


def new_id(prefix):
    return f"{prefix}-{secrets.token_hex(8)}"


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
