"""Words in messages: a count with its noun in the right number."""

from __future__ import annotations


def plural(count: int, word: str, many: str | None = None) -> str:
    """``count`` and the word, one or many: "1 crop", "2 crops", "1 person", "3 people"."""
    return f"{count} {word if count == 1 else many or word + 's'}"
