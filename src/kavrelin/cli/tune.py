"""``kavrelin tune``: a scene file and its photos on a local page that replans as the settings
change, on the engine compiled to WebAssembly."""

from __future__ import annotations

import argparse
import errno
import sys
from typing import Any

from .common import CommandError, UsageError, add_limits
from .lines import quoted

DEFAULT_PORT = 8765


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(
            f"takes a port number 0 to 65535 (0: a free one), not {text!r}"
        )
    return value


def _tune_command(args: argparse.Namespace) -> int:
    # The HTTP server and the page load only for this command.
    import os

    if args.images is not None and not os.path.isdir(args.images):
        raise UsageError(f"--images {quoted(args.images)} is not a folder")
    from ..tune import serve

    try:
        server = serve(
            args.scenes,
            args.images,
            args.port,
            max_line_bytes=args.max_line_bytes,
            max_boxes=args.max_boxes,
        )
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            raise CommandError(
                f"port {args.port} is in use: give another with --port, or --port 0 for a free one"
            ) from None
        raise
    with server:
        print(server.url, flush=True)
        print("the page replans in your browser; Ctrl-C stops the server", file=sys.stderr)
        if not args.no_browser:
            import webbrowser

            if not webbrowser.open(server.url):
                print("no browser found here: open the URL in yours", file=sys.stderr)
        server.serve_forever()
    return 0


def add_parser(commands: Any) -> None:
    t = commands.add_parser(
        "tune",
        help="tune the settings on a local page that replans as they change",
        description="Serves a page on 127.0.0.1 that plans the scenes in the browser, on the "
        "engine compiled to WebAssembly: the crops move as the settings change, "
        "boxes can be moved, drawn and deleted, and the settings come out as "
        "--set options and Config JSON. The URL is the first line printed: it "
        "carries a key that only this user sees, which every request must carry. "
        "The server writes nothing.",
    )
    t.add_argument("scenes", metavar="SCENES.jsonl", help="scenes, one JSON object a line")
    t.add_argument(
        "--images", metavar="DIR", help="the folder that the scenes' image fields are relative to"
    )
    t.add_argument(
        "--port",
        type=_port,
        default=DEFAULT_PORT,
        metavar="N",
        help=f"port on 127.0.0.1 (default {DEFAULT_PORT}; 0: a free one)",
    )
    t.add_argument("--no-browser", action="store_true", help="print the URL, open no browser")
    add_limits(t)
    t.set_defaults(run=_tune_command)
