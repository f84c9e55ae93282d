#!/usr/bin/env bash
# Plans the built-in sample scenes and prints their boxes and crops.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_venv
install_project
exec "$VENV/bin/kavrelin" demo "$@"
