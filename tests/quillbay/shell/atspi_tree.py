"""Prints what a screen reader reads of one application over the accessibility bus: one
line per element, its role name and its name with a tab between, depth first. The
application is the one of the process id given; nothing is printed while it is not listed.

    atspi_tree.py PID
"""

import sys

import pyatspi

MAX_DEPTH = 24
MAX_NODES = 4000


def walk(node, depth, lines):
    if node is None or depth > MAX_DEPTH or len(lines) >= MAX_NODES:
        return
    lines.append("%s\t%s" % (node.getRoleName(), node.name or ""))
    for index in range(node.childCount):
        walk(node.getChildAtIndex(index), depth + 1, lines)


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    lines = []
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is not None and application.get_process_id() == pid:
            walk(application, 0, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
