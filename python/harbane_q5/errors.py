"""Errors that reach the user as one line and an exit code, never as a traceback."""

from __future__ import annotations

PROG = "harbane-q5"  # how messages name the tool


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


def first_line(error: BaseException) -> str:
    """An exception's message as one line: its first non-empty line, or else its type."""
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[0] if lines else type(error).__name__
