"""The tuning page: a scene file and its photos served on the loopback address to a page that
plans on the engine compiled to WebAssembly, so that the crops move as the settings change.

``serve()`` reads the scenes and binds the server; ``kavrelin tune`` runs it. The page is static
files of this package (``static/``), served as they are: ``index.html``, the ES modules of its
script (``tune.js`` and those it imports, ``SCRIPTS``) and ``kavrelin.wasm``, which
``scripts/build_wasm.sh`` builds. The server is for the one user who started it: every request
must carry the random key of the URL it prints (in its path, or the cookie that the page sets
from it), so that another user or process of the machine cannot read the photos through it. It
answers only to its own address (a page elsewhere cannot reach it through a host name that
resolves to 127.0.0.1), serves nothing but those files, the scenes and the photos they name
inside the photos folder, and writes nothing. A bounded pool of threads answers, each request
read whole before one takes it, with a time limit on every connection, so that idle or slow
connections cannot hold the page up.
"""

from __future__ import annotations

import hmac
import io
import json
import math
import secrets
import selectors
import socket
import struct
import threading
import time
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path
from typing import Any, Final, cast
from urllib.parse import urlsplit

from _kavrelin_backend import Config

from ..planning import CONFIG_FIELDS, DEFAULT_MAX_CROP_SIZE, DEFAULT_PADDING, SceneError

STATIC: Final = Path(__file__).parent / "static"
ENGINE_FILE: Final = "kavrelin.wasm"
LOOPBACK: Final = "127.0.0.1"
# The page's script: tune.js and the modules it imports. A browser runs a module script only
# when it comes with a JavaScript type.
SCRIPTS: Final = (
    "tune.js",
    "engine.js",
    "boxes.js",
    "settings.js",
    "drawing.js",
    "pointer.js",
    "edits.js",
    "exports.js",
)
# The page's files by URL path: file name and type. Nothing else of the folder is served.
PAGE_FILES: Final = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    **{"/" + name: (name, "text/javascript; charset=utf-8") for name in SCRIPTS},
    "/" + ENGINE_FILE: (ENGINE_FILE, "application/wasm"),
}
# The page loads only its own files; WebAssembly needs its own permission to compile.
CONTENT_SECURITY_POLICY: Final = (
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
    "connect-src 'self'; img-src 'self' blob: data:; "
    "style-src 'self' 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'"
)
PALETTE_SIZE: Final = 64
# The whole scene file, which the page holds: past this it is refused rather than read on.
MAX_SCENE_FILE_BYTES: Final = 256 * 1024 * 1024
# Threads that answer requests, and requests read whole that may wait for one.
WORKERS: Final = 8
MAX_QUEUED: Final = 64
# Connections that have not yet sent a whole request: the oldest is closed past this many, and
# each is closed after REQUEST_TIMEOUT seconds; an answer that the reader does not take within
# SEND_TIMEOUT seconds is given up.
MAX_WAITING: Final = 256
MAX_REQUEST_BYTES: Final = 64 * 1024
REQUEST_TIMEOUT: Final = 10.0
SEND_TIMEOUT: Final = 10.0
# Photos re-encoded for the page (formats a browser does not show, or turned upright), kept so
# that each is decoded once; the oldest go past this many bytes. At most DECODERS at once.
PHOTO_CACHE_BYTES: Final = 512 * 1024 * 1024
DECODERS: Final = 2


def engine_file() -> Path:
    """The page's engine; an ImportError that says how to build it where it is missing."""
    path = STATIC / ENGINE_FILE
    if not path.is_file():
        raise ImportError(
            f"the tuning page's engine {path} is missing from this installation: an install "
            f"from a checkout builds it with zig (the ziglang package, which the build brings "
            f"along) or takes the one that scripts/build_wasm.sh built with emscripten; release "
            f"wheels and the source archive include it"
        )
    return path


def shortest_float32(value: float) -> str:
    """The shortest decimal that reads back as the same float32, so that the page shows 0.3
    where the field holds 0.30000001192092896."""
    if not math.isfinite(value):
        return repr(value)
    target = struct.pack("<f", value)
    for digits in range(1, 10):
        shortest = float(f"{value:.{digits}g}")
        if struct.pack("<f", shortest) == target:
            text = repr(shortest)
            return text.removesuffix(".0")
    return repr(value)


def _standard_json(value: Any) -> Any:
    """Python's JSON with NaN and the infinities as the strings that kavrelin reads them in,
    so that a browser's JSON reader takes it."""
    from ..planning import json_safe

    return json_safe(value)


@dataclass(frozen=True)
class SceneEntry:
    """One line of the scene file as the page sees it: the scene, or why it cannot be planned,
    and the photo it names inside the photos folder."""

    line: int
    label: str  # the image field, else "line N"
    scene: Any  # standard JSON; None where the line is not JSON
    error: str | None
    photo: Path | None  # the photo file, when the scene names one that is there
    photo_error: str | None  # or why it is not shown


class _Bounded:
    """A byte stream that raises ``ValueError`` once more than ``limit`` bytes are read."""

    def __init__(self, source: Any, limit: int) -> None:
        self._source, self._left, self._limit = source, limit, limit

    def readline(self, size: int = -1) -> bytes:
        raw: bytes = self._source.readline(size)
        self._left -= len(raw)
        if self._left < 0:
            raise ValueError(
                f"more than {self._limit:,} bytes of scenes, which the page holds "
                f"all at once: give it fewer"
            )
        return raw


def read_scenes(
    path: str | Path,
    images: str | Path | None = None,
    *,
    max_line_bytes: int | None = None,
    max_boxes: int | None = None,
) -> list[SceneEntry]:
    """The scenes of a JSON-lines file, each checked as ``kavrelin plan`` checks it (a line past
    ``max_line_bytes`` or with more boxes than ``max_boxes`` is that line's error), with the
    photos they name inside ``images`` under the rules of ``kavrelin crop``. A file of more
    than ``MAX_SCENE_FILE_BYTES`` raises ``ValueError``."""
    from ..jsonlines import (
        DEFAULT_MAX_BOXES,
        DEFAULT_MAX_LINE_BYTES,
        check_limits,
        line_text,
        loads_line,
        numbered_lines,
    )
    from ..photos import PhotoError, photo_inside
    from ..scenes import check_scene

    line_bytes = DEFAULT_MAX_LINE_BYTES if max_line_bytes is None else max_line_bytes
    boxes = DEFAULT_MAX_BOXES if max_boxes is None else max_boxes
    entries = []
    with open(path, "rb") as source:
        for number, text in numbered_lines(
            _Bounded(source, MAX_SCENE_FILE_BYTES),  # type: ignore[arg-type]
            line_bytes,
        ):
            if isinstance(text, str) and not text.strip():
                continue
            scene: Any = None
            error: str | None = None
            try:
                scene = loads_line(line_text(text, line_bytes))
                check_limits(scene, boxes)
                check_scene(scene, doubts_found=[])
            except json.JSONDecodeError as e:
                error = f"not JSON: {e.msg}"
            except (SceneError, ValueError, TypeError, OverflowError, RecursionError) as e:
                error = str(e)
            name = scene.get("image") if isinstance(scene, dict) else None
            label = name if isinstance(name, str) and name else f"line {number}"
            photo: Path | None = None
            photo_error: str | None = None
            if images is not None and name is not None and error is None:
                try:
                    found = photo_inside(images, name)
                except PhotoError as e:
                    photo_error = str(e)
                else:
                    if found.is_file():
                        photo = found
                    else:
                        photo_error = f"no photo {name!r} in {images}"
            entries.append(
                SceneEntry(number, label, _standard_json(scene), error, photo, photo_error)
            )
    return entries


def scene_doubts(scene: dict[str, Any]) -> dict[str, list[str]]:
    """The doubts of ``kavrelin plan`` about a scene's boxes for each way the page can read
    them, by "FORMAT" or "FORMAT normalized"; only the ways that raise one."""
    from ..boxes import BOX_FORMATS, read_and_doubt

    found = {}
    width, height = int(scene["width"]), int(scene["height"])
    for box_format in BOX_FORMATS:
        for normalized in (False, True):
            try:
                doubts = read_and_doubt(
                    scene["boxes"], width, height, box_format=box_format, normalized=normalized
                )[1]
            except (SceneError, ValueError, TypeError, OverflowError):
                continue
            if doubts:
                found[box_format + (" normalized" if normalized else "")] = doubts
    return found


def page_data(entries: list[SceneEntry], scenes_name: str) -> dict[str, Any]:
    """What the page loads first: the scenes, the defaults and the colours of ``kavrelin draw``."""
    from ..drawing import LEFT_OUT_COLOUR, crop_colour

    defaults = Config()
    return {
        "file": scenes_name,
        "defaults": {
            "max_crop_size": DEFAULT_MAX_CROP_SIZE,
            "padding": DEFAULT_PADDING,
            **{name: getattr(defaults, name) for name in CONFIG_FIELDS},
        },
        "default_texts": {
            name: shortest_float32(getattr(defaults, name))
            for name in CONFIG_FIELDS
            if name != "enable_aspect_ratio_fix"
        },
        "palette": [crop_colour(k) for k in range(PALETTE_SIZE)],
        "left_out_colour": LEFT_OUT_COLOUR,
        "scenes": [
            {
                "line": e.line,
                "label": e.label,
                "scene": e.scene,
                "error": e.error,
                "photo": e.photo is not None,
                "photo_error": e.photo_error,
            }
            for e in entries
        ],
    }


class TuneServer(HTTPServer):
    """The page's HTTP server on the loopback address; ``url`` is where the page is, with the
    key that every request must carry."""

    request_queue_size = 128  # connections are taken from the queue at once, and read there

    def __init__(
        self, entries: list[SceneEntry], scenes_name: str, images: str | Path | None, port: int
    ) -> None:
        self.entries = {e.line: e for e in entries}
        self.images = images
        self.data = json.dumps(
            page_data(entries, scenes_name), allow_nan=False, separators=(",", ":")
        ).encode("utf-8")
        super().__init__((LOOPBACK, port), _Handler)
        self.port = self.server_address[1]
        self.key = secrets.token_urlsafe(24)
        self.base = f"/{self.key}/"
        self.url = f"http://{LOOPBACK}:{self.port}{self.base}"
        # A cookie per port: cookies do not tell ports apart, and two servers may run at once.
        self.cookie = f"kavrelin-tune-{self.port}"
        # The names a browser that reached this server through its own address sends as Host.
        self.hosts = {f"{LOOPBACK}:{self.port}", f"localhost:{self.port}"}
        self.photos = _PhotoCache(PHOTO_CACHE_BYTES)
        self._stop = threading.Event()
        self._stopped = threading.Event()
        self._stopped.set()

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        """Serves until ``shutdown()``: this thread accepts connections and reads each request
        whole (a connection that sends none in time, or too much, is closed), and a pool of
        ``WORKERS`` threads answers the requests read."""
        self._stop.clear()
        self._stopped.clear()
        waiting: dict[socket.socket, tuple[float, bytearray]] = {}
        pool = ThreadPoolExecutor(max_workers=WORKERS, thread_name_prefix="kavrelin-tune")
        queued = [0]
        count = threading.Lock()

        def answer(connection: socket.socket, head: bytes) -> None:
            try:
                connection.setblocking(True)
                connection.settimeout(SEND_TIMEOUT)
                # The request is the connection with its head read already (see setup).
                _Handler(cast(Any, (connection, head)), connection.getpeername(), self)
            except Exception:
                pass  # the reader went away, or took too long: nothing to tell it
            finally:
                with count:
                    queued[0] -= 1
                _close(connection)

        selector = selectors.DefaultSelector()
        selector.register(self.socket, selectors.EVENT_READ)
        try:
            while not self._stop.is_set():
                for ready, _ in selector.select(min(poll_interval, 1.0)):
                    if ready.fileobj is self.socket:
                        self._accept(selector, waiting)
                        continue
                    connection = ready.fileobj
                    assert isinstance(connection, socket.socket)
                    head = self._read(connection, waiting[connection][1])
                    if head is None:
                        continue
                    if not head:  # closed, or too long
                        self._drop(selector, waiting, connection)
                        continue
                    selector.unregister(connection)
                    del waiting[connection]
                    with count:
                        full = queued[0] >= WORKERS + MAX_QUEUED
                        if not full:
                            queued[0] += 1
                    if full:
                        _refuse(connection, HTTPStatus.SERVICE_UNAVAILABLE, "busy: try again")
                    else:
                        pool.submit(answer, connection, head)
                now = time.monotonic()
                for connection, (since, _) in list(waiting.items()):
                    if now - since > REQUEST_TIMEOUT:
                        self._drop(selector, waiting, connection)
        finally:
            for connection in list(waiting):
                self._drop(selector, waiting, connection)
            selector.close()
            pool.shutdown(wait=True)
            self._stopped.set()

    def _accept(
        self,
        selector: selectors.BaseSelector,
        waiting: dict[socket.socket, tuple[float, bytearray]],
    ) -> None:
        try:
            connection, _ = self.socket.accept()
        except OSError:
            return
        connection.setblocking(False)
        if len(waiting) >= MAX_WAITING:  # the one that has waited longest gives way
            self._drop(selector, waiting, next(iter(waiting)))
        waiting[connection] = (time.monotonic(), bytearray())
        selector.register(connection, selectors.EVENT_READ)

    @staticmethod
    def _read(connection: socket.socket, buffer: bytearray) -> bytes | None:
        """The request's head once it is whole; None while it is not; empty where the
        connection is to be closed (closed by the other end, or a request too long)."""
        try:
            data = connection.recv(16384)
        except (BlockingIOError, InterruptedError):
            return None
        except OSError:
            data = b""
        buffer += data
        end = buffer.find(b"\r\n\r\n")
        if end < 0:
            end = buffer.find(b"\n\n")
        if end >= 0:
            return bytes(buffer[: end + 4])
        if not data:
            return b""
        if len(buffer) > MAX_REQUEST_BYTES:
            connection.settimeout(1.0)
            _refuse(connection, HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE, "request too long")
            return b""
        return None

    @staticmethod
    def _drop(
        selector: selectors.BaseSelector,
        waiting: dict[socket.socket, tuple[float, bytearray]],
        connection: socket.socket,
    ) -> None:
        waiting.pop(connection, None)
        try:
            selector.unregister(connection)
        except (KeyError, ValueError):
            pass
        _close(connection)

    def shutdown(self) -> None:
        """Stops ``serve_forever()`` and waits for it (from another thread)."""
        self._stop.set()
        self._stopped.wait()


def _close(connection: socket.socket) -> None:
    try:
        connection.close()
    except OSError:
        pass


def _refuse(connection: socket.socket, status: HTTPStatus, why: str) -> None:
    body = why.encode()
    try:
        connection.settimeout(1.0)
        connection.sendall(
            f"HTTP/1.0 {status.value} {status.phrase}\r\nContent-Type: text/plain; "
            f"charset=utf-8\r\nContent-Length: {len(body)}\r\nConnection: close"
            f"\r\n\r\n".encode()
            + body
        )
    except OSError:
        pass
    _close(connection)


class _PhotoCache:
    """Photos as the page gets them, by file and scene size, up to ``limit`` bytes (the oldest
    go first), each made by one thread while others asking for it wait, and at most
    ``DECODERS`` made at once: a photo is decoded once, however many ask for it."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self._held: OrderedDict[Any, tuple[str, bytes]] = OrderedDict()
        self._size = 0
        self._lock = threading.Lock()
        self._making: dict[Any, threading.Lock] = {}
        self._decoders = threading.Semaphore(DECODERS)

    def get(self, path: Path, width: int, height: int) -> tuple[str, bytes]:
        from ..photos import embeddable

        st = path.stat()
        key = (str(path), st.st_ino, st.st_size, st.st_mtime_ns, width, height)
        with self._lock:
            if key in self._held:
                self._held.move_to_end(key)
                return self._held[key]
            making = self._making.setdefault(key, threading.Lock())
        with making:
            with self._lock:
                if key in self._held:
                    return self._held[key]
            try:
                with self._decoders:
                    found = embeddable(path, width, height)
            finally:
                with self._lock:
                    self._making.pop(key, None)
            with self._lock:
                if len(found[1]) <= self.limit:
                    self._held[key] = found
                    self._size += len(found[1])
                    while self._size > self.limit:
                        _, (_, body) = self._held.popitem(last=False)
                        self._size -= len(body)
            return found


def serve(
    scenes: str | Path,
    images: str | Path | None = None,
    port: int = 0,
    *,
    max_line_bytes: int | None = None,
    max_boxes: int | None = None,
) -> TuneServer:
    """Reads the scenes and binds the page's server to 127.0.0.1 at ``port`` (0: a free one);
    ``serve_forever()`` then serves it, at ``url``. ``max_line_bytes`` and ``max_boxes`` are
    ``read_scenes``'s. Raises ImportError where the engine file is missing, OSError where the
    file or the port cannot be had, and ValueError for a scene file past the page's size."""
    engine_file()
    if images is not None and not Path(images).is_dir():
        raise NotADirectoryError(20, "not a folder", str(images))
    entries = read_scenes(scenes, images, max_line_bytes=max_line_bytes, max_boxes=max_boxes)
    return TuneServer(entries, Path(scenes).name, images, port)


class _Handler(BaseHTTPRequestHandler):
    server: TuneServer
    server_version = "kavrelin-tune"
    sys_version = ""

    def setup(self) -> None:
        # The request's head was read whole before a thread took it.
        self.connection, head = self.request
        self.rfile = io.BytesIO(head)
        self.wfile = self.connection.makefile("wb", buffering=0)

    def do_GET(self) -> None:
        self._answer_or_fail(send_body=True)

    def do_HEAD(self) -> None:
        self._answer_or_fail(send_body=False)

    def log_message(self, format: str, *args: Any) -> None:
        """Nothing is logged: the page shows what went wrong."""

    def _answer_or_fail(self, send_body: bool) -> None:
        try:
            self._answer(send_body)
        except (OSError, TimeoutError):
            raise  # the connection itself: nothing can be told
        except Exception as e:  # a fault of ours is still an answer, with its kind
            self._send(
                HTTPStatus.INTERNAL_SERVER_ERROR,
                f"the server cannot answer this ({type(e).__name__})",
                send_body=send_body,
            )

    def _keyed_path(self) -> str | None:
        """The path inside the page's own, where the request carries the key; else None, once
        the answer (a redirect for the cookie's holder, a refusal for anyone else) is sent."""
        path = urlsplit(self.path).path
        base = self.server.base
        if hmac.compare_digest(path[: len(base)].encode(), base.encode()):
            return "/" + path[len(base) :]
        if hmac.compare_digest(path.encode(), base[:-1].encode()):
            self._redirect(base)
            return None
        from http.cookies import CookieError, SimpleCookie

        jar: SimpleCookie = SimpleCookie()
        try:
            jar.load(self.headers.get("Cookie", ""))
        except CookieError:
            pass
        held = jar.get(self.server.cookie)
        if held is not None and hmac.compare_digest(held.value.encode(), self.server.key.encode()):
            self._redirect(base + path.lstrip("/"))
            return None
        self._send(
            HTTPStatus.FORBIDDEN,
            "this page opens only at the address that kavrelin tune printed, with its key",
            send_body=self.command != "HEAD",
        )
        return None

    def _redirect(self, to: str) -> None:
        self.send_response(HTTPStatus.SEE_OTHER)
        self.send_header("Location", to)
        self.send_header("Content-Length", "0")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Referrer-Policy", "no-referrer")
        self.end_headers()

    def _answer(self, send_body: bool) -> None:
        host = self.headers.get("Host", "")
        if host.lower() not in self.server.hosts:
            # DNS rebinding: a page elsewhere whose name now resolves to 127.0.0.1 sends its
            # own name here.
            self._send(
                HTTPStatus.FORBIDDEN,
                f"this server answers only at {self.server.url}",
                send_body=send_body,
            )
            return
        if self.headers.get("Sec-Fetch-Site", "none") not in ("none", "same-origin"):
            self._send(
                HTTPStatus.FORBIDDEN, "requests from other sites are refused", send_body=send_body
            )
            return
        path = self._keyed_path()
        if path is None:
            return
        if path in PAGE_FILES:
            name, kind = PAGE_FILES[path]
            try:
                body = (STATIC / name).read_bytes()
            except OSError:
                self._send(
                    HTTPStatus.NOT_FOUND,
                    f"{name} is missing from this installation",
                    send_body=send_body,
                )
                return
            self._send(HTTPStatus.OK, body, kind, send_body=send_body, cookie=name == "index.html")
        elif path == "/scenes.json":
            self._send(HTTPStatus.OK, self.server.data, "application/json", send_body=send_body)
        elif (line := _number_after(path, "/photo/")) is not None:
            self._photo(line, send_body)
        elif (line := _number_after(path, "/doubts/")) is not None:
            # Asked for as a scene is shown: every scene's at the start would slow it down.
            entry = self.server.entries.get(line)
            found = scene_doubts(entry.scene) if entry is not None and entry.error is None else {}
            self._send(HTTPStatus.OK, json.dumps(found), "application/json", send_body=send_body)
        else:
            self._send(HTTPStatus.NOT_FOUND, "not found", send_body=send_body)

    def _photo(self, line: int, send_body: bool) -> None:
        from ..photos import PhotoError, photo_inside

        entry = self.server.entries.get(line)
        if entry is None or entry.photo is None or self.server.images is None:
            why = entry.photo_error if entry is not None and entry.photo_error else "no photo"
            self._send(HTTPStatus.NOT_FOUND, why, send_body=send_body)
            return
        scene = entry.scene
        try:
            # The path rules again, now: the folder may have changed since the server started.
            path = photo_inside(self.server.images, scene["image"])
            kind, body = self.server.photos.get(path, int(scene["width"]), int(scene["height"]))
        except (PhotoError, OSError) as e:
            self._send(HTTPStatus.CONFLICT, str(e), send_body=send_body)
            return
        self._send(HTTPStatus.OK, body, kind, send_body=send_body)

    def _send(
        self,
        status: HTTPStatus,
        body: bytes | str,
        kind: str = "text/plain; charset=utf-8",
        *,
        send_body: bool,
        cookie: bool = False,
    ) -> None:
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        # Another site's page may not even embed what this server holds.
        self.send_header("Cross-Origin-Resource-Policy", "same-origin")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Content-Security-Policy", CONTENT_SECURITY_POLICY)
        if cookie:
            # For the page's address without its key (a bookmark, a reload of the bare port):
            # the holder of the cookie is sent on to the keyed one.
            self.send_header(
                "Set-Cookie",
                f"{self.server.cookie}={self.server.key}; Path=/; HttpOnly; SameSite=Strict",
            )
        self.end_headers()
        if send_body:
            self.wfile.write(data)


def _number_after(path: str, prefix: str) -> int | None:
    """The line number of a path such as /photo/12; None for anything else (a number of more
    digits than any file's lines is not one)."""
    digits = path[len(prefix) :] if path.startswith(prefix) else ""
    if not digits or len(digits) > 12 or not (digits.isascii() and digits.isdigit()):
        return None
    return int(digits)
