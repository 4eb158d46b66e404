"""How the tools stop on a signal: SIGTERM and SIGHUP stop a study, a fit, a
sensitivity analysis or a run as Ctrl-C does, as a Stopped (a
KeyboardInterrupt), once what runs is ended.
"""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterable, Mapping
from types import FrameType
from typing import Any, NoReturn


class Stopped(KeyboardInterrupt):
    """A stop by a signal: SIGTERM or SIGHUP before the runs (as Ctrl-C's
    KeyboardInterrupt is one by SIGINT), or any of STOP_SIGNALS during them,
    once the programs are ended (and a study's summary written).

    Attributes:
        number: the signal's number.
        message: what was finished when the runs stopped; None for a stop
            before the runs.
    """

    number: int
    message: str | None

    def __init__(self, number: int, message: str | None = None) -> None:
        """A stop by the signal of that number, after what message says."""
        super().__init__(message or f"stopped by signal {number}")
        self.number = number
        self.message = message


def interrupt_on_terminate(number: int, frame: FrameType | None) -> NoReturn:
    """A SIGTERM and SIGHUP handler that stops the study as Ctrl-C does,
    before the runs (during them, the runs note the signal instead).

    Raises:
        Stopped: always.
    """
    raise Stopped(number)


def catch_signals(numbers: Iterable[int], handler: Any) -> dict[int, Any]:
    """Sets a handler for each signal that is not ignored (a study started
    under nohup goes on after a hang-up). Off the main thread, where Python
    sets no handlers, nothing is set.

    Args:
        numbers: the signals.
        handler: their new handler.

    Returns:
        The handlers replaced, by signal, for restore_signals.
    """
    if threading.current_thread() is not threading.main_thread():
        return {}
    return {number: signal.signal(number, handler) for number in numbers
            if signal.getsignal(number) != signal.SIG_IGN}


def restore_signals(previous: Mapping[int, Any]) -> None:
    """Sets the handlers that catch_signals replaced back."""
    for number, handler in previous.items():
        signal.signal(number, handler)
