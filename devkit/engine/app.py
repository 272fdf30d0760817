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

This file reads the environment and starts the engine; its parts are the modules of the
"standin" package beside it. The engine build id is the SHA-256 of this file as the build lays it
out, with the digest of every one of those modules in it (standin/build_id.py).
"""

import http.client
import json
import os
import sys
import threading

# The parts live beside this file. An interpreter told not to put the script's folder on the
# import path (-P, PYTHONSAFEPATH) must still find them.
HERE = os.path.dirname(os.path.realpath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from standin.build_id import engine_build_id  # noqa: E402 (the path above comes first)
from standin.common import log  # noqa: E402
from standin.engine import Engine  # noqa: E402
from standin.server import EngineServer, read_headers, watch_lifetime_pipe  # noqa: E402

DEFAULT_PORT = 7866
NO_SELECTION = {"fingerprint": "no-external-runtime-v1", "registryGeneration": None}

# The digest of each module beside this file, written here by the build.
PINNED_MODULES = None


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
    build_id = engine_build_id(os.path.realpath(__file__), PINNED_MODULES)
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
            engine.generation.stop()
        server.server_close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
