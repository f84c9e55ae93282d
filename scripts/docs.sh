#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with Sphinx and MyST Markdown, from docs/:
# warnings are errors. The API reference comes from the installed package's docstrings, and the
# command-line reference and the pictures are made by the build itself (docs/_ext), so the
# project is installed into .venv first, with the docs dependency group.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_venv
install_project docs
say "documentation: build/docs/html/index.html"
# Writes fresh every time: a page whose docstrings changed must be read again.
rm -rf build/docs docs/_generated
exec "$PY" -m sphinx -W --keep-going -q -b html -d build/docs/doctrees docs build/docs/html "$@"
