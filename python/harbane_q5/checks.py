"""Checks of settings given as values, shared by the library's settings and the command
line's options: each rule says why a value cannot be, in words a message can carry."""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, Protocol

from .errors import UsageError

# Longer values are cut short in messages.
SHOWN_LENGTH = 60


class SettingError(UsageError):
    """A setting that cannot be: `field` names it, `problem` says why (the message is both)."""

    def __init__(self, field: str, problem: str) -> None:
        super().__init__(f"{field}: {problem}")
        self.field = field
        self.problem = problem


class Rule(Protocol):
    def problem(self, value: Any) -> str | None:
        """Why `value` cannot be the setting, or None; the caller adds what it got."""
        ...


@dataclass(frozen=True)
class WholeNumber:
    """A whole number from `low` to `high`."""

    low: int
    high: int

    def problem(self, value: Any) -> str | None:
        if isinstance(value, bool) or not isinstance(value, int):
            return "expected a whole number"
        if not self.low <= value <= self.high:
            return f"must be between {self.low} and {self.high}"
        return None

    def parse(self, text: str) -> int:
        """The number a command line gives; ValueError with the message otherwise."""
        try:
            value = int(text)
        except ValueError:
            raise ValueError(f"expected a whole number, got {text!r}") from None
        problem = self.problem(value)
        if problem is not None:
            raise ValueError(f"{problem}, got {value}")
        return value


@dataclass(frozen=True)
class Number:
    """A finite number that `accept` allows, as `requirement` says."""

    accept: Callable[[float], bool]
    requirement: str

    def problem(self, value: Any) -> str | None:
        if isinstance(value, bool) or not isinstance(value, int | float):
            return "expected a number"
        try:
            number = float(value)
        except OverflowError:  # an integer beyond any float
            number = math.inf
        if not math.isfinite(number) or not self.accept(number):
            return f"must be {self.requirement}"
        return None

    def parse(self, text: str) -> float:
        """The number a command line gives; ValueError with the message otherwise."""
        try:
            value = float(text)
        except ValueError:
            raise ValueError(f"expected a number, got {text!r}") from None
        problem = self.problem(value)
        if problem is not None:
            raise ValueError(f"{problem}, got {text!r}")
        return value


POSITIVE = Number(lambda v: v > 0, "a number greater than 0")
NON_NEGATIVE = Number(lambda v: v >= 0, "a number of 0 or more")
FINITE = Number(lambda v: True, "a finite number")


@dataclass(frozen=True)
class Choice:
    """One of a few names."""

    names: tuple[str, ...]

    def problem(self, value: Any) -> str | None:
        return None if value in self.names else f"must be one of {', '.join(self.names)}"


@dataclass(frozen=True)
class Flag:
    def problem(self, value: Any) -> str | None:
        return None if isinstance(value, bool) else "must be True or False"


@dataclass(frozen=True)
class OrNone:
    """None, or what `rule` allows."""

    rule: Rule

    def problem(self, value: Any) -> str | None:
        return None if value is None else self.rule.problem(value)


@dataclass(frozen=True)
class Each:
    """A tuple (or list) of what `rule` allows."""

    rule: Rule

    def problem(self, value: Any) -> str | None:
        if not isinstance(value, tuple | list):
            return "expected a tuple"
        problems = (self.rule.problem(item) for item in value)
        problem = next((p for p in problems if p is not None), None)
        return None if problem is None else f"each {problem}"


@dataclass(frozen=True)
class Instance:
    kind: type

    def problem(self, value: Any) -> str | None:
        return None if isinstance(value, self.kind) else f"expected a {self.kind.__name__}"


def check_value(name: str, value: Any, rule: Rule) -> None:
    """Raises SettingError when `rule` does not allow `value` for the setting `name`."""
    problem = rule.problem(value)
    if problem is not None:
        raise SettingError(name, f"{problem}, got {shown(value)}")


def check_fields(target: Any, rules: Mapping[str, Rule]) -> None:
    """Raises SettingError for the first of the fields named in `rules` (in their order) whose
    value on `target` its rule does not allow."""
    for name, rule in rules.items():
        check_value(name, getattr(target, name), rule)


def shown(value: Any) -> str:
    """A value in a one-line message, cut short."""
    try:
        text = repr(value)
    except ValueError:  # an integer too long to print
        return f"an {type(value).__name__} too long to show"
    text = " ".join(text.split())
    return text if len(text) <= SHOWN_LENGTH else text[:SHOWN_LENGTH] + "..."
