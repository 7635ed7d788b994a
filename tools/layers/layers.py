#!/usr/bin/env python3
"""The application's layers, read from the #include lines under src/quillbay/.

  layers.py [--root SRC]            fails, naming each line, when a file includes an area
                                    that is not below its own, when a file of an area's
                                    model/ folder includes a view/ folder, Qt, the view type
                                    or the kit, or when an area's model, rules, texts or
                                    decisions header reaches a view or Qt (docs/layers.md)
  layers.py --figures [--root SRC]  prints how the areas import one another

SRC is the folder holding quillbay/ (default: the clone's src/). A file's area is its
first folder below quillbay/; the files beside main.cpp are the entry. Within a screen
area, model/ holds state, rules and texts, and view/ the views and windows fed by them.
"""

import argparse
import os
import re
import sys

# Bottom first. An area may include the areas of the layers below its own and the areas
# listed before it in its own layer.
LAYERS = [
    ("kit", ["design"]),
    ("base", ["program", "store"]),
    ("areas", ["ai", "panel", "recording", "dictation", "note", "library", "onboarding", "updates", "island",
               "settings", "people"]),
    ("shell", ["shell"]),
    ("harnesses", ["harness", "checks"]),
    ("entry", ["entry"]),
]

RANK = {area: rank for rank, area in enumerate(area for _, areas in LAYERS for area in areas)}
HARNESSES = {"harness", "checks"}
ABOVE_HARNESSES = {"shell", "harness", "checks", "entry"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"quillbay/([^"]+)"', re.M)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
# The headers of an area's state and rules, which hold no view (STYLE.md's role files).
ROLE_HEADER = re.compile(r"-(model|rules|texts|decisions)\.hpp$")


def area_of(relative):
    """The area of a path below quillbay/."""
    parts = relative.split("/")
    return "entry" if len(parts) == 1 else parts[0]


def in_models(relative):
    """Whether a path below quillbay/ lies in an area's model/ folder."""
    parts = relative.split("/")
    return len(parts) > 2 and parts[1] == "model"


def in_views(relative):
    parts = relative.split("/")
    return len(parts) > 2 and parts[1] == "view"


def includes(root):
    """(file, line number, area, included path, included area) for every include of quillbay/."""
    top = os.path.join(root, "quillbay")
    found = []
    for folder, _, names in os.walk(top):
        for name in sorted(names):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, top).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for match in INCLUDE.finditer(text):
                line = text.count("\n", 0, match.start(1)) + 1
                target = match.group(1)
                found.append((relative, line, area_of(relative), target, area_of(target)))
    return found


def upward(found):
    """The includes that reach an area not below the includer's, and those of unknown areas."""
    bad = []
    for relative, line, area, target, target_area in found:
        if in_models(relative) and in_views(target):
            bad.append((relative, line, target, "the views are above the models"))
            continue
        if area == target_area:
            continue
        if area not in RANK or target_area not in RANK:
            bad.append((relative, line, target, "an area missing from the layers"))
        elif RANK[target_area] > RANK[area]:
            bad.append((relative, line, target, f"{target_area} is above {area}"))
    return bad


def view_reached(root, header):
    """The first include path from header (below quillbay/) to Qt, the view type or the design
    kit, or none. Follows our own headers below quillbay/ and platform/ui/."""
    start = "quillbay/" + header
    parents = {start: None}
    queue = [start]
    while queue:
        current = queue.pop(0)
        try:
            with open(os.path.join(root, current), encoding="utf-8", errors="replace") as source:
                text = source.read()
        except OSError:
            continue
        for match in ANY_INCLUDE.finditer(text):
            bracket, target = match.groups()
            if (bracket == "<" and target.startswith("Q")) or target == "platform/ui/view.hpp" or \
                    target.startswith("quillbay/design/"):
                chain = [target, current]
                while parents[chain[-1]] is not None:
                    chain.append(parents[chain[-1]])
                return list(reversed(chain))
            if bracket == '"' and target.startswith(("quillbay/", "platform/ui/")) and target not in parents:
                parents[target] = current
                queue.append(target)
    return None


def model_includes(root):
    """(file, line, target) for each include of Qt, the view type or the kit by a source file
    of a model/ folder (its headers are followed by role_views)."""
    top = os.path.join(root, "quillbay")
    found = []
    for folder, _, names in os.walk(top):
        for name in sorted(names):
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, top).replace(os.sep, "/")
            if not in_models(relative) or not name.endswith(".cpp"):
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for match in ANY_INCLUDE.finditer(text):
                bracket, target = match.groups()
                if (bracket == "<" and target.startswith("Q")) or target == "platform/ui/view.hpp" or \
                        target.startswith("quillbay/design/"):
                    found.append((relative, text.count("\n", 0, match.start(2)) + 1, target))
    return found


def role_views(root):
    """(header, chain) for every role header, and every header of a model/ folder, that reaches
    a view."""
    top = os.path.join(root, "quillbay")
    headers = sorted(relative for relative in (
        os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/")
        for folder, _, names in os.walk(top) for name in names)
        if ROLE_HEADER.search(relative) or (in_models(relative) and relative.endswith(".hpp")))
    reached = []
    for header in headers:
        if area_of(header) == "design":
            continue
        chain = view_reached(root, header)
        if chain:
            reached.append((header, chain))
    return reached


def cycles(pairs, areas):
    """The areas that lie on a cycle of imports (Tarjan's strongly connected components)."""
    graph = {area: sorted(b for a, b in pairs if a == area) for area in areas}
    index, low, stack, on_stack, cyclic = {}, {}, [], set(), set()
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in graph[node]:
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                cyclic.update(component)

    for area in areas:
        if area not in index:
            visit(area)
    return sorted(cyclic)


def figures(found):
    areas = sorted(({f[2] for f in found} | {f[4] for f in found}) - {"entry"})
    pairs = {(f[2], f[4]) for f in found if f[2] != f[4] and f[2] != "entry" and f[4] != "entry"}
    harness_includes = [f for f in found if f[4] in HARNESSES and f[2] not in ABOVE_HARNESSES]
    kit_includes = [f for f in found if f[2] == "design" and f[4] != "design"]
    print(f"areas: {len(areas)}")
    print(f"ordered pairs of areas where one includes the other: {len(pairs)} of {len(areas) * (len(areas) - 1)}")
    print(f"  from shell, harness and checks: {sum(1 for a, _ in pairs if a in ABOVE_HARNESSES)}")
    print(f"  from the areas below the shell: {sum(1 for a, _ in pairs if a not in ABOVE_HARNESSES)}")
    print(f"  into the design kit: {sum(1 for a, b in pairs if b == 'design' and a not in ABOVE_HARNESSES)}")
    print(f"  others: {sum(1 for a, b in pairs if a not in ABOVE_HARNESSES and b != 'design')}")
    on_cycles = cycles(pairs, areas)
    print(f"areas in cycles: {len(on_cycles)}" + (f" ({', '.join(on_cycles)})" if on_cycles else ""))
    print(f"includes of harness/ or checks/ outside the shell, harnesses and checks: {len(harness_includes)}")
    print(f"includes of an area from the design kit: {len(kit_includes)}")
    print(f"includes of an area not below the includer's: {len(upward(found))}")


def main():
    default_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=default_root, help="the folder holding quillbay/")
    parser.add_argument("--figures", action="store_true", help="print the figures instead of checking")
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.root, "quillbay")):
        print(f"no quillbay/ under {args.root}", file=sys.stderr)
        return 2
    found = includes(args.root)
    if args.figures:
        figures(found)
        return 0
    bad = upward(found)
    for relative, line, target, why in bad:
        print(f"quillbay/{relative}:{line}: includes quillbay/{target}: {why}")
    modelish = model_includes(args.root)
    for relative, line, target in modelish:
        print(f"quillbay/{relative}:{line}: includes {target}: a model includes no view")
    viewish = role_views(args.root)
    for header, chain in viewish:
        print(f"quillbay/{header}: a model, rules or texts header reaches a view: {' -> '.join(chain[1:])}")
    if bad or modelish or viewish:
        print(f"{len(bad) + len(modelish) + len(viewish)} includes break the layers (docs/layers.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
