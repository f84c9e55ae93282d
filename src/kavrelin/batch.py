"""Planning many scenes: in this process, over worker processes, or on any executor."""

from __future__ import annotations

import itertools
import multiprocessing
import multiprocessing.context
import os
import sys
import threading
from collections import deque
from collections.abc import Callable, Generator, Iterable, Iterator, Mapping
from concurrent.futures import Executor, Future, ProcessPoolExecutor
from typing import Any, Generic, TypeAlias, TypeVar

from _kavrelin_backend import BBox, Config

from .planning import (
    CONFIG_FIELDS,
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    Plan,
    Rect,
    SceneError,
    image_size,
    make_config,
    person_boxes,
    plan_boxes,
    scene_fields,
)

# A scene reduced to plain data, the form in which it crosses a process boundary (BBox and Config
# objects do not pickle): width, height, boxes, max_crop_size, padding, Config fields, and the
# scene's own fields, which its plan carries.
Job: TypeAlias = tuple[int, int, list[Rect], int, int, dict[str, Any], dict[str, Any]]

T = TypeVar("T")
R = TypeVar("R")


def scene_job(
    scene: Mapping[str, Any],
    *,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
) -> Job:
    """Checks a scene (a mapping with "width", "height", "boxes" and optionally its own
    "max_crop_size", "padding" and "config", which take precedence) and reduces it to plain data.
    Other keys, such as an image name or an identifier, are the scene's own, carried into its
    plan's ``fields``. Raises ``SceneError``."""
    if not isinstance(scene, Mapping):
        raise SceneError(f"a scene is an object with width, height and boxes, not {type(scene).__name__}")
    missing = [key for key in ("width", "height", "boxes") if key not in scene]
    if missing:
        raise SceneError(f"missing {', '.join(repr(k) for k in missing)}")
    if isinstance(config, Config):
        fields = {name: getattr(config, name) for name in CONFIG_FIELDS}
    else:
        fields = dict(config or {})
    own = scene.get("config", {})
    if not isinstance(own, Mapping):
        raise SceneError(f"config must be an object of Config fields, not {own!r}")
    fields.update(own)
    make_config(fields)  # refuses unknown fields and wrong values here, not in a worker
    boxes = [(b.x1, b.y1, b.x2, b.y2) for b in person_boxes(scene["boxes"])]
    return (
        image_size(scene["width"], "width"),
        image_size(scene["height"], "height"),
        boxes,
        image_size(scene.get("max_crop_size", max_crop_size), "max_crop_size"),
        image_size(scene.get("padding", padding), "padding"),
        fields,
        scene_fields(scene),
    )


def plan_job(job: Job) -> Plan:
    width, height, rows, max_crop_size, padding, config, own = job
    boxes = [BBox(*row) for row in rows]
    return plan_boxes(boxes, width, height, max_crop_size, padding, make_config(config), own)


def _apply(function: Callable[[T], R], chunk: list[T]) -> list[R]:
    """One task of a batch: runs in a worker."""
    return [function(item) for item in chunk]


def _worker_start() -> multiprocessing.context.BaseContext:
    """How worker processes start. Forking is by far the quickest (a worker has the planner
    imported already), but forking a process that runs other threads can deadlock the child, and
    macOS frameworks do not survive it; there a fork server, or else spawning, starts them."""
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
    core by default; 1 runs in this process) or over ``executor``, yielding in input order.
    ``function`` and the items must pickle. An exception raised while ``items`` is read is
    raised again after the results of the items before it."""
    if executor is None and workers == 1:
        yield from map(function, items)
        return
    workers = workers or os.cpu_count() or 1
    own = None
    if executor is None:
        own = executor = ProcessPoolExecutor(max_workers=workers, mp_context=_worker_start())
    chunks = _Chunks(items, chunk_size)
    # A bounded window of chunks in flight: input is read only as fast as results are taken,
    # so a batch of millions of scenes never sits in memory at once.
    pending: deque[Future[list[R]]] = deque()
    try:
        for chunk in itertools.islice(chunks, 2 * workers):
            pending.append(executor.submit(_apply, function, chunk))
        while pending:
            results = pending.popleft().result()
            for chunk in itertools.islice(chunks, 1):
                pending.append(executor.submit(_apply, function, chunk))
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


def plan_many(
    scenes: Iterable[Mapping[str, Any]],
    *,
    jobs: int | None = None,
    executor: Executor | None = None,
    chunk_size: int = 256,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
) -> Iterator[Plan]:
    """Plans many scenes, yielding their plans in input order.

    Each scene is a mapping with "width", "height" and "boxes" (any form that ``plan`` takes),
    and optionally its own "max_crop_size", "padding" and "config" over the defaults given here;
    its other keys (an image name, a frame number) come back in the plan's ``fields``.
    Scenes go in chunks of ``chunk_size`` to ``jobs`` worker processes (all cores by default;
    ``jobs=1`` plans in this process), or to ``executor``, any ``concurrent.futures.Executor``:
    a Dask ``Client(...).get_executor()`` spreads the same call over a cluster. The plans are
    the same bits in every case. A scene that cannot be planned raises ``SceneError`` naming its
    index, once the plans before it have been yielded.
    """
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")

    def checked() -> Iterator[Job]:
        for index, scene in enumerate(scenes):
            try:
                yield scene_job(scene, max_crop_size=max_crop_size, padding=padding, config=config)
            except SceneError as e:
                raise SceneError(f"scene {index}: {e}") from None

    return ordered_map(plan_job, checked(), workers=jobs, executor=executor, chunk_size=chunk_size)
