#!/usr/bin/env bash
# Formats the sources in place: Python in src/, tests/ and scripts/ with ruff (settings in
# pyproject.toml), C++ in engine/ and bindings/ with clang-format 14 (.clang-format). The test
# command's lint step checks that nothing is left to format, and that every fault row of the
# fault planters (scripts/mutate_*.py --check) is still found once.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_venv
ensure_formatters
say "ruff format: ${PYTHON_SOURCES[*]}"
"$RUFF" format "${PYTHON_SOURCES[@]}"
mapfile -t cpp < <(cpp_sources)
say "clang-format: ${#cpp[@]} files in engine and bindings"
"$CLANG_FORMAT" -i "${cpp[@]}"
