#!/usr/bin/env bash
# Builds the module and runs the demo; extra arguments are passed to it.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
exec "$PYTHON" scripts/demo.py "$@"
