"""Helpers of the korvane workflow: configuration checks, chunk splitting, korvane runs,
Omega pooling and chain agreement, merging of the chunk tables, calibration, and whether
a run is alive in a directory (runlock)."""
