"""The workflow run by the real Snakemake on the bundled example (2000 markers, 8
populations, planted outliers) with short chains: merged tables, resume after a lost
chunk or a killed run, refusals before any job, a failing chunk, and the SLURM profile on
a one-node SLURM started here when the machine allows it.

The programs come from the environment (KORVANE, KORVANE_SIMULATE, KORVANE_PREP, as
ctest sets them) or from build/ of the repository."""

import filecmp
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import scipy.stats

REPO = Path(__file__).resolve().parents[2]
SNAKEFILE = REPO / "workflow" / "Snakefile"
WRAPPER = REPO / "workflow" / "korvane-workflow"
EXAMPLES = REPO / "examples"
MARKERS = REPO / "workflow" / "example" / "markers.tsv"
CHAIN = "-npilot 3 -pilotlength 100 -burnin 300 -nval 150 -thin 3"
NMARKERS, NPOP = 2000, 8

sys.path.insert(0, str(REPO / "workflow" / "scripts"))
from kvwf import config as kvconfig  # noqa: E402
from kvwf.omega import fmd  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("snakemake") is None, reason="snakemake is not installed")


def _program(env, *candidates):
    if os.environ.get(env):
        return Path(os.environ[env])
    for c in candidates:
        if (REPO / c).exists():
            return REPO / c
    return None


@pytest.fixture(scope="session")
def bin_dir(tmp_path_factory):
    """A directory holding the programs the workflow calls."""
    progs = {"korvane": _program("KORVANE", "build/korvane"),
             "korvane_simulate": _program("KORVANE_SIMULATE", "build/tools/korvane_simulate"),
             "korvane-prep": _program("KORVANE_PREP", "build/korvane-prep"),
             "korvane-report": REPO / "report" / "korvane-report"}
    if progs["korvane"] is None or progs["korvane_simulate"] is None:
        pytest.skip("korvane and korvane_simulate are not built (cmake --build build)")
    d = tmp_path_factory.mktemp("bin")
    for name, path in progs.items():
        if path is not None:
            (d / name).symlink_to(path)
    return d


def make_config(path, bin_dir, outdir, **changes):
    cfg = {"counts": str(EXAMPLES / "geno_counts.txt"), "markers": str(MARKERS), "mode": "counts",
           "efile": str(EXAMPLES / "covariates.txt"), "contrastfile": str(EXAMPLES / "contrast.txt"),
           "chunk_size": 600, "core_size": 800, "chains": 2, "seed": 7, "chain": CHAIN, "pod_size": 1000,
           "outdir": str(outdir), "bin_dir": str(bin_dir), "report": False,
           # One thread per korvane job: the same tables on any number of cores.
           "threads": {"omega": 1, "chunk": 1}}
    cfg.update(changes)
    cfg = {k: v for k, v in cfg.items() if v is not None}
    path.write_text(json.dumps(cfg, indent=1))  # JSON is YAML
    return path


def snakemake(workdir, config, *extra, check=True):
    r = subprocess.run(["snakemake", "-s", str(SNAKEFILE), "--configfile", str(config), "--cores", "4", *extra],
                       cwd=workdir, capture_output=True, text=True)
    if check and r.returncode != 0:
        pytest.fail(f"snakemake failed ({r.returncode}):\n{r.stderr[-4000:]}")
    return r


def read_tsv_gz(path):
    with gzip.open(path, "rt") as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    return header, rows


def jobs_run(stderr, rule, field="wildcards"):
    """The wildcards (or another field, e.g. threads) of the jobs of `rule` that a
    snakemake run started."""
    found, inside = [], False
    for line in stderr.splitlines():
        if line.strip() in (f"rule {rule}:", f"localrule {rule}:"):
            inside = True
        elif inside and line.strip().startswith(f"{field}:"):
            found.append(line.split(":", 1)[1].strip())
            inside = False
        elif inside and not line.strip():
            inside = False
    return found


@pytest.fixture(scope="module")
def example(tmp_path_factory, bin_dir):
    work = tmp_path_factory.mktemp("example")
    (work / "covnames.txt").write_text("altitude (m)\n")
    (work / "genes.gff3").write_text("##gff-version 3\nchr1\tt\tgene\t1\t500000\t.\t+\t.\tID=g1;Name=GENE1\n"
                                     "chr2\tt\tgene\t1\t500000\t.\t+\t.\tID=g2;Name=GENE2\n")
    config = make_config(work / "config.yaml", bin_dir, work / "out", report=True,
                         covnames=str(work / "covnames.txt"), gff=str(work / "genes.gff3"), xi=2,
                         window=100000, step=50000)
    r = snakemake(work, config)
    return {"work": work, "out": work / "out", "config": config, "stderr": r.stderr}


def test_merged_tables_have_one_line_per_marker_with_its_position(example):
    out = example["out"]
    markers = [line.rstrip("\n").split("\t") for line in MARKERS.read_text().splitlines()[1:]]
    assert sorted(jobs_run(example["stderr"], "chunk")) == [f"k={k}" for k in (1, 2, 3, 4)]
    # Every korvane job ran with the vector logarithms (vectormath defaults to true).
    logs = sorted(out.rglob("korvane.log"))
    assert len(logs) >= 4 + 2 + 1
    for log in logs:
        assert " -vectormath " in log.read_text().splitlines()[1], log
    # table, rows per marker, columns before MRK (a group column: one block per group)
    cases = [("summary_pi_xtx", 1, 0), ("summary_pij", NPOP, 1), ("summary_contrast", 1, 1),
             ("summary_betai_reg", 1, 1)]
    for table, per_marker, lead in cases:
        header, rows = read_tsv_gz(out / "merged" / f"{table}.tsv.gz")
        assert header[:3] == ["chrom", "pos", "id"], table
        assert header[3 + lead] == "MRK", table
        assert len(rows) == NMARKERS * per_marker, table
        numbers = [int(r[3 + lead]) for r in rows]
        expected = [i for i in range(1, NMARKERS + 1) for _ in range(per_marker)]
        assert numbers == expected, table
        for r in rows[::per_marker]:
            m = markers[int(r[3 + lead]) - 1]
            assert r[:3] == m[1:4], (table, r[:4])
        # Same values as the chunk's own table, row for row (but the genome-wide statistics,
        # the last two columns of summary_pi_xtx and summary_contrast).
        chunk2 = (out / "chunks" / "chunk2" / f"{table}.out").read_text().splitlines()
        first = 600 * per_marker
        own = -2 if table in ("summary_pi_xtx", "summary_contrast") else None
        assert rows[first][3 + lead + 1:][:own] == chunk2[1].split()[lead + 1:][:own], table
    # Per-chunk tables: one block per chunk.
    header, rows = read_tsv_gz(out / "merged" / "DIC.tsv.gz")
    assert header[0] == "chunk" and [r[0] for r in rows] == ["1", "2", "3", "4"]
    # The report is a job with its resources (on a cluster it runs on a node).
    assert "localrule report:" not in example["stderr"]
    assert "mem_mb=4000" in jobs_run(example["stderr"], "report", "resources")[0]
    # The report page of the merged tables names the top markers by their IDs.
    page = (out / "report" / "report.html").read_text()
    outliers = (EXAMPLES / "outliers.txt").read_text().split()
    assert sum(f">snp{i}<" in page for i in outliers) >= 5  # of the 20 rows shown per table
    # The config's covariate names, genes, xi and windows reach the report.
    report = set(os.listdir(out / "report"))
    assert {"top_BF_altitude_m.tsv", "regions_XtXst.tsv", "windows_XtXst.tsv"} <= report
    assert "Covariate 1 (altitude (m))" in page and "x = -log10(p) - 2" in page
    windows = (out / "report" / "windows_XtXst.tsv").read_text().splitlines()
    assert windows[1].split("\t")[:3] == ["chr1", "1", "100000"]
    assert windows[2].split("\t")[:3] == ["chr1", "50001", "150000"]
    top = (out / "report" / "top_XtXst.tsv").read_text().splitlines()
    assert top[0].split("\t")[-2:] == ["gene", "gene_distance"]


def korvane_table(path):
    """The header and a float array of a korvane .out table."""
    lines = Path(path).read_text().splitlines()
    return lines[0].split(), np.array([line.split() for line in lines[1:]], dtype=float)


def genome_statistics(chunk_dirs, contrasts):
    """XtXst, its log10(1/pval), C2_std and its log10(1/pval) as one run over the markers of
    every chunk computes them from the same posterior means of the standardised frequencies."""
    pstd = np.concatenate([korvane_table(d / "summary_pij.out")[1][:, 4] for d in chunk_dirs]).reshape(-1, NPOP)
    d = (pstd - pstd.mean()) / pstd.std(ddof=1)
    xtxst = (d ** 2).sum(axis=1)
    cdf = scipy.stats.chi2.cdf(xtxst, NPOP)
    w = np.atleast_2d(contrasts)
    c2 = (d @ w.T / np.sqrt((w != 0).sum(axis=1))) ** 2
    return xtxst, -np.log10(1 - 2 * np.abs(cdf - 0.5)), c2.T, -np.log10(scipy.stats.chi2.sf(c2.T, 1))


def merged_columns(path, *columns):
    header, rows = read_tsv_gz(path)
    return [np.array([float(r[header.index(c)]) for r in rows]) for c in columns]


def test_merged_xtxst_and_contrasts_are_the_genomes(example):
    """The merge standardises over every marker of every chunk; the chunk tables keep
    their own values; the pseudo-observed data are standardised with the genome's scale."""
    out = example["out"]
    contrasts = np.loadtxt(EXAMPLES / "contrast.txt")
    dirs = [out / "chunks" / f"chunk{k}" for k in (1, 2, 3, 4)]
    xtxst, score, c2, c2_score = genome_statistics(dirs, contrasts)
    m_xtxst, m_score = merged_columns(out / "merged" / "summary_pi_xtx.tsv.gz", "XtXst", "log10(1/pval)")
    np.testing.assert_allclose(m_xtxst, xtxst, rtol=1e-7, atol=2e-8)
    np.testing.assert_allclose(m_score, score, rtol=1e-6, atol=2e-8)
    m_c2, m_c2_score = merged_columns(out / "merged" / "summary_contrast.tsv.gz", "C2_std", "log10(1/pval)")
    np.testing.assert_allclose(m_c2, c2.ravel(), rtol=1e-7, atol=2e-8)
    np.testing.assert_allclose(m_c2_score, c2_score.ravel(), rtol=1e-6, atol=2e-8)
    # The chunks keep their own standardisation, which is not the genome's.
    own = np.concatenate([korvane_table(d / "summary_pi_xtx.out")[1][:, 5] for d in dirs])
    assert np.max(np.abs(own - xtxst)) > 1e-3
    # Pseudo-observed XtXst on the genome's scale: its quantiles are the XtXst thresholds.
    pod = korvane_table(out / "calibration" / "pod" / "run" / "summary_pij.out")[1][:, 4].reshape(-1, NPOP)
    scale = (out / "merged" / "pstd_scale.tsv").read_text().splitlines()[1].split("\t")
    pod_xtxst = (((pod - float(scale[1])) / float(scale[2])) ** 2).sum(axis=1)
    assert int(scale[0]) == NMARKERS * NPOP
    th = [line.split("\t") for line in (out / "calibration" / "thresholds.tsv").read_text().splitlines()]
    assert th[0][:3] == ["quantile", "M_XtX", "XtXst"]
    for row in th[1:]:
        assert float(row[2]) == pytest.approx(np.quantile(pod_xtxst, float(row[0]), method="inverted_cdf"), abs=1e-7)


def test_merge_of_one_chunk_is_korvanes_own_table(example, tmp_path):
    """A genome of one chunk: the merge gives korvane's own XtXst, contrasts and p-values."""
    out = example["out"]
    prep = tmp_path / "prep" / "data"
    prep.parent.mkdir()
    chunk1 = (out / "prep" / "data.chunks.tsv").read_text().splitlines()[:2]
    (tmp_path / "prep" / "data.chunks.tsv").write_text("\n".join(chunk1) + "\n")
    shutil.copy(out / "prep" / "data.chunk1.markers.tsv", tmp_path / "prep")
    (tmp_path / "chunks").mkdir()
    (tmp_path / "chunks" / "chunk1").symlink_to(out / "chunks" / "chunk1")
    r = subprocess.run(["/usr/bin/python3", "-m", "kvwf.merge", "--prep", str(prep), "--chunks",
                        str(tmp_path / "chunks"), "--npop", str(NPOP), "--contrastfile", str(EXAMPLES / "contrast.txt"),
                        "--out", str(tmp_path / "merged")], cwd=REPO / "workflow" / "scripts",
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    sd = float((tmp_path / "merged" / "pstd_scale.tsv").read_text().splitlines()[1].split("\t")[2])
    for table, stat in (("summary_pi_xtx", "XtXst"), ("summary_contrast", "C2_std")):
        header, own = korvane_table(out / "chunks" / "chunk1" / f"{table}.out")
        merged, score = merged_columns(tmp_path / "merged" / f"{table}.tsv.gz", stat, "log10(1/pval)")
        # The same to the printed precision: the merge reads M_Pstd printed to 8 decimals,
        # which moves a statistic S (a sum of squares of npop standardised values, or of a
        # weighted sum of them) by at most 2 sqrt(npop S) 5e-9 / sd; both print to 8 decimals.
        ours = own[:, header.index(stat)]
        tol = 2 * np.sqrt(NPOP * ours) * 5e-9 / sd + 1e-8
        assert np.all(np.abs(merged - ours) <= tol), table
        np.testing.assert_allclose(score, own[:, header.index("log10(1/pval)")], rtol=1e-6, atol=1e-7, err_msg=table)


def test_split_streams_its_peak_memory_does_not_grow_with_the_markers(tmp_path):
    """kvwf.split reads the data file and the marker table a line at a time: ten times
    the markers leave its peak memory where it was (a genome's table is not held)."""
    peaks = {}
    for n in (20_000, 200_000):
        d = tmp_path / str(n)
        d.mkdir()
        with open(d / "counts.txt", "w") as f:
            f.write("".join(f"{i % 7} {i % 5 + 1} 3 4 {i % 3} 2 5 1\n" for i in range(n)))
        with open(d / "markers.tsv", "w") as f:
            f.write("index\tchrom\tpos\tid\tref\talt\n")
            f.write("".join(f"{i}\tchr1\t{i * 10}\tm{i}\tA\tG\n" for i in range(1, n + 1)))
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(d / "rss"), "/usr/bin/python3", "-m", "kvwf.split",
                            "--counts", str(d / "counts.txt"), "--markers", str(d / "markers.tsv"), "--chunk", "5000",
                            "--core-random", "1000", "--out", str(d / "data")],
                           cwd=REPO / "workflow" / "scripts", capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert len((d / "data.chunks.tsv").read_text().splitlines()) == 1 + n // 5000
        peaks[n] = int((d / "rss").read_text().split()[-1])  # kB
    # Holding 200,000 markers' rows would take tens of MB more.
    assert peaks[200_000] < peaks[20_000] + 4000, peaks


def tree_peak_mb(cmd, **kw):
    """The peak of the resident memory summed over a command's process tree (MB), as a
    job's memory is counted, sampled while it runs; and its result."""
    psutil = pytest.importorskip("psutil")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    top, peak = psutil.Process(proc.pid), 0
    while proc.poll() is None:
        total = 0
        try:
            procs = [top] + top.children(recursive=True)
        except psutil.NoSuchProcess:
            break
        for q in procs:
            try:
                total += q.memory_info().rss
            except psutil.NoSuchProcess:
                pass
        peak = max(peak, total)
        time.sleep(0.02)
    out, err = proc.communicate()
    return peak / 2 ** 20, subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def write_chunk_run(d, nchunks, size, npop=4):
    """A prep folder and the chunk tables of a run of nchunks chunks of size markers."""
    (d / "prep").mkdir(parents=True)
    rng = np.random.default_rng(size + nchunks)
    listing = ["chunk\tfirst\tlast\tmarkers\tfile"]
    for c in range(1, nchunks + 1):
        first = (c - 1) * size + 1
        listing.append(f"{c}\t{first}\t{first + size - 1}\t{size}\tdata.chunk{c}.geno")
        with open(d / "prep" / f"data.chunk{c}.markers.tsv", "w") as f:
            f.write("index\tchrom\tpos\tid\tref\talt\n")
            f.write("".join(f"{i}\tchr1\t{i * 10}\tm{i}\tA\tG\n" for i in range(first, first + size)))
        run = d / "chunks" / f"chunk{c}"
        run.mkdir(parents=True)
        pstd = rng.normal(size=(size, npop))
        with open(run / "summary_pij.out", "w") as f:
            f.write(" POP MRK M_P SD_P M_Pstd SD_Pstd\n")
            f.write("".join(f"{j + 1:4d} {i + 1:8d}   0.25000000   0.02000000 {pstd[i, j]:12.8f}   0.50000000\n"
                            for i in range(size) for j in range(npop)))
        with open(run / "summary_pi_xtx.out", "w") as f:
            f.write(" MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval)\n")
            f.write("".join(f"{i + 1:8d}   0.20000000   0.03000000   4.00000000   1.00000000   4.00000000"
                            f"   0.30000000\n" for i in range(size)))
    (d / "prep" / "data.chunks.tsv").write_text("\n".join(listing) + "\n")


def test_merge_peak_memory_does_not_grow_with_the_markers_and_is_bounded_by_threads(tmp_path):
    """The merge reads a chunk's tables a line at a time and keeps only its M_Pstd: ten
    times the markers in a chunk, or five times the chunks, leave the peak of the whole
    process tree where it was; the workers stay within the job's memory, whatever the
    threads (a worker is a process of its own, counted in full)."""
    peaks = {}
    for nchunks, size, threads, mem_mb in ((2, 4000, 2, None), (2, 40_000, 2, None), (10, 4000, 2, None),
                                           (10, 4000, 8, 150)):
        d = tmp_path / f"{nchunks}x{size}x{threads}"
        if not d.exists():
            write_chunk_run(d, nchunks, size)
        cmd = ["/usr/bin/python3", "-m", "kvwf.merge", "--prep", str(d / "prep" / "data"), "--chunks",
               str(d / "chunks"), "--npop", "4", "--threads", str(threads), "--out", str(d / "merged")]
        peaks[nchunks, size, threads], r = tree_peak_mb(cmd + (["--mem-mb", str(mem_mb)] if mem_mb else []),
                                                        cwd=REPO / "workflow" / "scripts")
        assert r.returncode == 0, r.stderr
        rows = (d / "merged" / "tables.tsv").read_text().splitlines()
        assert f"summary_pij.out\tsummary_pij.tsv.gz\t{nchunks * size * 4}" in rows
    base = peaks[2, 4000, 2]
    # Reading a chunk's 160,000 frequency rows at once would take tens of MB per worker;
    # its M_Pstd are 1.3 MB.
    assert peaks[2, 40_000, 2] < base + 16, peaks
    assert peaks[10, 4000, 2] < base + 8, peaks
    # 150 MB hold the main process and two workers: eight threads use no more.
    assert peaks[10, 4000, 8] < base + 8, peaks


def _edit_line(path, n, edit):
    lines = path.read_text().splitlines(keepends=True)
    lines[n - 1:n] = edit(lines[n - 1])
    path.write_text("".join(lines))


@pytest.mark.parametrize("where, n, edit, message", [
    ("chunks/chunk1/summary_pij.out", 2, lambda ln: [ln.replace("   1 ", "   2 ", 1)],
     "summary_pij.out line 2: population 2 where population 1 was due"),
    ("chunks/chunk1/summary_pij.out", 3, lambda ln: [" ".join(ln.split()[:4] + ["abc", "0.5"]) + "\n"],
     "summary_pij.out line 3: M_Pstd 'abc' is not a number"),
    ("chunks/chunk1/summary_pi_xtx.out", 6, lambda ln: [], "summary_pi_xtx.out has 4 rows, 5 expected"),
    ("prep/data.chunk1.markers.tsv", 6, lambda ln: [], "data.chunk1.markers.tsv: 4 markers, the chunk has 5"),
    ("prep/data.chunk1.markers.tsv", 6, lambda ln: [ln, "6\tchr1\t60\tm6\tA\tG\n"],
     "data.chunk1.markers.tsv: more markers than the chunk's 5"),
])
def test_merge_refuses_faulty_chunk_tables_naming_the_file_and_line(tmp_path, where, n, edit, message):
    write_chunk_run(tmp_path, 1, 5)
    _edit_line(tmp_path / where, n, edit)
    r = subprocess.run(["/usr/bin/python3", "-m", "kvwf.merge", "--prep", str(tmp_path / "prep" / "data"),
                        "--chunks", str(tmp_path / "chunks"), "--npop", "4", "--out", str(tmp_path / "merged")],
                       cwd=REPO / "workflow" / "scripts", capture_output=True, text=True)
    assert r.returncode == 1 and message in r.stderr, r.stderr
    assert not (tmp_path / "merged" / "tables.tsv").exists()


@pytest.mark.parametrize("line, triplets, message", [
    ("0 12 3 4\n", False, None),
    ("1 2 3\n", False, "3 values, 4 expected (two counts per population)"),
    ("1 2 x 4\n", False, "'x' is not a count"),
    ("1 -2 3 4\n", False, "'-2' is not a count"),
    ("1 2.5 3 4\n", False, "'2.5' is not a count"),
    ("1,2,3 40,5,0\n", True, None),
    ("1,2 3,4,5,6\n", True, "'1,2' is not a triplet a,b,c"),
    ("1,,3 4,5,6\n", True, "'1,,3' is not a triplet"),
    (",1,3 4,5,6\n", True, "',1,3' is not a triplet"),
    ("1,2,3 4,5,\n", True, "'4,5,' is not a triplet"),
    ("1,2,3 4,5,a\n", True, "'4,5,a' is not a triplet"),
    ("1,2,3\n", True, "1 values, 2 expected (one triplet per individual)"),
])
def test_split_checks_every_value_of_a_data_line(line, triplets, message):
    from kvwf.files import InputError
    from kvwf.split import check_line
    width = 2 if triplets else 4
    if message is None:
        check_line("data.txt", 7, line, width, triplets)
    else:
        with pytest.raises(InputError, match="^data.txt line 7: " + re.escape(message)):
            check_line("data.txt", 7, line, width, triplets)


def test_bundled_example_config_runs_as_is_from_the_vcf(tmp_path, bin_dir):
    """The README's example: the bundled VCF through korvane-prep, every step, the report."""
    if not (bin_dir / "korvane-prep").exists():
        pytest.skip("korvane-prep is not built")
    config = REPO / "workflow" / "config.example.yaml"
    r = subprocess.run(["snakemake", "-s", str(SNAKEFILE), "--configfile", str(config), "--cores", "4",
                        "--config", f"outdir={tmp_path / 'out'}", f"bin_dir={bin_dir}", "--nolock"],
                       cwd=REPO, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-3000:]
    # The 3 Omega chains share the 4 cores (snakemake shows threads above 1), the merge takes them all.
    assert sorted(jobs_run(r.stderr, "omega_chain", "threads")) == ["2"]
    assert jobs_run(r.stderr, "merge", "threads") == ["4"]
    out = tmp_path / "out"
    header, rows = read_tsv_gz(out / "merged" / "summary_pi_xtx.tsv.gz")
    chunks = sorted((out / "prep").glob("data.chunk*.markers.tsv"), key=lambda p: int(p.name.split(".")[1][5:]))
    markers = [line.split("\t") for t in chunks for line in t.read_text().splitlines()[1:]]
    assert len(rows) == len(markers) > 900
    assert [r[:4] for r in rows] == [[m[1], m[2], m[3], m[0]] for m in markers]
    assert {r[0] for r in rows} == {"chr1", "chr2"}
    # Planted outliers with an empirical p-value below 0.1 against the pseudo-observed
    # data: 1 of the 10 by chance (3 or more: 7%); with 10 individuals of 4 populations
    # the planted drift puts about 5 there. The chains run on several threads here, so
    # the count varies from run to run: the bound leaves room for that.
    planted = {f"snp{i}" for i in (EXAMPLES / "vcf" / "outliers.txt").read_text().split()}
    header, cal = read_tsv_gz(out / "calibration" / "xtx_calibrated.tsv.gz")
    pod = header.index("pod_pvalue")
    assert sum(r[2] in planted and float(r[pod]) < 0.1 for r in cal) >= 3
    assert (out / "report" / "report.html").exists()
    # The pseudo-observed data went through the real data's filters (monomorphic sites,
    # --min-maf 0.01 of the example's prep_options): as many markers as asked, none below.
    pod = np.loadtxt(out / "calibration" / "pod" / "data" / "geno_counts.txt", dtype=int)
    ref, alt = pod[:, 0::2].sum(axis=1), pod[:, 1::2].sum(axis=1)
    assert len(pod) == 1000 and np.all(np.minimum(ref, alt) / (ref + alt) >= 0.01)


@pytest.mark.parametrize("mode, source, table", [
    ("pool", {"sync": "pools.sync", "poolsizes": "poolsizes.txt"}, "summary_yij_pij"),
    ("likelihoods", {"vcf": "individuals.vcf.gz", "popmap": "popmap.txt"}, "summary_pij"),
])
def test_pool_and_likelihood_modes_from_the_files_users_hold(tmp_path, bin_dir, mode, source, table):
    if not (bin_dir / "korvane-prep").exists():
        pytest.skip("korvane-prep is not built")
    files = {k: str(EXAMPLES / "vcf" / v) for k, v in source.items()}
    # The pool run has one Omega chain: its agreement is not assessed, and the page says so.
    chains = 1 if mode == "pool" else 2
    config = make_config(tmp_path / "config.yaml", bin_dir, tmp_path / "out", counts=None, markers=None, efile=None,
                         contrastfile=None, mode=mode, chunk_size=300, core_size=400, pod_size=500, chains=chains,
                         report=mode == "pool", **files)
    r = snakemake(tmp_path, config)
    out = tmp_path / "out"
    nmarkers = sum(len(t.read_text().splitlines()) - 1 for t in (out / "prep").glob("data.chunk*.markers.tsv"))
    assert nmarkers > 900
    _, rows = read_tsv_gz(out / "merged" / "summary_pi_xtx.tsv.gz")
    assert [int(r[3]) for r in rows] == list(range(1, nmarkers + 1))
    _, rows = read_tsv_gz(out / "merged" / f"{table}.tsv.gz")
    assert len(rows) == 4 * nmarkers
    if mode == "pool":
        # Pseudo-observed reads with the core markers' depths, under the pool sizes.
        core = np.loadtxt(out / "prep" / "data.core.geno", dtype=int)
        pod = np.loadtxt(out / "calibration" / "pod" / "data" / "geno_reads.txt", dtype=int)
        depth = lambda c: c[:, 0::2] + c[:, 1::2]  # noqa: E731
        assert {tuple(d) for d in depth(pod)} <= {tuple(d) for d in depth(core)}
        # Filtered as korvane-prep filtered the real reads: no monomorphic site.
        assert len(pod) == 500 and np.all(pod[:, 0::2].sum(axis=1) > 0) and np.all(pod[:, 1::2].sum(axis=1) > 0)
        assert (out / "calibration" / "thresholds.tsv").exists()
        agreement = (out / "omega" / "agreement.txt").read_text()
        assert "verdict: not assessed: one chain" in agreement and "agree\n" not in agreement
        rows = (out / "omega" / "agreement.tsv").read_text().splitlines()
        assert rows[1].split("\t")[-1] == "not assessed"
        page = (out / "report" / "report.html").read_text()
        assert "Omega chains: <b>not assessed</b>" in page and "chains agree" not in page
    else:
        assert "not available for genotype likelihoods" in r.stderr
        assert not (out / "calibration").exists()


def test_omega_pooled_from_the_chains_and_recovers_the_truth(example):
    omega = example["out"] / "omega"
    chains = [np.loadtxt(omega / f"chain{c}" / "mat_omega.out") for c in (1, 2)]
    pooled = np.loadtxt(omega / "omega_pooled.txt")
    np.testing.assert_allclose(pooled, (chains[0] + chains[1]) / 2, atol=2e-6)
    truth = np.loadtxt(EXAMPLES / "omega_true.txt")
    # The population structure is recovered (short chains on 800 markers: loosely).
    def correlations(m):
        d = np.sqrt(np.diag(m))
        return (m / np.outer(d, d))[np.triu_indices(NPOP, 1)]

    assert np.corrcoef(correlations(pooled), correlations(truth))[0, 1] > 0.5
    assert fmd(pooled, chains[0]) < fmd(chains[0], chains[1])
    rows = (omega / "agreement.tsv").read_text().splitlines()
    assert rows[0].split("\t")[:5] == ["chain_a", "chain_b", "fmd", "expected_fmd", "ratio"]
    assert len(rows) == 2
    assert "verdict:" in (omega / "agreement.txt").read_text()


def test_calibration_flags_the_planted_outliers(example):
    cal = example["out"] / "calibration"
    th = [line.split("\t") for line in (cal / "thresholds.tsv").read_text().splitlines()[1:]]
    assert [t[0] for t in th] == ["0.99", "0.999"] and float(th[0][1]) < float(th[1][1])
    header, rows = read_tsv_gz(cal / "xtx_calibrated.tsv.gz")
    assert len(rows) == NMARKERS
    p = {int(r[3]): float(r[5]) for r in rows}
    outliers = [int(x) for x in (EXAMPLES / "outliers.txt").read_text().split()]
    assert sum(p[i] < 0.01 for i in outliers) >= 14
    # Neutral markers: about 1% below 0.01.
    neutral = [v for i, v in p.items() if i not in outliers]
    assert np.mean(np.array(neutral) < 0.01) < 0.03


def test_rerun_after_losing_a_chunk_redoes_only_that_chunk(example, tmp_path):
    out = example["out"]
    saved = tmp_path / "chunk2"
    shutil.copytree(out / "chunks" / "chunk2", saved)
    merged_before = {p.name: gzip.open(p).read() for p in (out / "merged").glob("*.tsv.gz")}
    untouched = (out / "chunks" / "chunk3" / "summary_pi_xtx.out").stat().st_mtime_ns
    shutil.rmtree(out / "chunks" / "chunk2")

    r = snakemake(example["work"], example["config"])
    assert jobs_run(r.stderr, "chunk") == ["k=2"]
    assert jobs_run(r.stderr, "omega_chain") == [] and jobs_run(r.stderr, "prep") == []
    assert (out / "chunks" / "chunk3" / "summary_pi_xtx.out").stat().st_mtime_ns == untouched
    # One thread per job: the redone chunk and the merged tables are the same as before.
    for f in saved.iterdir():
        if f.name != "korvane.log":
            assert filecmp.cmp(f, out / "chunks" / "chunk2" / f.name, shallow=False), f.name
    for name, data in merged_before.items():
        assert gzip.open(out / "merged" / name).read() == data, name
    # Nothing left to do.
    r = snakemake(example["work"], example["config"])
    assert "Nothing to be done" in r.stderr


def _children(pid):
    """The processes whose parent is `pid`, with their command lines."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            found.append((int(entry), b" ".join(args).decode(errors="replace")))
    return found


def _alive(pid):
    """Whether a process runs (a zombie nobody reaps has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("killed", ["process group", "korvane-workflow", "snakemake"])
def test_killed_run_resumes_to_the_same_tables_and_a_live_run_is_never_unlocked(example, tmp_path, bin_dir, killed):
    """kill -9 of the wrapper's whole process group, of the wrapper alone (its snakemake
    works on) or of snakemake alone (its lock stays behind). Everything lives under a
    folder whose name holds a blank and an apostrophe: every path of every command is
    quoted, and nothing is written beside the run's own folders."""
    work = tmp_path / "it's a run"
    (work / "in put").mkdir(parents=True)
    inputs = {}
    for key, src in (("counts", EXAMPLES / "geno_counts.txt"), ("markers", MARKERS),
                     ("efile", EXAMPLES / "covariates.txt"), ("contrastfile", EXAMPLES / "contrast.txt")):
        inputs[key] = work / "in put" / f"{key} 'x'.txt"
        shutil.copy(src, inputs[key])
    config = make_config(work / "con fig.yaml", bin_dir, work / "o u't", report=True,
                         **{k: str(v) for k, v in inputs.items()})
    run = [str(WRAPPER), str(config), "--cores", "2"]
    proc = subprocess.Popen(run, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    # The wrapper alone is killed as soon as snakemake holds its locks, so that snakemake
    # is still at work when the run is started again; the others once a chunk is done.
    locks = work / ".snakemake" / "locks"
    deadline = time.time() + 300
    while not (list(locks.glob("*.lock")) if killed == "korvane-workflow"
               else list((work / "o u't" / "chunks").glob("chunk*/summary_pi_xtx.out"))):
        assert proc.poll() is None and time.time() < deadline, "the run ended before it was killed"
        time.sleep(0.02)
    snakemake_pid = next(pid for pid, args in _children(proc.pid) if "snakemake" in args)
    if killed == "process group":
        os.killpg(proc.pid, signal.SIGKILL)
    elif killed == "korvane-workflow":
        os.kill(proc.pid, signal.SIGKILL)
    else:
        os.kill(snakemake_pid, signal.SIGKILL)
    proc.wait()

    r = subprocess.run(run, cwd=work, capture_output=True, text=True)
    if killed == "korvane-workflow":
        # Its snakemake is alive: the new run names it and leaves it alone.
        assert r.returncode != 0
        assert f"another run is working in this directory (process {snakemake_pid}:" in r.stderr, r.stderr[-3000:]
        assert _alive(snakemake_pid)
        while _alive(snakemake_pid):
            assert time.time() < deadline
            time.sleep(0.1)
        r = subprocess.run(run, cwd=work, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr[-3000:]
    else:
        assert r.returncode == 0, r.stderr[-3000:]
        assert "LockException" not in r.stderr
        assert "resuming it" in r.stderr
        assert len(jobs_run(r.stderr, "chunk")) < 4
    for p in (example["out"] / "merged").glob("*.tsv.gz"):
        assert gzip.open(p).read() == gzip.open(work / "o u't" / "merged" / p.name).read(), p.name
    assert (work / "o u't" / "report" / "report.html").exists()
    assert sorted(os.listdir(tmp_path)) == ["it's a run"]
    assert sorted(os.listdir(work)) == [".snakemake", "con fig.yaml", "in put", "o u't"]
    assert sorted(os.listdir(work / "o u't")) == ["benchmarks", "calibration", "chunks", "logs", "merged", "omega",
                                                 "prep", "report"]


def test_stopped_jobs_go_on_from_their_checkpoints(example, tmp_path, bin_dir):
    """Every korvane job stopped by SIGTERM at half its sweeps (as at a time limit) keeps
    its checkpoint; run again, it goes on from there (its log says where) and the merged
    tables are those of the run never stopped."""
    config = make_config(tmp_path / "config.yaml", bin_dir, tmp_path / "out")
    half, total = 525, 3 * 100 + 300 + 150 * 3  # the sweeps of CHAIN
    stop = dict(os.environ, KORVANE_CHECKPOINT_TEST_STOP_AT=str(half))
    # First the Omega chains stop; run again, they go on to their end and the chunks (and
    # the pseudo-observed data) stop in their turn.
    for stopped_rule in ("omega_chain", "chunk"):
        r = subprocess.run(["snakemake", "-s", str(SNAKEFILE), "--configfile", str(config), "--cores", "4",
                            "--keep-going"], cwd=tmp_path, capture_output=True, text=True, env=stop)
        assert r.returncode != 0
        assert "korvane ended with status 75 (stopped, its checkpoint saved" in r.stderr, r.stderr[-3000:]
        assert len(jobs_run(r.stderr, stopped_rule)) > 0
        assert list((tmp_path / "out" / ("omega" if stopped_rule == "omega_chain" else "chunks")).glob(
            ".tmp.*.run/checkpoint"))
    r = snakemake(tmp_path, config)
    assert sorted(jobs_run(r.stderr, "chunk")) == [f"k={k}" for k in (1, 2, 3, 4)]
    for k in (1, 2, 3, 4):
        log = (tmp_path / "out" / "chunks" / f"chunk{k}" / "korvane.log").read_text()
        assert f"Resumed from the checkpoint" in log and f"written after sweep {half} of {total} " in log, k
    for c in (1, 2):
        log = (tmp_path / "out" / "omega" / f"chain{c}" / "korvane.log").read_text()
        assert f"written after sweep {half} of {total} " in log, c
    assert not list((tmp_path / "out").glob("**/.tmp.*"))
    for p in (example["out"] / "merged").glob("*.tsv.gz"):
        assert gzip.open(p).read() == gzip.open(tmp_path / "out" / "merged" / p.name).read(), p.name


def unsorted_copy(lines, path):
    """The data lines of `lines` (headers first, kept) with chromosome 2 first and each
    chromosome's records in reverse order, written to `path`."""
    head = [ln for ln in lines if ln.startswith("#")]
    body = [ln for ln in lines if ln and not ln.startswith("#")]
    chroms = sorted({ln.split()[0] for ln in body}, reverse=True)
    body = [ln for c in chroms for ln in reversed([b for b in body if b.split()[0] == c])]
    path.write_text("\n".join(head + body) + "\n")
    return path


@pytest.mark.parametrize("source", ["vcf", "sync"])
def test_unsorted_input_is_sorted_before_the_preparation(tmp_path, bin_dir, source):
    """A VCF or sync file out of position order is sorted into the run's scratch folder
    (noted in the log); korvane-prep --chunk itself still refuses it."""
    if not (bin_dir / "korvane-prep").exists() or shutil.which("bcftools") is None:
        pytest.skip("korvane-prep is not built or bcftools is not installed")
    vcf = EXAMPLES / "vcf" / ("individuals.vcf.gz" if source == "vcf" else "pools.sync")
    lines = (gzip.open(vcf, "rt") if source == "vcf" else open(vcf)).read().splitlines()
    data = unsorted_copy(lines, tmp_path / f"data.{source}")
    extra = ({"popmap": str(EXAMPLES / "vcf" / "popmap.txt")} if source == "vcf"
             else {"mode": "pool", "poolsizes": str(EXAMPLES / "vcf" / "poolsizes.txt")})
    config = make_config(tmp_path / "config.yaml", bin_dir, tmp_path / "out", counts=None, markers=None,
                         efile=None, contrastfile=None, chunk_size=300, **{source: str(data)}, **extra)
    r = subprocess.run([str(bin_dir / "korvane-prep"), "pool" if source == "sync" else "counts", f"--{source}",
                        str(data), "--chunk", "300", "--out", str(tmp_path / "direct")]
                       + (["--popmap", extra["popmap"]] if source == "vcf" else ["--poolsizes", "20"]),
                       capture_output=True, text=True)
    assert r.returncode != 0 and "records out of order" in r.stderr
    r = snakemake(tmp_path, config, str(tmp_path / "out" / "prep" / "data.chunks.tsv"))
    assert "is not sorted by position" in r.stderr
    log = (tmp_path / "out" / "logs" / "order_input.txt").read_text()
    assert log.startswith(f"Note: {data} is not sorted by position (first at chr2:")
    # A sorted input is used as it is; both give the same markers.
    config = make_config(tmp_path / "config2.yaml", bin_dir, tmp_path / "out2", counts=None, markers=None,
                         efile=None, contrastfile=None, chunk_size=300, **{source: str(vcf)}, **extra)
    snakemake(tmp_path, config, str(tmp_path / "out2" / "prep" / "data.chunks.tsv"))
    assert (tmp_path / "out2" / "input" / "source.txt").read_text().strip() == str(vcf)

    def markers(out):
        return sorted(ln.split("\t")[1:3] for t in (out / "prep").glob("data.chunk*.markers.tsv")
                      for ln in t.read_text().splitlines()[1:])

    assert len(markers(tmp_path / "out")) > 900
    assert markers(tmp_path / "out") == markers(tmp_path / "out2")


CAPELIN = REPO.parent / "shared" / "data" / "capelin"


def test_capelin_rad_seq_vcf_unsorted_runs_to_the_page(tmp_path, bin_dir):
    """The real RAD-seq VCF (unsorted, no contig lines) runs through every step; the page
    notes the sorting."""
    vcf = CAPELIN / "populations.snps.vcf.gz"
    if not vcf.exists():
        pytest.skip(f"{vcf} is not present (the shared data folder is not beside the repository)")
    if not (bin_dir / "korvane-prep").exists() or shutil.which("bcftools") is None:
        pytest.skip("korvane-prep is not built or bcftools is not installed")
    samples = set(subprocess.run(["bcftools", "query", "-l", str(vcf)], capture_output=True, text=True).stdout.split())
    popmap = tmp_path / "popmap.txt"
    popmap.write_text("".join(ln + "\n" for ln in (CAPELIN / "popmap_all.txt").read_text().splitlines()
                              if ln.split() and ln.split()[0] in samples))
    config = make_config(tmp_path / "config.yaml", bin_dir, tmp_path / "out", counts=None, markers=None,
                         efile=None, contrastfile=None, vcf=str(vcf), popmap=str(popmap), chunk_size=3000,
                         core_size=2000, pod_size=1000, report=True)
    snakemake(tmp_path, config)
    header, rows = read_tsv_gz(tmp_path / "out" / "merged" / "summary_pi_xtx.tsv.gz")
    assert len(rows) > 5000
    page = (tmp_path / "out" / "report" / "report.html").read_text()
    assert "is not sorted by position" in page
    # The sampling sites of the population map name the populations on the page.
    for site in "HLOU":
        assert f"<td>{site}</td>" in page, site


VCF = """##fileformat=VCFv4.2
##contig=<ID=chr1>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tind1\tind2\tind3\tind4
chr1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\t0/0\t1/1\t0/1
"""


@pytest.mark.parametrize("case, changes, message", [
    ("--pops names a population without a sample in the VCF",
     {"popmap": "ind1 A\nind2 A\nind3 B\nind4 B\nind9 C\n", "prep_options": "--pops A,C"},
     "population C (named by --pops) has no sample in"),
    ("popmap matching no sample", {"popmap": "x1 A\nx2 B\n"}, "is in the population map"),
    ("covariates of every population of the map where --pops keeps two",
     {"popmap": "ind1 A\nind2 A\nind3 B\nind4 C\n", "prep_options": "--pops A,C", "efile": "1 2 3\n"},
     "line 1: 3 values, but the data have 2 populations"),
    ("popmap giving a sample two populations", {"popmap": "ind1 A\nind2 A\nind3 B\nind4 B\nind1 B\n"},
     "line 5: sample ind1 is given population B, but population A on line 1"),
    ("covariate SD file without an MCMC covariate mode", {"options": "-efilesd sd.txt"},
     "option -efilesd (covariate prediction) needs -covmcmc or -auxmodel"),
    ("root population", {"options": "-rootgfile root.txt -rootpoolsize 20"},
     "option -rootgfile is not available in the workflow"),
    ("covariates of 7 populations", {"efile": "1 2 3 4 5 6 7\n"}, "line 1: 7 values, but the data have 8"),
    ("contrast weight 2", {"contrastfile": "1 1 1 1 -1 -1 -1 2\n"}, "weights must be 1, -1 or 0"),
    ("marker table one line short", {"markers": "short"}, "has 1999 markers but"),
    ("chunk too large for its memory", {"chunk_size": 10**7}, "lower chunk_size or raise mem_mb"),
    # Genotype likelihoods: the individuals, not the populations, fill the memory.
    ("likelihoods of 2000 individuals", {"counts": "likelihoods", "chunk_size": 5000, "mem_mb": {"chunk": 100}},
     "4 populations (2000 individual slots) needs about 282 MB"),
    ("workflow-owned option", {"chain": "-seed 3"}, "option -seed is set by the workflow itself"),
    ("pool mode without pool sizes", {"mode": "pool"}, "mode pool needs 'poolsizes'"),
    ("missing counts file", {"counts": "/nonexistent/geno.txt"}, "does not exist"),
    ("unknown key", {"chunksize": 100}, "config: key 'chunksize' is not a known key (did you mean 'chunk_size'?)"),
    ("outdir under a file", {"outdir": "CONFIG/res"}, "cannot be created: CONFIG is a file, not a directory"),
    ("two covariate names for one covariate", {"covnames": "a\nb\n"},
     "holds 2 lines, one non-empty name for each of the 1 covariates"),
    ("xi too small", {"xi": 0.2}, "config: xi: 0.2 is less than the minimum of 0.5"),
    ("both kinds of window", {"window": 1000, "window_markers": 10}, "exclude each other"),
])
def test_bad_inputs_stop_before_any_job(tmp_path, bin_dir, case, changes, message):
    changes = dict(changes)
    config_path = tmp_path / "config.yaml"
    if changes.get("outdir") == "CONFIG/res":
        changes["outdir"] = str(config_path / "res")
        message = message.replace("CONFIG", str(config_path))
    for key in ("popmap", "efile", "contrastfile", "covnames"):
        if key in changes:
            (tmp_path / key).write_text(changes[key])
            changes[key] = str(tmp_path / key)
    if "popmap" in changes:
        if shutil.which("bcftools") is None:
            pytest.skip("bcftools is not installed")
        (tmp_path / "data.vcf").write_text(VCF)
        changes.update(vcf=str(tmp_path / "data.vcf"), counts=None, markers=None)
    if changes.get("counts") == "likelihoods":
        triplet = " ".join(["0,10,255"] * 2000)
        (tmp_path / "gl.txt").write_text(" ".join(str(1 + i // 500) for i in range(2000)) + "\n"
                                         + "".join(triplet + "\n" for _ in range(5)))
        changes.update(counts=str(tmp_path / "gl.txt"), mode="likelihoods", markers="five", efile=None,
                       contrastfile=None)
    if changes.get("markers") == "five":
        (tmp_path / "m.tsv").write_text("\n".join(MARKERS.read_text().splitlines()[:6]) + "\n")
        changes["markers"] = str(tmp_path / "m.tsv")
    if changes.get("markers") == "short":
        (tmp_path / "m.tsv").write_text("\n".join(MARKERS.read_text().splitlines()[:-1]) + "\n")
        changes["markers"] = str(tmp_path / "m.tsv")
    outdir = changes.pop("outdir", tmp_path / "out")
    config = make_config(config_path, bin_dir, outdir, **changes)
    r = snakemake(tmp_path, config, check=False)
    assert r.returncode != 0, case
    assert message in r.stderr, (case, r.stderr[-2000:])
    assert "Traceback" not in r.stderr and "ValidationError" not in r.stderr, (case, r.stderr[-2000:])
    assert not (tmp_path / "out").exists(), case


@pytest.mark.parametrize("changes, message", [
    ({"chunksize": 100}, "config: key 'chunksize' is not a known key (did you mean 'chunk_size'?)"),
    ({"calibration": "false"}, "config: calibration: 'false' is not of type boolean"),
    ({"agreement_factor": "abc"}, "config: agreement_factor: 'abc' is not of type number"),
    ({"chains": 0}, "config: chains: 0 is less than the minimum of 1"),
    ({"threads": {"chunk": "x"}}, "config: threads: chunk: 'x' is not of type integer"),
    ({"threads": 4}, "config: threads: 4 is not of type mapping"),
    ({"mem_mb": {"chunks": 10}}, "config key 'mem_mb': unknown steps ['chunks']"),
    ({"mode": "pools"}, "config: mode: 'pools' is not one of counts, pool, likelihoods"),
    ({"quantiles": [0.9, 99]}, "config: quantiles: item 2: 99 is greater than or equal to the maximum of 1"),
    ({"poolsizes": [40]}, "config: poolsizes: [40] is not a whole number >= 1 (every pool) or a file of pool sizes"),
    ({"efile": 3}, "config: efile: 3 is not of type string or empty"),
    ({"xi": -1}, "config: xi: -1 is less than the minimum of 0.5"),
    ({"window": 1.5}, "config: window: 1.5 is not of type integer"),
    ({"vectormath": 1}, "config: vectormath: 1 is not of type boolean"),
    ({"chain": "-burnin 10 -vectormath"}, "config key 'chain': option -vectormath is set by the workflow itself"),
])
def test_config_schema_names_the_key_and_the_value(changes, message):
    """Snakemake's own validation against workflow/schemas/config.schema.yaml, in this
    process (the Snakefile calls the same function: see test_bad_inputs_stop_before_any_job)."""
    pytest.importorskip("snakemake")
    base = REPO / "workflow"
    # Every key the workflow knows, with its default, passes.
    kvconfig.check_schema(dict(kvconfig.DEFAULTS), str(base))
    with pytest.raises(kvconfig.ConfigError) as e:
        kvconfig.settings(dict(kvconfig.DEFAULTS, counts=str(EXAMPLES / "geno_counts.txt"), **changes), str(base))
    assert message in str(e.value)


@pytest.mark.parametrize("case, text, message", [
    ("gzip-compressed file", None, "is not text (a gzip-compressed file)"),
    ("not YAML", "chunk_size: [600\n", "line 2: not valid YAML"),
    ("not a mapping", "- chunk_size\n", "'key: value' lines expected, found list"),
    ("text for a number", "AGREEMENT", "config: agreement_factor: 'abc' is not of type number"),
])
def test_wrapper_names_a_config_fault_without_a_traceback(tmp_path, bin_dir, case, text, message):
    config = tmp_path / "config.yaml"
    if text is None:
        shutil.copy(EXAMPLES / "vcf" / "individuals.vcf.gz", config)
    elif text == "AGREEMENT":
        make_config(config, bin_dir, tmp_path / "out", agreement_factor="abc")
    else:
        config.write_text(text)
    r = subprocess.run([str(WRAPPER), str(config), "-n"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode != 0, case
    assert message in r.stdout + r.stderr, (case, r.stderr[-2000:])
    assert "Traceback" not in r.stdout + r.stderr, (case, r.stderr[-2000:])


CAPELIN = REPO.parent / "shared" / "data" / "capelin"
MAP4 = "ind1 A\nind2 A\nind3 B\nind4 C\n"

# The population map as korvane-prep reads it (korvane_report.popmap): what the checks
# before any job accept, with the populations kept and a note on what is left out.
# case, map (None: the capelin data), config changes, populations kept, a note expected
MAP_RULE = [
    ("byte-order mark and CRLF", "\ufeff" + MAP4.replace("\n", "\r\n"), {}, 3, None),
    ("a line repeated as it is", MAP4 + "ind2 A\n", {}, 3, None),
    ("a population absent from the VCF is left out", MAP4 + "ind9 D\n", {}, 3,
     "1 population(s) of the population map have no sample in"),
    ("--pops in prep_options: one covariate value per population it keeps",
     MAP4, {"prep_options": "--pops C,A", "efile": "1.5 2\n", "contrastfile": "1 -1\n"}, 2,
     "1 sample(s) belong to populations not named by --pops, left out: ind3"),
    ("capelin: 14 populations in the map, 4 in the VCF", None, {}, 4,
     "10 population(s) of the population map have no sample in"),
]


@pytest.mark.parametrize("case, popmap, changes, npop, note", MAP_RULE, ids=[m[0] for m in MAP_RULE])
def test_population_map_rule_of_the_checks(tmp_path, bin_dir, case, popmap, changes, npop, note):
    if shutil.which("bcftools") is None:
        pytest.skip("bcftools is not installed")
    if popmap is None:
        if not CAPELIN.is_dir():
            pytest.skip(f"the capelin data are not in {CAPELIN}")
        vcf, mapfile = CAPELIN / "populations.snps.vcf.gz", CAPELIN / "popmap_all.txt"
    else:
        vcf, mapfile = tmp_path / "data.vcf", tmp_path / "popmap.txt"
        vcf.write_text(VCF)
        mapfile.write_bytes(popmap.encode())
    cfg = {"vcf": str(vcf), "popmap": str(mapfile), "mode": "counts", "outdir": str(tmp_path / "out"),
           "bin_dir": str(bin_dir)}
    for key in ("efile", "contrastfile"):
        if key in changes:
            (tmp_path / key).write_text(changes[key])
            cfg[key] = str(tmp_path / key)
    cfg.update({k: v for k, v in changes.items() if k not in ("efile", "contrastfile")})
    s = kvconfig.settings(cfg, str(REPO / "workflow"))
    assert s["npop"] == npop, case
    if note:
        assert any(note in n for n in s["notes"]), s["notes"]


def test_failing_chunk_names_the_chunk_and_the_command(tmp_path, bin_dir):
    lines = (EXAMPLES / "geno_counts.txt").read_text().splitlines()
    counts = tmp_path / "geno.txt"
    counts.write_text("\n".join(lines) + "\n")
    config = make_config(tmp_path / "config.yaml", bin_dir, tmp_path / "out", counts=str(counts), core_size=50,
                         calibration=False)
    # A marker of chunk 2 outside the core subset gets counts korvane refuses.
    snakemake(tmp_path, config, str(tmp_path / "out" / "prep" / "data.chunks.tsv"))
    core = {int(r.split("\t")[0]) for r in (tmp_path / "out/prep/data.core.markers.tsv").read_text().splitlines()[1:]}
    bad = next(i for i in range(601, 1201) if i not in core)
    lines[bad - 1] = "2000000000 2000000000 " + " ".join(lines[bad - 1].split()[2:])
    counts.write_text("\n".join(lines) + "\n")
    r = snakemake(tmp_path, config, "--keep-going", check=False)
    assert r.returncode != 0
    assert "korvane-workflow: chunk 2 failed: korvane ended with status 1" in r.stderr
    assert "command: " in r.stderr and "data.chunk2.geno" in r.stderr
    assert "line number" in r.stderr  # korvane's own message
    assert not (tmp_path / "out" / "chunks" / "chunk2").exists()
    assert (tmp_path / "out" / "chunks" / "chunk3" / "summary_pi_xtx.out").exists()
    assert not (tmp_path / "out" / "merged" / "summary_pi_xtx.tsv.gz").exists()


def test_slurm_profile(example, tmp_path, bin_dir):
    """On a one-node SLURM started here: the same merged tables as the local run. Where
    SLURM cannot start, the profile's submission is checked by a dry run."""
    config = make_config(tmp_path / "config.yaml", bin_dir, tmp_path / "out")
    starter = Path(__file__).with_name("local_slurm.sh")
    slurm_dir = tmp_path / "slurm"
    start = subprocess.run([str(starter), "start", str(slurm_dir)], capture_output=True, text=True)
    if start.returncode != 0:
        r = subprocess.run([str(WRAPPER), str(config), "--profile", "slurm", "-n"], cwd=tmp_path,
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr[-3000:]
        assert "omega_chain" in r.stdout + r.stderr
        pytest.skip(f"SLURM could not start here (dry run checked): {start.stderr.strip()[-500:]}")
    env = dict(os.environ, SLURM_CONF=str(slurm_dir / "slurm.conf"))
    try:
        r = subprocess.run([str(WRAPPER), str(config), "--profile", "slurm"], cwd=tmp_path, capture_output=True,
                           text=True, env=env, timeout=900)
    finally:
        subprocess.run([str(starter), "stop", str(slurm_dir)])
    assert r.returncode == 0, r.stderr[-3000:]
    assert "with external jobid" in r.stderr
    assert any((tmp_path / "slurm-logs").glob("*-chunk.out"))
    for p in (example["out"] / "merged").glob("*.tsv.gz"):
        assert gzip.open(p).read() == gzip.open(tmp_path / "out" / "merged" / p.name).read(), p.name

    # A controller that has forgotten the finished jobs (a new one: no job is known to
    # it) and keeps no accounting: the status command goes by the exit status each job
    # left in slurm-logs/.
    jobs = sorted(int(p.name.split("-")[0]) for p in (tmp_path / "slurm-logs").glob("*-*.out"))
    assert jobs
    (tmp_path / "slurm-logs" / "900001.status").write_text("1\n")
    cases = [(str(j), "success") for j in jobs] + [(f"{jobs[0]};cluster", "success"), ("900001", "failed"),
                                                    ("900002", "failed")]
    fresh = tmp_path / "slurm-fresh"
    start = subprocess.run([str(starter), "start", str(fresh)], capture_output=True, text=True)
    assert start.returncode == 0, start.stderr[-2000:]
    env = dict(os.environ, SLURM_CONF=str(fresh / "slurm.conf"))
    status = REPO / "workflow" / "profiles" / "slurm" / "slurm-status.py"
    try:
        got = [(jobid, subprocess.run([str(status), jobid], cwd=tmp_path, env=env, capture_output=True,
                                      text=True).stdout.strip()) for jobid, _ in cases]
    finally:
        subprocess.run([str(starter), "stop", str(fresh)])
    assert got == cases


def write_chain(d, samples, a=0.7, b=0.8):
    """A chain's output directory as korvane writes it, from Omega samples."""
    d.mkdir(parents=True)
    n = samples.shape[1]
    mean = samples.mean(axis=0)
    with open(d / "summary_lda_omega.out", "w") as f:
        f.write(" I J M_lda_ij SD_lda_ij M_omega_ij SD_omega_ij\n")
        for i in range(n):
            for j in range(n):
                f.write(f"{i + 1:5d} {j + 1:5d} {0:15.8f} {0:15.8f} {mean[i, j]:15.8f} {0:15.8f}\n")
    np.savetxt(d / "omegasamples.out", samples.reshape(-1, n), fmt="%12.8f")
    (d / "summary_beta_params.out").write_text(f" PARAM Mean SD\na_beta_pi {a} 0.01\nb_beta_pi {b} 0.01\n")


@pytest.mark.parametrize("shift, verdict", [(1.0, "agree"), (1.3, "DISAGREE")])
def test_chain_agreement_sets_the_distance_against_sampling_error(tmp_path, shift, verdict):
    """Chains drawing around one Omega agree; a chain around an Omega 30% larger does not."""
    from scipy.stats import wishart

    rng = np.random.default_rng(3)
    truth = np.loadtxt(EXAMPLES / "omega_true.txt")
    df = 400
    dirs = []
    for c, scale in enumerate([1.0, 1.0, shift], start=1):
        s = wishart(df=df, scale=truth * scale / df).rvs(size=300, random_state=rng)
        dirs.append(tmp_path / f"chain{c}")
        write_chain(dirs[-1], s)
    r = subprocess.run([sys.executable if "numpy" in sys.modules else "/usr/bin/python3", "-m", "kvwf.omega",
                        "--chains", *map(str, dirs), "--out", str(tmp_path / "omega")],
                       env=dict(os.environ, PYTHONPATH=str(REPO / "workflow" / "scripts")),
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    summary = (tmp_path / "omega" / "agreement.txt").read_text()
    assert f"verdict: {verdict}" in summary
    assert ("WARNING: the Omega chains disagree" in r.stderr) == (verdict == "DISAGREE")
    pooled = np.loadtxt(tmp_path / "omega" / "omega_pooled.txt")
    assert fmd(pooled, truth * (2 + shift) / 3) < 0.1
    assert (tmp_path / "omega" / "pi_beta.txt").read_text().split() == ["0.700000", "0.800000"]
