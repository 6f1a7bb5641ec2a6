#!/usr/bin/env python3
"""Local HTTPS server for the tests: a file server with Range support and
fault modes, and a fake store that speaks the store's pages.

Started by the tests (tests/support/test_server/test_server.hpp) as a child
process. It makes a throw-away CA and a server certificate for 127.0.0.1 in
--cert-dir, listens on 127.0.0.1 on a free port and prints one line of JSON,
{"port": N, "ca_file": "..."}, when it is ready. It ends when its standard
input closes (the test process went away) or on SIGTERM.

It never writes a request line, query or body to its output: queries carry
passwords and session secrets.

Paths:
  /                          the store's site root (a small HTML page)
  /files/<relative path>     files under --files-root, with Range
  /downloads/<name>          files under --files-root/downloads (the
                             self-update feed: latest.json and releases)
  /dlg/cart/downloadvm.php   the direct-download page of a library (?d=CODE)
  /shipvault/api/1.0/<page>  the store's pages
  /__control/...             the tests' control interface (not recorded)

Control (JSON in and out):
  GET  /__control/ping               {"ok": true}
  GET  /__control/requests           every request seen, oldest first
  POST /__control/requests/clear
  POST /__control/faults             add a rule (see Fault rules below)
  POST /__control/faults/clear
  GET  /__control/store              the store's accounts and libraries
  POST /__control/store              replace them (same shape); also forgets
                                     codes, verified sessions and log frames
                                     (an account's "otp", when set, is the
                                     one-time code it always gets)
  GET  /__control/otp?ai=AUTHY_ID    {"otp": current one-time code or null}
  GET  /__control/log_frames         support-log frames received
  POST /__control/release            ends every stall now
  GET  /__control/concurrency        {"max": {path: most requests at once},
                                      "now": {path: requests being answered}}
  POST /__control/concurrency/clear  forgets the maxima

Fault rules: {"path": "/files/a.bin", "mode": ..., "times": 1, ...}; "path"
may be "*" for any path, "times" -1 means every request. Rules are tried in
the order added; a rule applies to the next matching requests, then expires.
Modes:
  status       {"status": 503, "body": "", "content_type": "text/plain"}
  reply        {"status": 200, "reason": "...", "body": "...", "body_b64": "...",
                "content_type": "...", "headers": {"Name": "value"}}
  redirect     {"status": 302, "location": "https://... or /path"};
               "{base}" in location becomes https://127.0.0.1:PORT
  stall        no answer at all until released or "seconds" (default 300),
               then the connection closes
  delay        the real answer after "delay_ms" ms (a distant server)
  stall_after  the real head and "after" bytes of the body, then stall
  hold_after   the real head and "after" bytes of the body, then the rest
               once released (or after "seconds", default 300)
  close_after  the real head and "after" bytes of the body, then close
  wrong_length the real head with Content-Length = real + "delta", at most
               the real bytes, then close
  trickle      the real answer in "chunk" bytes every "delay_ms" ms
  ignore_range a file answered 200 and whole, whatever Range says
  corrupt      a file's bytes changed (every byte + 1), same length
  pass         answered normally; only uses up the rule's turn (so "pass"
               then "status" fails the second request)
"""

import argparse
import base64
import html
import http.server
import json
import os
import re
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from file_digest import digests  # noqa: E402

API_PREFIX = "/shipvault/api/1.0/"
CONTROL_PREFIX = "/__control/"
MAX_RECORDED_BODY = 1 << 20
CORRUPT_TABLE = bytes((i + 1) & 0xFF for i in range(256))

# Query keys of each store page, in wire order.
PAGE_KEYS = {
    "login.php": ["u", "p"],
    "resendotp.php": ["ai", "sk", "user"],
    "verifyauthycode.php": ["otp", "ai", "sk", "user"],
    "libs.php": ["u", "sk", "user"],
    "update.php": ["p", "f", "sk", "user"],
    "service.php": ["d", "f", "renew", "s", "sk", "user"],
    "cover.php": ["pn"],
    "logfile.php": ["sk", "user"],
}
PAGE_METHOD = {"logfile.php": "POST"}

BOUNDARY_RE = re.compile(r"multipart/form-data; boundary=([0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16})")


def default_store():
    """Two accounts: alice signs in with her password alone, bob also needs
    a one-time code. Passwords hold characters that need form encoding."""
    return {
        "accounts": [
            {
                "username": "alice@example.com",
                "password": "p&ss=w+rd %#/~*é",
                "user_id": 1001,
                "firstname": "Alice",
                "secret": secrets.token_hex(16),
                "two_factor": False,
                "authy_id": "",
                "phone": "",
                "points": 12,
                "libraries": [101, 102],
            },
            {
                "username": "bob@example.com",
                "password": "bob password",
                "user_id": 1002,
                "firstname": "Bob",
                "secret": secrets.token_hex(16),
                "two_factor": True,
                "authy_id": "88001",
                "phone": "+44 ***** **012",
                "points": 0,
                "libraries": [101],
            },
        ],
        "libraries": [
            {
                "prod_num": 101,
                "prod_name": "Velvet Strings",
                "date": 1700000000,
                "serial_no": "VS-1111-2222",
                "download_code": "DLC-101",
                "prod_version": "1.2.0",
                "discontinued": 0,
                "display_version": "1.2",
                "nicnt_name": "Velvet Strings.nicnt",
                "change_log": "Fixes",
                "files": [],
                "updates": [],
            },
            {
                "prod_num": 102,
                "prod_name": "Amber Keys",
                "date": 1690000000,
                "serial_no": "",
                "download_code": "DLC-102",
                "prod_version": "2.0.0",
                "discontinued": 0,
                "display_version": "2.0",
                "nicnt_name": "Amber Keys.nicnt",
                "change_log": "",
                "files": [],
                "updates": [],
            },
        ],
    }


class State:
    def __init__(self, files_root):
        self.lock = threading.Lock()
        self.files_root = os.path.realpath(files_root)
        self.requests = []
        self.faults = []
        self.store = default_store()
        self.otps = {}  # authy_id -> current code
        self.verified = set()  # user_ids that passed the code since login
        self.log_frames = []
        self.boundaries = set()
        self.stall_generation = 0
        self.stall_cond = threading.Condition(self.lock)
        self.base = ""
        self.in_flight = {}  # path -> requests being answered now
        self.max_in_flight = {}  # path -> most of them at once

    def enter(self, path):
        with self.lock:
            now = self.in_flight.get(path, 0) + 1
            self.in_flight[path] = now
            self.max_in_flight[path] = max(now, self.max_in_flight.get(path, 0))

    def leave(self, path):
        with self.lock:
            self.in_flight[path] -= 1

    def take_fault(self, method, path):
        with self.lock:
            for rule in self.faults:
                if rule.get("path", "*") not in ("*", path):
                    continue
                if "method" in rule and rule["method"] != method:
                    continue
                times = rule.get("times", 1)
                if times == 0:
                    continue
                if times > 0:
                    rule["times"] = times - 1
                return dict(rule)
        return None

    def stall(self, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            generation = self.stall_generation
            while self.stall_generation == generation:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.stall_cond.wait(left)


class Response:
    """A status, headers and a body held in memory or read from a file
    range as it is sent (large files never sit in memory)."""

    def __init__(self, status, body=b"", content_type="text/plain", headers=None, reason=None):
        self.status = status
        self.reason = reason
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.file = None  # (path, start, length, translate table or None)
        self.headers = list(headers or [])
        if content_type:
            self.headers.insert(0, ("Content-Type", content_type))

    @classmethod
    def from_file(cls, status, path, start, length, content_type, headers, table=None):
        r = cls(status, b"", content_type, headers)
        r.file = (path, start, length, table)
        return r

    def length(self):
        return self.file[2] if self.file else len(self.body)

    def chunks(self, limit, size=1 << 20):
        """The first `limit` bytes of the body in pieces of at most `size`."""
        if self.file is None:
            for start in range(0, min(limit, len(self.body)), size):
                yield self.body[start:min(start + size, limit)]
            return
        path, start, length, table = self.file
        left = min(limit, length)
        with open(path, "rb") as f:
            f.seek(start)
            while left > 0:
                piece = f.read(min(size, left))
                if not piece:
                    return
                left -= len(piece)
                yield piece.translate(table) if table else piece


def new_otp(account):
    """An account's next one-time code: its fixed "otp" when it has one
    (the demo prints it), else a fresh random code."""
    fixed = account.get("otp")
    return fixed if isinstance(fixed, str) and fixed else "%06d" % secrets.randbelow(1000000)


def json_response(value, status=200):
    return Response(status, json.dumps(value), "application/json")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VkcmTestServer/1.0"

    def log_message(self, fmt, *args):  # queries carry secrets: never print them
        pass

    def log_error(self, fmt, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def do_GET(self):
        self.handle_any("GET")

    def do_HEAD(self):
        self.handle_any("HEAD")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        n = int(length)
        chunks = []
        while n > 0:
            chunk = self.rfile.read(min(n, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def handle_any(self, method):
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, split.query
        body = self.read_body()
        if path.startswith(CONTROL_PREFIX):
            self.send(self.control(method, path[len(CONTROL_PREFIX):], query, body), None, method)
            return
        entry = {
            "method": method,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_length": len(body),
        }
        if len(body) <= MAX_RECORDED_BODY:
            entry["body_b64"] = base64.b64encode(body).decode("ascii")
        with self.state.lock:
            self.state.requests.append(entry)
        self.state.enter(path)
        try:
            self.answer(method, path, query, body, entry)
        finally:
            self.state.leave(path)

    def answer(self, method, path, query, body, entry):
        fault = self.state.take_fault(method, path)
        mode = fault["mode"] if fault else None
        if mode == "delay":
            time.sleep(float(fault.get("delay_ms", 50)) / 1000.0)
        if mode == "stall":
            self.state.stall(float(fault.get("seconds", 300)))
            self.close_connection = True
            entry["status"] = None
            return
        response = self.route_with_fault(method, path, query, body, fault)
        entry["status"] = response.status
        self.send(response, fault, method)

    def route_with_fault(self, method, path, query, body, fault):
        mode = fault["mode"] if fault else None
        if mode == "status":
            return Response(int(fault["status"]), fault.get("body", ""), fault.get("content_type", "text/plain"))
        if mode == "reply":
            raw = base64.b64decode(fault["body_b64"]) if "body_b64" in fault else fault.get("body", "")
            headers = list((fault.get("headers") or {}).items())
            return Response(int(fault.get("status", 200)), raw, fault.get("content_type"), headers,
                            fault.get("reason"))
        if mode == "redirect":
            location = fault["location"].replace("{base}", self.state.base)
            return Response(int(fault.get("status", 302)), "", "text/plain", [("Location", location)])
        return self.route(method, path, query, body, fault)

    # ---- sending -------------------------------------------------------

    def send(self, response, fault, method):
        mode = fault["mode"] if fault else None
        length = response.length()
        declared = length
        if mode == "wrong_length":
            declared = max(0, length + int(fault.get("delta", 1)))
        self.send_response(response.status, response.reason)
        for name, value in response.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(declared))
        if mode in ("close_after", "wrong_length"):
            self.send_header("Connection", "close")
        self.end_headers()
        if method == "HEAD":
            self.wfile.flush()
            return
        try:
            if mode in ("close_after", "stall_after"):
                self.write_chunks(response.chunks(int(fault.get("after", 0))))
                if mode == "stall_after":
                    self.state.stall(float(fault.get("seconds", 300)))
                self.abort_connection()
            elif mode == "hold_after":
                pieces = response.chunks(length, max(1, int(fault.get("after", 1))))
                self.write_chunks([next(pieces, b"")])
                self.state.stall(float(fault.get("seconds", 300)))
                self.write_chunks(pieces)
            elif mode == "wrong_length":
                self.write_chunks(response.chunks(declared))
                self.abort_connection()
            elif mode == "trickle":
                delay = float(fault.get("delay_ms", 50)) / 1000.0
                for piece in response.chunks(length, max(1, int(fault.get("chunk", 1024)))):
                    self.wfile.write(piece)
                    self.wfile.flush()
                    time.sleep(delay)
            else:
                self.write_chunks(response.chunks(length))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def write_chunks(self, chunks):
        for piece in chunks:
            self.wfile.write(piece)
        self.wfile.flush()

    def abort_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- control -------------------------------------------------------

    def control(self, method, name, query, body):
        st = self.state
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        try:
            data = json.loads(body) if body else None
        except ValueError:
            return Response(400, "control body is not JSON")
        with st.lock:
            if name == "ping":
                return json_response({"ok": True})
            if name == "requests":
                return json_response(st.requests)
            if name == "requests/clear":
                st.requests = []
                return json_response({"ok": True})
            if name == "faults":
                if not isinstance(data, dict) or "mode" not in data:
                    return Response(400, "a fault rule needs a mode")
                st.faults.append(data)
                return json_response({"ok": True})
            if name == "faults/clear":
                st.faults = []
                return json_response({"ok": True})
            if name == "store":
                if method == "POST":
                    if not isinstance(data, dict):
                        return Response(400, "the store must be an object")
                    st.store = data
                    st.otps.clear()
                    st.verified.clear()
                    st.log_frames = []
                return json_response(st.store)
            if name == "otp":
                return json_response({"otp": st.otps.get(params.get("ai", ""))})
            if name == "log_frames":
                return json_response(st.log_frames)
            if name == "concurrency":
                return json_response({"max": st.max_in_flight, "now": st.in_flight})
            if name == "concurrency/clear":
                st.max_in_flight = {}
                return json_response({"ok": True})
            if name == "release":
                st.stall_generation += 1
                st.stall_cond.notify_all()
                return json_response({"ok": True})
        return Response(404, "no such control")

    # ---- routes --------------------------------------------------------

    def route(self, method, path, query, body, fault):
        if path == "/":
            return Response(200, "<!doctype html><html><body>Velmora store</body></html>", "text/html; charset=utf-8")
        if path.startswith("/files/"):
            return self.serve_file(urllib.parse.unquote(path[len("/files/"):]), fault)
        if path.startswith("/downloads/"):
            return self.serve_file("downloads/" + urllib.parse.unquote(path[len("/downloads/"):]), fault)
        if path == "/dlg/cart/downloadvm.php":
            return self.direct_download_page(query)
        if path.startswith(API_PREFIX):
            return self.store_page(method, path[len(API_PREFIX):], query, body)
        return Response(404, "not found")

    def resolve(self, relative):
        full = os.path.realpath(os.path.join(self.state.files_root, relative))
        if not full.startswith(self.state.files_root + os.sep):
            return None
        return full if os.path.isfile(full) else None

    def serve_file(self, relative, fault):
        full = self.resolve(relative)
        if full is None:
            return Response(404, "no such file")
        mode = fault["mode"] if fault else None
        table = CORRUPT_TABLE if mode == "corrupt" else None
        total = os.path.getsize(full)
        headers = [("Accept-Ranges", "bytes")]
        range_header = self.headers.get("Range")
        if range_header and mode != "ignore_range":
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", range_header.strip())
            if m:
                start = int(m.group(1))
                end = int(m.group(2)) if m.group(2) else total - 1
                if start >= total or end < start:
                    return Response(416, "", "text/plain", headers + [("Content-Range", "bytes */%d" % total)])
                end = min(end, total - 1)
                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, total)))
                return Response.from_file(206, full, start, end - start + 1, "application/octet-stream", headers,
                                          table)
        return Response.from_file(200, full, 0, total, "application/octet-stream", headers, table)

    # ---- the store -----------------------------------------------------

    def store_page(self, method, page, query, body):
        if page not in PAGE_KEYS:
            return Response(404, "no such page")
        if method != PAGE_METHOD.get(page, "GET"):
            return Response(405, "method not allowed")
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
        keys = [k for k, _ in pairs]
        if keys != PAGE_KEYS[page]:
            return Response(400, "unexpected query keys")
        q = dict(pairs)
        st = self.state
        with st.lock:
            if page == "login.php":
                return self.login(q)
            if page == "cover.php":
                return self.cover(q["pn"])
            account = self.session_account(q)
            if account is None:
                return json_response({"status": "invalid", "code": "unauthorized"})
            if page == "resendotp.php":
                if q["ai"] != account.get("authy_id"):
                    return json_response({"result": {"sent": False, "error": "Unknown Authy ID."}})
                st.otps[q["ai"]] = new_otp(account)
                return json_response({"result": {"sent": True, "error": ""}})
            if page == "verifyauthycode.php":
                code = st.otps.get(q["ai"])
                if q["ai"] != account.get("authy_id") or code is None or q["otp"] != code:
                    return json_response({"result": {"verified": False, "error": "Invalid security code."}})
                st.verified.add(account["user_id"])
                del st.otps[q["ai"]]
                return json_response({"result": {"verified": True, "error": ""}})
            if account.get("two_factor") and account["user_id"] not in st.verified:
                return json_response({"status": "invalid", "code": "unauthorized"})
            if page == "libs.php":
                if q["u"] != q["user"]:
                    return json_response({"status": "invalid", "code": "unauthorized"})
                libs = [self.library_record(lib) for lib in self.account_libraries(account)]
                return json_response({"libs": libs})
            if page == "service.php":
                if q["f"] != "json" or q["renew"] != "1":
                    return Response(400, "unexpected query values")
                for lib in self.account_libraries(account):
                    if lib.get("download_code") == q["d"]:
                        files = [self.file_record(lib, f) for f in lib.get("files", [])]
                        return json_response({"file_locations": files})
                return json_response({"file_locations": [], "error": "Unknown download code."})
            if page == "update.php":
                if q["f"] != "json":
                    return Response(400, "unexpected query values")
                for lib in self.account_libraries(account):
                    if str(lib["prod_num"]) == q["p"]:
                        return json_response({"updates": [self.file_record(lib, f) for f in lib.get("updates", [])]})
                return json_response({"updates": []})
            if page == "logfile.php":
                return self.log_upload(account, body)
        return Response(500, "unhandled page")

    def login(self, q):
        st = self.state
        for account in st.store.get("accounts", []):
            if account["username"] == q["u"] and account["password"] == q["p"]:
                two_factor = bool(account.get("two_factor"))
                st.verified.discard(account["user_id"])
                if two_factor and account.get("authy_id"):
                    st.otps[account["authy_id"]] = new_otp(account)
                info = {k: account.get(k) for k in ("user_id", "firstname", "secret", "authy_id", "phone", "points")}
                return json_response({"result": {"loggedin": True, "error": "", "perform2fa": two_factor,
                                                 "userinfo": info}})
        return json_response({"result": {"loggedin": False, "error": "Incorrect username or password.",
                                         "perform2fa": False}})

    def session_account(self, q):
        for account in self.state.store.get("accounts", []):
            if account.get("secret") == q.get("sk") and str(account.get("user_id")) == q.get("user"):
                return account
        return None

    def account_libraries(self, account):
        owned = set(account.get("libraries", []))
        return [lib for lib in self.state.store.get("libraries", []) if lib["prod_num"] in owned]

    @staticmethod
    def library_record(lib):
        return {k: v for k, v in lib.items() if k not in ("files", "updates")}

    def file_record(self, lib, f):
        record = {
            "file_id": f["file_id"],
            "file_title": f.get("file_title", os.path.basename(f["path"])),
            "first_file": f.get("first_file", 0),
            "product_id": lib["prod_num"],
            "type": f.get("type", "rar"),
            "download_url": "%s/files/%s?token=%s" % (self.state.base, urllib.parse.quote(f["path"]),
                                                      f.get("token", "tok" + secrets.token_hex(8))),
        }
        full = self.resolve(f["path"])
        if full is not None:
            record["filesize"], record["md5_checksum"], record["sha256_checksum"] = digests(full)
        for key in ("filesize", "md5_checksum", "sha256_checksum"):
            if key in f:  # a test may state wrong values on purpose
                record[key] = f[key]
        return record

    def direct_download_page(self, query):
        """The store's web page with a library's download links (what the
        app opens in the browser when the user downloads by hand)."""
        code = dict(urllib.parse.parse_qsl(query, keep_blank_values=True)).get("d", "")
        with self.state.lock:
            lib = next((lib for lib in self.state.store.get("libraries", []) if lib.get("download_code") == code), None)
            links = [] if lib is None else [self.file_record(lib, f) for f in lib.get("files", [])]
        if lib is None:
            return Response(404, "<!doctype html><html><body>Unknown download code.</body></html>",
                            "text/html; charset=utf-8")
        esc = lambda t: html.escape(str(t), quote=True)  # noqa: E731
        items = "".join('<li><a href="%s">%s</a> (%s bytes)</li>' % (esc(r["download_url"]), esc(r["file_title"]),
                                                                    esc(r.get("filesize", "?"))) for r in links)
        page = "<!doctype html><html><body><h1>%s</h1><ul>%s</ul></body></html>" % (esc(lib.get("prod_name", "")),
                                                                                       items)
        return Response(200, page, "text/html; charset=utf-8")

    def cover(self, pn):
        if not re.fullmatch(r"-?\d+", pn):
            return Response(404, "no cover")
        full = self.resolve(os.path.join("covers", pn + ".png"))
        if full is None:
            return Response(404, "<html><body>No cover</body></html>", "text/html")
        with open(full, "rb") as f:
            return Response(200, f.read(), "image/png")

    def log_upload(self, account, body):
        st = self.state
        if self.headers.get("Transfer-Encoding"):
            return Response(400, "the upload must have a Content-Length")
        m = BOUNDARY_RE.fullmatch(self.headers.get("Content-Type", ""))
        if not m:
            return Response(400, "bad multipart content type")
        boundary = m.group(1)
        if boundary in st.boundaries:
            return Response(400, "boundary used twice")
        st.boundaries.add(boundary)
        b = boundary.encode("ascii")
        head = (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"vm.log\"\r\n\r\n")
        tail = b"\r\n--" + b + b"--\r\n"
        if len(body) < len(head) + len(tail) or not body.startswith(head) or not body.endswith(tail):
            return Response(400, "bad multipart framing")
        content = body[len(head):len(body) - len(tail)]
        st.log_frames.append({"user_id": account["user_id"], "length": len(content),
                              "content_b64": base64.b64encode(content).decode("ascii")})
        return json_response({"result": {"uploaded": True}})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, context, state):
        self.context = context
        self.state = state
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that never finishes it cannot hold up the others.
        request.settimeout(600)
        # Headers and body leave as separate writes: without this, each
        # small answer waits for the client's delayed acknowledgement.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def run(cmd):
    result = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.stderr.write("test server: %s failed: %s\n" % (cmd[0], result.stderr.decode(errors="replace")))
        sys.exit(1)


def make_certificates(cert_dir):
    """A CA of its own and a server certificate for 127.0.0.1, ::1 and
    localhost; made once per folder."""
    ca, ca_key = os.path.join(cert_dir, "ca.pem"), os.path.join(cert_dir, "ca.key")
    cert, key = os.path.join(cert_dir, "server.pem"), os.path.join(cert_dir, "server.key")
    if os.path.exists(cert) and os.path.exists(ca):
        return ca, cert, key
    os.makedirs(cert_dir, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "30",
         "-subj", "/CN=Velmora Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    csr = os.path.join(cert_dir, "server.csr")
    run(["openssl", "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    ext = os.path.join(cert_dir, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "30", "-extfile", ext])
    return ca, cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--files-root", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    ca, cert, key = make_certificates(args.cert_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    os.makedirs(args.files_root, exist_ok=True)

    state = State(args.files_root)
    server = Server(("127.0.0.1", args.port), context, state)
    port = server.server_address[1]
    state.base = "https://127.0.0.1:%d" % port

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    sys.stdout.write(json.dumps({"port": port, "ca_file": ca}) + "\n")
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
