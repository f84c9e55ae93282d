"""``kavrelin crop``: the crops cut out of photos into picture files, with a manifest that is
true of the files on disk at every moment (see ``output`` for how the folder is written)."""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from contextlib import closing
from functools import partial
from typing import TYPE_CHECKING, Any, NamedTuple

from ..batch import ordered_map
from ..planning import Plan
from ..scenes import PlanOptions
from .. import records
from .detection import add_detector_options
from .common import (
    CommandError,
    UsageError,
    _add_limits,
    _add_settings,
    _positive,
    _progress,
    plan_options,
    jobs_count,
    picture_size,
)
from .lines import (
    LineResult,
    TooLong,
    count_lines,
    dumps_line,
    line_problem,
    line_text,
    loads_line,
    numbered_lines,
    one_line,
    open_input,
    plural,
    quoted,
    same_file,
)

# Photos, paths and the output folder are loaded by the functions that use them: every command
# imports this module to build its parser, and `kavrelin plan` does without them.
if TYPE_CHECKING:
    from pathlib import Path, PurePosixPath

    from .output import OutputFolder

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


# Recorded pictures of one line: for each output path, what the manifest and the journal say of
# it (two entries where a killed run was replacing a picture: the old and the new).
Recorded = dict[str, list[dict[str, Any]]]


def picture_name(relative: PurePosixPath, line: int, crop: int, fmt: str | None) -> str:
    """A picture's name: the photo's whole file name, the line and the crop's number, so that
    two lines naming one photo, or two photos of one stem, never meet ("a/x.jpg" on line 3 gives
    "a/x.jpg.line3-1.jpg")."""
    suffix = relative.suffix.lower().lstrip(".")
    ext = fmt or ("jpg" if suffix == "jpeg" else suffix if suffix in ("jpg", "png", "webp") else "png")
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


def crop_line(settings: CropSettings, item: tuple[int, str | TooLong | None, Recorded | None]
              ) -> LineResult:
    """Plans (when needed) and cuts one input line; runs in a worker. The record is the line's
    manifest line. Every failure, of any kind, is this line's one-line error."""
    from ..photos import PhotoWarning

    number, text, recorded = item
    found: list[str] = []
    try:
        if isinstance(text, Exception):  # a photo that --detect could not read
            raise text
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            data = loads_line(line_text(text, settings.max_line_bytes))
            plan, boxes = records.plan_line(data, settings.plan, settings.max_boxes, found)
            if len(plan.crops) > settings.max_boxes:
                raise ValueError(f"{len(plan.crops)} crops, more than the limit of "
                                 f"{settings.max_boxes} (--max-boxes raises it)")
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

    from ..photos import PhotoError, photo_inside

    if settings.image is not None:
        photo = Path(settings.image)
        return photo, PurePosixPath(photo.name)
    assert settings.images is not None
    if "image" not in own:
        raise PhotoError("no 'image' field naming the photo")
    photo = photo_inside(settings.images, own["image"])
    return photo, PurePosixPath(photo.relative_to(Path(settings.images).resolve()).as_posix())


def cut_line(settings: CropSettings, number: int, plan: Plan, own: dict[str, Any],
             recorded: Recorded, found: list[str]) -> list[dict[str, Any]]:
    """Cuts the pictures of one line that are not on disk as recorded, and returns what the
    manifest lists of each. Each picture is saved as it is cut, under a temporary name, so that
    a line holds one picture in memory at a time; once all are saved they are journaled, and
    only then renamed into place."""
    from ..photos import PhotoError, cut_each, crop_layout, fitted_plan
    from .output import JOURNAL, append_journal, open_folder, remove_quietly, sync

    photo, relative = _photo(settings, own)
    try:
        source_stat = os.stat(photo)
    except OSError as e:
        raise PhotoError(f"photo {quoted(relative)}: {e.strerror}") from None
    source = {"image": str(relative), "bytes": source_stat.st_size,
              "mtime_ns": source_stat.st_mtime_ns}
    opened = _open_limited(photo, settings.max_pixels)  # the header alone: a resume decodes nothing
    try:
        width, height = opened.size
        layout = crop_layout(fitted_plan(plan, width, height, scale_boxes=settings.scale_boxes),
                             size=settings.size, max_side=settings.max_side)
        for _, (w, h) in layout:
            if w * h > settings.max_pixels:
                raise PhotoError(f"a picture of {w} x {h} is {w * h:,} pixels, more than the "
                                 f"limit of {settings.max_pixels:,} (--max-pixels raises it)")
        folder = open_folder(settings.output, relative.parent.parts)
        unrenamed: list[str] = []  # temporary files of this line not yet in place
        try:
            pictures: list[dict[str, Any] | None] = []
            todo: list[tuple[int, str, dict[str, Any]]] = []
            for k, (rect, size) in enumerate(layout):
                name = picture_name(relative, number, k + 1, settings.format)
                ext = name.rsplit(".", 1)[1]
                wanted = {"crop": k + 1, "output": str(relative.parent / name), "rect": list(rect),
                          "size": list(size), "format": ext,
                          "quality": None if ext == "png" else settings.quality, "source": source}
                kept = _kept(settings, folder, name, wanted,
                             recorded.get(str(wanted["output"]), []), found)
                pictures.append(kept)
                if kept is None:
                    todo.append((k, name, wanted))
            saved: list[tuple[int, str, str, dict[str, Any]]] = []
            for (k, name, wanted), picture in zip(
                    todo, cut_each(opened, [layout[k] for k, _, _ in todo], 0, True)):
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
                    raise PhotoError(f"cannot write the journal {quoted(JOURNAL)} "
                                     f"({e.strerror or e}), so no picture of the line is "
                                     f"replaced") from None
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
    from ..photos import PhotoTooLarge, open_file, pillow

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


def _kept(settings: CropSettings, folder: int, name: str, wanted: dict[str, Any],
          candidates: list[dict[str, Any]], found: list[str]) -> dict[str, Any] | None:
    """What is listed of a picture kept as it is on disk, or None where it is to be cut."""
    from ..photos import PhotoError
    from .output import file_size, matching

    size = file_size(folder, name)
    if size is None:
        return None
    ours = matching(folder, name, candidates)
    if ours is None:
        if settings.overwrite and settings.replace_foreign and size >= 0:
            return None
        hint = ("" if not settings.replace_foreign else
                ", or give --overwrite to replace it" if size >= 0 else "")
        raise PhotoError(f"{quoted(wanted['output'])} is in the output folder and was not "
                         f"written by kavrelin (no manifest lists it): remove it{hint}")
    if settings.overwrite or "sha256" not in ours:
        return None  # (a record of an older kavrelin, known by its size alone: cut again)
    differs = [key for key in _CUT_WITH if ours.get(key) != wanted[key]]
    if not differs:
        return {**ours, "written": False}
    if not settings.keep:
        return None
    found.append(f"kept {quoted(wanted['output'])} as it is, cut with another "
                 f"{', '.join(differs)} than now (without --keep it is cut again)")
    return {**ours, "written": False}


def _save(settings: CropSettings, folder: int, wanted: dict[str, Any],
          picture: Any) -> tuple[str, dict[str, Any]]:
    """A picture written to a temporary file of its folder, flushed to disk; its name and the
    picture's record, with the size and digest of what was written."""
    from ..photos import FORMATS, PhotoError, encoding
    from .output import write_temporary

    fmt = FORMATS["." + wanted["format"]]
    image, options = encoding(picture, fmt, settings.quality)
    try:
        temporary, size, digest = write_temporary(
            folder, lambda f: image.save(f, format=fmt, **options))
    except OSError as e:
        raise PhotoError(f"{quoted(wanted['output'])}: {e.strerror or e}") from None
    return temporary, {**wanted, "bytes": size, "sha256": digest}


def _check(args: argparse.Namespace) -> None:
    """Every mistake in the arguments, before anything is read or written."""
    from pathlib import Path, PurePosixPath

    if (args.scenes is None) != args.detect:
        raise UsageError("give SCENES.jsonl, or --detect to find the people in the photos")
    if (args.images is None) == (args.image is None):
        raise UsageError("give --images DIR (a file of scenes) or --image PHOTO (one scene)")
    if args.size is not None and args.max_side is not None:
        raise UsageError("give --size or --max-side, not both")
    if args.size is not None and args.size[0] * args.size[1] > args.max_pixels:
        w, h = args.size
        raise UsageError(f"--size {w}x{h} is {w * h:,} pixels a picture, more than the limit of "
                         f"{args.max_pixels:,} (--max-pixels raises it)")
    if args.images is not None and not os.path.isdir(args.images):
        raise UsageError(f"--images {quoted(args.images)} is not a folder")
    if not args.detect and (args.detector or args.threads or args.min_score is not None):
        raise UsageError("--detector, --threads and --min-score go with --detect")
    if args.image is not None and args.scenes == "-":
        raise UsageError("--image takes its scene from a file, not standard input")
    manifest = PurePosixPath(args.manifest)
    if len(manifest.parts) != 1 or args.manifest in (".", "..") or args.manifest.startswith("."):
        raise UsageError(f"--manifest takes a file name inside --output, not "
                         f"{quoted(args.manifest)}")
    output = Path(args.output).resolve()
    if args.images is not None:
        images = Path(args.images).resolve()
        if output.is_relative_to(images) and not args.output_in_images:
            raise UsageError(f"--output {quoted(args.output)} is inside --images: give "
                             f"--output-in-images if you mean it (files that kavrelin did not "
                             f"write are never replaced there)")
    if args.scenes not in ("-", None) and same_file(args.scenes, Path(args.output) / args.manifest):
        raise UsageError(f"the manifest {quoted(args.manifest)} is the scenes file itself")


def _check_one_scene(text: str, shown: str) -> None:
    """Refuses, as draw does, a file of many scenes where --image takes one."""
    import json

    try:
        json.loads(text)
    except json.JSONDecodeError as e:
        if e.msg == "Extra data":
            raise CommandError("crop --image takes one scene, and more follows the first here "
                               "(JSON lines? give --images DIR for a file of scenes, or one "
                               "line of it)", f"{shown}:{e.lineno}") from None
    except (RecursionError, ValueError):
        pass  # told as the line's own failure


def _crop_command(args: argparse.Namespace) -> int:
    from ..photos import pillow

    _check(args)
    settings = CropSettings(
        plan_options(args), args.images, args.image, args.output, args.size, args.max_side,
        args.format, args.quality, args.overwrite, args.keep, not args.output_in_images,
        args.scale_boxes, args.max_line_bytes, args.max_boxes, args.max_pixels)
    # Without Pillow nothing can be cut: say so before any folder or manifest is made.
    pillow()
    restore = _stop_on_signals()
    try:
        return _crop_input(args, settings)
    finally:
        restore()


def _stop_on_signals() -> Any:
    """Makes SIGTERM (``timeout``, a stopped container, a cancelled job) and SIGHUP (a closed
    terminal) end the run as Ctrl-C does: the manifest of what was done is written, and the
    folder left true. Returns what puts the previous handlers back."""
    import signal

    def interrupt(signum: int, frame: Any) -> None:
        raise KeyboardInterrupt

    previous = {}
    for kind in (signal.SIGTERM, signal.SIGHUP):
        try:
            previous[kind] = signal.signal(kind, interrupt)
        except ValueError:  # not the main thread: signals are not ours to take
            break
    return lambda: [signal.signal(kind, handler) for kind, handler in previous.items()]


def _crop_input(args: argparse.Namespace, settings: CropSettings) -> int:
    from .output import OutputFolder

    if args.detect:
        from pathlib import Path

        from .detection import detected_lines

        photos, count = detected_lines(args, Path(args.output) / args.manifest)
        folder = OutputFolder(args.output)
        try:
            return _run(args, settings, folder, photos, count, args.images or args.image)
        finally:
            folder.close()
    source = open_input(args.scenes, "SCENES.jsonl")
    shown = "<stdin>" if args.scenes == "-" else args.scenes
    try:
        if args.image is not None:  # one scene, which may spread over several lines
            data = source.read(args.max_line_bytes + 1)
            text: str | TooLong | None
            text = TooLong(len(data)) if len(data) > args.max_line_bytes else None
            if text is None:
                try:
                    text = data.removeprefix(b"\xef\xbb\xbf").decode("utf-8")
                except UnicodeDecodeError:
                    text = None
            if isinstance(text, str):
                _check_one_scene(text, shown)
            items: Any = [(1, text)]
            total: int | None = 1
        else:
            total = None if args.scenes == "-" else count_lines(args.scenes)
            items = ((n, text) for n, text in numbered_lines(source, args.max_line_bytes)
                     if not isinstance(text, str) or text.strip())
        folder = OutputFolder(args.output)
        try:
            return _run(args, settings, folder, items, total, shown)
        finally:
            folder.close()
    finally:
        if source is not sys.stdin.buffer:
            source.close()


def _run(args: argparse.Namespace, settings: CropSettings, folder: OutputFolder, items: Any,
         total: int | None, shown: str) -> int:
    from .output import journal_entries, read_records

    folder.remove_leftovers()
    manifest_path = folder.path / args.manifest
    # What earlier runs recorded: the manifest's records by line, and the journal's pictures of
    # runs stopped before their manifest was renamed.
    old: dict[int, dict[str, Any]] = {}
    recorded: dict[int, Recorded] = {}
    previous: list[dict[str, Any]] = []  # the old manifest's pictures, as journal entries
    for record in read_records(manifest_path):
        ours = record.get(records.KAVRELIN) if isinstance(record, dict) else None
        if isinstance(ours, dict) and type(ours.get("line")) is int and isinstance(
                ours.get("pictures"), list):
            old[ours["line"]] = record
            for picture in ours["pictures"]:
                if isinstance(picture, dict) and isinstance(picture.get("output"), str):
                    recorded.setdefault(ours["line"], {}).setdefault(
                        picture["output"], []).append(picture)
                    previous.append({"line": ours["line"], **{
                        k: v for k, v in picture.items() if k != "written"}})
    for entry in journal_entries(folder.path):
        recorded.setdefault(entry["line"], {}).setdefault(entry["output"], []).append(
            {k: v for k, v in entry.items() if k != "line"})
    jobs = ((n, text, recorded.get(n)) for n, text in items)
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
        there = [p for p in ours["pictures"] if p.get("output") not in listed
                 and folder.still_there(p)]
        if there:
            listed.update(p["output"] for p in there)
            manifest.write(dumps_line({**record, records.KAVRELIN: {**ours, "pictures": there}})
                           + "\n")

    results = ordered_map(partial(crop_line, settings), jobs, workers=args.jobs, chunk_size=1)
    try:
        _cut_all(args, folder, results, total, shown, manifest, temporary, old, previous,
                 listed, carry_over, counts)
    except OSError as e:
        if e.filename is not None:
            raise
        # Only the manifest is written here (each picture's failure is its line's): a full disk.
        raise CommandError(f"cannot write the manifest ({e.strerror or e}); the manifest of "
                           f"before is kept whole", quoted(str(manifest_path))) from None
    failed, written, kept = counts
    print(f"{plural(written + kept, 'picture')} in {quoted(args.output)} ({written} written, {kept} "
          f"kept), listed in {quoted(str(manifest_path))}", file=sys.stderr)
    if failed:
        print(f"kavrelin crop: {plural(failed, 'line')} not cut", file=sys.stderr)
    return 1 if failed else 0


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
        from .output import sync

        try:
            self.stream.flush()
            sync(self.stream.fileno())
            self.stream.close()
        except OSError:
            self.torn = True
            raise


def _cut_all(args: argparse.Namespace, folder: OutputFolder, results: Any, total: int | None,
             shown: str, manifest: _Manifest, temporary: str, old: dict[int, dict[str, Any]],
             previous: list[dict[str, Any]], listed: set[str], carry_over: Any,
             counts: list[int]) -> None:
    failed = written = kept = 0
    try:
        with _progress(total, "photo") as bar, closing(results):
            for result in results:
                bar.update(1)
                if result.record is None:
                    failed += 1
                    bar.write(f"{shown}:{result.number}: {result.error}", file=sys.stderr)
                    carry_over(result.number)
                    if args.on_error == "stop":
                        break
                    continue
                for doubt in result.doubts or ():
                    bar.write(f"{shown}:{result.number}: warning: {doubt}", file=sys.stderr)
                old.pop(result.number, None)
                pictures = loads_line(result.record)[records.KAVRELIN]["pictures"]
                listed.update(p["output"] for p in pictures)
                written += sum(1 for p in pictures if p["written"])
                kept += sum(1 for p in pictures if not p["written"])
                manifest.write(result.record + "\n")
    finally:
        if args.jobs != 1:
            _end_workers()
        try:
            if manifest.torn:  # a full disk: the old manifest stays, never a torn new one
                _discard(folder, manifest, temporary)
            else:
                for line in sorted(old):
                    carry_over(line)
                manifest.close()
                _replace_manifest(folder, temporary, args.manifest, previous, listed)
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


def _replace_manifest(folder: OutputFolder, temporary: str, name: str,
                      previous: list[dict[str, Any]], listed: set[str]) -> None:
    """Puts the new manifest in place, then removes the pictures that kavrelin wrote and no
    record lists any more. Those the old manifest listed go to the journal first, so that at
    every moment each picture of kavrelin's on disk is named by the manifest or the journal."""
    from .output import JOURNAL, append_journal, journal_entries

    try:
        append_journal(folder.path, [e for e in previous if e["output"] not in listed])
    except OSError as e:
        raise CommandError(f"cannot write the journal ({e.strerror or e}); the manifest of "
                           f"before is kept whole", quoted(str(folder.path / JOURNAL))) from None
    folder.replace(temporary, name)
    # Read again: workers ahead of an interrupted run journaled pictures too.
    entries = journal_entries(folder.path)
    folder.remove_unlisted(entries, listed)
    folder.rewrite_journal([e for e in entries if e["output"] not in listed
                            and folder.still_there(e)])


def _quality(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= 100:
        raise argparse.ArgumentTypeError(f"takes 1 to 100, not {text!r}")
    return value


def add_parser(commands: Any) -> None:
    c = commands.add_parser(
        "crop", help="cut the crops out of photos into picture files",
        description="Reads scenes (JSON lines whose \"image\" field names a photo inside --images) "
                    "or plan records (as `kavrelin plan` writes them), and writes each crop as a "
                    "picture inside --output, named after the photo, the line and the crop's "
                    "number, with one manifest line per input line. Pictures on disk as the "
                    "manifest records them are kept, so an interrupted batch goes on where it "
                    "stopped.")
    c.add_argument("scenes", metavar="SCENES.jsonl", nargs="?",
                   help="scenes or plans, one a line, or - for standard input; with --image, "
                        "one scene (SCENE.json); none with --detect")
    c.add_argument("--detect", action="store_true",
                   help="find the people in the photos of --images (or in --image) with a "
                        "detector, no scenes file needed; a resumed run detects only new or "
                        "changed photos")
    c.add_argument("--images", metavar="DIR", help="the folder the image fields are relative to")
    c.add_argument("--image", metavar="PHOTO", help="the photo of a single scene")
    c.add_argument("--output", required=True, metavar="DIR", help="where the pictures go")
    c.add_argument("--output-in-images", action="store_true",
                   help="allow --output inside --images (files kavrelin did not write are "
                        "never replaced there)")
    c.add_argument("--manifest", default="manifest.jsonl", metavar="NAME",
                   help="manifest file inside --output (default manifest.jsonl)")
    c.add_argument("--size", type=picture_size, metavar="WxH",
                   help="pictures of exactly this size: each crop grows to its aspect ratio first")
    c.add_argument("--max-side", type=_positive, metavar="N",
                   help="scale pictures down so that their longer side is at most N")
    c.add_argument("--format", choices=("jpg", "png", "webp"),
                   help="picture format (default: the photo's own, PNG for other formats)")
    c.defer(_add_quality)
    c.add_argument("--overwrite", action="store_true",
                   help="cut every picture again, even where it is on disk as recorded")
    c.add_argument("--keep", action="store_true",
                   help="keep pictures cut with other settings than now, and say so, rather "
                        "than cut them again")
    c.add_argument("--scale-boxes", action="store_true",
                   help="scale the crops to a photo of another size with the same aspect ratio")
    c.add_argument("--jobs", type=jobs_count, default=1, metavar="N",
                   help="worker processes (default 1; 0: one per CPU it may use)")
    c.add_argument("--on-error", choices=("skip", "stop"), default="skip",
                   help="after a line that cannot be cut: go on with the next (default) or stop")
    c.add_argument("--max-pixels", type=_positive, default=DEFAULT_MAX_PIXELS, metavar="N",
                   help=f"most pixels in a photo or a picture, which memory holds whole "
                        f"(default {DEFAULT_MAX_PIXELS:,})")
    add_detector_options(c, video=False)
    _add_settings(c)
    _add_limits(c)
    c.set_defaults(run=_crop_command)


def _add_quality(parser: argparse.ArgumentParser) -> None:
    from ..photos import DEFAULT_QUALITY

    parser.add_argument("--quality", type=_quality, default=DEFAULT_QUALITY, metavar="Q",
                        help=f"JPEG and WebP quality, 1 to 100 (default {DEFAULT_QUALITY}; PNG is "
                             "lossless)")
