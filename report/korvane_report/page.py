"""The report: statistics, top-marker tables and one self-contained HTML page.

build_report() computes everything in memory first; write_report() then writes
each file under a temporary name and renames it, so a failed report leaves no
file that looks complete.
"""

import base64
import html
import io
import os
import tempfile
import time

import numpy as np

from . import __version__, chains, plots, stats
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
        self.figure_count = 0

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


def _table(header, rows, cls="data"):
    out = ['<table class="%s"><thead><tr>' % cls]
    out += ["<th>%s</th>" % _esc(h) for h in header]
    out.append("</tr></thead><tbody>")
    for r in rows:
        out.append("<tr>" + "".join("<td>%s</td>" % _esc(_fmt(v)) for v in r) + "</tr>")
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
        self.coords = plots.marker_coordinates(chrom, pos, nsnp)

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


def _differentiation(report, run, info, args, calibration):
    t = run.tables["summary_pi_xtx"]
    nsnp = len(t)
    log10p = t["log10(1/pval)"]
    p = np.clip(stats.pvalues_from_log10(log10p), 0.0, 1.0)
    q, pi0 = stats.qvalues(p)
    lam = stats.genomic_inflation(p)
    sec = report.section("xtx", "Differentiation (XtX)")
    thr = stats.q_threshold(log10p, q, args.fdr)
    lines = [(thr, "q-value %g%%" % (100 * args.fdr))]
    npop = run.omega.shape[0] if run.omega is not None else run.log.get("npop")
    extra_xtx_lines = []
    if calibration:
        for level, col, value in calibration:
            if col == "XtXst" and npop:
                lines.append((float(stats.xtxst_log10p(value, npop)),
                              "pseudo-observed data %s" % level))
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
    sec.add(_figure(report, plots.manhattan(info.coords, log10p, "log10(1/p) of XtXst",
                                            "XtXst along the genome", lines, ylim_low=0),
                    "Manhattan plot of XtXst", "Manhattan plot of log10(1/p) of XtXst; dashed: "
                    "q-value threshold%s." % (" and calibration thresholds" if len(lines) > 1
                                              else "")))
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
        sec.add(_figure(report, plots.manhattan(info.coords, log10p, "log10(1/p) of C2_std",
                                                "contrast %d" % c,
                                                [(thr, "q-value %g%%" % (100 * args.fdr))],
                                                ylim_low=0),
                        "Manhattan plot of contrast %d" % c,
                        "log10(1/p) of the standardised contrast %d." % c))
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
    if reg is not None:
        sec.add("<p>IS covariate mode: Bayes factors in dB (Jeffreys' rule: 15 dB very "
                "strong, 20 dB decisive evidence).</p>")
        for k, rows_k in _per_covariate(reg, "COVARIABLE", nsnp).items():
            col = {c: reg[c][rows_k] for c in reg.columns}
            bf = col["BF(dB)"]
            sp = stats.spearman(col["M_Pearson"], col["M_Spearman"])
            n20 = int(np.count_nonzero(bf >= 20))
            n15 = int(np.count_nonzero(bf >= 15))
            sec.add("<h3>Covariate %d</h3><p>%d markers with BF &ge; 15 dB, %d with BF &ge; 20 dB."
                    " Across markers, M_Pearson and M_Spearman correlate at %.3f (Spearman).</p>"
                    % (k, n15, n20, sp))
            sec.add(_figure(report, plots.manhattan(info.coords, bf, "BF (dB)",
                                                    "covariate %d: Bayes factor" % k,
                                                    JEFFREYS_DB),
                            "Manhattan plot of BF for covariate %d" % k,
                            "Bayes factor (dB) of the association with covariate %d." % k) +
                    "<div class='row'>" +
                    _figure(report, plots.correlations(col["M_Pearson"], col["M_Spearman"], bf,
                                                       "covariate %d" % k),
                            "Pearson and Spearman correlations, covariate %d" % k,
                            "Posterior mean Pearson and Spearman correlation of each marker's "
                            "standardised frequencies with covariate %d." % k) + "</div>")
            order = np.argsort(-np.nan_to_num(bf, nan=-np.inf), kind="stable")
            idx = _top_rows(order, n20, args.top)
            chrom, pos, ids = info.columns(idx)
            header = ["rank", "MRK", "chrom", "pos", "id", "BF(dB)", "M_Pearson", "M_Spearman",
                      "Beta_is", "SD_Beta_is", "eBPis"]
            rows = [[r + 1, int(col["MRK"][i]), chrom[r], pos[r], ids[r], bf[i],
                     col["M_Pearson"][i], col["M_Spearman"][i], col["Beta_is"][i],
                     col["SD_Beta_is"][i], col["eBPis"][i]] for r, i in enumerate(idx)]
            _add_top(report, "BF_cov%d" % k, header, rows)
    if bet is not None and "PIP" in bet:
        sec.add("<p>Auxiliary-variable mode: posterior inclusion probability (PIP), Bayes "
                "factor in dB and the effect; the Bayesian FDR of the markers called at "
                "PIP &ge; %g is the mean of 1 - PIP over them.</p>" % args.pip)
        for k, rows_k in _per_covariate(bet, "COVARIABLE", nsnp).items():
            col = {c: bet[c][rows_k] for c in bet.columns}
            pip = col["PIP"]
            bfdr = stats.bayesian_fdr(pip)
            ncall, fdr_call = stats.bfdr_at(pip, args.pip)
            sec.add("<h3>Covariate %d</h3><p>%d markers called at PIP &ge; %g, Bayesian FDR "
                    "%s.</p>" % (k, ncall, args.pip, _fmt(fdr_call)))
            sec.add(_figure(report, plots.manhattan(info.coords, pip, "PIP",
                                                    "covariate %d: inclusion probability" % k,
                                                    [(args.pip, "PIP %g" % args.pip)]),
                            "Manhattan plot of PIP, covariate %d" % k,
                            "Posterior inclusion probability, covariate %d." % k))
            sec.add(_figure(report, plots.manhattan(info.coords, col["BF(dB)"], "BF (dB)",
                                                    "covariate %d: Bayes factor" % k, JEFFREYS_DB),
                            "Manhattan plot of BF, covariate %d" % k,
                            "Bayes factor (dB), covariate %d." % k))
            sec.add(_figure(report, plots.manhattan(info.coords, col["M_Beta"], "M_Beta",
                                                    "covariate %d: effect" % k),
                            "Manhattan plot of the effect, covariate %d" % k,
                            "Posterior mean effect (delta x beta), covariate %d." % k))
            order = np.argsort(-np.nan_to_num(pip, nan=-np.inf), kind="stable")
            n_pass = int(np.count_nonzero(bfdr <= args.fdr))
            idx = _top_rows(order, n_pass, args.top)
            chrom, pos, ids = info.columns(idx)
            header = ["rank", "MRK", "chrom", "pos", "id", "PIP", "BF(dB)", "M_Beta", "SD_Beta",
                      "BFDR"]
            rows = [[r + 1, int(col["MRK"][i]), chrom[r], pos[r], ids[r], pip[i],
                     col["BF(dB)"][i], col["M_Beta"][i], col["SD_Beta"][i], bfdr[i]]
                    for r, i in enumerate(idx)]
            _add_top(report, "PIP_cov%d" % k, header, rows)
    elif bet is not None:
        pcol = "eBPmc" if "eBPmc" in bet else "logBPval"
        sec.add("<p>MCMC covariate mode: posterior mean effect and %s, log10(1/p) of the "
                "effect against zero.</p>" % pcol)
        tau = run.get("summary_tau")
        for k, rows_k in _per_covariate(bet, "COVARIABLE", nsnp).items():
            col = {c: bet[c][rows_k] for c in bet.columns}
            ebp = col[pcol]
            sec.add("<h3>Covariate %d</h3>" % k)
            if tau is not None:
                sel = tau["COVARIABLE"] == k
                if np.any(sel):
                    sec.add("<p>Prior precision of the effects: tau = %s (SD %s).</p>"
                            % (_fmt(tau["M_Tau"][sel][0]), _fmt(tau["SD_tau"][sel][0])))
            sec.add(_figure(report, plots.manhattan(info.coords, ebp, pcol,
                                                    "covariate %d: %s" % (k, pcol)),
                            "Manhattan plot of %s, covariate %d" % (pcol, k),
                            "%s of covariate %d." % (pcol, k)))
            sec.add(_figure(report, plots.manhattan(info.coords, col["M_Beta"], "M_Beta",
                                                    "covariate %d: effect" % k),
                            "Manhattan plot of the effect, covariate %d" % k,
                            "Posterior mean effect beta, covariate %d." % k))
            order = np.argsort(-np.nan_to_num(ebp, nan=-np.inf), kind="stable")
            idx = _top_rows(order, 0, args.top)
            chrom, pos, ids = info.columns(idx)
            header = ["rank", "MRK", "chrom", "pos", "id", "M_Beta", "SD_Beta", pcol]
            rows = [[r + 1, int(col["MRK"][i]), chrom[r], pos[r], ids[r], col["M_Beta"][i],
                     col["SD_Beta"][i], ebp[i]] for r, i in enumerate(idx)]
            _add_top(report, "%s_cov%d" % (pcol, k), header, rows)
    if pred is not None:
        sec.add("<h3>Predicted covariates</h3>")
        for k in np.unique(pred["COVARIABLE"]):
            sel = pred["COVARIABLE"] == k
            pops = pred["POP"][sel]
            sec.add(_figure(report, plots.predicted_covariates(
                pops, pred["M_cov"][sel], pred["SD_cov"][sel], args.names,
                "covariate %d" % k), "Predicted covariate %d" % k,
                "Covariate %d per population: given values (squares) and predicted values "
                "with their SD." % k))
            sec.add(_table(["population", "M_cov", "SD_cov"],
                           [[args.names[p - 1], m, s if np.isfinite(s) else "given"]
                            for p, m, s in zip(pops, pred["M_cov"][sel], pred["SD_cov"][sel])]))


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
    _run_summary(report, runs, labels, _warnings(runs, labels))
    run = runs[0]
    _differentiation(report, run, info, args, calibration)
    _omega(report, run, args)
    _pi(report, run)
    _associations(report, run, info, args)
    _contrasts(report, run, info, args)
    top = report.section("top", "Top markers")
    top.add("<p>Each table lists the markers passing the threshold (q-value or Bayesian FDR "
            "&le; %g; BF &ge; 20 dB in the IS covariate mode), and at least the top %d; the "
            "whole lists are the <code>top_*.tsv</code> files beside this page.</p>"
            % (args.fdr, args.top))
    for name in report.top_tables:
        top.add("<h3>%s</h3>" % _esc(name) + _top_html(report, name, args.show))
    _chains(report, runs, labels)
    return report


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
    for name, (header, rows) in report.top_tables.items():
        path = os.path.join(out_dir, "top_%s.tsv" % name)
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
