"""Sphinx configuration of the kavrelin documentation: MyST Markdown pages, the API reference
from the installed package's docstrings, and pages and pictures generated at build time
(docs/_ext/kavrelin_docs.py)."""

import pathlib
import sys

import kavrelin

sys.path.insert(0, str(pathlib.Path(__file__).parent / "_ext"))

project = "kavrelin"
author = "the kavrelin developers"
copyright = "the kavrelin developers, Apache-2.0"
version = release = kavrelin.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "kavrelin_docs",
]
# Option names such as --images and quoted field names stay as typed, not turned into dashes and
# curly quotes.
smartquotes = False
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "_generated/*.md", "Thumbs.db", ".DS_Store"]

# Markdown: ::: fences for directives, and heading anchors for links such as page.md#section.
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": False}

html_theme = "furo"
html_title = f"kavrelin {release}"
html_static_path = []
