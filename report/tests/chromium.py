"""Load a page in headless Chromium over the DevTools protocol and report what a
reader would see: console errors, uncaught exceptions, failed loads, the size of
every figure, and a full-page screenshot.

Uses Debian's chromium and python3-websocket; no display needed.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

import websocket

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--hide-scrollbars", "--remote-debugging-port=0",
    "--remote-allow-origins=*",
]

FIGURES_JS = """
JSON.stringify(Array.from(document.querySelectorAll('figure')).map(f => {
  const img = f.querySelector('img');
  const r = img ? img.getBoundingClientRect() : {width: 0, height: 0};
  return {alt: img ? img.alt : '', complete: img ? img.complete : false,
          naturalWidth: img ? img.naturalWidth : 0, naturalHeight: img ? img.naturalHeight : 0,
          width: r.width, height: r.height};
}))
"""


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class PageCheck:
    def __init__(self):
        self.errors = []         # console errors, exceptions, failed requests
        self.figures = []        # dicts of FIGURES_JS
        self.title = ""
        self.sections = []


def _wait_port(profile, proc, timeout):
    path = os.path.join(profile, "DevToolsActivePort")
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("chromium ended with status %d before it listened" % proc.returncode)
        if os.path.exists(path):
            with open(path) as f:
                first = f.readline().strip()
            if first:
                return int(first)
        time.sleep(0.1)
    raise RuntimeError("chromium did not open its DevTools port within %d s" % timeout)


def check_page(html_path, screenshot_path, width=1280, timeout=60):
    """Open html_path in headless Chromium; returns a PageCheck and writes a
    full-page PNG screenshot to screenshot_path."""
    exe = find_chromium()
    if exe is None:
        raise RuntimeError("chromium not found")
    profile = tempfile.mkdtemp(prefix="korvane-chromium-")
    proc = subprocess.Popen([exe, *CHROMIUM_FLAGS, "--user-data-dir=" + profile, "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port = _wait_port(profile, proc, timeout)
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10) as r:
            targets = json.load(r)
        page = next(t for t in targets if t.get("type") == "page")
        ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=timeout,
                                         suppress_origin=True)
        try:
            return _drive(ws, html_path, screenshot_path, width, timeout)
        finally:
            ws.close()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


def _drive(ws, html_path, screenshot_path, width, timeout):
    result = PageCheck()
    counter = [0]
    pending = {}

    def handle_event(msg):
        method = msg.get("method")
        params = msg.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            result.errors.append("console: " + " ".join(str(a.get("value", a.get("description")))
                                                        for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            result.errors.append("exception: " + params["exceptionDetails"].get("text", ""))
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            result.errors.append("log: " + params["entry"].get("text", ""))
        elif method == "Network.loadingFailed":
            result.errors.append("load failed: " + params.get("errorText", ""))
        return method

    def send(method, **params):
        counter[0] += 1
        ws.send(json.dumps({"id": counter[0], "method": method, "params": params}))
        end = time.time() + timeout
        while time.time() < end:
            msg = json.loads(ws.recv())
            if msg.get("id") == counter[0]:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            handle_event(msg)
            pending[msg.get("method")] = True
        raise RuntimeError("no answer to %s" % method)

    def wait_event(name):
        if pending.pop(name, False):
            return
        end = time.time() + timeout
        while time.time() < end:
            if handle_event(json.loads(ws.recv())) == name:
                return
        raise RuntimeError("no %s within %d s" % (name, timeout))

    for domain in ("Page", "Runtime", "Log", "Network"):
        send(domain + ".enable")
    send("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1,
         mobile=False)
    pending.clear()
    send("Page.navigate", url="file://" + os.path.abspath(html_path))
    wait_event("Page.loadEventFired")

    def evaluate(expr):
        r = send("Runtime.evaluate", expression=expr, returnByValue=True)
        return r["result"].get("value")

    result.figures = json.loads(evaluate(FIGURES_JS))
    result.title = evaluate("document.title")
    result.sections = json.loads(evaluate(
        "JSON.stringify(Array.from(document.querySelectorAll('section')).map(s => s.id))"))
    height = int(evaluate("Math.ceil(document.documentElement.scrollHeight)"))
    send("Emulation.setDeviceMetricsOverride", width=width, height=min(height, 16000),
         deviceScaleFactor=1, mobile=False)
    shot = send("Page.captureScreenshot", format="png", captureBeyondViewport=True)
    with open(screenshot_path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    # Events that arrived while the page settled.
    ws.settimeout(0.5)
    try:
        while True:
            handle_event(json.loads(ws.recv()))
    except (websocket.WebSocketTimeoutException, TimeoutError):
        pass
    return result
