"""Errors that reach the user as one line and an exit code, never as a traceback."""

from __future__ import annotations

import os
import traceback

PROG = "harbane-q5"  # how messages name the tool
# Set to 1 to see the traceback of an unexpected error (the command's --debug).
DEBUG_VARIABLE = "HARBANE_Q5_DEBUG"


class UserError(Exception):
    """A problem with the user's input; the message is shown as it is."""

    exit_code = 1


class ModelError(UserError):
    """One model cannot be turned into sprites; the other models still can."""

    exit_code = 1


class UsageError(UserError):
    """The command line, the output folder or the cluster is wrong; nothing is rendered."""

    exit_code = 2


class ConfigError(UserError):
    """The configuration is wrong; nothing is rendered."""

    exit_code = 2


class InternalError(ModelError):
    """An exception the tool did not expect stopped one model: a bug of the tool, or memory
    that ran out. The message names its type; `details` holds its traceback."""

    def __init__(self, message: str, details: str = "") -> None:
        super().__init__(message)
        self.details = details


def unexpected(label: str, error: Exception) -> InternalError:
    """The one-line error of a model that `error` stopped. Only the traceback's text is kept:
    the frames it holds (a model's arrays, say) are freed with the exception."""
    try:
        details = "".join(traceback.format_exception(error))
    except MemoryError:
        details = f"{type(error).__name__} (no traceback: out of memory)\n"
    return InternalError(f"{label}: {describe_unexpected(error)}", details)


def describe_unexpected(error: Exception) -> str:
    """An exception the tool did not expect, in words: its type and first line, and how to
    see the traceback."""
    kind = "out of memory" if isinstance(error, MemoryError) else "internal error"
    what = type(error).__name__ + (f": {first_line(error)}" if str(error).strip() else "")
    return f"{kind}: {what}; run with --debug or {DEBUG_VARIABLE}=1 for the traceback"


def debugging() -> bool:
    """Whether tracebacks of unexpected errors are wanted: HARBANE_Q5_DEBUG set, not to 0."""
    return os.environ.get(DEBUG_VARIABLE, "0") not in ("", "0")


def first_line(error: BaseException) -> str:
    """An exception's message as one line: its first non-empty line, or else its type."""
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[0] if lines else type(error).__name__
