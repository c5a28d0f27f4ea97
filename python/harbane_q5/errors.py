"""Errors that reach the user as one line and an exit code, never as a traceback."""

from __future__ import annotations


class UserError(Exception):
    """A problem with the user's input; the message is shown as it is."""

    exit_code = 1


class ModelError(UserError):
    """One model cannot be turned into sprites; the other models still can."""

    exit_code = 1


class ConfigError(UserError):
    """The configuration is wrong; nothing is rendered."""

    exit_code = 2
