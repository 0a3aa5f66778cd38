#!/usr/bin/env bash
# The whole path on the bundled example, on a fresh Debian machine: installs what is
# missing (apt-get, as root or through sudo), builds the programs, then runs the workflow
# on examples/vcf/ (VCF -> korvane-prep -> Omega chains -> chunks -> merged tables ->
# calibration -> report page). Results go to example_workflow/ (config:
# workflow/config.example.yaml); the page is example_workflow/report/report.html.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -f /usr/include/htslib/vcf.h ] || need+=(libhts-dev)
command -v snakemake >/dev/null || need+=(snakemake)
command -v bcftools >/dev/null || need+=(bcftools)
/usr/bin/python3 -c 'import numpy, scipy, matplotlib' 2>/dev/null || need+=(python3-numpy python3-scipy python3-matplotlib)
if [ ${#need[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q "${need[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target korvane korvane-prep korvane_simulate
PATH="$PWD/build:$PWD/build/tools:$PWD/report:$PATH" workflow/korvane-workflow workflow/config.example.yaml \
  --cores "$(nproc)" -q
echo "merged tables: example_workflow/merged/   report: example_workflow/report/report.html"
