#!/usr/bin/python3
"""The program's window as assistive technology sees it, through AT-SPI.
    a11y.py tree        one line per object: role, name, text, description and
                        the states focused, selected and invalid, tab-separated
    a11y.py focused     the line of the object that has the focus
    a11y.py where NAME  the centre of the first object named NAME, "x y" on
                        the screen; nothing when there is none
    a11y.py boxes REGEX the objects whose whole name or text matches REGEX,
                        one a line: the role, a tab, and the box on the screen,
                        "x y width height"
Run with Debian's /usr/bin/python3 (the GObject bindings)."""
import re
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

STATES = (
    ("focused", Atspi.StateType.FOCUSED),
    ("selected", Atspi.StateType.SELECTED),
    ("invalid", Atspi.StateType.INVALID_ENTRY),
)


def program():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "kelp":
            return app
    return None


def objects(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from objects(child)


def text_of(node):
    if "Text" not in node.get_interfaces():
        return ""
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def line(node):
    states = node.get_state_set()
    shown = [word for word, state in STATES if states.contains(state)]
    fields = [node.get_role_name(), node.get_name() or "", text_of(node), node.get_description() or "", " ".join(shown)]
    return "\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields)


def main():
    app = program()
    if app is None:
        return 1
    if sys.argv[1] == "tree":
        for node in objects(app):
            print(line(node))
    elif sys.argv[1] == "focused":
        for node in objects(app):
            if node.get_state_set().contains(Atspi.StateType.FOCUSED) and node.get_role_name() not in ("frame", "document web"):
                print(line(node))
    elif sys.argv[1] == "where":
        for node in objects(app):
            if node.get_name() == sys.argv[2]:
                box = node.get_extents(Atspi.CoordType.SCREEN)
                print(box.x + box.width // 2, box.y + box.height // 2)
                break
    elif sys.argv[1] == "boxes":
        for node in objects(app):
            if re.fullmatch(sys.argv[2], node.get_name() or "") or re.fullmatch(sys.argv[2], text_of(node)):
                box = node.get_extents(Atspi.CoordType.SCREEN)
                print(f"{node.get_role_name()}\t{box.x} {box.y} {box.width} {box.height}")
    return 0


sys.exit(main())
