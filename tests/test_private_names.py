"""No module of the package uses another module's private name (one that starts with "_"):
what a module keeps private it may change without looking at the others. The modules are read
as source (ast), so the check sees lazy imports inside functions too."""

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1] / "src" / "kavrelin"


def module_name(root, path):
    parts = [root.name, *path.relative_to(root).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def is_package_module(root, dotted):
    """Whether ``dotted`` (kavrelin.x.y) is a module or package of the tree at ``root``."""
    if dotted != root.name and not dotted.startswith(root.name + "."):
        return False
    place = root.joinpath(*dotted.split(".")[1:])
    return place.is_dir() or any(place.parent.glob(place.name + ".*"))


def private(name):
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def dotted(node):
    """``a.b.c`` of an expression of names and attributes, or None."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        inner = dotted(node.value)
        return None if inner is None else f"{inner}.{node.attr}"
    return None


def crossings(root):
    """Each use of another module's private name in the package at ``root``, as
    "file:line: what"."""
    found = []
    for path in sorted(root.rglob("*.py")):
        here = module_name(root, path)
        package = here if path.name == "__init__.py" else here.rpartition(".")[0]
        modules = {}  # the names that stand for a module of the package here: the module's name
        tree = ast.parse(path.read_text(), str(path))
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom):
                base = package
                for _ in range(node.level - 1):
                    base = base.rpartition(".")[0]
                source = ".".join(p for p in (base if node.level else "", node.module or "") if p)
                for alias in node.names:
                    inner = f"{source}.{alias.name}"
                    if is_package_module(root, inner):
                        modules[alias.asname or alias.name] = (
                            inner  # a module, private or not, is the package's own
                        )
                    elif private(alias.name) and source != here:
                        found.append(
                            f"{path.relative_to(root)}:{node.lineno}: from {source} import {alias.name}"
                        )
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    if is_package_module(root, alias.name):
                        local = alias.asname or alias.name.partition(".")[0]
                        modules[local] = alias.name if alias.asname else local
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Attribute) and private(node.attr)):
                continue
            used = dotted(node.value)
            if used is None or used.partition(".")[0] not in modules:
                continue
            first, _, rest = used.partition(".")
            owner = ".".join(p for p in (modules[first], rest) if p)
            if (
                owner != here
                and is_package_module(root, owner)
                and not is_package_module(root, f"{owner}.{node.attr}")
            ):
                found.append(f"{path.relative_to(root)}:{node.lineno}: {used}.{node.attr}")
    return found


def test_no_module_uses_another_modules_private_name():
    assert crossings(PACKAGE) == []


@pytest.mark.parametrize(
    "module, source, caught",
    [
        (
            "video/stages.py",
            "from .files import _ends_early\n",
            "from kavrelin.video.files import _ends_early",
        ),
        (
            "cli/run.py",
            "from ..video.files import _decode as decode\n",
            "from kavrelin.video.files import _decode",
        ),
        (
            "cli/run.py",
            "def run():\n    from ..video import files\n    return files._decode\n",
            "files._decode",
        ),
        ("run.py", "import kavrelin.video.files as f\nf._decode\n", "f._decode"),
        (
            "run.py",
            "import kavrelin.video.files\nkavrelin.video.files._decode\n",
            "kavrelin.video.files._decode",
        ),
        (
            "run.py",
            "from . import _native\nimport kavrelin\nkavrelin._native.x\n",
            None,
        ),  # the package's own
        ("run.py", "_own = 1\nclass A:\n    def f(self):\n        return self._x, _own\n", None),
        ("video/files.py", "from .files import _own\n", None),
    ],
    ids=[
        "relative",
        "renamed",
        "lazy-module",
        "aliased-module",
        "dotted",
        "private-module",
        "own",
        "itself",
    ],
)
def test_the_check_catches_each_way_of_reaching_a_private_name(tmp_path, module, source, caught):
    root = tmp_path / "kavrelin"
    for name in (
        "__init__.py",
        "video/__init__.py",
        "video/files.py",
        "cli/__init__.py",
        "_native.py",
    ):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("")
    (root / module).write_text(source)
    found = crossings(root)
    assert [f.split(": ", 1)[1] for f in found] == ([caught] if caught else [])
