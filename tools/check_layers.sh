#!/usr/bin/env bash
# Checks that the includes of src/ run one way through the layers:
#   base <- rng <- numerics <- input <- model <- output <- app
# with cli above base and below app, and prep (korvane-prep) above base beside the
# others. A file may include its own layer and the layers below it. Prints every include that runs the other way and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src --include='*.hpp' --include='*.cpp' |
  awk '
    BEGIN {
      n = split("base rng numerics input model output app", order, " ")
      for (k = 1; k <= n; ++k) rank[order[k]] = k
      rank["cli"] = 0   # handled apart: above base, below app
      rank["prep"] = 0  # handled apart: above base only
      bad = 0
    }
    function allowed(from, to) {
      if (from == to) return 1
      if (from == "cli" || from == "prep") return to == "base"
      if (to == "prep") return 0
      if (to == "cli") return from == "app"
      return rank[to] < rank[from]
    }
    {
      split($1, p, ":"); file = p[1]; line = p[2]
      split(file, f, "/"); from = f[2]
      hdr = $0; sub(/^[^"]*"/, "", hdr); sub(/".*$/, "", hdr)
      if (index(hdr, "/") == 0) next   # a header of the same folder by its bare name
      split(hdr, h, "/"); to = h[1]
      if (!(from in rank)) { print file ": not in a known layer (" from ")"; bad = 1; next }
      if (!(to in rank)) { print file ":" line ": includes " hdr ", not in a known layer"; bad = 1; next }
      if (!allowed(from, to)) { print file ":" line ": " from " includes " hdr ", which lies above it"; bad = 1 }
    }
    END {
      if (bad) {
        print "Includes must run base <- rng <- numerics <- input <- model <- output <- app (cli: above base, below app; prep: above base)."
        exit 1
      }
      print "Layering: every include of src/ runs one way."
    }'
