"""The report: statistics, top-marker tables and one self-contained HTML page.

build_report() computes everything in memory first; write_report() then writes
each file under a temporary name and renames it, so a failed report leaves no
file that looks complete.
"""

import base64
import html
import io
import os
import re
import tempfile
import time

import numpy as np
import scipy.stats

from . import __version__, chains, genes, plots, regions, stats, tables, windows
from .tables import TableError

JEFFREYS_DB = ((15.0, "BF 15 dB (very strong)"), (20.0, "BF 20 dB (decisive)"))
ACCEPTANCE_BAND = (0.25, 0.40)


class Section:
    def __init__(self, key, title):
        self.key = key
        self.title = title
        self.parts = []          # html fragments, in order

    def add(self, fragment):
        self.parts.append(fragment)


class Report:
    """Everything the page and the top tables hold, before anything is written."""

    def __init__(self):
        self.sections = []
        self.top_tables = {}     # statistic -> (header list, rows list of lists)
        self.region_tables = {}  # statistic -> (header list, rows list of lists)
        self.window_tables = {}  # statistic -> (header list, rows list of lists)
        self.figure_count = 0
        self.genes = None        # genes.Genes of --gff

    def section(self, key, title):
        s = Section(key, title)
        self.sections.append(s)
        return s


def _esc(x):
    return html.escape(str(x))


def _fmt(v, digits=4):
    if v is None:
        return ""
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    if isinstance(v, (float, np.floating)):
        if not np.isfinite(v):
            return "NA" if np.isnan(v) else ("Inf" if v > 0 else "-Inf")
        if v != 0 and (abs(v) < 1e-3 or abs(v) >= 1e6):
            return "%.*g" % (digits, v)
        return "%.*f" % (digits, v)
    return str(v)


def _figure(report, fig, alt, caption):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=fig.dpi)
    plots.close(fig)
    data = base64.b64encode(buf.getvalue()).decode("ascii")
    report.figure_count += 1
    return ('<figure id="fig%d"><img class="figure" alt="%s" src="data:image/png;base64,%s">'
            '<figcaption>%s</figcaption></figure>'
            % (report.figure_count, _esc(alt), data, caption))


def _table(header, rows, cls="data", escaped=False):
    """An HTML table; escaped: header and text cells are HTML already."""
    esc = (lambda v: v if isinstance(v, str) else _esc(_fmt(v))) if escaped else \
        (lambda v: _esc(_fmt(v)))
    out = ['<table class="%s"><thead><tr>' % cls]
    out += ["<th>%s</th>" % (h if escaped else _esc(h)) for h in header]
    out.append("</tr></thead><tbody>")
    for r in rows:
        out.append("<tr>" + "".join("<td>%s</td>" % esc(v) for v in r) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


class MarkerInfo:
    """chrom, pos and id of every marker (from a merged table or a marker
    table), or None of them when the run has only marker numbers."""

    def __init__(self, nsnp, chrom=None, pos=None, ids=None):
        self.nsnp = nsnp
        self.chrom = chrom
        self.pos = pos
        self.ids = ids
        if chrom is None:
            self.layout = None
            self.coords = plots.marker_coordinates(None, None, nsnp)
        else:
            self.layout = stats.genome_layout(chrom, pos)
            self.coords = stats.genome_positions(chrom, pos, self.layout)

    def keys(self):
        """chrom, pos, id of every marker; without a marker table one sequence
        '.' whose positions are the marker numbers."""
        if self.chrom is None:
            dot = np.full(self.nsnp, ".")
            return dot, np.arange(1, self.nsnp + 1), dot
        return self.chrom, self.pos, self.ids

    def columns(self, idx):
        """chrom, pos, id of the markers idx (0-based); '.' when unknown."""
        if self.chrom is None:
            dot = ["."] * len(idx)
            return dot, dot, dot
        return self.chrom[idx], self.pos[idx], self.ids[idx]


def _per_covariate(table, key, nsnp):
    """Rows of a (key, marker) table split by key: {k: row indices in marker
    order}. Checks that each key holds every marker once."""
    out = {}
    keys = table[key]
    for k in np.unique(keys):
        rows = np.flatnonzero(keys == k)
        if len(rows) != nsnp:
            raise TableError("%s: %s %d has %d rows, expected one per marker (%d)"
                             % (table.path, key, k, len(rows), nsnp))
        out[int(k)] = rows
    return out


def _top_rows(order, n_pass, top):
    return order[: max(top, n_pass)]


def _add_top(report, name, header, rows):
    report.top_tables[name] = (header, rows)


def _top_html(report, name, shown):
    header, rows = report.top_tables[name]
    if rows and all(r[2] == "." for r in rows):
        # No marker table: chrom, pos and id are unknown; the page leaves them out.
        header = header[:2] + header[5:]
        rows = [r[:2] + r[5:] for r in rows]
    note = ("<p class='note'>The first %d of %d rows of <code>top_%s.tsv</code>.</p>"
            % (min(shown, len(rows)), len(rows), _esc(name)))
    return note + _table(header, rows[:shown])


def _run_summary(report, runs, labels, primary_warnings):
    sec = report.section("summary", "Run summary")
    head = ["", *labels]
    keys = [("markers", lambda r: r.nsnp),
            ("populations", lambda r: r.log.get("npop", r.omega.shape[0] if r.omega is not None
                                                  else "")),
            ("genotype file", lambda r: r.log.get("genotype_file", "")),
            ("samples kept (nval)", lambda r: r.log.get("nval", "")),
            ("thinning", lambda r: r.log.get("thin", "")),
            ("burn-in sweeps", lambda r: r.log.get("burnin", "")),
            ("pilot runs x length", lambda r: "%s x %s" % (r.log.get("npilot", "?"),
                                                           r.log.get("pilotlength", "?"))
             if "npilot" in r.log else ""),
            ("seed", lambda r: r.log.get("seed", "")),
            ("running time", lambda r: r.log.get("running_time", ""))]
    rows = [[k, *[f(r) for r in runs]] for k, f in keys]
    for name in sorted({n for r in runs for n in r.log.get("acceptance", {})}):
        rows.append(["final acceptance rate " + name,
                     *[r.log.get("acceptance", {}).get(name) for r in runs]])
    for col in ("bar(D)", "pD", "DIC", "LPML"):
        rows.append([col, *[r.get("DIC")[col][0] if r.get("DIC") is not None else ""
                            for r in runs]])
    sec.add(_table(head, rows, cls="summary"))
    first = runs[0]
    dic = first.get("DIC")
    if dic is not None and getattr(dic, "chunks", 0):
        sec.add("<p class='note'>DIC terms summed over the %d chunks of the workflow "
                "(each is a sum over markers).</p>" % dic.chunks)
    if "command" in first.log:
        whose = labels[0]
        if first.merged:
            whose = "first chunk of the workflow; every chunk runs the same options"
        sec.add("<p>Command line (%s): <code>%s</code></p>" % (_esc(whose),
                                                              _esc(first.log["command"])))
    if first.log.get("models"):
        sec.add("<p>Mode and model:</p><ul>" + "".join("<li>%s</li>" % _esc(m)
                                                       for m in first.log["models"]) + "</ul>")
    if not first.log:
        sec.add("<p class='warn'>No run log (korvane.log) was found beside the tables.</p>")
    warns = list(primary_warnings)
    if warns:
        sec.add("<div class='warn'><p>Warnings:</p><ul>" +
                "".join("<li>%s</li>" % _esc(w) for w in warns) + "</ul></div>")
    else:
        sec.add("<p>No warnings.</p>")


def _warnings(runs, labels):
    out = []
    for r, lab in zip(runs, labels):
        for w in r.log.get("warnings", []):
            out.append("%s: %s" % (lab, w))
        for w in getattr(r, "screen_warnings", []):
            out.append("%s: %s" % (lab, w))
        for name, rate in r.log.get("acceptance", {}).items():
            if np.isfinite(rate) and not (0.5 * ACCEPTANCE_BAND[0] <= rate <= 0.95):
                out.append("%s: final acceptance rate of %s is %.3f, far from the targeted "
                           "%.2f-%.2f" % (lab, name, rate, *ACCEPTANCE_BAND))
    return out


def _regions(report, sec, name, p, info, args, what):
    """Local-score regions of the p-values p (upper tail for XtXst): the table
    regions_<name>.tsv, a note and the first rows on the page. Returns the
    regions.Result."""
    chrom, pos, ids = info.keys()
    res = regions.local_score(p, chrom, pos, ids, xi=args.xi, alpha=args.region_level)
    header = list(regions.HEADER)
    if report.genes is not None:
        _gene_columns(report.genes, header, res.rows, 0, 1, 2)
    report.region_tables[name] = (header, res.rows)
    methods = sorted({m for _, m in res.thresholds.values()})
    nchrom = len({r[0] for r in res.rows})
    sec.add("<p>Local score of %s (x = -log10(p) - %g, Fariello et al. 2017): %d regions on "
            "%d of %d sequences pass their sequence's threshold at level %g (threshold from "
            "%s; markers taken as independent, so linkage between close markers makes the "
            "true level higher). Written to <code>regions_%s.tsv</code>.</p>"
            % (_esc(what), args.xi, len(res.rows), nchrom, len(res.thresholds),
               args.region_level, " and ".join(
                   {"uniform": "the Gumbel law of uniform p-values",
                    "permutation": "permutations of the sequence's p-values"}[m]
                   for m in methods) or "no markers", _esc(name)))
    if res.rows:
        rows = sorted(res.rows, key=lambda r: -r[7])[: args.show]
        sec.add(_table(header, rows))
    return res


def _windows(report, sec, name, p, q, info, args, what):
    """Windows along the chromosomes (--window or --window-markers): the table
    windows_<name>.tsv and a figure of the mean -log10(p) of each window."""
    size = args.window or args.window_markers
    if not size:
        return
    if args.window and info.chrom is None:
        raise TableError("--window needs the positions of the markers (--markers FILE, or "
                         "the workflow's merged tables); --window-markers does not")
    chrom, pos, _ = info.keys()
    rows = windows.windows(p, q, chrom, pos, args.fdr, size, args.step,
                           by_markers=args.window is None)
    report.window_tables[name] = (list(windows.HEADER), rows)
    unit = "bp" if args.window else "markers"
    sec.add("<p>Windows of %d %s every %d %s: %d windows in <code>windows_%s.tsv</code> "
            "(markers, mean and largest -log10(p) of %s, markers with q-value &le; %g).</p>"
            % (size, unit, args.step or size, unit, len(rows), _esc(name), _esc(what), args.fdr))
    if not rows:
        return
    names, offsets = info.layout[:2] if info.layout else (["."], np.zeros(1))
    where = {n: k for k, n in enumerate(names)}
    cidx = np.array([where[r[0]] for r in rows])
    mid = np.array([0.5 * (r[1] + r[2]) for r in rows])
    coords = (offsets[cidx] + mid, cidx, info.coords[2], info.coords[3])
    mean = np.array([r[4] for r in rows])
    hot = np.flatnonzero(np.array([r[6] for r in rows]) > 0)
    sec.add(_figure(report, plots.manhattan(coords, mean, "mean -log10 p",
                                            "%s: windows of %d %s" % (name, size, unit),
                                            ylim_low=0, highlight=hot,
                                            highlight_label="windows with q-value <= %g"
                                            % args.fdr),
                    "Windows of %s" % name,
                    "Mean -log10(p) of %s in each window; orange: windows holding a marker with "
                    "q-value &le; %g." % (_esc(what), args.fdr)))


def _differentiation(report, run, info, args, calibration):
    t = run.tables["summary_pi_xtx"]
    nsnp = len(t)
    log10p = t["log10(1/pval)"]
    p = np.clip(stats.pvalues_from_log10(log10p), 0.0, 1.0)
    q, pi0 = stats.qvalues(p)
    lam = stats.genomic_inflation(p)
    sec = report.section("xtx", "Differentiation (XtX)")
    npop = run.omega.shape[0] if run.omega is not None else run.log.get("npop")
    cal_xtxst = []
    extra_xtx_lines = []
    if calibration:
        for level, col, value in calibration:
            if col == "XtXst" and npop:
                cal_xtxst.append((value, "pseudo-observed data %s" % level))
            elif col in ("XtX", "M_XtX"):
                extra_xtx_lines.append((value, "pseudo-observed data %s" % level))
    n_pass = int(np.count_nonzero(q <= args.fdr))
    if any("outlier detection" in m and "inactivated" in m for m in run.log.get("models", [])):
        sec.add("<p class='warn'>The run log says outlier detection is inactivated in this "
                "mode: XtX below is shown as korvane wrote it, not as a scan for outliers.</p>")
    missing = np.flatnonzero(~np.isfinite(p))
    if len(missing):
        chrom, pos, _ = info.columns(missing[:10])
        where = ["%d%s" % (int(t["MRK"][i]), "" if c == "." else " (%s:%s)" % (c, ps))
                 for i, c, ps in zip(missing[:10], chrom, pos)]
        sec.add("<p class='warn'>%d marker(s) have no p-value for XtXst (korvane wrote a value "
                "that is not a number): they are left out of the ranking, the q-values and the "
                "figures: marker %s%s.</p>" % (len(missing), _esc(", ".join(where)),
                                                ", ..." if len(missing) > 10 else ""))
    sec.add("<p>%d markers; share of null markers pi0 = %.3f (Storey, lambda 0.5); "
            "%d markers with q-value &le; %g. "
            "Genomic inflation factor of the XtXst p-values: %.3f.</p>"
            % (nsnp, pi0, n_pass, args.fdr, lam))
    tail = None
    if npop:
        tail, p_high, p_low = stats.xtxst_tails(t["XtXst"], npop)
        q_high, _ = stats.qvalues(p_high)
        q_low, _ = stats.qvalues(p_low)
        with np.errstate(divide="ignore"):
            y_high, y_low = -np.log10(p_high), -np.log10(p_low)
        n_high = int(np.count_nonzero(q_high <= args.fdr))
        n_low = int(np.count_nonzero(q_low <= args.fdr))
        sec.add("<p>Tails of XtXst in the chi-square with %d degrees of freedom: %d markers "
                "above its median (<b>high</b>: more differentiated than the model expects, "
                "candidates for local adaptation), %d below it (<b>low</b>: less "
                "differentiated, e.g. balancing selection). One-sided p-values and q-values "
                "per tail: %d high-tail markers and %d low-tail markers with q-value &le; %g. "
                "korvane's own p-value is two-sided (twice the one-sided one).</p>"
                % (npop, np.count_nonzero(tail == "high"), np.count_nonzero(tail == "low"),
                   n_high, n_low, args.fdr))
        res = _regions(report, sec, "XtXst", p_high, info, args, "the upper-tail XtXst p-values")
        lines = [(stats.q_threshold(y_high, q_high, args.fdr), "q-value %g%%" % (100 * args.fdr))]
        with np.errstate(divide="ignore"):
            lines += [(float(-np.log10(scipy.stats.chi2.sf(v, npop))), lab) for v, lab in cal_xtxst]
        sec.add(_figure(report, plots.manhattan(info.coords, y_high, "-log10 p, upper tail",
                                                "XtXst, upper tail (more differentiated than "
                                                "expected)", lines, ylim_low=0,
                                                highlight=res.in_region),
                        "Manhattan plot of XtXst",
                        "Manhattan plot of the one-sided p-values of the upper tail of XtXst; "
                        "dashed: q-value threshold of that tail%s; orange: markers of the "
                        "local-score regions." % (" and calibration thresholds" if cal_xtxst
                                                  else "")))
        sec.add(_figure(report, plots.manhattan(info.coords, y_low, "-log10 p, lower tail",
                                                "XtXst, lower tail (less differentiated than "
                                                "expected)",
                                                [(stats.q_threshold(y_low, q_low, args.fdr),
                                                  "q-value %g%%" % (100 * args.fdr))],
                                                ylim_low=0),
                        "Manhattan plot of the lower tail of XtXst",
                        "Manhattan plot of the one-sided p-values of the lower tail of XtXst "
                        "(markers less differentiated than the model expects)."))
        _windows(report, sec, "XtXst", p_high, q_high, info, args,
                 "the upper-tail XtXst p-values")
        n_pass = max(n_pass, n_high + n_low)
    else:
        thr = stats.q_threshold(log10p, q, args.fdr)
        sec.add("<p class='note'>The number of populations is unknown (no Omega matrix and "
                "no run log): no tails and no regions.</p>")
        sec.add(_figure(report, plots.manhattan(info.coords, log10p, "log10(1/p) of XtXst",
                                                "XtXst along the genome",
                                                [(thr, "q-value %g%%" % (100 * args.fdr))],
                                                ylim_low=0),
                        "Manhattan plot of XtXst", "Manhattan plot of log10(1/p) of XtXst; "
                        "dashed: q-value threshold."))
    if extra_xtx_lines:
        sec.add(_figure(report, plots.manhattan(info.coords, t["M_XtX"], "M_XtX",
                                                "XtX with the thresholds of pseudo-observed data",
                                                extra_xtx_lines),
                        "Manhattan plot of XtX", "Posterior mean of XtX with the quantiles of "
                        "XtX on pseudo-observed data simulated under the fitted model."))
    sec.add("<div class='row'>" +
            _figure(report, plots.qq(p, "XtXst p-values", lam), "QQ plot of XtXst p-values",
                    "QQ plot against the uniform, 95% band of the order statistics.") +
            _figure(report, plots.p_histogram(p, "XtXst p-values"), "Histogram of p-values",
                    "Histogram of the XtXst p-values (dashed: uniform).") + "</div>")
    order = np.argsort(-np.nan_to_num(log10p, nan=-np.inf), kind="stable")
    idx = _top_rows(order, n_pass, args.top)
    chrom, pos, ids = info.columns(idx)
    header = ["rank", "MRK", "chrom", "pos", "id", "M_P", "M_XtX", "SD_XtX", "XtXst",
              "log10(1/pval)", "pval", "qvalue"]
    rows = [[k + 1, int(t["MRK"][i]), chrom[k], pos[k], ids[k], t["M_P"][i], t["M_XtX"][i],
             t["SD_XtX"][i], t["XtXst"][i], log10p[i], p[i], q[i]] for k, i in enumerate(idx)]
    if tail is not None:
        # The one-sided p-value and q-value in the marker's own tail.
        header += ["tail", "pval_tail", "qvalue_tail"]
        for row, i in zip(rows, idx):
            hi = tail[i] == "high"
            row += [tail[i] or "NA", p_high[i] if hi else p_low[i], q_high[i] if hi else q_low[i]]
    pod = getattr(run, "pod_pvalue", None)
    if pod is not None:
        # Empirical p-value of M_XtX among markers simulated under the fitted model.
        header.append("pod_pvalue")
        for row, i in zip(rows, idx):
            row.append(pod[i])
    _add_top(report, "XtXst", header, rows)
    return sec


def _contrasts(report, run, info, args):
    t = run.get("summary_contrast")
    if t is None:
        return
    nsnp = run.nsnp
    sec = report.section("contrast", "Contrasts")
    for c, rows_c in _per_covariate(t, "CONTRAST", nsnp).items():
        log10p = t["log10(1/pval)"][rows_c]
        p = np.clip(stats.pvalues_from_log10(log10p), 0.0, 1.0)
        q, pi0 = stats.qvalues(p)
        thr = stats.q_threshold(log10p, q, args.fdr)
        n_pass = int(np.count_nonzero(q <= args.fdr))
        sec.add("<h3>Contrast %d</h3><p>pi0 = %.3f (Storey, lambda 0.5); %d markers with q-value &le; %g.</p>"
                % (c, pi0, n_pass, args.fdr))
        res = _regions(report, sec, "C2_contrast%d" % c, p, info, args,
                       "the p-values of contrast %d" % c)
        sec.add(_figure(report, plots.manhattan(info.coords, log10p, "log10(1/p) of C2_std",
                                                "contrast %d" % c,
                                                [(thr, "q-value %g%%" % (100 * args.fdr))],
                                                ylim_low=0, highlight=res.in_region),
                        "Manhattan plot of contrast %d" % c,
                        "log10(1/p) of the standardised contrast %d; orange: markers of the "
                        "local-score regions." % c))
        _windows(report, sec, "C2_contrast%d" % c, p, q, info, args,
                 "the p-values of contrast %d" % c)
        order = np.argsort(-np.nan_to_num(log10p, nan=-np.inf), kind="stable")
        idx = _top_rows(order, n_pass, args.top)
        chrom, pos, ids = info.columns(idx)
        sub = {col: t[col][rows_c] for col in ("MRK", "M_C2", "SD_C2", "C2_std")}
        header = ["rank", "MRK", "chrom", "pos", "id", "M_C2", "SD_C2", "C2_std",
                  "log10(1/pval)", "pval", "qvalue"]
        rows = [[k + 1, int(sub["MRK"][i]), chrom[k], pos[k], ids[k], sub["M_C2"][i],
                 sub["SD_C2"][i], sub["C2_std"][i], log10p[i], p[i], q[i]]
                for k, i in enumerate(idx)]
        _add_top(report, "C2_contrast%d" % c, header, rows)


def _associations(report, run, info, args):
    reg = run.get("summary_betai_reg")
    bet = run.get("summary_betai")
    pred = run.get("predcov")
    if reg is None and bet is None:
        return
    nsnp = run.nsnp
    sec = report.section("assoc", "Associations with covariates")
    ncov = len(np.unique((reg if reg is not None else bet)["COVARIABLE"]))
    names = args.cov_names if getattr(args, "cov_names", None) else None
    if names is not None and len(names) != ncov:
        tables.read_popnames(args.covnames, ncov, what="covariate")   # says what differs
    files = safe_names(names) if names else None

    def cv(k):
        """The covariate as the page names it: its number, and its name when given."""
        return "%d (%s)" % (k, _esc(names[k - 1])) if names else "%d" % k

    def key(k):
        """The covariate in table file names."""
        return files[k - 1] if files else "cov%d" % k

    folded = ncov > 1
    overview = []            # one row per covariate
    where = len(sec.parts) + 1   # the overview goes after the mode's sentence
    if reg is not None:
        sec.add("<p>IS covariate mode: Bayes factors in dB (Jeffreys' rule: 15 dB very "
                "strong, 20 dB decisive evidence).</p>")
        for k, rows_k in _per_covariate(reg, "COVARIABLE", nsnp).items():
            mark = len(sec.parts)
            col = {c: reg[c][rows_k] for c in reg.columns}
            bf = col["BF(dB)"]
            sp = stats.spearman(col["M_Pearson"], col["M_Spearman"])
            n20 = int(np.count_nonzero(bf >= 20))
            n15 = int(np.count_nonzero(bf >= 15))
            sec.add("<h3>Covariate %s</h3><p>%d markers with BF &ge; 15 dB, %d with BF &ge; 20 dB."
                    " Across markers, M_Pearson and M_Spearman correlate at %.3f (Spearman).</p>"
                    % (cv(k), n15, n20, sp))
            sec.add(_figure(report, plots.manhattan(info.coords, bf, "BF (dB)",
                                                    "covariate %s: Bayes factor" % cv(k),
                                                    JEFFREYS_DB),
                            "Manhattan plot of BF for covariate %s" % cv(k),
                            "Bayes factor (dB) of the association with covariate %s." % cv(k)) +
                    "<div class='row'>" +
                    _figure(report, plots.correlations(col["M_Pearson"], col["M_Spearman"], bf,
                                                       "covariate %s" % cv(k)),
                            "Pearson and Spearman correlations, covariate %s" % cv(k),
                            "Posterior mean Pearson and Spearman correlation of each marker's "
                            "standardised frequencies with covariate %s." % cv(k)) + "</div>")
            order = np.argsort(-np.nan_to_num(bf, nan=-np.inf), kind="stable")
            idx = _top_rows(order, n20, args.top)
            chrom, pos, ids = info.columns(idx)
            header = ["rank", "MRK", "chrom", "pos", "id", "BF(dB)", "M_Pearson", "M_Spearman",
                      "Beta_is", "SD_Beta_is", "eBPis"]
            rows = [[r + 1, int(col["MRK"][i]), chrom[r], pos[r], ids[r], bf[i],
                     col["M_Pearson"][i], col["M_Spearman"][i], col["Beta_is"][i],
                     col["SD_Beta_is"][i], col["eBPis"][i]] for r, i in enumerate(idx)]
            _add_top(report, "BF_" + key(k), header, rows)
            overview.append([cv(k), n15, n20])
            _fold(sec, mark, folded, "Covariate %s: %d markers with BF &ge; 15 dB, %d with BF "
                  "&ge; 20 dB" % (cv(k), n15, n20))
    if bet is not None and "PIP" in bet:
        sec.add("<p>Auxiliary-variable mode: posterior inclusion probability (PIP), Bayes "
                "factor in dB and the effect; the Bayesian FDR of the markers called at "
                "PIP &ge; %g is the mean of 1 - PIP over them.</p>" % args.pip)
        _prior_inclusion(sec, run.get("summary_Pdelta"))
        for k, rows_k in _per_covariate(bet, "COVARIABLE", nsnp).items():
            mark = len(sec.parts)
            col = {c: bet[c][rows_k] for c in bet.columns}
            pip = col["PIP"]
            bfdr = stats.bayesian_fdr(pip)
            ncall, fdr_call = stats.bfdr_at(pip, args.pip)
            sec.add("<h3>Covariate %s</h3><p>%d markers called at PIP &ge; %g, Bayesian FDR "
                    "%s.</p>" % (cv(k), ncall, args.pip, _fmt(fdr_call)))
            sec.add(_figure(report, plots.manhattan(info.coords, pip, "PIP",
                                                    "covariate %s: inclusion probability" % cv(k),
                                                    [(args.pip, "PIP %g" % args.pip)]),
                            "Manhattan plot of PIP, covariate %s" % cv(k),
                            "Posterior inclusion probability, covariate %s." % cv(k)))
            sec.add(_figure(report, plots.manhattan(info.coords, col["BF(dB)"], "BF (dB)",
                                                    "covariate %s: Bayes factor" % cv(k), JEFFREYS_DB),
                            "Manhattan plot of BF, covariate %s" % cv(k),
                            "Bayes factor (dB), covariate %s." % cv(k)))
            sec.add(_figure(report, plots.manhattan(info.coords, col["M_Beta"], "M_Beta",
                                                    "covariate %s: effect" % cv(k)),
                            "Manhattan plot of the effect, covariate %s" % cv(k),
                            "Posterior mean effect (delta x beta), covariate %s." % cv(k)))
            order = np.argsort(-np.nan_to_num(pip, nan=-np.inf), kind="stable")
            n_pass = int(np.count_nonzero(bfdr <= args.fdr))
            idx = _top_rows(order, n_pass, args.top)
            chrom, pos, ids = info.columns(idx)
            header = ["rank", "MRK", "chrom", "pos", "id", "PIP", "BF(dB)", "M_Beta", "SD_Beta",
                      "BFDR"]
            rows = [[r + 1, int(col["MRK"][i]), chrom[r], pos[r], ids[r], pip[i],
                     col["BF(dB)"][i], col["M_Beta"][i], col["SD_Beta"][i], bfdr[i]]
                    for r, i in enumerate(idx)]
            _add_top(report, "PIP_" + key(k), header, rows)
            n15 = int(np.count_nonzero(col["BF(dB)"] >= 15))
            n20 = int(np.count_nonzero(col["BF(dB)"] >= 20))
            overview.append([cv(k), ncall, fdr_call, n15, n20])
            _fold(sec, mark, folded, "Covariate %s: %d markers called at PIP &ge; %g"
                  % (cv(k), ncall, args.pip))
    elif bet is not None:
        pcol = "eBPmc" if "eBPmc" in bet else "logBPval"
        sec.add("<p>MCMC covariate mode: posterior mean effect and %s, log10(1/p) of the "
                "effect against zero.</p>" % pcol)
        tau = run.get("summary_tau")
        for k, rows_k in _per_covariate(bet, "COVARIABLE", nsnp).items():
            mark = len(sec.parts)
            col = {c: bet[c][rows_k] for c in bet.columns}
            ebp = col[pcol]
            sec.add("<h3>Covariate %s</h3>" % cv(k))
            if tau is not None:
                sel = tau["COVARIABLE"] == k
                if np.any(sel):
                    sec.add("<p>Prior precision of the effects: tau = %s (SD %s).</p>"
                            % (_fmt(tau["M_Tau"][sel][0]), _fmt(tau["SD_tau"][sel][0])))
            sec.add(_figure(report, plots.manhattan(info.coords, ebp, pcol,
                                                    "covariate %s: %s" % (cv(k), pcol)),
                            "Manhattan plot of %s, covariate %s" % (pcol, cv(k)),
                            "%s of covariate %s." % (pcol, cv(k))))
            sec.add(_figure(report, plots.manhattan(info.coords, col["M_Beta"], "M_Beta",
                                                    "covariate %s: effect" % cv(k)),
                            "Manhattan plot of the effect, covariate %s" % cv(k),
                            "Posterior mean effect beta, covariate %s." % cv(k)))
            order = np.argsort(-np.nan_to_num(ebp, nan=-np.inf), kind="stable")
            idx = _top_rows(order, 0, args.top)
            chrom, pos, ids = info.columns(idx)
            header = ["rank", "MRK", "chrom", "pos", "id", "M_Beta", "SD_Beta", pcol]
            rows = [[r + 1, int(col["MRK"][i]), chrom[r], pos[r], ids[r], col["M_Beta"][i],
                     col["SD_Beta"][i], ebp[i]] for r, i in enumerate(idx)]
            _add_top(report, "%s_%s" % (pcol, key(k)), header, rows)
            q, _ = stats.qvalues(np.clip(stats.pvalues_from_log10(ebp), 0.0, 1.0))
            nq = int(np.count_nonzero(q <= args.fdr))
            overview.append([cv(k), nq])
            _fold(sec, mark, folded, "Covariate %s: %d markers with q-value &le; %g"
                  % (cv(k), nq, args.fdr))
    if folded:
        head = {3: ["covariate", "markers BF &ge; 15 dB", "markers BF &ge; 20 dB"],
                5: ["covariate", "markers PIP &ge; %g" % args.pip, "Bayesian FDR",
                    "markers BF &ge; 15 dB", "markers BF &ge; 20 dB"],
                2: ["covariate", "markers q-value &le; %g" % args.fdr]}[len(overview[0])]
        sec.parts.insert(min(where, len(sec.parts)),
                         "<h3>Overview</h3>" + _table(head, overview, escaped=True) +
                         "<p class='note'>Each covariate's figures follow, folded: click a "
                         "covariate to open them.</p>")
    if pred is not None:
        sec.add("<h3>Predicted covariates</h3>")
        for k in np.unique(pred["COVARIABLE"]):
            sel = pred["COVARIABLE"] == k
            pops = pred["POP"][sel]
            sec.add(_figure(report, plots.predicted_covariates(
                pops, pred["M_cov"][sel], pred["SD_cov"][sel], args.names,
                "covariate %s" % cv(k)), "Predicted covariate %s" % cv(k),
                "Covariate %s per population: given values (squares) and predicted values "
                "with their SD." % cv(k)))
            sec.add(_table(["population", "M_cov", "SD_cov"],
                           [[args.names[p - 1], m, s if np.isfinite(s) else "given"]
                            for p, m, s in zip(pops, pred["M_cov"][sel], pred["SD_cov"][sel])]))


def _fold(sec, mark, folded, summary):
    """Fold the parts added to sec since mark into one <details> block."""
    if not folded:
        return
    inner = "".join(sec.parts[mark:])
    del sec.parts[mark:]
    sec.add("<details><summary>%s</summary>%s</details>" % (summary, inner))


def safe_names(names):
    """Names made safe for file names (letters, digits, '.', '-', '_'; others
    become '_'), unique: a repeated name gets _2, _3, ..."""
    out, seen = [], {}
    for n in names:
        base = re.sub(r"[^A-Za-z0-9._-]+", "_", n).strip("._") or "covariate"
        k = seen.get(base, 0) + 1
        seen[base] = k
        out.append(base if k == 1 else "%s_%d" % (base, k))
    return out


def _prior_inclusion(sec, pdelta):
    """The prior inclusion probability P of each covariate (summary_Pdelta) and, for the
    workflow's chunks, the approximation the genome-wide Bayesian FDR makes."""
    if pdelta is None:
        return
    rows = [[int(k), m, sd] for k, m, sd in zip(pdelta["COVARIABLE"], pdelta["M_P"], pdelta["SD_P"])]
    chunks = getattr(pdelta, "chunks", 0)
    head = ["covariate", "P (mean over the chunks)" if chunks else "P", "SD"]
    if chunks:
        lo, hi = pdelta.ranges["M_P"]
        head.append("P of the chunks (lowest - highest)")
        for row, a, b in zip(rows, lo, hi):
            row.append("%s - %s" % (_fmt(a), _fmt(b)))
    sec.add("<p>Posterior prior inclusion probability P of each covariate:</p>" + _table(head, rows))
    if chunks > 1:
        sec.add("<p class='note'>In the workflow each chunk estimates its own prior inclusion "
                "probability P (%d chunks), while the Bayesian FDR below pools the PIPs of every "
                "chunk as if one P held for the genome: an approximation, close when the chunks' "
                "estimates of P agree (see their range above).</p>" % chunks)


def _omega(report, run, args):
    sec = report.section("omega", "Population covariance (Omega)")
    if run.omega is None:
        sec.add("<p>No Omega matrix in this run (Omega was given with -omegafile, or the "
                "run is a mode without its estimate).</p>")
        return
    sec.add("<p>From <code>%s</code>.</p>" % _esc(run.omega_path))
    agreement = os.path.join(os.path.dirname(run.omega_path), "agreement.tsv")
    if os.path.basename(run.omega_path) == "omega_pooled.txt" and os.path.isfile(agreement):
        with open(agreement, encoding="utf-8", errors="replace") as f:
            lines = [ln.rstrip("\n").split("\t") for ln in f if ln.strip()]
        if lines:
            sec.add("<p>Agreement of the workflow's Omega chains (FMD against the distance "
                    "expected from sampling error):</p>" + _table(lines[0], lines[1:]))
    sec.add(_figure(report, plots.omega_heatmap(run.omega, args.names), "Omega heatmap",
                    "Correlation matrix of Omega, populations ordered by hierarchical "
                    "clustering (average linkage on 1 - correlation)."))
    sec.add(_figure(report, plots.omega_tree(run.omega, args.names), "Omega tree",
                    "Tree of the populations from Omega."))
    diag = np.diag(run.omega)
    sec.add(_table(["population", "number", "Omega_jj (drift variance)"],
                   [[n, j + 1, diag[j]] for j, n in enumerate(args.names)]))


def _pi(report, run):
    sec = report.section("pi", "Ancestral frequencies")
    t = run.tables["summary_pi_xtx"]
    ab = None
    bp = run.get("summary_beta_params")
    if bp is not None and len(bp) == 2:
        ab = (float(bp["Mean"][0]), float(bp["Mean"][1]))
        sec.add("<p>Pi prior: a = %s (SD %s), b = %s (SD %s)%s.</p>"
                % (_fmt(ab[0]), _fmt(bp["SD"][0]), _fmt(ab[1]), _fmt(bp["SD"][1]),
                   " (means over the %d chunks of the workflow)" % bp.chunks
                   if getattr(bp, "chunks", 0) else ""))
    else:
        sec.add("<p>The Pi prior parameters were fixed in this run (no "
                "summary_beta_params table): no fitted density.</p>")
    sec.add(_figure(report, plots.pi_histogram(t["M_P"], ab), "Histogram of pi",
                    "Posterior means of the ancestral frequencies pi with the fitted Beta "
                    "prior."))


def _chains(report, runs, labels):
    if len(runs) < 2:
        return
    sec = report.section("chains", "Chains")
    res = chains.compare(runs, labels)
    cls = "good" if res["verdict"] == "chains agree" else "warn"
    sec.add("<p class='verdict %s'>Verdict: <b>%s</b></p>" % (cls, res["verdict"]))
    if res["reasons"]:
        sec.add("<ul>" + "".join("<li>%s</li>" % _esc(r) for r in res["reasons"]) + "</ul>")
    header = ["chain A", "chain B", "Omega distance (FMD)", "correlation of XtX",
              "XtX apart (share)"]
    assoc_sd = any(pr["apart_assoc"] is not None for pr in res["pairs"])
    if res["assoc_label"]:
        header += ["correlation of %s" % res["assoc_label"]]
        if assoc_sd:
            header += ["%s apart (share)" % res["assoc_label"]]
    rows = []
    for pr in res["pairs"]:
        row = [pr["a"], pr["b"], pr["fmd"] if pr["fmd"] is not None else "no Omega",
               pr["cor_xtx"], pr["apart_xtx"]]
        if res["assoc_label"]:
            row += [pr["cor_assoc"]] + ([pr["apart_assoc"]] if assoc_sd else [])
        rows.append(row)
    sec.add(_table(header, rows))
    sec.add("<p class='note'>Markers apart: chain means more than twice the posterior SD "
            "apart. Verdict: chains agree when at most %.0f%% of the markers are apart and "
            "XtX correlates at &ge; %.2f between every two chains.</p>"
            % (100 * chains.MAX_SHARE_APART, chains.MIN_XTX_CORRELATION))
    a, b = runs[0].tables["summary_pi_xtx"], runs[1].tables["summary_pi_xtx"]
    sec.add("<div class='row'>" +
            _figure(report, plots.chain_scatter(a["M_XtX"], b["M_XtX"], labels[0], labels[1],
                                                "M_XtX"),
                    "XtX of two chains", "Posterior mean XtX in the first two chains.") +
            "</div>")
    return res


CSS = """
body{font-family:sans-serif;margin:0 2em 3em 2em;color:#222;max-width:1200px}
h1{font-size:1.5em;border-bottom:2px solid #1f4e79;padding-bottom:.3em}
h2{font-size:1.2em;color:#1f4e79;margin-top:2em;border-bottom:1px solid #ccc}
h3{font-size:1.0em;margin-bottom:.3em}
table{border-collapse:collapse;font-size:12px;margin:.5em 0}
th,td{border:1px solid #ccc;padding:2px 6px;text-align:right}
th{background:#eef3f8}
td:first-child,th:first-child{text-align:left}
figure{margin:.6em 0;display:inline-block;vertical-align:top}
figure img{max-width:100%;height:auto;border:1px solid #eee}
figcaption{font-size:12px;color:#555;max-width:700px}
.row figure{margin-right:1em}
.warn{color:#8a1c1c}
.good{color:#1c6b2d}
.note{font-size:12px;color:#555}
nav a{margin-right:1em}
details{margin:.3em 0}
summary{cursor:pointer;font-weight:bold;font-size:14px;padding:2px 0}
code{background:#f4f4f4;padding:0 3px}
"""


def render(report, title, subtitle):
    nav = " ".join('<a href="#%s">%s</a>' % (s.key, _esc(s.title)) for s in report.sections)
    body = []
    for s in report.sections:
        body.append('<section id="%s"><h2>%s</h2>%s</section>'
                    % (s.key, _esc(s.title), "\n".join(s.parts)))
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>%s</title><link rel=\"icon\" href=\"data:,\"><style>%s</style></head><body>"
            "<h1>%s</h1><p class='note'>%s</p><nav>%s</nav>\n%s\n</body></html>\n"
            % (_esc(title), CSS, _esc(title), subtitle, nav, "\n".join(body)))


def build_report(runs, labels, info, args, calibration=None):
    """All sections, figures and top tables of the report (nothing written)."""
    report = Report()
    report.genes = genes.read_gff(args.gff) if getattr(args, "gff", None) else None
    if getattr(args, "covnames", None):
        args.cov_names = tables.read_popnames(args.covnames, what="covariate")
    _run_summary(report, runs, labels, _warnings(runs, labels))
    run = runs[0]
    _differentiation(report, run, info, args, calibration)
    _omega(report, run, args)
    _pi(report, run)
    _associations(report, run, info, args)
    _contrasts(report, run, info, args)
    if report.genes is not None:
        _genes(report, info)
    top = report.section("top", "Top markers")
    top.add("<p>Each table lists the markers passing the threshold (q-value or Bayesian FDR "
            "&le; %g; BF &ge; 20 dB in the IS covariate mode), and at least the top %d; the "
            "whole lists are the <code>top_*.tsv</code> files beside this page.</p>"
            % (args.fdr, args.top))
    many = len(report.top_tables) > 4
    for k, name in enumerate(report.top_tables):
        if many and k > 0:     # one open table, the others folded
            top.add("<details><summary>%s</summary>%s</details>"
                    % (_esc(name), _top_html(report, name, args.show)))
        else:
            top.add("<h3>%s</h3>" % _esc(name) + _top_html(report, name, args.show))
    _chains(report, runs, labels)
    return report


def _gene_columns(found, header, rows, chrom, start, end):
    """Columns gene and gene_distance: the genes overlapping [row[start],
    row[end]] on row[chrom] (distance 0) or the nearest one and its distance."""
    header += ["gene", "gene_distance"]
    for r in rows:
        r += list(found.annotate(r[chrom], r[start], r[end]) if r[chrom] != "." else
                  (".", float("nan")))


def _genes(report, info):
    """Genes of the top markers, and a note on the genes read."""
    found = report.genes
    for header, rows in report.top_tables.values():
        _gene_columns(found, header, rows, 2, 3, 3)
    chrom, _, _ = info.keys()
    seqs = set(np.unique(chrom).tolist())
    shared = len(seqs & set(found.by_seq))
    cls = "note" if shared else "warn"
    report.sections[0].add(
        "<p class='%s'>Genes: %d genes on %d sequences from <code>%s</code>; %d of the %d "
        "sequences of the markers hold genes.</p>"
        % (cls, found.count, len(found.by_seq), _esc(found.path), shared, len(seqs)))


def _tsv_value(v):
    if isinstance(v, (float, np.floating)):
        if not np.isfinite(v):
            return "NA" if np.isnan(v) else ("Inf" if v > 0 else "-Inf")
        return repr(float(v)) if abs(v) < 1e-4 and v != 0 else "%.8g" % v
    return str(v)


def _write_atomic(path, text):
    d = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".tmp_", dir=d)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def write_report(report, out_dir, title, subtitle):
    """Write DIR/report.html and DIR/top_<statistic>.tsv (each file complete or
    absent). Returns the list of written paths."""
    os.makedirs(out_dir, exist_ok=True)
    written = []
    files = [("top_%s.tsv" % name, table) for name, table in report.top_tables.items()]
    files += [("regions_%s.tsv" % name, table) for name, table in report.region_tables.items()]
    files += [("windows_%s.tsv" % name, table) for name, table in report.window_tables.items()]
    for fname, (header, rows) in files:
        path = os.path.join(out_dir, fname)
        lines = ["\t".join(header)] + ["\t".join(_tsv_value(v) for v in r) for r in rows]
        _write_atomic(path, "\n".join(lines) + "\n")
        written.append(path)
    path = os.path.join(out_dir, "report.html")
    _write_atomic(path, render(report, title, subtitle))
    written.append(path)
    return written


def subtitle_for(labels):
    return "korvane-report %s, %s; runs: %s" % (
        __version__, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        ", ".join("<code>%s</code>" % _esc(lab) for lab in labels))
