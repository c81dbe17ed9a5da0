"""Loopback stand-in for the company server, for the account client's tests.

Listeners (all on 127.0.0.1, free ports):
  main       HTTPS with a certificate for 127.0.0.1 and localhost from the test CA
  untrusted  HTTPS with a self-signed certificate no client trusts
  wronghost  HTTPS from the test CA, but for the name "wrong.invalid"
  expired    HTTPS from the test CA, with a certificate that has expired
  notyet     HTTPS from the test CA, with a certificate valid only from 2099
  http       plain HTTP

Built-in endpoints behave like a small server (/auth/login, /auth/model,
/auth/access/skp, /auth/password-change, content/kskp/manifest.json, the
published files and viewer/main/demo.kmodel with an ETag). A test makes its
own scenario with POST /_scenario {"routes": {"GET /path": [reply, ...]}} and
then uses the base address /s/<id>: its routes answer there (the n-th call
gets the n-th reply, the last one repeating), other paths fall back to the
built-in endpoints, and GET /_scenario/<id>/log lists what was received.

A reply: status, headers ([[name, value]]; "{https}", "{https_localhost}",
"{http}" and "{self}" become the scenario's base on that listener), body
(text) / body_b64 / body_fill {"byte", "count"}, delay (seconds before the
status line), chunks ([[delay, bytes]] sent before the rest), length (false:
no Content-Length, close at the end; a number: announce that many bytes),
close_after (bytes sent before the connection is dropped), if_none_match
(answer 304 when the request carries that ETag), endless {"prefix", "byte",
"count", "piece", "delay"} (the prefix, then the byte over and over in pieces
of "piece" bytes, "delay" seconds apart, until the client hangs up or
"count" bytes have gone; no Content-Length unless "length" gives one),
chunked (true: the body goes in chunked transfer coding). The log entry of
a scripted reply gets "sent": the body bytes written before the reply ended.

A scenario made with "real_models": true also lists the sample SketchUp
model (platform/sketchup-sdk/samples/sample-frame.kskp) as 24680AB/Sample
Frame with its SHA-256 and size, grants the code 24680AB, and serves
"demo_file" (a path: the sample's bake) as the demo model. Built in for every
scenario: the staff login "calvorin" ("staff horse"), the login "noid"
("correct horse") whose client id is blank, and the code 99999ZZ, granted
but in no project list. A reply with "builtin": true answers as the built-in
server would, after the reply's delay, cut after its close_after.

A scenario made with "server_folder": ROOT stands for the company server laid
out in that folder: POST /auth/login signs in the logins of
ROOT/Server/server_config.json (plain or environment-variable passwords), and
content/kskp/manifest.json lists what lies in its models folder (modelsRoot,
else ../Calvorin Models), computed afresh for every request.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import shutil
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCENARIOS = {}
LOCK = threading.Lock()
PORTS = {}
LAST_ACTIVITY = [time.monotonic()]

VIEWER_TOKEN = "tok-viewer"
PROJECT_TOKEN = "tok-project"
PUBLISHED = {
    "12345AB/Main Model.kskp": b"KSKP" + bytes(range(256)) * 1200,
    "7654321/Main.kskp": b"KSKP-second" * 100,
}
STAFF_TOKEN = "tok-staff"
NOID_TOKEN = "tok-noid"
HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_PATH = "24680AB/Sample Frame.kskp"


def sample_model():
    with open(os.path.join(HERE, "..", "..", "platform", "sketchup-sdk", "samples", "sample-frame.kskp"), "rb") as f:
        return f.read()


DEMO = b"CKMODEL1" + b"demo-model-body" * 40000
DEMO_ETAG = '"demo-v1"'


def manifest(sc=None):
    models = {}
    if sc and sc.get("real_models"):
        data = sample_model()
        models["24680AB/Sample Frame"] = {
            "code": "24680AB", "displayName": "Sample Frame", "file": SAMPLE_PATH,
            "sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data), "publishedAtUnix": 1710000000,
            "sourceName": "Sample Frame.skp", "scenes": ["Overview", "Erection", "Grid"]}
    for path, data in PUBLISHED.items():
        code = path.split("/")[0]
        models[code + "/Main"] = {
            "code": code,
            "displayName": "Project " + code,
            "file": path,
            "sha256": hashlib.sha256(data).hexdigest(),
            "bytes": len(data),
            "publishedAtUnix": 1700000000,
            "sourceName": "Main.skp",
            "scenes": ["Overview", "Erection"],
        }
    return {"formatVersion": 2, "models": models}


JOB_CODE = __import__("re").compile(r"^(?:[0-9]{5}[0-9A-Z]{2}|[0-9]{8})$")


def folder_config(root):
    try:
        with open(os.path.join(root, "Server", "server_config.json"), "rb") as f:
            value = json.loads(f.read().decode("utf-8"))
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def folder_models(root):
    models_root = folder_config(root).get("modelsRoot")
    if not isinstance(models_root, str) or not models_root.strip():
        models_root = "../Calvorin Models"
    models_root = models_root.strip()
    if models_root.startswith("/"):
        return os.path.normpath(models_root)
    return os.path.normpath(os.path.join(root, "Server", models_root))


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def folder_manifest(root):
    models = {}
    folder = folder_models(root)
    try:
        codes = sorted(os.listdir(folder))
    except OSError:
        codes = []
    for name in codes:
        code = name.strip().upper()
        path = os.path.join(folder, name)
        if not JOB_CODE.match(code) or not os.path.isdir(path):
            continue
        entries = sorted(os.listdir(path))
        for entry in entries:
            full = os.path.join(path, entry)
            stem, dot, ext = entry.rpartition(".")
            if not dot or not stem or ext.lower() != "kskp" or entry[0] in ".~" or not os.path.isfile(full):
                continue
            st = os.stat(full)
            if st.st_size == 0:
                continue
            item = {"code": code, "displayName": stem, "file": name + "/" + entry, "sha256": file_sha256(full),
                    "bytes": st.st_size, "publishedAtUnix": int(st.st_mtime), "sourceName": entry, "scenes": []}
            for other in entries:
                baked = os.path.join(path, other)
                if other.lower() == (stem + ".kmodel").lower() and os.path.isfile(baked) and os.path.getsize(baked):
                    bs = os.stat(baked)
                    item.update({"bakedFile": name + "/" + other, "bakedSha256": file_sha256(baked),
                                 "bakedBytes": bs.st_size, "bakedAtUnix": int(bs.st_mtime)})
                    break
            models[code + "/" + stem] = item
    return {"formatVersion": 2, "models": models}


def folder_builtin(sc, method, path, headers, body):
    """The answers of a scenario standing for a server folder, or None."""
    root = sc["server_folder"]
    js = [("Content-Type", "application/json")]
    if method == "POST" and path == "/auth/login":
        try:
            req = json.loads(body) if body else {}
        except ValueError:
            req = {}
        login = folder_config(root).get("clients", {}).get(req.get("clientId", ""))
        secret = None
        if isinstance(login, dict):
            if isinstance(login.get("password"), str):
                secret = login["password"]
            elif isinstance(login.get("passwordEnvironmentVariable"), str):
                secret = os.environ.get(login["passwordEnvironmentVariable"])
        if secret is None or req.get("password") != secret:
            return 401, js, json.dumps({"error": "Wrong login id or password."}).encode()
        token = "folder-" + secrets.token_hex(16)
        with LOCK:
            sc.setdefault("tokens", set()).add(token)
        return 200, js, json.dumps({"success": True, "token": token, "clientId": req["clientId"],
                                    "displayName": login.get("displayName", req["clientId"]),
                                    "expiresAtUnix": 1893456000, "bundleIds": []}).encode()
    if method == "GET" and path == "/content/kskp/manifest.json":
        auth = headers.get("authorization", "")
        with LOCK:
            known = auth.startswith("Bearer ") and auth[7:] in sc.get("tokens", set())
        if not known:
            return 401, [], b""
        return 200, js, json.dumps(folder_manifest(root)).encode()
    return None


def builtin(method, path, headers, body, sc=None):
    """The small server's own answer: (status, headers, body bytes)."""
    auth = headers.get("authorization", "")
    js = [("Content-Type", "application/json")]

    def reply(status, obj):
        return status, js, json.dumps(obj).encode()

    try:
        req = json.loads(body) if body else {}
    except ValueError:
        req = {}
    if method == "POST" and path == "/auth/login":
        if req.get("clientId") == "viewer" and req.get("password") == "correct horse":
            return reply(200, {"success": True, "token": VIEWER_TOKEN, "clientId": "viewer",
                               "displayName": "Viewer Account", "expiresAtUnix": 1893456000,
                               "bundleIds": ["bundle-a", "bundle-b"]})
        if req.get("clientId") == "calvorin" and req.get("password") == "staff horse":
            return reply(200, {"success": True, "token": STAFF_TOKEN, "clientId": "calvorin",
                               "displayName": "Calvorin Structures", "expiresAtUnix": 1893456000, "bundleIds": []})
        if req.get("clientId") == "noid" and req.get("password") == "correct horse":
            return reply(200, {"success": True, "token": NOID_TOKEN, "clientId": "   ",
                               "displayName": "No Login Id", "expiresAtUnix": 0, "bundleIds": []})
        return reply(401, {"error": "Wrong login id or password."})
    if method == "POST" and path == "/auth/model":
        if req.get("modelCode") in ("12345AB", "99999ZZ") or (
                sc and sc.get("real_models") and req.get("modelCode") == "24680AB"):
            return reply(200, {"success": True, "token": PROJECT_TOKEN})
        return reply(200, {"success": True, "token": ""})
    if method == "POST" and path in ("/auth/access/skp", "/auth/password-change"):
        if auth not in ("Bearer " + VIEWER_TOKEN, "Bearer " + STAFF_TOKEN, "Bearer " + NOID_TOKEN):
            return reply(401, {"success": False, "error": "Sign in first."})
        if path == "/auth/password-change" and len(req.get("newPassword", "")) < 8:
            return reply(400, {"success": False, "error": "  That password is too short.  "})
        return reply(200, {"success": True})
    if method == "GET" and path.startswith("/content/kskp/"):
        if auth not in ("Bearer " + t for t in (VIEWER_TOKEN, PROJECT_TOKEN, STAFF_TOKEN, NOID_TOKEN)):
            return 401, [], b""
        rest = path[len("/content/kskp/"):]
        if rest == "manifest.json":
            return reply(200, manifest(sc))
        from urllib.parse import unquote_to_bytes
        name = unquote_to_bytes(rest).decode("utf-8", "replace")
        if name in PUBLISHED:
            return 200, [("Content-Type", "application/octet-stream")], PUBLISHED[name]
        if sc and sc.get("real_models") and name == SAMPLE_PATH:
            return 200, [("Content-Type", "application/octet-stream")], sample_model()
        return 404, [], b""
    if method == "GET" and path == "/viewer/main/demo.kmodel":
        demo = DEMO
        if sc and sc.get("demo_file"):
            with open(sc["demo_file"], "rb") as f:
                demo = f.read()
        etag = '"demo-' + hashlib.sha256(demo).hexdigest()[:16] + '"' if demo is not DEMO else DEMO_ETAG
        if headers.get("if-none-match") == etag:
            return 304, [("ETag", etag)], b""
        return 200, [("ETag", etag)], demo
    return 404, [("Content-Type", "text/plain")], b"not here"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KivoroTestServer"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def base(self, scenario_id, which):
        host = "localhost" if which == "https_localhost" else "127.0.0.1"
        scheme = "http" if which == "http" else "https"
        port = PORTS["http" if which == "http" else "main"]
        if which == "self":
            scheme = "http" if self.server.listener == "http" else "https"
            port = PORTS[self.server.listener]
        return "%s://%s:%d/s/%s" % (scheme, host, port, scenario_id)

    def handle_any(self, method):
        LAST_ACTIVITY[0] = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        headers = {k.lower(): v for k, v in self.headers.items()}
        if path == "/_scenario" and method == "POST":
            sid = secrets.token_hex(8)
            asked = json.loads(body or b"{}")
            with LOCK:
                SCENARIOS[sid] = {"routes": asked.get("routes", {}), "calls": {}, "log": [],
                                  "server_folder": asked.get("server_folder"),
                                  "real_models": bool(asked.get("real_models")), "demo_file": asked.get("demo_file")}
            return self.send_plain(200, [("Content-Type", "application/json")], json.dumps({"id": sid}).encode())
        if path.startswith("/_scenario/") and path.endswith("/log"):
            sid = path.split("/")[2]
            with LOCK:
                log = json.dumps(SCENARIOS.get(sid, {}).get("log", [])).encode()
            return self.send_plain(200, [("Content-Type", "application/json")], log)
        sid = None
        rest = path
        if path.startswith("/s/"):
            parts = path.split("/", 3)
            sid = parts[2]
            rest = "/" + (parts[3] if len(parts) > 3 else "")
        plan = None
        folder = None
        scenario = None
        if sid is not None:
            with LOCK:
                sc = SCENARIOS.get(sid)
                if sc is None:
                    return self.send_plain(404, [], b"no such scenario")
                scenario = sc
                entry = {"method": method, "path": rest, "listener": self.server.listener,
                         "headers": [[k, v] for k, v in self.headers.items()],
                         "body": body.decode("utf-8", "replace")}
                sc["log"].append(entry)
                replies = sc["routes"].get(method + " " + rest)
                if replies:
                    n = sc["calls"].get(method + " " + rest, 0)
                    sc["calls"][method + " " + rest] = n + 1
                    plan = replies[min(n, len(replies) - 1)]
                if sc.get("server_folder"):
                    folder = sc
        if plan is None and folder is not None:
            answer = folder_builtin(folder, method, rest, headers, body)
            if answer is not None:
                return self.send_plain(*answer)
        if plan is None:
            status, hdrs, data = builtin(method, rest, headers, body, scenario)
            return self.send_plain(status, hdrs, data)
        if plan.get("builtin"):
            status, hdrs, data = builtin(method, rest, headers, body, scenario)
            plan = dict(plan, status=status, headers=hdrs, body_bytes=data)
        self.send_scripted(plan, sid, headers, entry)

    def send_plain(self, status, headers, data):
        self.send_scripted({"status": status, "headers": headers, "body_bytes": data}, None, {})

    def send_scripted(self, plan, sid, req_headers, entry=None):
        sent = [0]
        try:
            self.send_body(plan, sid, req_headers, sent)
        finally:
            if entry is not None:
                with LOCK:
                    entry["sent"] = sent[0]

    def send_body(self, plan, sid, req_headers, sent):
        status = plan.get("status", 200)
        data = plan.get("body_bytes")
        if data is None:
            if "body_b64" in plan:
                data = base64.b64decode(plan["body_b64"])
            elif "body_fill" in plan:
                data = plan["body_fill"]["byte"].encode() * plan["body_fill"]["count"]
            else:
                data = plan.get("body", "").encode()
        headers = []
        for name, value in plan.get("headers", []):
            for key in ("https_localhost", "https", "http", "self"):
                if sid is not None:
                    value = value.replace("{" + key + "}", self.base(sid, key))
            headers.append((name, value))
        inm = plan.get("if_none_match")
        if inm is not None and req_headers.get("if-none-match") == inm:
            status, data = 304, b""
        if plan.get("delay"):
            time.sleep(plan["delay"])
        endless = plan.get("endless")
        chunked = bool(plan.get("chunked"))
        length = plan.get("length", False if endless else True)
        if chunked:
            length = None
        lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("Status",))[0])]
        lines += ["%s: %s" % h for h in headers]
        if length is True:
            lines.append("Content-Length: %d" % len(data))
        elif length is not False and length is not None:
            lines.append("Content-Length: %d" % int(length))
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        if length is False or "close_after" in plan:
            lines.append("Connection: close")
            self.close_connection = True
        def put(piece):
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            sent[0] += len(piece)

        try:
            self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
            self.wfile.flush()
            if endless:
                count = int(endless.get("count", 1 << 30))
                size = int(endless.get("piece", 65536))
                prefix = endless.get("prefix", "").encode()
                filler = endless.get("byte", "x").encode() * size
                if prefix:
                    put(prefix)
                while sent[0] < count:
                    if endless.get("delay"):
                        self.wfile.flush()
                        time.sleep(endless["delay"])
                    put(filler[: count - sent[0]])
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                self.close_connection = True
                return
            if "close_after" in plan:
                data = data[: plan["close_after"]]
            pos = 0
            for delay, count in plan.get("chunks", []):
                if delay:
                    time.sleep(delay)
                put(data[pos:pos + count])
                self.wfile.flush()
                pos += count
            if data[pos:] or not chunked:
                put(data[pos:])
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
            return
        if "close_after" in plan:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, listener, context):
        self.listener = listener
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one stalled
        # client never holds up the others.
        request.settimeout(120)
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            super().finish_request(request, client_address)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError, socket.timeout, OSError):
            pass


def tls(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state", required=True)
    ap.add_argument("--idle-exit", type=float, default=7200.0)
    ap.add_argument("--watch-pid", type=int, default=0, help="stop when this process is gone")
    args = ap.parse_args()
    st = args.state
    servers = {
        "main": Server("main", tls(os.path.join(st, "server.pem"), os.path.join(st, "server.key"))),
        "untrusted": Server("untrusted", tls(os.path.join(st, "untrusted.pem"), os.path.join(st, "untrusted.key"))),
        "wronghost": Server("wronghost", tls(os.path.join(st, "wronghost.pem"), os.path.join(st, "wronghost.key"))),
        "expired": Server("expired", tls(os.path.join(st, "expired.pem"), os.path.join(st, "expired.key"))),
        "notyet": Server("notyet", tls(os.path.join(st, "notyet.pem"), os.path.join(st, "notyet.key"))),
        "http": Server("http", None),
    }
    for name, srv in servers.items():
        PORTS[name] = srv.server_address[1]
        threading.Thread(target=srv.serve_forever, name=name, daemon=True).start()
    env = [
        "KIVORO_TEST_HTTPS_URL=https://127.0.0.1:%d" % PORTS["main"],
        "KIVORO_TEST_HTTPS_LOCALHOST_URL=https://localhost:%d" % PORTS["main"],
        "KIVORO_TEST_HTTPS_CA=%s" % os.path.join(st, "ca.pem"),
        "KIVORO_TEST_HTTPS_UNTRUSTED_URL=https://127.0.0.1:%d" % PORTS["untrusted"],
        "KIVORO_TEST_HTTPS_WRONG_HOST_URL=https://127.0.0.1:%d" % PORTS["wronghost"],
        "KIVORO_TEST_HTTPS_EXPIRED_URL=https://127.0.0.1:%d" % PORTS["expired"],
        "KIVORO_TEST_HTTPS_NOT_YET_VALID_URL=https://127.0.0.1:%d" % PORTS["notyet"],
        "KIVORO_TEST_HTTP_URL=http://127.0.0.1:%d" % PORTS["http"],
    ]
    tmp = os.path.join(st, "https.env.tmp")
    with open(tmp, "w") as f:
        f.write("\n".join(env) + "\n")
    os.replace(tmp, os.path.join(st, "https.env"))
    # Stops by itself when nobody has asked anything for a long time, or when
    # the test program that started it is gone.
    while time.monotonic() - LAST_ACTIVITY[0] < args.idle_exit:
        time.sleep(1)
        if args.watch_pid:
            try:
                os.kill(args.watch_pid, 0)
            except ProcessLookupError:
                shutil.rmtree(st, ignore_errors=True)
                break
    sys.exit(0)


if __name__ == "__main__":
    main()
