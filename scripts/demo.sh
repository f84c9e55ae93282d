#!/usr/bin/env bash
# Plans the built-in sample scenes, prints their boxes and crops and draws them into build/demo.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_venv
install_project
exec "$VENV/bin/kavrelin" demo --output build/demo "$@"
