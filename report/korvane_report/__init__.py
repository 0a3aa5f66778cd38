"""korvane_report: read korvane's output tables and turn them into one HTML page.

Modules:
  tables  -- readers of korvane's tables, of the workflow's merged tables, of the
             marker table, the population-name file and the run log
  fmd     -- distance between two covariance matrices (Omega of two chains)
  stats   -- q-values, Bayesian FDR, genomic inflation, Manhattan coordinates
  chains  -- agreement of several chains run on the same data
  plots   -- the figures
  page    -- the HTML page and the top-marker tables
  cli     -- the korvane-report command line
"""

__version__ = "1.0"
