#!/usr/bin/env python3
"""A loopback model hub for tests, standard library only.

It serves the repositories of a folder tree over the hub's listing and file protocol on
two origins, so that tests see a file request leave one host for another:
  hub  http://127.0.0.1:<hub_port>   listings and file requests, which it redirects to the cdn
  cdn  http://localhost:<cdn_port>   the file bytes
Both answer every path below; the origin only names the server in the log and in links.

Start: hub_server.py ROOT [--tls CERTIFICATE KEY]. Repositories are the folders
ROOT/<organisation>/<name>/; every revision name serves the same tree. With --tls both origins
speak https with that certificate and key (PEM), https://127.0.0.1 and https://localhost. The first line on standard output is
{"hub_port": N, "cdn_port": M}. After it, each line on standard input is one JSON command,
answered by one JSON line on standard output: {"ok": true, ...} or {"ok": false, "error": text}.
End of input stops the server.

Commands
  {"command": "configure", <setting>: <value>, ...}   change settings; the others keep their values
  {"command": "script", "path": P, "responses": [R, ...]}   queue answers for requests whose path
                                                            (as sent, without the query) is P
  {"command": "log"}         -> {"ok": true, "requests": [entry, ...]} in order of arrival
  {"command": "clear_log"}
  {"command": "reset"}       default settings, no scripts, empty log

Settings (default)
  page_size (0)           listing entries per page, 0 for one page; pages are chained by
                          Link: <url>; rel="next" with a "cursor" query parameter
  link_origin ("hub")     origin of next-page links: "hub" or "cdn"
  repeat_link (false)     each listing page names itself as the next page
  redirect (true)         file requests get a 302 to the cdn; false serves the bytes at once
  etag ("strong")         ETag of file bytes: "strong" ("<hex>"), "weak" (W/"<hex>") or "none"
  last_modified (true)    send Last-Modified with file bytes
  content_length (true)   false: file bodies have no Content-Length and end when the connection closes
  range_total (true)      false: the Content-Range of a 206 ends in "/*"
  lfs_min_size (10485760) files of at least this many bytes are listed as large-file objects

Paths
  GET /api/models/<org>/<name>/tree/<revision>[/<folder>][?recursive=true][&cursor=<n>]
      one directory level (with recursive=true every entry below the folder, each folder
      before its contents), sorted by name, as a JSON array of
      {"type": "file", "path", "size", "oid": <git blob SHA-1>[, "lfs": {"oid": <SHA-256>, "size", "pointerSize"}]}
      {"type": "directory", "path", "size": 0, "oid"}
  GET|HEAD /<org>/<name>/resolve/<revision>/<path>  302 to <cdn>/cdn/<org>/<name>/<revision>/<path>
  GET|HEAD /cdn/<org>/<name>/<revision>/<path>       the bytes, with ETag and Last-Modified. A Range of
      "bytes=S-", "bytes=S-E" or "bytes=-N" is answered 206 with Content-Range, or 416 past the end;
      with an If-Range that does not match (strong ETag or Last-Modified) the whole file comes with 200.
  Unknown repositories and files get 404 with a JSON error object. A request line with an absolute
  URL (a request through a proxy) is served by its path and logged with "proxied": true.

Scripted answers R, used in order, each for "count" requests (default 1; 0 for ever)
  with "status": a canned answer instead of the real one. "headers" ({name: value} or
      [[name, value], ...] for repeated fields), "body" (text; default a JSON error object),
      "content_type", "html": true (an HTML error page), "retry_after" (sent as it is),
      "retry_after_in" (seconds from now, sent as an HTTP date)
  without "status": the real answer, changed by "headers" (added), "cut_after" (close the
      connection after that many body bytes), "trickle": {"bytes": n, "interval": seconds}
  either: "delay" (seconds to wait before answering)

Log entries
  {"origin": "hub"|"cdn", "method", "target" (as on the request line), "path", "query", "proxied",
   "headers": {lower-case name: value, repeated fields joined with ", "}, "status"}
"""

import email.utils
import hashlib
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULTS = {
    "page_size": 0,
    "link_origin": "hub",
    "repeat_link": False,
    "redirect": True,
    "etag": "strong",
    "last_modified": True,
    "content_length": True,
    "range_total": True,
    "lfs_min_size": 10 * 1024 * 1024,
}

HTML_PAGE = "<!DOCTYPE html>\n<html><head><title>Error {status}</title></head><body><h1>Error {status}</h1></body></html>\n"
BLOCK = 1 << 20


class Hub:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.digests = {}  # (path, size, mtime_ns) -> (git blob sha1, sha256)
        self.hub_base = self.cdn_base = ""
        self.reset()

    def reset(self):
        with self.lock:
            self.settings = dict(DEFAULTS)
            self.scripts = {}
            self.log = []

    def setting(self, name):
        with self.lock:
            return self.settings[name]

    def command(self, message):
        name = message.get("command")
        with self.lock:
            if name == "configure":
                changes = {key: value for key, value in message.items() if key != "command"}
                unknown = sorted(set(changes) - set(DEFAULTS))
                if unknown:
                    return {"ok": False, "error": "unknown settings: " + ", ".join(unknown)}
                self.settings.update(changes)
                return {"ok": True}
            if name == "script":
                queue = self.scripts.setdefault(message["path"], [])
                queue.extend(dict(response, used=0) for response in message["responses"])
                return {"ok": True}
            if name == "log":
                return {"ok": True, "requests": list(self.log)}
            if name == "clear_log":
                self.log.clear()
                return {"ok": True}
        if name == "reset":
            self.reset()
            return {"ok": True}
        return {"ok": False, "error": "unknown command: %r" % name}

    def take_script(self, path):
        with self.lock:
            queue = self.scripts.get(path)
            if not queue:
                return None
            response = queue[0]
            response["used"] += 1
            if response.get("count", 1) != 0 and response["used"] >= response.get("count", 1):
                queue.pop(0)
            return response

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def set_status(self, entry, status):
        with self.lock:
            entry["status"] = status

    def repository(self, organisation, name):
        folder = os.path.join(self.root, organisation, name)
        if "/" in organisation + name or organisation in ("", ".", "..") or name in ("", ".", ".."):
            return None
        return folder if os.path.isdir(folder) else None

    def file_digests(self, path, info):
        key = (path, info.st_size, info.st_mtime_ns)
        with self.lock:
            if key in self.digests:
                return self.digests[key]
        blob = hashlib.sha1(b"blob %d\0" % info.st_size)
        content = hashlib.sha256()
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(BLOCK), b""):
                blob.update(block)
                content.update(block)
        result = (blob.hexdigest(), content.hexdigest())
        with self.lock:
            self.digests[key] = result
        return result


def inside(folder, relative):
    """The path of relative below folder, or None when it would leave folder."""
    path = os.path.realpath(os.path.join(folder, relative))
    return path if path == folder or path.startswith(folder + os.sep) else None


def listed(directory, folder, recursive):
    """Repository paths below directory (named folder in the repository): one level, or with
    recursive every entry below it, each folder before what it holds, sorted by name."""
    names = []
    for name in sorted(os.listdir(directory)):
        path = folder + "/" + name if folder else name
        names.append(path)
        if recursive and os.path.isdir(os.path.join(directory, name)):
            names.extend(listed(os.path.join(directory, name), path, True))
    return names


def parse_range(text, size):
    """(start, end) of a single byte range, "unsatisfiable", or None for a range to ignore."""
    match = re.fullmatch(r"bytes=(\d*)-(\d*)", text.strip())
    if not match or match.group(1) == match.group(2) == "":
        return None
    if match.group(1) == "":
        suffix = int(match.group(2))
        return (max(0, size - suffix), size - 1) if suffix > 0 and size > 0 else "unsatisfiable"
    start = int(match.group(1))
    end = int(match.group(2)) if match.group(2) else size - 1
    if start >= size:
        return "unsatisfiable"
    return (start, min(end, size - 1)) if start <= end else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LoopbackHub/1"
    hub = None  # set per origin by serve()
    origin = ""

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def answer(self, send_body):
        target = self.path
        parts = urllib.parse.urlsplit(target)
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers else value
        self.entry = {
            "origin": self.origin, "method": self.command, "target": target, "path": parts.path,
            "query": parts.query, "proxied": bool(parts.scheme), "headers": headers, "status": 0,
        }
        self.hub.record(self.entry)
        self.send_body = send_body
        self.shaping = {}
        try:
            script = self.hub.take_script(parts.path)
            if script and script.get("delay"):
                time.sleep(script["delay"])
            if script and "status" in script:
                self.canned(script)
            else:
                self.shaping = script or {}
                self.route(parts.path, parts.query)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def send_response(self, code, message=None):
        if hasattr(self, "entry"):  # absent for a request line that did not parse
            self.hub.set_status(self.entry, code)
        super().send_response(code, message)

    def route(self, path, query):
        if path.startswith("/api/models/"):
            return self.listing(path, query)
        if path.startswith("/cdn/"):
            parts = path[len("/cdn/"):].split("/", 3)
            if len(parts) == 4:
                return self.file_bytes(parts[0], parts[1], parts[3])
        parts = path[1:].split("/", 4)
        if len(parts) == 5 and parts[2] == "resolve":
            return self.resolve(*parts[:2], parts[3], parts[4])
        self.json_error(404, "Not found")

    def json_error(self, status, message):
        self.respond(status, [("Content-Type", "application/json")], json.dumps({"error": message}).encode())

    def listing(self, path, query):
        parts = path[len("/api/models/"):].split("/", 4)
        if len(parts) < 4 or parts[2] != "tree":
            return self.json_error(404, "Not found")
        repository = self.hub.repository(parts[0], parts[1])
        if repository is None:
            return self.json_error(404, "Repository not found")
        folder = urllib.parse.unquote(parts[4]).strip("/") if len(parts) == 5 else ""
        directory = inside(repository, folder)
        if directory is None or not os.path.isdir(directory):
            return self.json_error(404, "Entry not found")
        parameters = urllib.parse.parse_qs(query)
        recursive = parameters.get("recursive", ["false"])[0] == "true"
        entries = [self.entry_of(os.path.join(repository, name), name) for name in listed(directory, folder, recursive)]
        try:
            cursor = int(parameters.get("cursor", ["0"])[0])
        except ValueError:
            return self.json_error(400, "Bad cursor")
        page_size = self.hub.setting("page_size")
        page = entries[cursor:cursor + page_size] if page_size > 0 else entries[cursor:]
        headers = [("Content-Type", "application/json")]
        base = self.hub.cdn_base if self.hub.setting("link_origin") == "cdn" else self.hub.hub_base
        if self.hub.setting("repeat_link"):
            headers.append(("Link", '<%s%s>; rel="next"' % (base, self.entry["target"])))
        elif page_size > 0 and cursor + page_size < len(entries):
            kept = [(key, value) for key, value in urllib.parse.parse_qsl(query) if key != "cursor"]
            next_query = urllib.parse.urlencode(kept + [("cursor", str(cursor + page_size))])
            headers.append(("Link", '<%s%s?%s>; rel="next"' % (base, path, next_query)))
        self.respond(200, headers, json.dumps(page).encode())

    def entry_of(self, full, relative):
        if os.path.isdir(full):
            return {"type": "directory", "oid": hashlib.sha1(relative.encode()).hexdigest(), "size": 0, "path": relative}
        info = os.stat(full)
        blob, sha256 = self.hub.file_digests(full, info)
        entry = {"type": "file", "oid": blob, "size": info.st_size, "path": relative}
        if info.st_size >= self.hub.setting("lfs_min_size"):
            pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:%s\nsize %d\n" % (sha256, info.st_size)
            entry["oid"] = hashlib.sha1(b"blob %d\0%s" % (len(pointer), pointer.encode())).hexdigest()
            entry["lfs"] = {"oid": sha256, "size": info.st_size, "pointerSize": len(pointer)}
        return entry

    def located(self, organisation, name, path):
        repository = self.hub.repository(organisation, name)
        file = inside(repository, urllib.parse.unquote(path)) if repository else None
        return file if file and os.path.isfile(file) else None

    def resolve(self, organisation, name, revision, path):
        file = self.located(organisation, name, path)
        if file is None:
            return self.json_error(404, "Entry not found")
        if not self.hub.setting("redirect"):
            return self.serve_file(file)
        location = "%s/cdn/%s/%s/%s/%s" % (self.hub.cdn_base, organisation, name, revision, path)
        self.respond(302, [("Location", location), ("Content-Type", "text/plain")], b"Found.")

    def file_bytes(self, organisation, name, path):
        file = self.located(organisation, name, path)
        if file is None:
            return self.json_error(404, "Entry not found")
        self.serve_file(file)

    def serve_file(self, file):
        info = os.stat(file)
        size = info.st_size
        validator = "%x-%x" % (size, info.st_mtime_ns)
        etag = {"strong": '"%s"' % validator, "weak": 'W/"%s"' % validator}.get(self.hub.setting("etag"))
        modified = email.utils.formatdate(info.st_mtime, usegmt=True) if self.hub.setting("last_modified") else None
        headers = [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes")]
        headers += [("ETag", etag)] if etag else []
        headers += [("Last-Modified", modified)] if modified else []
        status, start, end = 200, 0, size - 1
        requested = self.headers.get("Range")
        condition = self.headers.get("If-Range")
        strong = etag is not None and not etag.startswith("W/")
        current = condition is None or (strong and condition == etag) or (modified is not None and condition == modified)
        if requested is not None and current:
            span = parse_range(requested, size)
            if span == "unsatisfiable":
                return self.respond(416, headers + [("Content-Range", "bytes */%d" % size)], b"")
            if span:
                status, (start, end) = 206, span
                total = str(size) if self.hub.setting("range_total") else "*"
                headers.append(("Content-Range", "bytes %d-%d/%s" % (start, end, total)))
        self.respond(status, headers, file=(file, start, end - start + 1), file_length=self.hub.setting("content_length"))

    def canned(self, script):
        status = script["status"]
        fields = script.get("headers", {})
        headers = list(fields.items()) if isinstance(fields, dict) else [tuple(field) for field in fields]
        if "retry_after" in script:
            headers.append(("Retry-After", str(script["retry_after"])))
        if "retry_after_in" in script:
            headers.append(("Retry-After", email.utils.formatdate(time.time() + script["retry_after_in"], usegmt=True)))
        if script.get("html"):
            body, content_type = HTML_PAGE.format(status=status), "text/html; charset=utf-8"
        elif "body" in script:
            body, content_type = script["body"], "text/plain"
        else:
            body, content_type = json.dumps({"error": "scripted status %d" % status}), "application/json"
        headers.insert(0, ("Content-Type", script.get("content_type", content_type)))
        self.respond(status, headers, body.encode())

    def respond(self, status, headers, body=b"", file=None, file_length=True):
        """Sends a head and a body (bytes, or file = (path, offset, length)), shaped by the script."""
        length = file[2] if file else len(body)
        extra = self.shaping.get("headers", {})
        headers = headers + (list(extra.items()) if isinstance(extra, dict) else [tuple(field) for field in extra])
        cut = self.shaping.get("cut_after")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if file_length:
            self.send_header("Content-Length", str(length))
        if cut is not None or not file_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if not self.send_body or status == 304:
            return
        limit = length if cut is None else min(cut, length)
        trickle = self.shaping.get("trickle")
        if trickle:
            self.send_slowly(body, file, limit, trickle["bytes"], trickle["interval"])
        elif file:
            with open(file[0], "rb") as source:
                if limit > 0:
                    self.connection.sendfile(source, file[1], limit)
        else:
            self.wfile.write(body[:limit])

    def send_slowly(self, body, file, limit, step, interval):
        source = open(file[0], "rb") if file else None
        try:
            if source:
                source.seek(file[1])
            sent = 0
            while sent < limit:
                size = min(step, limit - sent)
                chunk = source.read(size) if source else body[sent:sent + size]
                if not chunk:
                    break
                self.wfile.write(chunk)
                sent += len(chunk)
                if sent < limit:
                    time.sleep(interval)
        finally:
            if source:
                source.close()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None  # an ssl.SSLContext when the origins speak https

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so that a client that never
        # completes one holds up nobody else.
        if self.tls is not None:
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # Clients that hang up (cancelled or stopped transfers) and refused handshakes are
        # part of the tests.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError, ssl.SSLError)):
            super().handle_error(request, client_address)

    def server_bind(self):
        # Skips HTTPServer's reverse lookup of the address.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def serve(hub, origin, tls):
    handler = type("Handler_" + origin, (Handler,), {"hub": hub, "origin": origin})
    server = Server(("127.0.0.1", 0), handler)
    server.tls = tls
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    hub = Hub(sys.argv[1])
    tls = None
    if len(sys.argv) == 5 and sys.argv[2] == "--tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[3], sys.argv[4])
    scheme = "https" if tls else "http"
    hub_server, cdn_server = serve(hub, "hub", tls), serve(hub, "cdn", tls)
    hub.hub_base = "%s://127.0.0.1:%d" % (scheme, hub_server.server_port)
    hub.cdn_base = "%s://localhost:%d" % (scheme, cdn_server.server_port)
    print(json.dumps({"hub_port": hub_server.server_port, "cdn_port": cdn_server.server_port}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = hub.command(json.loads(line))
        except Exception as error:  # a malformed command must not stop the server
            reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        print(json.dumps(reply), flush=True)
    sys.stdout.flush()
    os._exit(0)  # request threads may still be trickling bytes; do not wait for them


if __name__ == "__main__":
    main()
