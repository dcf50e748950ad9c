#!/usr/bin/env bash
# Builds the module, installs the peer codecs of the bench extra and runs the peer benchmark;
# arguments (--quick, a folder of PNG/PPM/PGM images, ...) go to bench/bench_peers.py.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

echo "== installing the peer codecs (bench extra) with pip"
"$PYTHON" -m pip install -q --no-build-isolation ".[bench]"
exec "$PYTHON" bench/bench_peers.py "$@"
