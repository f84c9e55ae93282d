"""Planning many scenes: in this process, over worker processes, or on any executor."""

from __future__ import annotations

import itertools
import os
import sys
from collections import deque
from collections.abc import Callable, Collection, Generator, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Generic, Literal, TypeVar, overload

from _kavrelin_backend import Config

from .boxes import BoxFormat, warn_doubts
from .planning import DEFAULT_MAX_CROP_SIZE, DEFAULT_PADDING, Plan, Record, SceneError, Size
from .scenes import Job, PlanOptions, check_scene, plan_job

# Worker processes and their executors are loaded only for a batch that uses them.
if TYPE_CHECKING:
    import multiprocessing.context
    from concurrent.futures import Executor, Future


class Unplanned(Record):
    """A scene that could not be planned, in place of its plan: its index in the input and
    why."""

    __slots__ = ("_index", "_error")
    __match_args__ = ("index", "error")
    _names = _hashed = ("index", "error")
    index: int
    error: str

    def __init__(self, index: int, error: str) -> None:
        self._index = index
        self._error = error

T = TypeVar("T")
R = TypeVar("R")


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
    options = PlanOptions(max_crop_size, padding, config, box_format, normalized, min_score,
                          classes)

    def checked() -> Iterator[Job | Unplanned]:
        for index, scene in enumerate(scenes):
            found: list[str] = []
            try:
                job = check_scene(scene, options, found)
            except SceneError as e:
                if on_error == "raise":
                    raise SceneError(f"scene {index}: {e}") from None
                yield Unplanned(index, str(e))
                continue
            warn_doubts(found, f"scene {index}: ", stacklevel=2)
            yield job

    return ordered_map(plan_or_pass, checked(), workers=workers, executor=executor,
                       chunk_size=chunk_size)
