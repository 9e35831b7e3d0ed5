#!/usr/bin/python3
"""Reads the panel of process PID as a screen reader does, through AT-SPI.

Prints the port selector and what lies under it, one "role|name|states" line each. With
--pick NAME it then picks that entry of the selector's list through its action.
"""
import argparse
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid:
                return app
        time.sleep(0.1)
    sys.exit(f"no application of pid {pid} on the accessibility bus")


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def line(node):
    states = node.get_state_set()
    shown = [s for s in ("editable", "selected") if states.contains(getattr(Atspi.StateType, s.upper()))]
    return f"{node.get_role_name()}|{node.get_name()}|{','.join(shown)}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--pick")
    args = parser.parse_args()

    app = application(args.pid, 20)
    selectors = [n for n in walk(app) if n.get_name() == "Serial port" and
                 n.get_role() != Atspi.Role.TEXT]
    if len(selectors) != 1:
        sys.exit(f"{len(selectors)} selectors named 'Serial port': "
                 + ", ".join(line(n) for n in selectors))
    selector = selectors[0]
    for node in walk(selector):
        print(line(node))
    if args.pick:
        entries = [n for n in walk(selector) if n.get_role() == Atspi.Role.LIST_ITEM and
                   n.get_name() == args.pick]
        if len(entries) != 1 or entries[0].get_n_actions() < 1:
            sys.exit(f"no entry {args.pick} to pick")
        entry = entries[0]
        names = [entry.get_action_name(i) for i in range(entry.get_n_actions())]
        press = names.index("Press") if "Press" in names else 0
        if not entry.do_action(press):
            sys.exit(f"picking {args.pick} failed; actions {names}")
        print(f"picked|{args.pick}|")


if __name__ == "__main__":
    main()
