"""Helpers of the korvane workflow: configuration checks, chunk splitting, korvane runs,
Omega pooling and chain agreement, merging of the chunk tables, calibration.

What the workflow shares with korvane-report (the registry of korvane's tables, the
population map, the marker table, pool sizes, korvane's warnings) lives in the report's
package, korvane_report, in report/ beside workflow/: the same place in the source tree
and in an installation (PREFIX/share/korvane/workflow and PREFIX/share/korvane/report).
It goes first on the module path, so no other copy can stand in for it."""

import os
import sys

REPORT_LIB = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "report")
if not os.path.isfile(os.path.join(REPORT_LIB, "korvane_report", "__init__.py")):
    raise ImportError(f"the korvane_report package is missing from {REPORT_LIB} (it goes with the workflow: "
                      f"report/ of the source tree, PREFIX/share/korvane/report of an installation)")
if REPORT_LIB not in sys.path:
    sys.path.insert(0, REPORT_LIB)
