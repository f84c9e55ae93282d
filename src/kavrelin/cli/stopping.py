"""Signals that end a long command (Ctrl-C, ``timeout``'s SIGTERM, a closed terminal's SIGHUP)
turned into a request that the work checks between its items.

Python raises ``KeyboardInterrupt`` wherever the main thread happens to be when a signal comes:
inside a weakref callback or a destructor, where it is printed and swallowed (the run then goes
on and ends as if nothing was asked), or halfway through putting finished files in place. A
request is only looked at where stopping is clean: before the next line, before the next frame.
A second signal of the same run stops at once, for a run that is stuck."""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextmanager
def stop_requests(kinds: tuple[signal.Signals, ...] = STOP_SIGNALS) -> Iterator[threading.Event]:
    """An event that ``kinds`` set while the block runs; their earlier handlers are put back at
    its end. A signal that the process ignores is left ignored, and outside the main thread
    signals are not ours to take: the event is then never set by them."""
    stop = threading.Event()

    def request(signum: int, frame: Any) -> None:
        if stop.is_set():
            raise KeyboardInterrupt
        stop.set()

    previous: dict[signal.Signals, Any] = {}
    try:
        for kind in kinds:
            # An ignored signal stays ignored: nohup's SIGHUP, Ctrl-C for a shell's background job.
            if signal.getsignal(kind) == signal.SIG_IGN:
                continue
            try:
                previous[kind] = signal.signal(kind, request)
            except ValueError:  # not the main thread
                break
        yield stop
    finally:
        for kind, handler in previous.items():
            signal.signal(kind, handler)
