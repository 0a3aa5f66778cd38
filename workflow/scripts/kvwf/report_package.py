"""The korvane_report package (the FMD distance, readers of korvane's tables), found
beside the workflow: report/ of the source tree, or share/korvane-report of an
installation (the workflow being in share/korvane/workflow)."""

import importlib
import os
import sys

WORKFLOW = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLACES = [os.path.join(os.path.dirname(WORKFLOW), "report"),
          os.path.join(os.path.dirname(os.path.dirname(WORKFLOW)), "korvane-report")]


def import_report(module):
    """korvane_report.<module>; ImportError names the places searched."""
    for place in PLACES:
        if os.path.isdir(os.path.join(place, "korvane_report")) and place not in sys.path:
            sys.path.append(place)
    try:
        return importlib.import_module(f"korvane_report.{module}")
    except ImportError as e:
        raise ImportError(f"the korvane_report package was not found in {' or '.join(PLACES)} ({e})") from None
