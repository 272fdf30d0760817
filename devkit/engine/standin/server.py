"""HTTP serving on 127.0.0.1: HTTP/1.1 with keep-alive, the session credential checked before
anything else, the confirm headers and body limits, and every refusal as the engine error body.
It ends when asked to shut down or when its lifetime pipe closes."""

import hmac
import http.client
import json
import os
import secrets
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from standin.common import ApiError, Reply, json_reply, log
from standin.routes import CONFIRM_HEADERS, RAW_BODY_ROUTES, build_routes

JSON_BODY_LIMIT = 4 * 1024 * 1024
MAX_HEADERS = 100  # the limits of the standard header reader
MAX_HEADER_LINE = 65536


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
