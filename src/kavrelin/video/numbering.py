"""The names of the videos of ``crops="all"``: ``NAME-k.ext`` beside the output ``NAME.ext``,
numbered from 1 in the order the crop tracks start, each carrying a mark in its comment; the
numbered videos of an earlier run that this run did not replace, and which inputs a run would
write over."""

from __future__ import annotations

import os
import re
import warnings
from collections.abc import Collection, Mapping
from pathlib import Path
from typing import Any

from .errors import ReframeWarning


def crop_track_mark(target: Path) -> str:
    """The comment that each video of ``crops="all"`` carries: a later run for the same output
    replaces or removes only the numbered files that carry it."""
    return f"kavrelin reframe: a crop track of {target.name}"


def track_name(target: Path, number: int) -> Path:
    """The path of crop track video ``number`` of the output ``target``."""
    return target.with_name(f"{target.stem}-{number}{target.suffix}")


def track_number(path: Path, target: Path) -> int | None:
    """k of a crop track's video NAME-k.ext beside ``target`` NAME.ext, or None."""
    found = re.fullmatch(
        re.escape(target.stem) + r"-([1-9][0-9]*)" + re.escape(target.suffix), path.name
    )
    return int(found.group(1)) if found else None


def container_comment(av: Any, path: Path) -> str | None:
    """The comment of a video's container, or None for a file that is no video."""
    try:
        with av.open(str(path), "r") as container:
            comment = container.metadata.get("comment")
    except (av.error.FFmpegError, OSError, UnicodeDecodeError):
        return None
    return comment if isinstance(comment, str) else None


def remove_older_tracks(av: Any, target: Path, written: Collection[str]) -> None:
    """Removes the numbered videos of an earlier run for ``target`` that this run (which wrote
    the names ``written``) did not replace, since it had fewer crop tracks, so that the folder
    shows only this run's. A file of such a name that a reframe did not write is the user's: it
    stays, with a warning (which names the line that called ``reframe``)."""
    for path in sorted(target.parent.iterdir()):
        if path.name in written or track_number(path, target) is None or not path.is_file():
            continue
        if container_comment(av, path) == crop_track_mark(target):
            path.unlink(missing_ok=True)
        else:
            warnings.warn(
                f"{path}: left as it is: its name is that of a crop track's video, "
                f"but no reframe wrote it",
                ReframeWarning,
                stacklevel=4,
            )


def overwritten_input(
    output: str | os.PathLike[str], crops: str, inputs: Mapping[str, str | os.PathLike[str] | None]
) -> str | None:
    """What an input (by its description in ``inputs``: "the video", ...) that writing
    ``output`` would write over is: the same file through any path or link, or with
    ``crops="all"`` one of the numbered videos beside ``output`` that a run replaces or removes.
    None where writing touches no input."""
    target = Path(output)
    outputs = [target]
    if crops == "all" and target.parent.is_dir():
        outputs = [p for p in target.parent.iterdir() if track_number(p, target) is not None]
    for what, given in inputs.items():
        if given is None or isinstance(given, (bytes, int)):
            continue
        for written in outputs:
            try:
                if os.path.samefile(given, written):
                    return what
            except OSError:
                continue
    return None


__all__ = [
    "container_comment",
    "crop_track_mark",
    "overwritten_input",
    "remove_older_tracks",
    "track_name",
    "track_number",
]
