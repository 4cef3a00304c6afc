#!/usr/bin/env python3
"""Local update service: serves a release folder the way the launcher and the
updater expect the update service and the download server to, and lets a
test change how it answers. Standard library only.

Listeners, all on 127.0.0.1 (--ports HTTP,HTTPS,CONTROL; default 5050,5443,5051):
  HTTP     plain HTTP: the updater's loopback fallback and plain downloads
  HTTPS    TLS with --cert/--key (left out when no certificate is given)
  CONTROL  plain HTTP control API, below

Routes on HTTP and HTTPS (GET; HEAD answers the same without the body):
  /api/v1/updates/latest   the file latest.json of the release folder,
                           Content-Type application/json
  /api/v1/updates/latest.sig
                           the manifest's signature beside it: the file
                           latest.json.sig of the release folder (404 when
                           it is missing), application/octet-stream. A rule
                           for the manifest's path does not touch this path;
                           it takes rules of its own.
  /api/v1/updates/timestamp
                           the timestamp that vouches for latest.json: the
                           file timestamp.json of the release folder
  /api/v1/updates/timestamp.sig
                           its signature, timestamp.json.sig (404 when
                           missing); both take rules of their own as well
  /<name>                  the file <name> of the release folder, e.g.
                           /downloads/OrvantaPro-Setup-v1.3.1.exe
                           -> <dir>/downloads/OrvantaPro-Setup-v1.3.1.exe
  A path with ".." gets 403, a missing file or no release folder 404.
  Every response carries "Connection: close": one request per connection, so
  a behaviour never meets a reused connection.

Ranges. A 200 answer (a file, or a body= text) to a request with
"Range: bytes=N-" becomes 206 with "Content-Range: bytes N-(len-1)/len" and
the body from byte N on (Content-Length len-N). N >= len gives 416 with
"Content-Range: bytes */len" and a small error page. Any other Range form
(bytes=N-M, suffixes, several ranges) is ignored: 200 with the whole body, as
a server may do. The modes below then act on the answered body: drop=N sends
N bytes of the 206 body, length=N declares N in place of len-N, and so on.

Behaviours. A request is answered by the closest rule: (port, path), then
(any port, path), then (port, any path), then (any, any); without a rule it
is answered normally. A mode is a comma-separated list of:
  normal      answer normally (overrides a broader rule)
  status=N    status N with a small HTML error page (or with the body= text)
  redirect=URL  answer 302 (or the status= given) with "Location: URL"; URL
              must hold no comma
  nolength    no Content-Length; the body ends when the connection closes
  delay=MS    wait MS before sending the status line and headers
  slow=MS     send the body in chunks of chunk= bytes (default 4096), MS apart
  chunk=N     chunk size for slow=
  slowbytes=N only the first N bytes of the body go slowly; the rest is sent
              at once
  fastbytes=N the first N bytes of the body are sent at once; the rest goes
              slowly (a fast link that slows down)
  rangestart=N
              answer a "Range: bytes=S-" request as if it asked for
              "bytes=N-", whatever S is: a 206 that does not continue where
              the client's partial file ends
  drop[=N]    declare the real Content-Length, send half of the body (or its
              first N bytes), then close the connection
  stall[=N]   declare the real Content-Length, send half of the body (or its
              first N bytes), then send nothing more and keep the connection
              open until the client closes it, /_control/reset is called or
              the service stops; other requests are served meanwhile. Not
              together with drop
  hold=N      declare the real Content-Length, send the first N bytes of the
              body (paced as slow= and the like say), then send nothing and
              keep the connection open until /_control/go or /_control/reset
              lets it go on: the rest of the body then follows as the other
              modes say, so that the answer completes. A test so stops a
              download at a known point for as long as it looks at the client.
              Only answers that are held when the call comes go on; a later
              request is held again. A hold that nobody lets go on ends after
              120 s with the connection closed and the rest unsent, so a
              forgotten hold cannot hang a run. Not together with drop or stall
  norange     ignore a Range header: 200 with the whole body
  atfile      drop=, stall=, fastbytes= and slowbytes= count bytes of the whole
              file, not of this answer: a 206 from byte S has S taken off
              each, so a link that slows down or falls silent at byte N of
              the file does so at N however often it is asked
  reset       read the request, wait 100 ms, close the connection with a TCP
              reset and send nothing, so the client's open fails
  length=N    declare Content-Length N (smaller or larger than the body); the
              whole body is sent, then the connection is closed
  body=TEXT   answer TEXT instead of the file; it must come last, everything
              after "body=" is the text, commas included

Control API (GET on CONTROL; text/plain; "ok" or 400 with the reason):
  /_control/ping                       "pong <pid>"
  /_control/release?dir=/unix/path     serve that folder from now on
  /_control/set?path=P&port=Q&mode=M   rule M for path P on port Q. P: a path
                                       such as /api/v1/updates/latest, "*" or
                                       absent for every path. Q: a port
                                       number, "http", "https", "*" or absent
                                       for both. &body=TEXT may stand in a
                                       parameter of its own instead of in M.
  /_control/port?port=Q&state=closed   stop listening on Q: a connection is
  /_control/port?port=Q&state=open     refused at once; open listens again
  /_control/reset                      no rules, every port open, the start-up
                                       release folder, no recorded requests;
                                       stalled connections are closed, held
                                       ones go on as after /_control/go
  /_control/held                       how many answers hold= holds right now
                                       (a number and a newline): the client
                                       has every byte before the hold point
  /_control/go                         every answer held by hold= goes on
  /_control/sign?file=F&key=K          signs F of the release folder (e.g.
                                       latest.json) into F.sig with the key
                                       K.pem of --keys-dir, as the release
                                       command does
  /_control/sign?file=timestamp.json&key=K&sequence=N&expires=T
                                       first writes timestamp.json for the
                                       current latest.json (its SHA-256,
                                       sequence N, expires T), as the release
                                       command does, then signs it;
                                       &release_sha256=HEX names other bytes
  /_control/requests                   requests received since the last reset,
                                       one a line: port TAB path+query TAB
                                       user-agent TAB method TAB range (the
                                       Range header as sent, empty without)
  POST to /_control/set takes the request body as the body= text, for
  bodies too long for a URL.

By hand, from the source tree:
  tests/service/make-certs.sh /tmp/ovcerts
  python3 tests/service/update_service.py --release-dir ~/release \\
      --cert /tmp/ovcerts/server.pem --key /tmp/ovcerts/server.key
  curl --cacert /tmp/ovcerts/ca.pem https://127.0.0.1:5443/api/v1/updates/latest
  curl 'http://127.0.0.1:5051/_control/set?path=/api/v1/updates/latest&mode=status=500'
"""

import argparse
import hashlib
import http
import os
import re
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

MANIFEST_PATH = "/api/v1/updates/latest"
TIMESTAMP_PATH = "/api/v1/updates/timestamp"
# Fixed routes to files of the release folder: the release document, the
# timestamp that vouches for it, and their signatures.
ROUTES = {
    MANIFEST_PATH: "latest.json",
    MANIFEST_PATH + ".sig": "latest.json.sig",
    TIMESTAMP_PATH: "timestamp.json",
    TIMESTAMP_PATH + ".sig": "timestamp.json.sig",
}
STALL_POLL_S = 0.1
HOLD_LIMIT_S = 120
RESET_AFTER_S = 0.1
CONTENT_TYPES = {".json": "application/json", ".html": "text/html", ".txt": "text/plain"}
RANGE_PATTERN = re.compile(r"bytes=(\d+)-$")


class Behaviour:
    """How one request is answered; the defaults are the normal answer."""

    def __init__(self):
        self.status = None
        self.nolength = False
        self.delay_ms = 0
        self.slow_ms = 0
        self.chunk = 4096
        self.slow_bytes = None  # None: the whole body goes slowly
        self.fast_bytes = 0  # sent at once before the slow part
        self.range_start = None
        self.drop = None  # None: whole body; -1: half; N: first N bytes
        self.stall = None  # the same, then silence with the connection open
        self.hold = None  # None: no hold; N: silence after N bytes until let go on
        self.norange = False
        self.atfile = False
        self.reset = False
        self.length = None
        self.body = None
        self.redirect = None


def parse_mode(mode):
    """Parses a mode list into a Behaviour; raises ValueError on a bad item."""
    b = Behaviour()
    rest = mode
    while rest:
        if rest.startswith("body="):
            b.body = rest[5:].encode("latin-1")
            break
        item, _, rest = rest.partition(",")
        name, eq, value = item.strip().partition("=")
        if name in ("", "normal"):
            continue
        if name == "nolength":
            b.nolength = True
        elif name == "norange":
            b.norange = True
        elif name == "atfile":
            b.atfile = True
        elif name == "reset":
            b.reset = True
        elif name in ("drop", "stall"):
            n = int(value) if eq else -1
            if eq and n < 0:
                raise ValueError("bad value in %r" % item)
            setattr(b, name, n)
        elif name == "redirect":
            b.redirect = value
            b.status = b.status or 302
        elif name in ("status", "delay", "slow", "chunk", "length", "slowbytes", "fastbytes", "rangestart", "hold"):
            n = int(value)
            if n < 0 or (name == "status" and not 100 <= n <= 999) or (name == "chunk" and n == 0):
                raise ValueError("bad value in %r" % item)
            attr = {
                "delay": "delay_ms",
                "slow": "slow_ms",
                "slowbytes": "slow_bytes",
                "fastbytes": "fast_bytes",
                "rangestart": "range_start",
            }
            setattr(b, attr.get(name, name), n)
        else:
            raise ValueError("unknown mode %r" % item)
    if b.drop is not None and b.stall is not None:
        raise ValueError("drop and stall exclude each other")
    if b.hold is not None and (b.drop is not None or b.stall is not None):
        raise ValueError("hold excludes drop and stall")
    return b


class State:
    """What the control API changes; shared by every handler thread."""

    def __init__(self, release_dir, ports):
        self.lock = threading.Lock()
        self.start_release = release_dir
        self.release = release_dir
        self.ports = ports  # {"http": n, "https": n}
        self.rules = {}  # (port or None, path or None) -> Behaviour
        self.requests = []
        self.generation = 0  # counts resets; a stalled answer ends on a new one
        self.goes = 0  # counts /_control/go and resets; a held answer goes on at a new one
        self.held = 0  # answers held right now
        self.listeners = {}  # port -> Listener, open ones only
        self.tls = None

    def behaviour(self, port, path):
        with self.lock:
            for key in ((port, path), (None, path), (port, None), (None, None)):
                if key in self.rules:
                    return self.rules[key]
        return Behaviour()

    def record(self, port, method, path, agent, range_):
        with self.lock:
            self.requests.append((port, method, path, agent, range_))


class Listener(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state, tls):
        self.state = state
        self.tls = tls
        super().__init__(("127.0.0.1", port), ReleaseHandler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the request's own thread: a slow or
        # plain-HTTP client must not stall the accept loop.
        conn = request
        try:
            if self.tls:
                request.settimeout(10)
                conn = self.tls.wrap_socket(request, server_side=True)
                conn.settimeout(None)
            self.RequestHandlerClass(conn, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            # Closing ends a body that has no Content-Length; do it now
            # rather than whenever the socket object is collected.
            try:
                conn.close()
            except OSError:
                pass


class ReleaseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def version_string(self):
        return "update-service/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s :%d %s\n" % (time.strftime("%H:%M:%S"), self.server.server_port, fmt % args))

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        state = self.server.state
        port = self.server.server_port
        range_ = self.headers.get("Range", "")
        state.record(port, self.command, self.path, self.headers.get("User-Agent", ""), range_)
        with state.lock:
            generation = state.generation
        self.close_connection = True
        path = unquote(urlsplit(self.path).path)
        b = state.behaviour(port, path)
        if b.reset:
            # Linger 0: close() sends RST. WinINet under Wine must already be
            # waiting for the answer when the RST arrives: one that comes while
            # it still sends makes InternetOpenUrlA succeed with status 0.
            time.sleep(RESET_AFTER_S)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        name = ROUTES.get(path, path.lstrip("/"))
        ctype = CONTENT_TYPES.get(os.path.splitext(name)[1].lower(), "application/octet-stream")
        if b.body is not None:
            status, body = b.status or 200, b.body
        elif b.status is not None:
            status, ctype, body = b.status, "text/html", error_page(b.status)
        else:
            status, body = self.release_file(state, name)
            if status != 200:
                ctype = "text/html"
        content_range = None
        if status == 200 and range_ and not b.norange:
            if b.range_start is not None and RANGE_PATTERN.match(range_.strip()):
                range_ = "bytes=%d-" % b.range_start
            status, ctype, body, content_range = ranged(range_, ctype, body)
        if b.delay_ms:
            time.sleep(b.delay_ms / 1000.0)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if b.redirect is not None:
            self.send_header("Location", b.redirect)
        if content_range:
            self.send_header("Content-Range", content_range)
        if b.length is not None:
            self.send_header("Content-Length", str(b.length))
        elif not b.nolength:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if not send_body:
            return
        offset = 0
        if b.atfile and status == 206:
            offset = int(content_range.split()[1].split("-")[0])
        cut = b.drop if b.drop is not None else b.stall
        if cut is not None:
            body = body[: len(body) // 2 if cut < 0 else max(cut - offset, 0)]
        hold_at = None if b.hold is None else min(b.hold, len(body))
        for start, end, pause_s in pieces(b, len(body), offset):
            if pause_s:
                time.sleep(pause_s)
            if hold_at is not None and hold_at < end:
                if hold_at > start:
                    self.wfile.write(body[start:hold_at])
                if not self.hold(state):
                    return
                start, hold_at = hold_at, None
            self.wfile.write(body[start:end])
        if hold_at is not None:
            # Held after the last byte: the client has it all and may close.
            self.hold(state)
        if b.stall is not None:
            self.hold_open(state, generation)

    def hold(self, state):
        """Sends nothing until /_control/go or a reset lets the answer go on:
        True then; False when the client closed its end or nobody let it go
        on within HOLD_LIMIT_S."""
        conn = self.connection
        with state.lock:
            goes = state.goes
            state.held += 1
        deadline = time.monotonic() + HOLD_LIMIT_S
        try:
            while True:
                with state.lock:
                    if state.goes != goes:
                        return True
                if time.monotonic() >= deadline:
                    self.log_message("held %s for %d s and nobody let it go on: closed", self.path, HOLD_LIMIT_S)
                    return False
                readable, _, _ = select.select([conn], [], [], STALL_POLL_S)
                if readable and not conn.recv(4096):
                    return False
        except (OSError, ValueError):
            return False
        finally:
            with state.lock:
                state.held -= 1

    def hold_open(self, state, generation):
        """Sends nothing and keeps the connection until the client closes
        it or the service is reset; only this request's thread waits."""
        conn = self.connection
        while True:
            with state.lock:
                if state.generation != generation:
                    return
            try:
                readable, _, _ = select.select([conn], [], [], STALL_POLL_S)
                # Whatever the client sends is dropped; an empty read (or an
                # error) means it has closed its end.
                if readable and not conn.recv(4096):
                    return
            except (OSError, ValueError):
                return

    def release_file(self, state, name):
        """(status, body): the release folder's file, or an error page."""
        with state.lock:
            root = state.release
        parts = name.replace("\\", "/").split("/")
        if ".." in parts:
            return 403, error_page(403)
        file = os.path.join(root, *parts) if root and name else ""
        if not os.path.isfile(file):
            return 404, error_page(404)
        with open(file, "rb") as f:
            return 200, f.read()


def pieces(b, size, offset=0):
    """(start, end, pause in seconds before it) of each write of a body of
    size bytes: fastbytes= at once, then slow= chunks of chunk= bytes up to
    slowbytes=, then the rest at once. offset: the bytes of the file before
    this body, taken off those counts (atfile)."""
    out = []
    slow_bytes = None if b.slow_bytes is None else max(b.slow_bytes - offset, 0)
    slow_end = size if slow_bytes is None else min(slow_bytes, size)
    step = b.chunk if b.slow_ms else max(size, 1)
    i = min(max(b.fast_bytes - offset, 0), size)
    if i:
        out.append((0, i, 0))
    while i < size:
        pause_s = b.slow_ms / 1000.0 if i and b.slow_ms and i <= slow_end else 0
        n = step if i < slow_end else size - i
        out.append((i, min(i + n, size), pause_s))
        i += n
    return out


def ranged(header, ctype, body):
    """(status, content type, body, Content-Range) for a 200 answer of body
    to a request with the Range header; only "bytes=N-" is honoured."""
    m = RANGE_PATTERN.match(header.strip())
    if not m:
        return 200, ctype, body, None
    start = int(m.group(1))
    if start >= len(body):
        return 416, "text/html", error_page(416), "bytes */%d" % len(body)
    return 206, ctype, body[start:], "bytes %d-%d/%d" % (start, len(body) - 1, len(body))


def error_page(status):
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = "Status"
    text = "<html><head><title>%d %s</title></head><body><h1>%d %s</h1></body></html>\n"
    return (text % (status, reason, status, reason)).encode("ascii")


class ControlHandler(BaseHTTPRequestHandler):
    def version_string(self):
        return "update-service-control/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s control %s\n" % (time.strftime("%H:%M:%S"), fmt % args))

    def do_GET(self):
        self.control(None)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.control(self.rfile.read(n))

    def reply(self, status, text):
        data = text.encode("utf-8", "replace")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def control(self, posted):
        url = urlsplit(self.path)
        q = {k: v[-1] for k, v in parse_qs(url.query, keep_blank_values=True, encoding="latin-1").items()}
        state = self.server.state
        try:
            text = self.command_for(url.path, q, posted, state)
        except ValueError as e:
            self.reply(400, "error: %s\n" % e)
            return
        if text is None:
            self.reply(404, "error: unknown control path %s\n" % url.path)
            return
        self.reply(200, text)

    def command_for(self, what, q, posted, state):
        if what == "/_control/ping":
            return "pong %d\n" % os.getpid()
        if what == "/_control/release":
            folder = q.get("dir", "")
            if not os.path.isabs(folder) or not os.path.isdir(folder):
                raise ValueError("no such folder %r" % folder)
            with state.lock:
                state.release = folder
            return "ok\n"
        if what == "/_control/set":
            b = parse_mode(q.get("mode", ""))
            if "body" in q:
                b.body = q["body"].encode("latin-1")
            if posted is not None:
                b.body = posted
            key = (port_of(q.get("port", ""), state), q.get("path", "*"))
            key = (key[0], None if key[1] in ("", "*") else key[1])
            with state.lock:
                state.rules[key] = b
            return "ok\n"
        if what == "/_control/port":
            port = port_of(q.get("port", ""), state)
            if port is None or q.get("state") not in ("open", "closed"):
                raise ValueError("need port=<one port> and state=open|closed")
            set_port(state, port, q["state"] == "open")
            return "ok\n"
        if what == "/_control/reset":
            with state.lock:
                state.rules.clear()
                state.requests.clear()
                state.release = state.start_release
                state.generation += 1
                state.goes += 1
            for port in state.ports.values():
                set_port(state, port, True)
            return "ok\n"
        if what == "/_control/held":
            with state.lock:
                return "%d\n" % state.held
        if what == "/_control/go":
            with state.lock:
                state.goes += 1
            return "ok\n"
        if what == "/_control/sign":
            if "sequence" in q:
                write_timestamp(state, q.get("file", ""), q)
            return sign(state, q.get("file", ""), q.get("key", ""))
        if what == "/_control/requests":
            with state.lock:
                rows = list(state.requests)
            return "".join("%d\t%s\t%s\t%s\t%s\n" % (p, path, agent, m, r) for p, m, path, agent, r in rows)
        return None


def write_timestamp(state, name, q):
    """Writes the timestamp <name> for the release folder's latest.json, in
    the layout of the release command."""
    if name != "timestamp.json":
        raise ValueError("a timestamp is written only as timestamp.json")
    for k in ("sequence", "expires"):
        if not q.get(k, "").isdigit():
            raise ValueError("need %s=<number>" % k)
    with state.lock:
        release = state.release
    manifest = os.path.join(release or "", "latest.json")
    if not release or not os.path.isfile(manifest):
        raise ValueError("no latest.json in the release folder")
    digest = q.get("release_sha256", "")
    if not digest:
        with open(manifest, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(release, name), "w") as f:
        f.write('{\n  "release_sha256": "%s",\n  "sequence": %s,\n  "expires": %s\n}\n'
                % (digest, q["sequence"], q["expires"]))


def sign(state, name, key):
    """Signs <release>/<name> into <name>.sig with <keys dir>/<key>.pem the
    way the release command does (ECDSA over SHA-256, DER)."""
    if not state.keys_dir:
        raise ValueError("no --keys-dir given")
    if not re.fullmatch(r"[A-Za-z0-9_-]+", key) or not os.path.isfile(os.path.join(state.keys_dir, key + ".pem")):
        raise ValueError("no key %r" % key)
    with state.lock:
        release = state.release
    target = os.path.normpath(os.path.join(release, name))
    if not release or ".." in name.split("/") or not os.path.isfile(target):
        raise ValueError("no file %r in the release folder" % name)
    done = subprocess.run(["openssl", "dgst", "-sha256", "-sign", os.path.join(state.keys_dir, key + ".pem"),
                           "-out", target + ".sig", target], capture_output=True)
    if done.returncode != 0:
        raise ValueError("openssl: %s" % done.stderr.decode("latin-1").strip())
    return "ok\n"


def port_of(text, state):
    """A port number from "5443", "https", ...; None for every port."""
    if text in ("", "*", "all"):
        return None
    if text in state.ports:
        return state.ports[text]
    if text.isdigit() and int(text) in state.ports.values():
        return int(text)
    raise ValueError("unknown port %r" % text)


def open_port(state, port):
    """Listens on port unless it is open already; raises OSError when busy."""
    with state.lock:
        if port in state.listeners:
            return
    tls = state.tls if port == state.ports.get("https") else None
    listener = Listener(port, state, tls)
    threading.Thread(target=listener.serve_forever, args=(0.1,), daemon=True).start()
    with state.lock:
        state.listeners[port] = listener


def set_port(state, port, want_open):
    if want_open:
        try:
            open_port(state, port)
        except OSError as e:
            raise ValueError("cannot listen on %d: %s" % (port, e))
        return
    with state.lock:
        listener = state.listeners.pop(port, None)
    if listener:
        listener.shutdown()
        listener.server_close()


def bind_with_retry(make, deadline):
    """Other benches on this machine use the same ports; wait for them."""
    while True:
        try:
            return make()
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.5)


def serve(args):
    http_port, https_port, control_port = (int(p) for p in args.ports.split(","))
    release = os.path.abspath(args.release_dir) if args.release_dir else ""
    ports = {"http": http_port}
    if args.cert:
        ports["https"] = https_port
    state = State(release, ports)
    state.keys_dir = os.path.abspath(args.keys_dir) if args.keys_dir else ""
    if args.cert:
        state.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        state.tls.load_cert_chain(args.cert, args.key)
    else:
        sys.stderr.write("no --cert: HTTPS port %d not served\n" % https_port)

    def make_control():
        s = ThreadingHTTPServer(("127.0.0.1", control_port), ControlHandler)
        s.daemon_threads = True
        s.state = state
        return s

    deadline = time.monotonic() + args.wait_ports
    control = bind_with_retry(make_control, deadline)
    for port in ports.values():
        bind_with_retry(lambda: open_port(state, port), deadline)
    sys.stderr.write("serving %s on %s, control on %d\n" % (release or "(no folder)", ports, control_port))
    sys.stderr.flush()
    control.serve_forever(0.2)


def main():
    ap = argparse.ArgumentParser(description="Local update service (see the header of this file).")
    ap.add_argument("--release-dir", default="", help="folder with latest.json and the installers")
    ap.add_argument("--keys-dir", default="", help="folder of <name>.pem signing keys for /_control/sign")
    ap.add_argument("--cert", help="server certificate (PEM) for the HTTPS port")
    ap.add_argument("--key", help="its private key (PEM)")
    ap.add_argument("--ports", default="5050,5443,5051", help="HTTP,HTTPS,CONTROL")
    ap.add_argument("--pidfile", help="write the process id here; removed on exit")
    ap.add_argument("--wait-ports", type=float, default=0, help="seconds to wait for busy ports")
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # Written before the ports are bound, so that a service still waiting
    # for them can be stopped too.
    if args.pidfile:
        with open(args.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    try:
        serve(args)
    except KeyboardInterrupt:
        pass
    finally:
        if args.pidfile:
            try:
                os.remove(args.pidfile)
            except OSError:
                pass


if __name__ == "__main__":
    main()
