#!/usr/bin/env bash
# korvane's validation: simulated data with known truth, korvane in each mode and a
# per-marker Fst scan, scored against the truth. Writes validation/out/summary.tsv and
# validation/out/validation.html (docs/validation.md describes the run).
#
#   validation/run.sh [--quick] [--seed S] [--jobs N] [--out DIR] [--figures DIR]
#
# Run from the top of the repository. Builds korvane and korvane_simulate in build/
# first (Release). Python: Debian's /usr/bin/python3 with numpy, scipy and matplotlib.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j "$(nproc)" --target korvane korvane_simulate >/dev/null
PYTHONPATH="$PWD/validation:$PWD/report${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m kvval "$@"
