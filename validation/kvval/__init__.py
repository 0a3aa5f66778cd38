"""korvane's published validation: simulated data with known truth, korvane in each
mode and a per-marker Fst scan as the baseline, scored against the truth.

Run it with validation/run.sh [--quick]; `python3 -m kvval --help` lists the options.
"""
