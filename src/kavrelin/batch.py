"""Planning many scenes: in this process, over worker processes, or on any executor."""

from __future__ import annotations

import itertools
import os
from collections import deque
from collections.abc import Iterable, Iterator, Mapping
from concurrent.futures import Executor, Future, ProcessPoolExecutor
from typing import Any, TypeAlias

from _kavrelin_backend import BBox

from .planning import (
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    Plan,
    Rect,
    SceneError,
    image_size,
    make_config,
    person_boxes,
    plan_boxes,
)

# A scene reduced to plain data, the form in which it crosses a process boundary (BBox and Config
# objects do not pickle): width, height, boxes, max_crop_size, padding, Config fields.
Job: TypeAlias = tuple[int, int, list[Rect], int, int, dict[str, Any]]

SETTING_KEYS = ("max_crop_size", "padding", "config")


def scene_job(
    scene: Mapping[str, Any],
    *,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Mapping[str, Any] | None = None,
) -> Job:
    """Checks a scene (a mapping with "width", "height", "boxes" and optionally its own
    "max_crop_size", "padding" and "config", which take precedence) and reduces it to plain data.
    Other keys, such as an identifier, are ignored. Raises ``SceneError``."""
    if not isinstance(scene, Mapping):
        raise SceneError(f"a scene is an object with width, height and boxes, not {type(scene).__name__}")
    missing = [key for key in ("width", "height", "boxes") if key not in scene]
    if missing:
        raise SceneError(f"missing {', '.join(repr(k) for k in missing)}")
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
    )


def plan_job(job: Job) -> Plan:
    width, height, rows, max_crop_size, padding, fields = job
    boxes = [BBox(*row) for row in rows]
    return plan_boxes(boxes, width, height, max_crop_size, padding, make_config(fields))


def plan_chunk(jobs: list[Job]) -> list[Plan]:
    """One task of a batch: runs in a worker process."""
    return [plan_job(job) for job in jobs]


def plan_jobs(
    jobs: Iterable[Job],
    *,
    workers: int | None = None,
    executor: Executor | None = None,
    chunk_size: int = 256,
) -> Iterator[Plan]:
    """Plans checked jobs in input order; see ``plan_many``. An exception raised by ``jobs``
    itself is raised again after the plans of the jobs before it."""
    if executor is None and workers == 1:
        for job in jobs:
            yield plan_job(job)
        return
    workers = workers or os.cpu_count() or 1
    own = None
    if executor is None:
        own = executor = ProcessPoolExecutor(max_workers=workers)
    chunks = _Chunks(jobs, chunk_size)
    # A bounded window of chunks in flight: input is read only as fast as plans are taken, so a
    # batch of millions of scenes never sits in memory at once.
    pending: deque[Future[list[Plan]]] = deque()
    try:
        for chunk in itertools.islice(chunks, 2 * workers):
            pending.append(executor.submit(plan_chunk, chunk))
        while pending:
            plans = pending.popleft().result()
            for chunk in itertools.islice(chunks, 1):
                pending.append(executor.submit(plan_chunk, chunk))
            yield from plans
    finally:
        for future in pending:
            future.cancel()
        if own is not None:
            own.shutdown(cancel_futures=True)
    if chunks.error is not None:
        raise chunks.error


class _Chunks:
    """Lists of up to ``size`` jobs. An exception from the jobs ends the chunks after the jobs
    read before it, and is kept in ``error``."""

    def __init__(self, jobs: Iterable[Job], size: int) -> None:
        self._jobs = iter(jobs)
        self._size = size
        self.error: Exception | None = None

    def __iter__(self) -> Iterator[list[Job]]:
        return self

    def __next__(self) -> list[Job]:
        if self.error is not None:
            raise StopIteration
        chunk: list[Job] = []
        try:
            for job in itertools.islice(self._jobs, self._size):
                chunk.append(job)
        except Exception as e:  # raised again once the chunks before it are planned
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
    config: Mapping[str, Any] | None = None,
) -> Iterator[Plan]:
    """Plans many scenes, yielding their plans in input order.

    Each scene is a mapping with "width", "height" and "boxes" (any form that ``plan`` takes),
    and optionally its own "max_crop_size", "padding" and "config" over the defaults given here.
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

    return plan_jobs(checked(), workers=jobs, executor=executor, chunk_size=chunk_size)
