"""Planning many scenes: in this process, over worker processes, or on any executor."""

from __future__ import annotations

import itertools
import os
import sys
from collections import deque
from collections.abc import Callable, Collection, Generator, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Generic, Literal, TypeAlias, TypeVar, overload

from _kavrelin_backend import Config

from .boxes import BoxFormat, Given, describe, read_and_doubt, warn_doubts
from .planning import (
    CONFIG_FIELDS,
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    Plan,
    SceneError,
    Size,
    _field,
    _Record,
    image_size,
    make_config,
    plan_given,
    plan_plain,
    scene_fields,
)

# Worker processes and their executors are loaded only for a batch that uses them.
if TYPE_CHECKING:
    import multiprocessing.context
    from concurrent.futures import Executor, Future

# A scene reduced to plain data, the form in which it crosses a process boundary (BBox and Config
# objects do not pickle): width, height, boxes in xyxy pixels, max_crop_size, padding, Config
# fields, the scene's own fields, which its plan carries, and for filtered boxes the index of
# each kept one and those dropped.
Job: TypeAlias = tuple[int, int, list[Sequence[float]], int, int, dict[str, Any], dict[str, Any],
                       list[int] | None, tuple[int, ...]]


class Unplanned(_Record):
    """A scene that could not be planned, in place of its plan: its index in the input and
    why."""

    __slots__ = ("_index", "_error")
    __match_args__ = ("index", "error")
    _names = _hashed = ("index", "error")
    if TYPE_CHECKING:
        index: int
        error: str
    else:
        index = _field("index")
        error = _field("error")

    def __init__(self, index: int, error: str) -> None:
        self._index = index
        self._error = error

T = TypeVar("T")
R = TypeVar("R")


def scene_job(
    scene: Mapping[str, Any],
    *,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
    doubts_found: list[str] | None = None,
) -> Job:
    """Checks a scene (a mapping with "width", "height", "boxes" and optionally its own
    "max_crop_size", "padding" and "config", which take precedence) and reduces it to plain data.
    Other keys, such as an image name or an identifier, are the scene's own, carried into its
    plan's ``fields``. Raises ``SceneError``. What looks like a mistake is warned about with
    ``SceneWarning``, or added to ``doubts_found`` where given."""
    if not isinstance(scene, Mapping):
        what = "an array (one scene a line?)" if isinstance(scene, list) else describe(scene)
        raise SceneError(f"a scene is an object with width, height and boxes, not {what}")
    if "width" not in scene or "height" not in scene or "boxes" not in scene:
        missing = [key for key in ("width", "height", "boxes") if key not in scene]
        raise SceneError(f"missing {', '.join(repr(k) for k in missing)}")
    if isinstance(config, Config):
        fields = {name: getattr(config, name) for name in CONFIG_FIELDS}
    else:
        fields = dict(config or {})
    own = scene.get("config")
    if own is not None:
        if not isinstance(own, Mapping):
            raise SceneError(f"config must be an object of Config fields, not {describe(own)}")
        fields.update(own)
    if fields:
        make_config(fields)  # refuses unknown fields and wrong values here, not in a worker
    width = image_size(scene["width"], "width", 1)
    height = image_size(scene["height"], "height", 1)
    given, found = read_and_doubt(scene["boxes"], width, height, box_format=box_format,
                                  normalized=normalized, min_score=min_score, classes=classes)
    if doubts_found is not None:
        doubts_found.extend(found)
    else:
        warn_doubts(found)
    return (
        width,
        height,
        given.rects(),
        image_size(scene.get("max_crop_size", max_crop_size), "max_crop_size"),
        image_size(scene.get("padding", padding), "padding"),
        fields,
        scene_fields(scene),
        given.kept,
        given.dropped,
    )


def plan_job(job: Job) -> Plan:
    width, height, rows, max_crop_size, padding, config, own, kept, dropped = job
    return plan_given(Given(rows, kept, dropped), width, height, max_crop_size, padding,
                      make_config(config or None), own)


def plan_scene(
    scene: Mapping[str, Any],
    *,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
    doubts_found: list[str] | None = None,
) -> Plan:
    """``plan_job(scene_job(scene, ...))`` in this process: the same plan, doubts and errors, with
    a plain scene (rows of 4 plain numbers, no filters or formats, no config of its own) planned
    in one native call."""
    if (type(scene) is dict and box_format == "xyxy" and not normalized and min_score is None
            and classes is None and scene.get("config") is None and "width" in scene
            and "height" in scene and "boxes" in scene):
        try:
            settings = (image_size(scene["width"], "width", 1),
                        image_size(scene["height"], "height", 1),
                        image_size(scene.get("max_crop_size", max_crop_size), "max_crop_size"),
                        image_size(scene.get("padding", padding), "padding"),
                        make_config(config or None))
        except Exception:
            pass  # raised again by scene_job, in its order
        else:
            done = plan_plain(scene["boxes"], *settings, scene_fields(scene))
            if done is not None:
                plan, found = done
                if doubts_found is not None:
                    doubts_found.extend(found)
                else:
                    warn_doubts(found)
                return plan
    return plan_job(scene_job(scene, max_crop_size=max_crop_size, padding=padding, config=config,
                              box_format=box_format, normalized=normalized,
                              min_score=min_score, classes=classes, doubts_found=doubts_found))


def plan_or_pass(item: Job | Unplanned) -> Plan | Unplanned:
    """The plan of a job; a scene already found unplannable goes through as it is."""
    return item if isinstance(item, Unplanned) else plan_job(item)


def _ignore_interrupts() -> None:
    """Workers leave Ctrl-C to the main process, which stops them: else each prints its own
    traceback. So too SIGTERM and SIGHUP, which ``timeout`` or a closed terminal send to the
    whole group: a command that ends on them as on Ctrl-C needs its workers to finish their
    line. And they end when it dies, even by kill -9, rather than wait forever for work."""
    import signal

    for kind in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(kind, signal.SIG_IGN)
    _end_with_parent()


def _end_with_parent() -> None:
    if not sys.platform.startswith("linux"):
        return
    import signal

    parent = os.getppid()
    try:
        import ctypes

        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # it died before the request was made
        os._exit(1)


def _apply(function: Callable[[T], R], chunk: list[T]) -> list[R]:
    """One task of a batch: runs in a worker."""
    return [function(item) for item in chunk]


def _worker_start() -> multiprocessing.context.BaseContext:
    """How worker processes start. Forking is by far the quickest (a worker has the planner
    imported already), but forking a process that runs other threads can deadlock the child, and
    macOS frameworks do not survive it; there a fork server, or else spawning, starts them."""
    import multiprocessing
    import threading

    if sys.platform.startswith("linux") and threading.active_count() == 1:
        return multiprocessing.get_context("fork")
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["kavrelin.cli"])
        return context
    return multiprocessing.get_context("spawn")


def ordered_map(
    function: Callable[[T], R],
    items: Iterable[T],
    *,
    workers: int | None = None,
    executor: Executor | None = None,
    chunk_size: int = 256,
) -> Generator[R, None, None]:
    """``map(function, items)`` in chunks over worker processes (``workers`` of them, one per
    CPU that this process may run on by default; 1 runs in this process) or over ``executor``,
    yielding in input order. ``function`` and the items must pickle. An exception raised while
    ``items`` is read is raised again after the results of the items before it."""
    if executor is None and workers == 1:
        yield from map(function, items)
        return
    # One per CPU that this process may run on (its affinity, as taskset or a container's
    # CPU set leaves it), not one per CPU of the machine.
    workers = workers or os.process_cpu_count() or 1
    own = None
    if executor is None:
        from concurrent.futures import ProcessPoolExecutor

        own = executor = ProcessPoolExecutor(max_workers=workers, mp_context=_worker_start(),
                                             initializer=_ignore_interrupts)
    from concurrent.futures import FIRST_COMPLETED, wait

    chunks = _Chunks(items, chunk_size)
    # Chunks go out as the workers finish any chunk, not only the oldest, which a slow chunk
    # would hold up while the others ran dry: each worker has the next chunk at hand (two a
    # worker queued or running). A bounded window of chunks not yet yielded, done or not:
    # input is read only as fast as results are taken, so a batch of millions of scenes never
    # sits in memory at once.
    queued = 2 * workers
    held = 8 * workers
    pending: deque[Future[list[R]]] = deque()

    def top_up() -> bool:
        """Submits chunks up to the window; False once the input has run out."""
        while len(pending) < held and sum(not f.done() for f in pending) < queued:
            chunk = next(chunks, None)
            if chunk is None:
                return False
            pending.append(executor.submit(_apply, function, chunk))
        return True

    try:
        more = top_up()
        while pending:
            while more and not pending[0].done():
                wait([f for f in pending if not f.done()], return_when=FIRST_COMPLETED)
                more = top_up()
            results = pending.popleft().result()
            more = more and top_up()
            yield from results
    finally:
        for future in pending:
            future.cancel()
        if own is not None:
            own.shutdown(cancel_futures=True)
    if chunks.error is not None:
        raise chunks.error


class _Chunks(Generic[T]):
    """Lists of up to ``size`` items. An exception from the items ends the chunks after the
    items read before it, and is kept in ``error``."""

    def __init__(self, items: Iterable[T], size: int) -> None:
        self._items = iter(items)
        self._size = size
        self.error: Exception | None = None

    def __iter__(self) -> Iterator[list[T]]:
        return self

    def __next__(self) -> list[T]:
        if self.error is not None:
            raise StopIteration
        chunk: list[T] = []
        try:
            for item in itertools.islice(self._items, self._size):
                chunk.append(item)
        except Exception as e:  # raised again once the chunks before it are done
            self.error = e
        if not chunk:
            raise StopIteration
        return chunk


@overload
def plan_many(
    scenes: Iterable[Mapping[str, Any]],
    *,
    jobs: int | None = None,
    executor: Executor | None = None,
    chunk_size: int = 256,
    max_crop_size: Size = DEFAULT_MAX_CROP_SIZE,
    padding: Size = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
    on_error: Literal["raise"] = "raise",
) -> Iterator[Plan]: ...


@overload
def plan_many(
    scenes: Iterable[Mapping[str, Any]],
    *,
    jobs: int | None = None,
    executor: Executor | None = None,
    chunk_size: int = 256,
    max_crop_size: Size = DEFAULT_MAX_CROP_SIZE,
    padding: Size = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
    on_error: Literal["skip"],
) -> Iterator[Plan | Unplanned]: ...


def plan_many(
    scenes: Iterable[Mapping[str, Any]],
    *,
    jobs: int | None = None,
    executor: Executor | None = None,
    chunk_size: int = 256,
    max_crop_size: Size = DEFAULT_MAX_CROP_SIZE,
    padding: Size = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
    on_error: Literal["raise", "skip"] = "raise",
) -> Iterator[Plan] | Iterator[Plan | Unplanned]:
    """Plans many scenes, yielding their plans in input order.

    Each scene is a mapping with "width", "height" and "boxes" (any form that ``plan`` takes,
    read with ``box_format``, ``normalized``, ``min_score`` and ``classes`` as there), and
    optionally its own "max_crop_size", "padding" and "config" over the defaults given here;
    its other keys (an image name, a frame number) come back in the plan's ``fields``.
    Scenes are planned in this process by default, as on the command line; ``jobs=N`` sends
    them in chunks of ``chunk_size`` to N worker processes (``jobs=0``: one per CPU that the
    process may run on, ``os.process_cpu_count()``), and
    ``executor`` to any ``concurrent.futures.Executor`` instead: a Dask
    ``Client(...).get_executor()`` spreads the same call over a cluster. The plans are the same
    bits in every case. A scene that cannot be planned raises ``SceneError`` naming its index,
    once the plans before it have been yielded; with ``on_error="skip"`` it yields an
    ``Unplanned`` record of the error in its place and goes on. Scenes are checked, and
    ``SceneWarning`` raised, in this process.
    """
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    if on_error not in ("raise", "skip"):
        raise ValueError(f"on_error must be 'raise' or 'skip', not {on_error!r}")
    if executor is not None and jobs is not None:
        raise ValueError("give jobs or executor, not both: an executor has its own workers")
    if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 0):
        raise ValueError(f"jobs must be 0 (one per core) or more, not {jobs!r}")
    workers = 1 if jobs is None and executor is None else (jobs or None)
    options: dict[str, Any] = dict(max_crop_size=max_crop_size, padding=padding, config=config,
                                   box_format=box_format, normalized=normalized,
                                   min_score=min_score, classes=classes)

    def checked() -> Iterator[Job | Unplanned]:
        for index, scene in enumerate(scenes):
            found: list[str] = []
            try:
                job = scene_job(scene, **options, doubts_found=found)
            except SceneError as e:
                if on_error == "raise":
                    raise SceneError(f"scene {index}: {e}") from None
                yield Unplanned(index, str(e))
                continue
            warn_doubts(found, f"scene {index}: ", stacklevel=2)
            yield job

    return ordered_map(plan_or_pass, checked(), workers=workers, executor=executor,
                       chunk_size=chunk_size)
