#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Prints, as JSON, what a screen reader sees of the program with the process
# id given: every accessible object, with the window it is in, its role,
# name, description and states, read over AT-SPI.
import json
import sys
import time

import pyatspi


def application(pid, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        time.sleep(0.2)
    return None


def walk(node, window, out, depth=0):
    if node is None or depth > 40:
        return
    role = node.getRoleName()
    if depth == 1:
        window = node.name
    states = sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
    out.append({"window": window, "role": role, "name": node.name or "",
                "description": node.description or "", "states": states})
    for child in node:
        walk(child, window, out, depth + 1)


def main():
    pid = int(sys.argv[1])
    app = application(pid, 20)
    if app is None:
        print(json.dumps({"error": "application not on the accessibility bus"}))
        return 1
    out = []
    walk(app, "", out)
    print(json.dumps(out, ensure_ascii=False))
    return 0


sys.exit(main())
