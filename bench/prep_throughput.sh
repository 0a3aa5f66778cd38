#!/usr/bin/env bash
# korvane-prep's speed and memory against the bar set by bcftools, side by side in one run:
#   1. throughput on a VCF.gz of 200 individuals x 1,000,000 SNPs: `korvane-prep counts`
#      (one thread, then --threads 4) against `bcftools query -f '[%GT\t]\n'` to /dev/null
#      (one thread);
#   2. peak RSS of `korvane-prep counts` at 1,000,000 SNPs and at 10,000 SNPs, and at
#      1,000,000 SNPs in chunks of 1000 markers (goal: within 1.5x of one file).
# The VCFs are made by the simulator under WORK (not committed). Each timing is the best
# of REPEAT runs (the machine may be shared).
#
#   bench/prep_throughput.sh [BUILD_DIR [WORK_DIR [REPEAT]]]     # defaults: build build/bench-prep 3
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=${2:-$build/bench-prep}
repeat=${3:-3}
prep=$(realpath "$build/korvane-prep")
sim=$(realpath "$build/tools/korvane_simulate")
command -v bcftools >/dev/null || { echo "bcftools is needed (Debian package bcftools)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 1; }
mkdir -p "$work"
cd "$work"

# 10 populations of 20 diploid individuals; the same design at both sizes.
for n in 1000000 10000; do
  if [ ! -s "snp$n/individuals.vcf.gz" ]; then
    echo "simulating $n SNPs x 200 individuals ..."
    "$sim" -npop 10 -nind 20 -nsnp "$n" -seed 1 -vcf -nchrom 10 -outdir "snp$n" >/dev/null
  fi
done
big=snp1000000/individuals.vcf.gz
small=snp10000/individuals.vcf.gz
echo "file: $big ($(du -h "$big" | cut -f1)), 200 samples, 1,000,000 records"

# best wall time (s), its peak RSS (KB) and its user CPU time (s) over $repeat runs
best() {
  local bt="" brss="" bu=""
  for _ in $(seq "$repeat"); do
    /usr/bin/time -f "%e %M %U" -o .time "$@" >/dev/null 2>.err || { cat .err >&2; exit 1; }
    read -r t rss u <.time
    if [ -z "$bt" ] || awk "BEGIN{exit !($t < $bt)}"; then bt=$t; brss=$rss; bu=$u; fi
  done
  echo "$bt $brss $bu"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r t_bcf _ u_bcf < <(best bcftools query -f '[%GT\t]\n' "$big")
read -r t_p1 rss_big u_p1 < <(best "$prep" counts --vcf "$big" --popmap snp1000000/popmap.txt --out out1)
read -r t_p4 rss_big4 u_p4 < <(best "$prep" counts --vcf "$big" --popmap snp1000000/popmap.txt --out out4 --threads 4)
read -r _ rss_chunk _ < <(best "$prep" counts --vcf "$big" --popmap snp1000000/popmap.txt --out outc --chunk 1000)
read -r _ rss_small _ < <(best "$prep" counts --vcf "$small" --popmap snp10000/popmap.txt --out outs)
read -r _ rss_small4 _ < <(best "$prep" counts --vcf "$small" --popmap snp10000/popmap.txt --out outs --threads 4)
cmp -s out1.geno out4.geno || { echo "--threads 4 changed the output" >&2; exit 1; }

printf '%-44s %8s s wall %8s s user\n' "bcftools query -f '[%GT\\t]\\n' (1 thread)" "$t_bcf" "$u_bcf"
printf '%-44s %8s s wall %8s s user  (%.2fx bcftools)\n' "korvane-prep counts (1 thread)" "$t_p1" "$u_p1" "$(awk "BEGIN{print $t_bcf/$t_p1}")"
printf '%-44s %8s s wall %8s s user  (%.2fx bcftools)\n' "korvane-prep counts --threads 4" "$t_p4" "$u_p4" "$(awk "BEGIN{print $t_bcf/$t_p4}")"
printf '%-44s %8s KB at 1,000,000 SNPs, %8s KB at 10,000 (ratio %.2f)\n' "peak RSS, 1 thread" "$rss_big" "$rss_small" "$(awk "BEGIN{print $rss_big/$rss_small}")"
printf '%-44s %8s KB at 1,000,000 SNPs, %8s KB at 10,000 (ratio %.2f)\n' "peak RSS, --threads 4" "$rss_big4" "$rss_small4" "$(awk "BEGIN{print $rss_big4/$rss_small4}")"
printf '%-44s %8s KB in chunks, %8s KB in one file (ratio %.2f, goal <= 1.5)\n' "peak RSS, --chunk 1000 (1000 chunks)" "$rss_chunk" "$rss_big" "$(awk "BEGIN{print $rss_chunk/$rss_big}")"
rm -f out1.* out4.* outs.* outc.* .time .err
