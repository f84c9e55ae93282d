"""Planning many scenes: in this process, over worker processes, or on any executor."""

from __future__ import annotations

import itertools
import os
import sys
from collections import deque
from collections.abc import Callable, Collection, Generator, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Literal, overload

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


def _apply[T, R](function: Callable[[T], R], chunk: list[T]) -> list[R]:
    """One task of a batch: runs in a worker."""
    return [function(item) for item in chunk]


def _worker_start() -> multiprocessing.context.BaseContext | None:
    """How worker processes start: None for forked workers over pipes (``PipeWorkers``), else
    a start method of ``multiprocessing``. Forking is by far the quickest (a worker has the
    planner imported already), but forking a process that runs other threads can deadlock the
    child, and macOS frameworks do not survive it; there a fork server, or else spawning, starts
    them."""
    import threading

    if sys.platform.startswith("linux") and threading.active_count() == 1:
        return None
    import multiprocessing

    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["kavrelin.cli"])
        return context
    return multiprocessing.get_context("spawn")


def ordered_map[T, R](
    function: Callable[[T], R],
    items: Iterable[T],
    *,
    workers: int | None = None,
    executor: Executor | None = None,
    chunk_size: int = 256,
) -> Generator[R]:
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
    chunks = _Chunks(items, chunk_size)
    own = None
    if executor is None:
        start = _worker_start()
        if start is None:
            # Forked workers over pipes of their own: a chunk costs this process one write and
            # one read, where an executor's queues and threads cost several times that.
            for results in _forked_map(function, chunks, workers):
                yield from results
            if chunks.error is not None:
                raise chunks.error
            return
        from concurrent.futures import ProcessPoolExecutor

        own = executor = ProcessPoolExecutor(
            max_workers=workers, mp_context=start, initializer=_ignore_interrupts
        )
    from concurrent.futures import FIRST_COMPLETED, wait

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


WORKER_DIED = "a worker process ended unexpectedly"


class PipeWorkers[T, R]:
    """``count`` processes forked from this one, each working through the chunks that come
    down its own pipe and sending their results back up another. A worker reads a whole chunk
    before it works and writes a whole result before it reads again; this process never waits
    to write (its ends of the chunks' pipes do not block, and what does not fit yet waits in
    ``unsent``), so neither side ever waits on the other while the other waits too. A worker
    ignores Ctrl-C, SIGTERM and SIGHUP, which the main process answers for all (see
    ``_ignore_interrupts``), and ends once it has finished the chunk in hand when this process
    stops it or dies, even by kill -9: a pipe that nothing is written to, whose end here closes
    then, tells all of them at once."""

    def __init__(self, count: int, function: Callable[[T], R]) -> None:
        self.count = count
        self.function = function
        self.pids: list[int] = []
        self.tasks: list[int] = []  # to each worker
        self.results: list[int] = []  # from each worker
        self.unsent: list[bytearray] = []  # chunks for each worker that its pipe has no room for
        self.stopping = os.pipe()  # read by the workers; written by none

    def start(self) -> Iterator[int]:
        """Forks the workers one by one, each yielded as soon as it runs: it can be sent work
        while the next is forked (a fork takes about half a millisecond)."""
        for worker in range(self.count):
            self._fork(self.function)
            yield worker

    def _fork(self, function: Callable[[T], R]) -> None:
        task_read, task_write = _pipe()
        result_read, result_write = _pipe()
        pid = os.fork()
        if pid == 0:  # the worker: it never returns into the caller's code
            status = 1
            try:
                for fd in self.tasks + self.results:  # the other workers' pipes
                    os.close(fd)
                os.close(task_write)
                os.close(result_read)
                os.close(self.stopping[1])
                _serve(function, task_read, result_write, self.stopping[0])
                status = 0
            finally:
                os._exit(status)
        os.close(task_read)
        os.close(result_write)
        os.set_blocking(task_write, False)
        self.pids.append(pid)
        self.tasks.append(task_write)
        self.results.append(result_read)
        self.unsent.append(bytearray())

    def send(self, worker: int, chunk: object) -> None:
        """Sends a chunk, or as much of it as the pipe takes now: ``flush`` sends the rest."""
        import pickle

        data = pickle.dumps(chunk, pickle.HIGHEST_PROTOCOL)
        self.unsent[worker] += len(data).to_bytes(8, "little")
        self.unsent[worker] += data
        self.flush(worker)

    def flush(self, worker: int) -> None:
        unsent = self.unsent[worker]
        while unsent:
            try:
                written = os.write(self.tasks[worker], unsent)
            except BlockingIOError:
                return
            except BrokenPipeError:  # else told as the reader of our output gone away
                raise ChildProcessError(WORKER_DIED) from None
            del unsent[:written]

    def end(self, worker: int) -> None:
        """Closes the pipe to a worker that holds no chunk: it ends."""
        os.close(self.tasks[worker])
        self.tasks[worker] = -1

    def receive(self, worker: int) -> tuple[bool, Any]:
        """The worker's result of its oldest chunk: (True, the results) or (False, what it
        raised)."""
        message: tuple[bool, Any] = _read_message(self.results[worker])
        return message

    def stop(self) -> None:
        """Ends the workers once each has finished what it holds, as a chunk can be a line
        whose pictures are half written: their results are read and dropped, so that none of
        them waits to write while this process waits for it to end."""
        for fd in self.stopping:
            os.close(fd)
        for fd in self.tasks:
            if fd >= 0:
                os.close(fd)
        self.tasks.clear()
        for fd in self.results:
            try:
                while os.read(fd, PIPE_BYTES):
                    pass
            finally:
                os.close(fd)
        self.results.clear()
        for pid in self.pids:
            os.waitpid(pid, 0)
        self.pids.clear()


# The pipes' room, where the system lets it be set: a chunk or result of a few hundred KiB then
# goes in one write, and neither side wakes the other every 64 KiB.
PIPE_BYTES = 1024 * 1024


def _pipe() -> tuple[int, int]:
    ends = os.pipe()
    try:
        import fcntl

        fcntl.fcntl(ends[1], fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    except (ImportError, AttributeError, OSError):  # not Linux, or past the system's limit
        pass
    return ends


def _read_message(fd: int) -> Any:
    """One message from a pipe, read to its last byte and not one byte past it: the pipe may
    hold the next already, which must stay there for poll to see."""
    import pickle

    return pickle.loads(_read_exactly(fd, int.from_bytes(_read_exactly(fd, 8), "little")))


def _read_exactly(fd: int, size: int) -> bytearray:
    data = bytearray(size)
    view = memoryview(data)
    done = 0
    while done < size:
        got = os.readv(fd, [view[done:]])
        if not got:
            raise EOFError
        done += got
    return data


def _serve[T, R](
    function: Callable[[T], R], task_read: int, result_write: int, stopping: int
) -> None:
    """A forked worker's life: chunks in, results out, until the pipe in closes or ``stopping``
    can be read (its other end closed: the main process stops the workers, or has died)."""
    import pickle
    import select
    import signal

    for kind in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(kind, signal.SIG_IGN)
    results = open(result_write, "wb")
    while True:
        try:
            chunk = _read_message(task_read)
        except EOFError:
            return
        if select.select([stopping], [], [], 0)[0]:  # the chunks left are not wanted
            return
        try:
            message: tuple[bool, Any] = (True, _apply(function, chunk))
        except Exception as e:
            message = (False, e)
        try:
            data = pickle.dumps(message, pickle.HIGHEST_PROTOCOL)
        except Exception as e:  # an exception or result that does not pickle
            data = pickle.dumps((False, RuntimeError(f"a worker's result did not pickle: {e}")))
        try:
            results.write(len(data).to_bytes(8, "little"))
            results.write(data)
            results.flush()
        except BrokenPipeError:  # the main process stopped reading: nothing to do
            return


# Chunks a worker holds at once: the one it works on and the next, at hand when it is done.
CHUNKS_A_WORKER = 2


def _forked_map[T, R](
    function: Callable[[T], R], chunks: Iterator[list[T]], workers: int
) -> Generator[list[R]]:
    """The results of the chunks, in order, from forked workers. A worker is sent a new chunk
    as soon as it gives back one, so a slow chunk holds up only its own worker, up to a window
    of chunks not yet yielded; input is read only as fast as results are taken."""
    import select

    held = 8 * workers
    pool = PipeWorkers(workers, function)
    try:
        waiting = select.poll()
        result_pipes: dict[int, int] = {}  # the pipes of each worker, and the worker
        task_pipes: dict[int, int] = {}
        running: list[deque[int]] = [deque() for _ in range(workers)]  # numbers of the chunks
        done: dict[int, tuple[bool, Any]] = {}
        sent = taken = 0
        more = True

        def give(worker: int) -> None:
            """Tops the worker up with chunks while the input and the window last."""
            nonlocal sent, more
            while more and len(running[worker]) < CHUNKS_A_WORKER and sent - taken < held:
                chunk = next(chunks, None)
                if chunk is None:
                    more = False
                    break
                pool.send(worker, chunk)
                running[worker].append(sent)
                sent += 1
                if pool.unsent[worker]:  # the rest goes as the pipe empties
                    waiting.register(pool.tasks[worker], select.POLLOUT)
            if not more and not running[worker] and pool.tasks[worker] >= 0:
                # It ends now, while the others finish their last chunks.
                waiting.unregister(pool.results[worker])
                pool.end(worker)

        for worker in pool.start():
            result_pipes[pool.results[worker]] = task_pipes[pool.tasks[worker]] = worker
            waiting.register(pool.results[worker], select.POLLIN)
            give(worker)
            if not more:  # a short input: fewer workers do
                break
        while taken < sent:
            while taken not in done:
                for fd, _ in waiting.poll():
                    if fd in task_pipes:
                        worker = task_pipes[fd]
                        pool.flush(worker)
                        if not pool.unsent[worker]:
                            waiting.unregister(fd)
                        continue
                    worker = result_pipes[fd]
                    try:
                        done[running[worker].popleft()] = pool.receive(worker)
                    except EOFError:
                        raise ChildProcessError(WORKER_DIED) from None
                    give(worker)
            ok, results = done.pop(taken)
            taken += 1
            for worker in range(len(pool.tasks)):  # room in the window again
                give(worker)
            if not ok:
                raise results
            yield results
    finally:
        pool.stop()


class _Chunks[T]:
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
    options = PlanOptions(
        max_crop_size, padding, config, box_format, normalized, min_score, classes
    )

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

    return ordered_map(
        plan_or_pass, checked(), workers=workers, executor=executor, chunk_size=chunk_size
    )
