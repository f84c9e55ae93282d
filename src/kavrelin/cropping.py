"""The crop folder: the crops of scenes or plan records cut out of their photos into picture
files, with a manifest that is true of the files on disk at every moment (see ``output_folder``
for how the folder is written). ``crop_folder`` is what ``kavrelin crop`` runs.

Resuming: a picture on disk as the manifest or the journal records it (the same content, cut
from the same photo with the same rectangle, size, format and quality) is kept, and one cut
with other settings is cut again (or kept and told of, with ``keep``). A file that kavrelin did
not write is never replaced, unless ``overwrite`` is given and the folder is not inside the
photos' own. Pictures that no record lists any more are removed once the new manifest is in
place; a record of a line that is not cut this time stays listed with its pictures still there.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Iterable, Mapping
from contextlib import closing
from functools import partial
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, NamedTuple

from . import records
from .batch import ordered_map
from .jsonlines import (
    DEFAULT_MAX_BOXES,
    DEFAULT_MAX_LINE_BYTES,
    LineResult,
    TooLong,
    dumps_line,
    line_problem,
    line_text,
    loads_line,
    one_line,
    quoted,
)
from .planning import DEFAULT_MAX_CROP_SIZE, DEFAULT_PADDING, Plan
from .scenes import PlanOptions

# Photos and the output folder are loaded by the functions that use them: `kavrelin crop --help`
# does without them.
if TYPE_CHECKING:
    from pathlib import PurePosixPath
    from threading import Event

    from _kavrelin_backend import Config

    from .output_folder import OutputFolder

# Pixels of a photo or a picture (--max-pixels): a 100-megapixel RGBA picture takes 400 MB, and
# a line's photo and its picture are in memory together.
DEFAULT_MAX_PIXELS = 100_000_000


# The longest file name, in bytes, of the usual file systems (ext4, XFS, APFS, NTFS in UTF-16 units).
_NAME_MAX = 255


# What a picture is cut with; a picture on disk is kept only when all of it is as recorded.
_CUT_WITH = ("crop", "rect", "size", "format", "quality", "source")


class CropSettings(NamedTuple):
    plan: PlanOptions  # max_crop_size, padding, config
    images: str | None  # the folder that every image field is inside
    image: str | None  # or the one photo of a single scene
    output: str
    size: tuple[int, int] | None
    max_side: int | None
    format: str | None  # jpg, png or webp; None: the photo's own where it is one of them
    quality: int
    overwrite: bool  # cut every picture again
    keep: bool  # keep a picture of ours cut with other settings, and say so
    replace_foreign: bool  # --overwrite may replace a file that kavrelin did not write
    scale_boxes: bool
    max_line_bytes: int
    max_boxes: int  # and crops of a plan record
    max_pixels: int  # of a photo, and of a picture


class CropReport(NamedTuple):
    """What a run of ``crop_folder`` did: pictures written and kept, lines not cut (each told
    to ``on_line``), and the manifest that lists the pictures."""

    written: int
    kept: int
    failed: int
    manifest: Path


# Recorded pictures of one line: for each output path, what the manifest and the journal say of
# it (two entries where a killed run was replacing a picture: the old and the new).
Recorded = dict[str, list[dict[str, Any]]]


def picture_name(relative: PurePosixPath, line: int, crop: int, fmt: str | None) -> str:
    """A picture's name: the photo's whole file name, the line and the crop's number, so that
    two lines naming one photo, or two photos of one stem, never meet ("a/x.jpg" on line 3 gives
    "a/x.jpg.line3-1.jpg")."""
    suffix = relative.suffix.lower().lstrip(".")
    ext = fmt or (
        "jpg" if suffix == "jpeg" else suffix if suffix in ("jpg", "png", "webp") else "png"
    )
    base, tail = relative.name, f".line{line}-{crop}.{ext}"
    if len((base + tail).encode("utf-8", "surrogateescape")) > _NAME_MAX:
        # A photo whose name nearly fills the file system's limit: its name is shortened and a
        # digest of the whole of it added, so that the picture's name still fits and is its own.
        import hashlib

        digest = "~" + hashlib.sha256(base.encode("utf-8", "surrogateescape")).hexdigest()[:12]
        room = _NAME_MAX - len((digest + tail).encode("utf-8", "surrogateescape"))
        while len(base.encode("utf-8", "surrogateescape")) > room:
            base = base[:-1]
        base += digest
    return base + tail


def crop_line(
    settings: CropSettings,
    item: tuple[int, str | TooLong | Mapping[str, Any] | Exception | None, Recorded | None],
) -> LineResult:
    """Plans (when needed) and cuts one input line; runs in a worker. The record is the line's
    manifest line. Every failure, of any kind, is this line's one-line error."""
    from .photos import PhotoWarning

    number, text, recorded = item
    found: list[str] = []
    try:
        if isinstance(text, Exception):  # a photo that --detect could not read
            raise text
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            data = (
                dict(text)
                if isinstance(text, Mapping)
                else loads_line(line_text(text, settings.max_line_bytes))
            )
            plan, boxes = records.plan_line(data, settings.plan, settings.max_boxes, found)
            if not plan.crops:  # a photo of nobody: said, so that a folder's run hides none
                found.append("nobody to crop here, so no picture")
            if len(plan.crops) > settings.max_boxes:
                raise ValueError(
                    f"{len(plan.crops)} crops, more than the limit of "
                    f"{settings.max_boxes} (--max-boxes raises it)"
                )
            own = records.own_fields(data)
            # The record must be writable before any of its pictures is.
            dumps_line(records.plan_record(plan, number, boxes, own))
            pictures = cut_line(settings, number, plan, own, recorded or {}, found)
            record = dumps_line(records.plan_record(plan, number, boxes, own, pictures=pictures))
        for w in caught:
            if issubclass(w.category, (PhotoWarning, UserWarning)):
                found.append(one_line(str(w.message)))
    except Exception as e:
        return LineResult(number, None, line_problem(e))
    return LineResult(number, record, None, found or None)


def _photo(settings: CropSettings, own: dict[str, Any]) -> tuple[Path, PurePosixPath]:
    from pathlib import Path, PurePosixPath

    from .photos import PhotoError, photo_inside

    if settings.image is not None:
        photo = Path(settings.image)
        return photo, PurePosixPath(photo.name)
    assert settings.images is not None
    if "image" not in own:
        raise PhotoError("no 'image' field naming the photo")
    photo = photo_inside(settings.images, own["image"])
    return photo, PurePosixPath(photo.relative_to(Path(settings.images).resolve()).as_posix())


def cut_line(
    settings: CropSettings,
    number: int,
    plan: Plan,
    own: dict[str, Any],
    recorded: Recorded,
    found: list[str],
) -> list[dict[str, Any]]:
    """Cuts the pictures of one line that are not on disk as recorded, and returns what the
    manifest lists of each. Each picture is saved as it is cut, under a temporary name, so that
    a line holds one picture in memory at a time; once all are saved they are journaled, and
    only then renamed into place."""
    from .output_folder import JOURNAL, append_journal, open_folder, remove_quietly, sync
    from .photos import PhotoError, crop_layout, cut_each, fitted_plan

    photo, relative = _photo(settings, own)
    try:
        source_stat = os.stat(photo)
    except OSError as e:
        raise PhotoError(f"photo {quoted(relative)}: {e.strerror}") from None
    source = {
        "image": str(relative),
        "bytes": source_stat.st_size,
        "mtime_ns": source_stat.st_mtime_ns,
    }
    opened = _open_limited(photo, settings.max_pixels)  # the header alone: a resume decodes nothing
    try:
        width, height = opened.size
        layout = crop_layout(
            fitted_plan(plan, width, height, scale_boxes=settings.scale_boxes),
            size=settings.size,
            max_side=settings.max_side,
        )
        for _, (w, h) in layout:
            if w * h > settings.max_pixels:
                raise PhotoError(
                    f"a picture of {w} x {h} is {w * h:,} pixels, more than the "
                    f"limit of {settings.max_pixels:,} (--max-pixels raises it)"
                )
        folder = open_folder(settings.output, relative.parent.parts)
        unrenamed: list[str] = []  # temporary files of this line not yet in place
        try:
            pictures: list[dict[str, Any] | None] = []
            todo: list[tuple[int, str, dict[str, Any]]] = []
            for k, (rect, size) in enumerate(layout):
                name = picture_name(relative, number, k + 1, settings.format)
                ext = name.rsplit(".", 1)[1]
                wanted = {
                    "crop": k + 1,
                    "output": str(relative.parent / name),
                    "rect": list(rect),
                    "size": list(size),
                    "format": ext,
                    "quality": None if ext == "png" else settings.quality,
                    "source": source,
                }
                kept = _kept(
                    settings, folder, name, wanted, recorded.get(str(wanted["output"]), []), found
                )
                pictures.append(kept)
                if kept is None:
                    todo.append((k, name, wanted))
            saved: list[tuple[int, str, str, dict[str, Any]]] = []
            # Not strict: that would draw once more from cut_each, which decodes the photo on
            # its first draw, even when there is nothing to cut.
            for (k, name, wanted), picture in zip(
                todo, cut_each(opened, [layout[k] for k, _, _ in todo], 0, True), strict=False
            ):
                found.extend(_picture_doubts(plan, k, str(wanted["output"]), picture))
                temporary, entry = _save(settings, folder, wanted, picture)
                del picture  # before the next is cut
                unrenamed.append(temporary)
                saved.append((k, name, temporary, entry))
            if saved:
                # Journaled before any rename: a stop right after one still leaves the picture
                # known as kavrelin's, with the record it was cut for.
                try:
                    append_journal(settings.output, [{"line": number, **e} for *_, e in saved])
                except OSError as e:
                    raise PhotoError(
                        f"cannot write the journal {quoted(JOURNAL)} "
                        f"({e.strerror or e}), so no picture of the line is "
                        f"replaced"
                    ) from None
                for k, name, temporary, entry in saved:
                    try:
                        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
                    except OSError as e:
                        raise PhotoError(f"{quoted(entry['output'])}: {e.strerror or e}") from None
                    unrenamed.remove(temporary)
                    pictures[k] = {**entry, "written": True}
                sync(folder)  # the renames are on disk before a manifest lists them
        finally:
            for temporary in unrenamed:
                remove_quietly(folder, temporary)
            os.close(folder)
    finally:
        opened.raw.close()
    return [p for p in pictures if p is not None]


def _open_limited(photo: Path, max_pixels: int) -> Any:
    """A photo opened without decoding it, refused past ``max_pixels``."""
    from .photos import PhotoTooLarge, open_file, pillow

    Image = pillow()
    limit, Image.MAX_IMAGE_PIXELS = Image.MAX_IMAGE_PIXELS, max_pixels
    try:
        return open_file(photo)
    except PhotoTooLarge as e:
        raise PhotoTooLarge(f"{e} (--max-pixels raises it)") from None
    finally:
        Image.MAX_IMAGE_PIXELS = limit


def _picture_doubts(plan: Plan, k: int, output: str, picture: Any) -> list[str]:
    """What a picture shows that was not asked for: no person whole, or one flat colour (what a
    photo whose data ends before its header says decodes to, grey where the data is missing)."""
    doubts = []
    if not plan.members[k]:
        doubts.append(f"{quoted(output)}: crop {k + 1} frames no person whole")
    extrema = picture.getextrema()
    if all(low == high for low, high in (extrema if isinstance(extrema[0], tuple) else [extrema])):
        doubts.append(f"{quoted(output)}: the picture is one flat colour: is the photo whole?")
    return doubts


def _kept(
    settings: CropSettings,
    folder: int,
    name: str,
    wanted: dict[str, Any],
    candidates: list[dict[str, Any]],
    found: list[str],
) -> dict[str, Any] | None:
    """What is listed of a picture kept as it is on disk, or None where it is to be cut."""
    from .output_folder import file_size, matching
    from .photos import PhotoError

    size = file_size(folder, name)
    if size is None:
        return None
    ours = matching(folder, name, candidates)
    if ours is None:
        if settings.overwrite and settings.replace_foreign and size >= 0:
            return None
        hint = (
            ""
            if not settings.replace_foreign
            else ", or give --overwrite to replace it"
            if size >= 0
            else ""
        )
        raise PhotoError(
            f"{quoted(wanted['output'])} is in the output folder and was not "
            f"written by kavrelin (no manifest lists it): remove it{hint}"
        )
    if settings.overwrite or "sha256" not in ours:
        return None  # (a record of an older kavrelin, known by its size alone: cut again)
    differs = [key for key in _CUT_WITH if ours.get(key) != wanted[key]]
    if not differs:
        return {**ours, "written": False}
    if not settings.keep:
        return None
    found.append(
        f"kept {quoted(wanted['output'])} as it is, cut with another "
        f"{', '.join(differs)} than now (without --keep it is cut again)"
    )
    return {**ours, "written": False}


def _save(
    settings: CropSettings, folder: int, wanted: dict[str, Any], picture: Any
) -> tuple[str, dict[str, Any]]:
    """A picture written to a temporary file of its folder, flushed to disk; its name and the
    picture's record, with the size and digest of what was written."""
    from .output_folder import write_temporary
    from .photos import FORMATS, PhotoError, encoding

    fmt = FORMATS["." + wanted["format"]]
    image, options = encoding(picture, fmt, settings.quality)
    try:
        temporary, size, digest = write_temporary(
            folder, lambda f: image.save(f, format=fmt, **options)
        )
    except OSError as e:
        raise PhotoError(f"{quoted(wanted['output'])}: {e.strerror or e}") from None
    return temporary, {**wanted, "bytes": size, "sha256": digest}


def _run(
    settings: CropSettings,
    folder: OutputFolder,
    items: Iterable[tuple[int, Any]],
    manifest_name: str,
    jobs: int | None,
    on_error: str,
    on_line: Callable[[LineResult], None],
    stop: Event | None,
) -> CropReport:
    from .output_folder import FolderError, journal_entries, read_records

    folder.remove_leftovers()
    manifest_path = folder.path / manifest_name
    # What earlier runs recorded: the manifest's records by line, and the journal's pictures of
    # runs stopped before their manifest was renamed.
    old: dict[int, dict[str, Any]] = {}
    recorded: dict[int, Recorded] = {}
    previous: list[dict[str, Any]] = []  # the old manifest's pictures, as journal entries
    for record in read_records(manifest_path):
        ours = record.get(records.KAVRELIN) if isinstance(record, dict) else None
        if (
            isinstance(ours, dict)
            and type(ours.get("line")) is int
            and isinstance(ours.get("pictures"), list)
        ):
            old[ours["line"]] = record
            for picture in ours["pictures"]:
                if isinstance(picture, dict) and isinstance(picture.get("output"), str):
                    recorded.setdefault(ours["line"], {}).setdefault(picture["output"], []).append(
                        picture
                    )
                    previous.append(
                        {
                            "line": ours["line"],
                            **{k: v for k, v in picture.items() if k != "written"},
                        }
                    )
    for entry in journal_entries(folder.path):
        recorded.setdefault(entry["line"], {}).setdefault(entry["output"], []).append(
            {k: v for k, v in entry.items() if k != "line"}
        )
    lines = ((n, text, recorded.get(n)) for n, text in items)
    temporary, stream = folder.new_manifest()
    manifest = _Manifest(stream)
    listed: set[str] = set()
    counts = [0, 0, 0]

    def carry_over(line: int) -> None:
        # An earlier record of a line not cut this time stays listed, with the pictures of it
        # still on disk as listed.
        record = old.pop(line, None)
        if record is None:
            return
        ours = record[records.KAVRELIN]
        there = [
            p for p in ours["pictures"] if p.get("output") not in listed and folder.still_there(p)
        ]
        if there:
            listed.update(p["output"] for p in there)
            manifest.write(
                dumps_line({**record, records.KAVRELIN: {**ours, "pictures": there}}) + "\n"
            )

    results = ordered_map(partial(crop_line, settings), lines, workers=jobs, chunk_size=1)
    try:
        _cut_all(
            folder,
            results,
            jobs,
            on_error,
            on_line,
            manifest,
            temporary,
            manifest_name,
            old,
            previous,
            listed,
            carry_over,
            counts,
            stop,
        )
    except OSError as e:
        if e.filename is not None:
            raise
        # Only the manifest is written here (each picture's failure is its line's): a full disk.
        raise FolderError(
            f"cannot write the manifest ({e.strerror or e}); the manifest of before is kept whole",
            quoted(str(manifest_path)),
        ) from None
    failed, written, kept = counts
    return CropReport(written, kept, failed, manifest_path)


def _discard(folder: OutputFolder, manifest: _Manifest, temporary: str) -> None:
    try:
        manifest.stream.close()
    except OSError:
        pass
    try:
        os.unlink(temporary, dir_fd=folder.fd)
    except OSError:
        pass


class _Manifest:
    """The new manifest's stream, which remembers a failed write: a manifest that misses a
    line is never renamed into place."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.torn = False

    def write(self, text: str) -> None:
        try:
            self.stream.write(text)
        except OSError:
            self.torn = True
            raise

    def close(self) -> None:
        """Closes the stream, its lines on disk."""
        from .output_folder import sync

        try:
            self.stream.flush()
            sync(self.stream.fileno())
            self.stream.close()
        except OSError:
            self.torn = True
            raise


def _cut_all(
    folder: OutputFolder,
    results: Any,
    jobs: int | None,
    on_error: str,
    on_line: Callable[[LineResult], None],
    manifest: _Manifest,
    temporary: str,
    manifest_name: str,
    old: dict[int, dict[str, Any]],
    previous: list[dict[str, Any]],
    listed: set[str],
    carry_over: Any,
    counts: list[int],
    stop: Event | None,
) -> None:
    failed = written = kept = 0
    try:
        with closing(results):
            for result in results:
                if stop is not None and stop.is_set():
                    raise KeyboardInterrupt  # before the line: it is cut again by the next run
                on_line(result)
                if result.record is None:
                    failed += 1
                    carry_over(result.number)
                    if on_error == "stop":
                        break
                    continue
                old.pop(result.number, None)
                pictures = loads_line(result.record)[records.KAVRELIN]["pictures"]
                listed.update(p["output"] for p in pictures)
                written += sum(1 for p in pictures if p["written"])
                kept += sum(1 for p in pictures if not p["written"])
                manifest.write(result.record + "\n")
    finally:
        if jobs != 1:
            _end_workers()
        try:
            if manifest.torn:  # a full disk: the old manifest stays, never a torn new one
                _discard(folder, manifest, temporary)
            else:
                for line in sorted(old):
                    carry_over(line)
                manifest.close()
                _replace_manifest(folder, temporary, manifest_name, previous, listed)
        except BaseException:
            _discard(folder, manifest, temporary)
            raise
        finally:
            counts[:] = [failed, written, kept]


def _end_workers() -> None:
    """Ends the worker processes that a stop left running (a SIGTERM that came while the pool
    was starting or shutting down), as kill -9 would, before the folder is finished: none may
    rename a picture once the journal is rewritten, nor wait forever for work at exit."""
    import multiprocessing

    for child in multiprocessing.active_children():
        child.kill()
        child.join()


def _replace_manifest(
    folder: OutputFolder,
    temporary: str,
    name: str,
    previous: list[dict[str, Any]],
    listed: set[str],
) -> None:
    """Puts the new manifest in place, then removes the pictures that kavrelin wrote and no
    record lists any more. Those the old manifest listed go to the journal first, so that at
    every moment each picture of kavrelin's on disk is named by the manifest or the journal."""
    from .output_folder import JOURNAL, FolderError, append_journal, journal_entries

    try:
        append_journal(folder.path, [e for e in previous if e["output"] not in listed])
    except OSError as e:
        raise FolderError(
            f"cannot write the journal ({e.strerror or e}); the manifest of before is kept whole",
            quoted(str(folder.path / JOURNAL)),
        ) from None
    folder.replace(temporary, name)
    # Read again: workers ahead of an interrupted run journaled pictures too.
    entries = journal_entries(folder.path)
    folder.remove_unlisted(entries, listed)
    folder.rewrite_journal(
        [e for e in entries if e["output"] not in listed and folder.still_there(e)]
    )


def crop_lines(
    settings: CropSettings,
    items: Iterable[tuple[int, Any]],
    *,
    manifest: str = "manifest.jsonl",
    jobs: int | None = 1,
    on_error: Literal["skip", "stop"] = "skip",
    on_line: Callable[[LineResult], None] | None = None,
    stop: Event | None = None,
) -> CropReport:
    """Cuts numbered lines (``(number, text)``, the text a JSON line, ``TooLong`` or None for a
    line that is not UTF-8, or a mapping) into the folder ``settings.output``, holding its lock
    for the run. ``on_line`` is told each line's result as it comes, in input order; ``stop``
    as ``crop_folder`` takes it."""
    from .output_folder import OutputFolder

    folder = OutputFolder(settings.output)
    try:
        return _run(
            settings,
            folder,
            items,
            manifest,
            jobs,
            on_error,
            on_line or (lambda result: None),
            stop,
        )
    finally:
        folder.close()


def crop_folder(
    scenes: Iterable[Mapping[str, Any] | str],
    output: str | os.PathLike[str],
    *,
    images: str | os.PathLike[str] | None = None,
    image: str | os.PathLike[str] | None = None,
    manifest: str = "manifest.jsonl",
    size: tuple[int, int] | None = None,
    max_side: int | None = None,
    format: Literal["jpg", "png", "webp"] | None = None,
    quality: int | None = None,
    overwrite: bool = False,
    keep: bool = False,
    replace_foreign: bool = True,
    scale_boxes: bool = False,
    jobs: int | None = 1,
    on_error: Literal["skip", "stop"] = "skip",
    max_pixels: int = DEFAULT_MAX_PIXELS,
    max_line_bytes: int = DEFAULT_MAX_LINE_BYTES,
    max_boxes: int = DEFAULT_MAX_BOXES,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    on_line: Callable[[LineResult], None] | None = None,
    stop: Event | None = None,
) -> CropReport:
    """Cuts the crops of ``scenes`` into picture files inside ``output``, as ``kavrelin crop``
    does, and returns what it did.

    Each scene is a mapping or a JSON line: a scene whose "image" field names a photo inside
    ``images`` (or, with ``image``, the photo of the one scene), or a plan record as
    ``kavrelin plan`` writes it. Each picture is named after the photo, the line (the scene's
    number, from 1) and the crop's number, and listed with its record in ``manifest`` inside
    ``output``; pictures on disk as the manifest records them are kept, so that a stopped run
    goes on where it stopped. ``size``, ``max_side``, ``format`` and ``quality`` say how the
    pictures are made; ``overwrite`` cuts every picture again (replacing a file that kavrelin
    did not write only with ``replace_foreign``), ``keep`` keeps pictures cut with other
    settings. Inside ``images``, a file that kavrelin did not write is never replaced. A line
    that cannot be cut is told to ``on_line`` (with every other line's result)
    and counted in the report's ``failed``; ``on_error="stop"`` ends the run there. ``jobs``
    worker processes cut the lines (0: one per CPU). Once ``stop`` (an event, which another thread
    or a signal handler sets) is set, the run ends before its next line as on Ctrl-C: the folder
    is finished as it stands, its manifest listing what was cut, and ``KeyboardInterrupt`` is
    raised. Raises ``FolderError`` for the folder as a whole: another run holding it, a manifest
    or journal that cannot be written.
    """
    from .photos import DEFAULT_QUALITY, pillow

    if (images is None) == (image is None):
        raise ValueError("give images (the folder of the photos) or image (one scene's photo)")
    if size is not None and max_side is not None:
        raise ValueError("give size or max_side, not both")
    from pathlib import PurePosixPath

    if len(PurePosixPath(manifest).parts) != 1 or manifest.startswith("."):
        raise ValueError(f"manifest is a file name inside output, not {manifest!r}")
    if images is not None and Path(output).resolve().is_relative_to(Path(images).resolve()):
        replace_foreign = False  # the photos' own folder: a file kavrelin did not write stays
    pillow()  # without Pillow nothing can be cut: said before any folder is made
    settings = CropSettings(
        PlanOptions(max_crop_size, padding, config),
        None if images is None else str(images),
        None if image is None else str(image),
        str(output),
        size,
        max_side,
        format,
        DEFAULT_QUALITY if quality is None else quality,
        overwrite,
        keep,
        replace_foreign,
        scale_boxes,
        max_line_bytes,
        max_boxes,
        max_pixels,
    )
    return crop_lines(
        settings,
        enumerate(scenes, 1),
        manifest=manifest,
        jobs=jobs,
        on_error=on_error,
        on_line=on_line,
        stop=stop,
    )
