"""Pages and pictures that the documentation build makes itself, so that they follow the code:

- ``_generated/cli.md``, the command-line reference, from ``kavrelin.cli.build_parser()``: every
  command the parser has, with its usage and each argument;
- ``_generated/pictures/``, the demo's drawings, a crop sheet and the video edges picture
  (``make_pictures.py``).

Both are written before Sphinx reads the pages, into ``docs/_generated`` (ignored by git).
"""

from __future__ import annotations

import argparse
import os
import pathlib

from sphinx.application import Sphinx

import make_pictures

GENERATED = pathlib.Path(__file__).resolve().parents[1] / "_generated"
# The usage lines are wrapped at this width, whatever the terminal of the build.
USAGE_WIDTH = "96"


def _subcommands(parser: argparse.ArgumentParser) -> list[tuple[str, str, argparse.ArgumentParser]]:
    """(name, one-line help, parser) of each subcommand, in the order ``--help`` lists them."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            helps = {a.dest: a.help or "" for a in action._choices_actions}
            return [(name, helps.get(name, ""), sub) for name, sub in action.choices.items()]
    return []


def _cell(text: str) -> str:
    return text.replace("|", "\\|").replace("\n", " ")


def _arguments_table(parser: argparse.ArgumentParser) -> list[str]:
    formatter = parser._get_formatter()
    rows = []
    for action in parser._actions:
        if isinstance(action, (argparse._HelpAction, argparse._SubParsersAction)):
            continue
        if action.help == argparse.SUPPRESS:
            continue
        if action.option_strings:
            metavar = formatter._format_args(action, action.dest.upper()) if action.nargs != 0 else ""
            name = "`" + ", ".join(action.option_strings) + (f" {metavar}" if metavar else "") + "`"
        else:
            name = f"`{formatter._format_args(action, action.dest)}`"
        help_text = formatter._expand_help(action) if action.help else ""
        rows.append(f"| {_cell(name)} | {_cell(help_text)} |")
    if not rows:
        return []
    return ["| argument | what it does |", "|---|---|", *rows, ""]


def cli_reference() -> str:
    from kavrelin.cli import build_parser

    os.environ["COLUMNS"] = USAGE_WIDTH
    parser = build_parser()
    lines = [
        "Generated from the command line's own parser when the documentation is built, so every",
        "command and option that `kavrelin --help` lists is here.",
        "",
        "```text",
        parser.format_usage().rstrip(),
        "```",
        "",
        *_arguments_table(parser),
    ]
    for name, summary, sub in _subcommands(parser):
        lines += [f"## `kavrelin {name}`", ""]
        if summary:
            lines += [summary[0].upper() + summary[1:] + ".", ""]
        if sub.description and sub.description != summary:
            lines += [sub.description, ""]
        lines += ["```text", sub.format_usage().rstrip(), "```", "", *_arguments_table(sub)]
        if sub.epilog:
            lines += [sub.epilog, ""]
        # A command of actions (`kavrelin detector export`): each action's own options.
        for action, action_summary, inner in _subcommands(sub):
            lines += [f"### `kavrelin {name} {action}`", ""]
            if inner.description:
                lines += [inner.description, ""]
            lines += ["```text", inner.format_usage().rstrip(), "```", "", *_arguments_table(inner)]
    return "\n".join(lines) + "\n"


def _write_if_changed(path: pathlib.Path, text: str) -> None:
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def generate(app: Sphinx) -> None:
    GENERATED.mkdir(exist_ok=True)
    _write_if_changed(GENERATED / "cli.md", cli_reference())
    make_pictures.make_all(GENERATED / "pictures")


def setup(app: Sphinx) -> dict[str, object]:
    app.connect("builder-inited", generate)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
