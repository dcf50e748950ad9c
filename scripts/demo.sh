#!/usr/bin/env bash
# Builds the module, tours the kelp2 command-line tool, then prints the codec's table over
# every preset; extra arguments (PPM/PGM files) are added to the table.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
bash scripts/cli_demo.sh
echo
echo "== every preset, lossless and lossy"
exec "$PYTHON" scripts/demo.py "$@"
