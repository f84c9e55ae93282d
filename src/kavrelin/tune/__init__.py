"""The tuning page: a scene file and its photos served on the loopback address to a page that
plans on the engine compiled to WebAssembly, so that the crops move as the settings change.

``serve()`` reads the scenes and binds the server; ``kavrelin tune`` runs it. The page is static
files of this package (``static/``), served as they are: ``index.html``, the ES modules of its
script (``tune.js`` and those it imports, ``SCRIPTS``) and ``kavrelin.wasm``, which
``scripts/build_wasm.sh`` builds. The server answers only to its own address (a page elsewhere
cannot reach it through a host name that resolves to 127.0.0.1), serves nothing but those files,
the scenes and the photos they name inside the photos folder, and writes nothing.
"""

from __future__ import annotations

import json
import math
import struct
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Final
from urllib.parse import urlsplit

from _kavrelin_backend import Config

from ..planning import CONFIG_FIELDS, DEFAULT_MAX_CROP_SIZE, DEFAULT_PADDING, SceneError

STATIC: Final = Path(__file__).parent / "static"
ENGINE_FILE: Final = "kavrelin.wasm"
LOOPBACK: Final = "127.0.0.1"
# The page's script: tune.js and the modules it imports. A browser runs a module script only
# when it comes with a JavaScript type.
SCRIPTS: Final = ("tune.js", "engine.js", "boxes.js", "pixels.js", "settings.js", "drawing.js",
                  "pointer.js", "edits.js", "exports.js")
# The page's files by URL path: file name and type. Nothing else of the folder is served.
PAGE_FILES: Final = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    **{"/" + name: (name, "text/javascript; charset=utf-8") for name in SCRIPTS},
    "/" + ENGINE_FILE: (ENGINE_FILE, "application/wasm"),
}
# The page loads only its own files; WebAssembly needs its own permission to compile.
CONTENT_SECURITY_POLICY: Final = ("default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
                                  "connect-src 'self'; img-src 'self' blob: data:; "
                                  "style-src 'self' 'unsafe-inline'; base-uri 'none'; "
                                  "form-action 'none'; frame-ancestors 'none'")
PALETTE_SIZE: Final = 64


def engine_file() -> Path:
    """The page's engine; an ImportError that says how to build it where it is missing."""
    path = STATIC / ENGINE_FILE
    if not path.is_file():
        raise ImportError(
            f"the tuning page's engine {path} is missing from this installation: an install "
            f"from a checkout builds it with zig (the ziglang package, which the build brings "
            f"along) or takes the one that scripts/build_wasm.sh built with emscripten; release "
            f"wheels and the source archive include it")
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
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, dict):
        return {k: _standard_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_standard_json(v) for v in value]
    return value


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


def read_scenes(path: str | Path, images: str | Path | None = None) -> list[SceneEntry]:
    """The scenes of a JSON-lines file, each checked as ``kavrelin plan`` checks it, with the
    photos they name inside ``images`` under the rules of ``kavrelin crop``."""
    from ..batch import scene_job
    from ..photos import PhotoError, photo_inside

    entries = []
    with open(path, "rb") as source:
        for number, raw in enumerate(source, start=1):
            if number == 1:
                raw = raw.removeprefix(b"\xef\xbb\xbf")
            if not raw.strip():
                continue
            scene: Any = None
            error: str | None = None
            try:
                scene = json.loads(raw.decode("utf-8"))
                scene_job(scene, doubts_found=[])
            except UnicodeDecodeError:
                error = "not UTF-8 text"
            except json.JSONDecodeError as e:
                error = f"not JSON: {e.msg}"
            except (SceneError, ValueError, TypeError, OverflowError) as e:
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
            entries.append(SceneEntry(number, label, _standard_json(scene), error, photo,
                                      photo_error))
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
                doubts = read_and_doubt(scene["boxes"], width, height, box_format=box_format,
                                        normalized=normalized)[1]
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
        "defaults": {"max_crop_size": DEFAULT_MAX_CROP_SIZE, "padding": DEFAULT_PADDING,
                     **{name: getattr(defaults, name) for name in CONFIG_FIELDS}},
        "default_texts": {name: shortest_float32(getattr(defaults, name))
                          for name in CONFIG_FIELDS if name != "enable_aspect_ratio_fix"},
        "palette": [crop_colour(k) for k in range(PALETTE_SIZE)],
        "left_out_colour": LEFT_OUT_COLOUR,
        "scenes": [{"line": e.line, "label": e.label, "scene": e.scene, "error": e.error,
                    "photo": e.photo is not None, "photo_error": e.photo_error}
                   for e in entries],
    }


class TuneServer(ThreadingHTTPServer):
    """The page's HTTP server on the loopback address; ``url`` is where the page is."""

    daemon_threads = True

    def __init__(self, entries: list[SceneEntry], scenes_name: str, images: str | Path | None,
                 port: int) -> None:
        self.entries = {e.line: e for e in entries}
        self.images = images
        self.data = json.dumps(page_data(entries, scenes_name), allow_nan=False,
                               separators=(",", ":")).encode("utf-8")
        super().__init__((LOOPBACK, port), _Handler)
        self.port = self.server_address[1]
        self.url = f"http://{LOOPBACK}:{self.port}/"
        # The names a browser that reached this server through its own address sends as Host.
        self.hosts = {f"{LOOPBACK}:{self.port}", f"localhost:{self.port}"}


def serve(scenes: str | Path, images: str | Path | None = None,
          port: int = 0) -> TuneServer:
    """Reads the scenes and binds the page's server to 127.0.0.1 at ``port`` (0: a free one);
    ``serve_forever()`` then serves it. Raises ImportError where the engine file is missing
    and OSError where the file or the port cannot be had."""
    engine_file()
    if images is not None and not Path(images).is_dir():
        raise NotADirectoryError(20, "not a folder", str(images))
    entries = read_scenes(scenes, images)
    return TuneServer(entries, Path(scenes).name, images, port)


class _Handler(BaseHTTPRequestHandler):
    server: TuneServer
    server_version = "kavrelin-tune"
    sys_version = ""

    def do_GET(self) -> None:
        self._answer(send_body=True)

    def do_HEAD(self) -> None:
        self._answer(send_body=False)

    def log_message(self, format: str, *args: Any) -> None:
        """Nothing is logged: the page shows what went wrong."""

    def _answer(self, send_body: bool) -> None:
        host = self.headers.get("Host", "")
        if host.lower() not in self.server.hosts:
            # DNS rebinding: a page elsewhere whose name now resolves to 127.0.0.1 sends its
            # own name here.
            self._send(HTTPStatus.FORBIDDEN, f"this server answers only at {self.server.url}",
                       send_body=send_body)
            return
        if self.headers.get("Sec-Fetch-Site", "none") not in ("none", "same-origin"):
            self._send(HTTPStatus.FORBIDDEN, "requests from other sites are refused",
                       send_body=send_body)
            return
        path = urlsplit(self.path).path
        if path in PAGE_FILES:
            name, kind = PAGE_FILES[path]
            try:
                body = (STATIC / name).read_bytes()
            except OSError:
                self._send(HTTPStatus.NOT_FOUND, f"{name} is missing from this installation",
                           send_body=send_body)
                return
            self._send(HTTPStatus.OK, body, kind, send_body=send_body)
        elif path == "/scenes.json":
            self._send(HTTPStatus.OK, self.server.data, "application/json", send_body=send_body)
        elif path.startswith("/photo/") and path[7:].isdigit() and path[7:].isascii():
            self._photo(int(path[7:]), send_body)
        elif path.startswith("/doubts/") and path[8:].isdigit() and path[8:].isascii():
            # Asked for as a scene is shown: every scene's at the start would slow it down.
            entry = self.server.entries.get(int(path[8:]))
            found = scene_doubts(entry.scene) if entry is not None and entry.error is None else {}
            self._send(HTTPStatus.OK, json.dumps(found), "application/json", send_body=send_body)
        else:
            self._send(HTTPStatus.NOT_FOUND, "not found", send_body=send_body)

    def _photo(self, line: int, send_body: bool) -> None:
        from ..photos import PhotoError, embeddable, photo_inside

        entry = self.server.entries.get(line)
        if entry is None or entry.photo is None or self.server.images is None:
            why = entry.photo_error if entry is not None and entry.photo_error else "no photo"
            self._send(HTTPStatus.NOT_FOUND, why, send_body=send_body)
            return
        scene = entry.scene
        try:
            # The path rules again, now: the folder may have changed since the server started.
            path = photo_inside(self.server.images, scene["image"])
            kind, body = embeddable(path, int(scene["width"]), int(scene["height"]))
        except (PhotoError, OSError) as e:
            self._send(HTTPStatus.CONFLICT, str(e), send_body=send_body)
            return
        self._send(HTTPStatus.OK, body, kind, send_body=send_body)

    def _send(self, status: HTTPStatus, body: bytes | str, kind: str = "text/plain; charset=utf-8",
              *, send_body: bool) -> None:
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
        self.end_headers()
        if send_body:
            self.wfile.write(data)
