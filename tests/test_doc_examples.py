"""The Python examples of the README and of the getting-started page run, and every value that
a comment shows (`plan.crops  # ((70.0, ...),)`) is the value the line gives."""

import ast
import contextlib
import io
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAGES = ("README.md", "docs/getting-started.md")
BLOCK = re.compile(r"```python\n(.*?)```", re.S)


def shown_value(comment):
    """The Python literal that a comment starts with (the words after it explain it), or None."""
    for end in range(len(comment), 0, -1):
        try:
            return ast.literal_eval(comment[:end].strip())
        except (ValueError, SyntaxError):
            continue
    return None


def claims(code):
    """(line number, expression, value) of each line that is an expression with a value in its
    comment, and of each print() whose comment shows what it prints."""
    found = []
    for number, line in enumerate(code.splitlines(), 1):
        source, _, comment = line.partition("#")
        source = source.strip()
        if not comment or not source:
            continue
        try:
            tree = ast.parse(source)
        except SyntaxError:  # the head of a block, such as `for ...:`
            continue
        if len(tree.body) != 1 or not isinstance(tree.body[0], ast.Expr):
            continue
        call = tree.body[0].value
        if isinstance(call, ast.Call) and getattr(call.func, "id", None) == "print":
            found.append((number, source, comment.strip()))
        else:
            value = shown_value(comment)
            if value is not None:
                found.append((number, source, value))
    return found


def page_examples():
    cases = []
    for page in PAGES:
        blocks = BLOCK.findall((ROOT / page).read_text())
        cases.append(pytest.param(page, blocks, id=page))
    return cases


@pytest.mark.parametrize(("page", "blocks"), page_examples())
def test_examples_run_and_show_their_values(page, blocks, tmp_path, monkeypatch):
    Image = pytest.importorskip("PIL.Image")
    assert blocks, f"{page} has no Python example"
    monkeypatch.chdir(tmp_path)
    Image.new("RGB", (1920, 1080), "gray").save("photo.jpg")
    namespace = {}
    checked = 0
    # The blocks of a page go on from one another, as a reader types them.
    for block in blocks:
        # A block's values are checked once it has run, before the next block can rebind a name.
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(block, page, "exec"), namespace)
        for _number, source, value in claims(block):
            if source.startswith("print("):
                assert value in printed.getvalue(), (
                    f"{page}: {source} prints {printed.getvalue()!r}"
                )
            else:
                assert eval(source, namespace) == value, f"{page}: {source} is not {value!r}"
            checked += 1
    assert checked, f"{page} shows no value to check"
