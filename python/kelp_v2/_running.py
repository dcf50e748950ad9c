"""Runs one long native call on a worker thread so that the calling thread stays free to feed
a progress callable and to turn Ctrl-C into a cancellation through an OperationToken."""
from __future__ import annotations

import os
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Generic, TypeVar, cast

import kelp_v2_cpp as _native

T = TypeVar("T")

#: Receives (stage, completed, total): stage "encode", "container" or "decode", and the number
#: of tiles finished out of the stage's total.
ProgressCallback = Callable[[str, int, int], object]

# How often the waiting thread wakes up to sample the token and notice Ctrl-C. The wait ends
# at once when the call finishes, so this costs nothing on short calls; 20 updates a second
# are smooth for a progress bar and invisible next to tile work.
_POLL_SECONDS = 0.05


# Calls run on pooled threads rather than on a new thread each time: measured on a
# 4-megapixel decode of about 40 ms, a fresh thread ran the native call some 1.5 ms slower
# (a cold allocator arena and stack), a reused one as fast as the calling thread. Idle threads
# are reused; the pool only grows to the number of calls that ran at the same moment.
_MAX_WORKERS = 32


def _new_pool() -> ThreadPoolExecutor:
    return ThreadPoolExecutor(max_workers=_MAX_WORKERS, thread_name_prefix="kelp_v2")


_pool = _new_pool()


def _replace_pool_after_fork() -> None:
    # A forked child has none of the parent's threads, but the parent's pool would still count
    # its idle ones and hand them work that never runs.
    global _pool
    _pool = _new_pool()


os.register_at_fork(after_in_child=_replace_pool_after_fork)


class _Outcome(Generic[T]):
    """What the worker thread hands back: the call's value or the exception it raised."""

    def __init__(self) -> None:
        self.done = threading.Event()
        self.value: T | None = None
        self.error: BaseException | None = None


class _ProgressFeed:
    """Passes the token's progress to the callable whenever it changed since the last call."""

    def __init__(self, token: _native.OperationToken, progress: ProgressCallback) -> None:
        self._token = token
        self._progress = progress
        self._last: tuple[str, int, int] | None = None

    def __call__(self) -> None:
        # The three values are read one by one while workers report; `total` first so that a
        # stage change is never shown with the previous stage's larger total.
        total = self._token.total
        stage = self._token.stage
        completed = min(self._token.completed, total)
        current = (stage, completed, total)
        if stage and current != self._last:
            self._last = current
            self._progress(*current)


def run_native(
    call: Callable[[_native.OperationToken | None], T],
    token: _native.OperationToken | None,
    progress: ProgressCallback | None,
    brief: bool = False,
) -> T:
    """Runs `call(token)` and returns its value.

    Off the main thread and without a progress callable the call runs in place: Python runs
    signal handlers on the main thread only, so there is nothing to watch for. So does a
    `brief` call (one the caller knows takes milliseconds) without a progress callable: the
    hand-over to a worker would cost more than the call, and a Ctrl-C meanwhile raises
    KeyboardInterrupt as soon as it returns. Otherwise it runs on a worker thread
    with `token` (a fresh one when None) while this thread waits, calls `progress` with the
    token's values and, on KeyboardInterrupt or an exception from `progress`, cancels through
    the token, waits for the worker to stop and re-raises.
    """
    if progress is None and (brief or threading.current_thread() is not threading.main_thread()):
        return call(token)

    watched = token if token is not None else _native.OperationToken()
    outcome: _Outcome[T] = _Outcome()

    def work() -> None:
        try:
            outcome.value = call(watched)
        except BaseException as error:  # handed to the waiting thread, which re-raises it
            outcome.error = error
        finally:
            outcome.done.set()

    feed = _ProgressFeed(watched, progress) if progress is not None else None
    submitted = False
    try:
        _pool.submit(work)
        submitted = True
        # Timed waits: a Ctrl-C whose signal the kernel delivered to another thread is still
        # noticed here at the next wake-up.
        while not outcome.done.wait(_POLL_SECONDS):
            if feed is not None:
                feed()
    except BaseException:
        watched.cancel()  # also stops work queued by a submit that was interrupted
        if submitted:
            _wait_through_interrupts(outcome.done)
        raise
    if outcome.error is not None:
        error, outcome.error = outcome.error, None  # drop the cycle through the traceback
        raise error
    if feed is not None:
        feed()  # the final state, so that a progress bar ends full
    return cast(T, outcome.value)  # set whenever no error was raised


def _wait_through_interrupts(done: threading.Event) -> None:
    # After a cancel the codec stops at the start of its next tile, so this wait is short; a
    # second Ctrl-C must not return early and leave the operation running in the background.
    while True:
        try:
            done.wait()
            return
        except KeyboardInterrupt:
            continue
