#!/usr/bin/env python3
"""Whether the source files compiled together in one group keep their file-scope names apart.

  groups.py BUILD                 checks every library group of the build folder BUILD
  groups.py --object O GROUP.cpp  checks one group file and the object compiled from it
  --source SRC                    a folder the members' paths start in (default: src/, tools/)

A group (cmake/quillbay.cmake) is a generated file that includes its members, so their
file-scope names (static functions and variables, and those in an anonymous namespace) share
one translation unit. Two members that define the same name either fail to compile or, for
overloads of one name, quietly call each other's. The group's object carries line tables
and so the name and declaring file of each function and variable; this fails, naming the
group, the name and the members, where one name is declared with internal linkage by two
members in one scope (an overload set across files). A member's overload that no call takes
leaves no trace in the object; the groups are compiled with -Werror=unused-function for it,
which BUILD's check holds too. Macros and using-directives of a member, which reach the
members after it, are not checked. It needs llvm-dwarfdump.
"""

import argparse
import bisect
import json
import os
import re
import subprocess
import sys

MEMBER = re.compile(r'^#include "([^"]+)"', re.M)
# The dump's entry lines and the attribute lines clashes() reads, found by one scan of the
# whole dump: a Python loop over its lines took most of the check's time.
ENTRY = re.compile(r"^0x[0-9a-f]+:[ \t]+(DW_TAG_\w+)"
                   r"|^[ \t]+(DW_AT_(?:external|name|decl_file|decl_line|decl_column))[ \t]+\((.*)\)[ \t]*$", re.M)
ANONYMOUS = "(anonymous namespace)"


def members_of(group):
    with open(group, encoding="utf-8") as file:
        return MEMBER.findall(file.read())


def declarations(obj):
    """(tag, attributes) of the entries at file scope in obj's debug information."""
    dump = subprocess.run(["llvm-dwarfdump", "--debug-info", "--recurse-depth=1", obj], check=True,
                          capture_output=True, text=True).stdout
    entries, current = [], None
    for tag, attribute, value in ENTRY.findall(dump):
        if tag:
            current = (tag, {})
            entries.append(current)
        elif current:
            current[1][attribute] = value.strip('"')
    return entries


# Where blanked() has something to look at: a line's end, a directive's mark, a comment's
# start, a raw text's prefix and a quote; it steps from one to the next.
MARKS = re.compile(r"""[\n#"']|/(?=[/*])|R(?=")""")
CLOSES = {'"': re.compile(r'"|\\'), "'": re.compile(r"'|\\")}


def blanked(source):
    """source with its comments, literals and preprocessor lines turned to spaces, so that
    braces are only the code's and every character keeps its line and column."""
    pieces, kept, n = [], 0, len(source)

    def blank(start, stop):
        nonlocal kept
        pieces.append(source[kept:start])
        pieces.append(re.sub(r"[^\n]", " ", source[start:stop]))
        kept = stop

    i = 0
    while (mark := MARKS.search(source, i)):
        i = mark.start()
        c = source[i]
        if c == "\n":
            i += 1
            continue
        if c == "#":
            line_start = source.rfind("\n", 0, i) + 1
            if source[line_start:i].strip():
                i += 1
                continue
            stop = i
            while stop < n and not (source[stop] == "\n" and source[stop - 1] != "\\"):
                stop += 1
        elif c == "/" and source.startswith("//", i):
            stop = source.find("\n", i)
            stop = n if stop < 0 else stop
        elif c == "/":
            stop = source.find("*/", i + 2)
            stop = n if stop < 0 else stop + 2
        elif c == "R":
            if i and (source[i - 1].isalnum() or source[i - 1] == "_"):
                i += 1
                continue
            open_paren = source.find("(", i)
            delimiter = source[i + 2:open_paren]
            end = source.find(")" + delimiter + '"', open_paren)
            stop = n if end < 0 else end + len(delimiter) + 2
        else:
            if c == "'" and i and source[i - 1].isalnum():
                i += 1
                continue
            stop = i + 1
            while (close := CLOSES[c].search(source, stop)) and source[close.start()] == "\\":
                stop = close.start() + 2
            stop = close.start() + 1 if close else n + 1
        stop = min(stop, n)
        blank(i, stop)
        i = stop
    pieces.append(source[kept:])
    return "".join(pieces)


NAMESPACE = re.compile(r"\bnamespace\s*([\w:]*)\s*$")
CLASS = re.compile(r"\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)[^(){}=]*$")
LINKAGE = re.compile(r"\bextern\s*$")
QUALIFIER = re.compile(r"((?:\w+(?:<[^<>]*>)?::)+)")


class Scopes:
    """The namespaces and classes around each place of a source file."""

    def __init__(self, path):
        with open(path, encoding="utf-8", errors="replace") as file:
            source = file.read()
        code = self.code = blanked(source)
        self.line_offsets = [0] + [newline.end() for newline in re.finditer("\n", source)]
        self.events, stack, head_start = [(0, ())], [], 0
        for brace in re.finditer(r"[{};]", code):
            k, c = brace.start(), brace.group()
            if c == "{":
                head = code[head_start:k]
                if (match := NAMESPACE.search(head)):
                    stack.append(match.group(1) or ANONYMOUS)
                elif LINKAGE.search(head):
                    stack.append("")
                elif (match := CLASS.search(head)) and not re.search(r"\benum\b", head):
                    stack.append(match.group(1))
                else:
                    stack.append(None)  # a function's body, an initialiser, an enumeration
                self.events.append((k, tuple(stack)))
            elif c == "}" and stack:
                stack.pop()
                self.events.append((k, tuple(stack)))
            head_start = k + 1

    def qualifier(self, line, column):
        """The class that a definition at line and column names before its own name, as
        Grammar:: in Grammar::build, else ""."""
        start = (self.line_offsets[line - 1] if 0 < line <= len(self.line_offsets) else 0) + max(column - 1, 0)
        match = QUALIFIER.match(self.code, start)
        return re.sub(r"<[^<>]*>", "", match.group(1)) if match else ""

    def around(self, line, column):
        """The enclosing scopes' names at a line and column (from 1), or None inside a block."""
        if line < 1 or line > len(self.line_offsets):
            return None
        offset = self.line_offsets[line - 1] + max(column - 1, 0)
        stack = self.events[bisect.bisect_right(self.events, (offset, (chr(0x10FFFF),))) - 1][1]
        # An anonymous namespace's names are found in the one around it, as a static's are.
        return None if None in stack else tuple(part for part in stack if part and part != ANONYMOUS)


def plain_name(name):
    """A function's or variable's name without the template arguments of an instance."""
    if name.startswith("operator"):
        return name
    return name.split("<", 1)[0]


def clashes(group, obj, source_roots):
    """Lines "name: member, member" for each name that two members of group give internal linkage
    in one scope: overloads of one name across files, where a call may take the other's."""
    members = members_of(group)
    owners, scopes, member_of = {}, {}, {}
    for tag, attributes in declarations(obj):
        if tag not in ("DW_TAG_subprogram", "DW_TAG_variable") or "DW_AT_external" in attributes:
            continue
        declared_in = attributes.get("DW_AT_decl_file", "")
        # A few files declare the many entries: each is matched to a member once.
        if declared_in not in member_of:
            member_of[declared_in] = next((m for m in members if declared_in.endswith("/" + m)), None)
        member = member_of[declared_in]
        name = attributes.get("DW_AT_name")
        if member is None or not name or "DW_AT_decl_line" not in attributes:
            continue
        # The member as it is now: an object the compiler cache kept names the folder it
        # was first compiled in.
        if member not in scopes:
            found = [os.path.join(root, member) for root in source_roots if os.path.exists(os.path.join(root, member))]
            scopes[member] = Scopes(found[0] if found else declared_in)
        column = int(attributes.get("DW_AT_decl_column", "0"), 0)
        around = scopes[member].around(int(attributes["DW_AT_decl_line"], 0), column)
        if around is None:
            continue  # local to a function
        line = int(attributes["DW_AT_decl_line"], 0)
        qualified = scopes[member].qualifier(line, column) + plain_name(name)
        owners.setdefault("::".join(around + (qualified,)), set()).add(member)
    return [f"{name}: {', '.join(sorted(files))}" for name, files in sorted(owners.items()) if len(files) > 1]


def library_groups(build):
    """(group file, object) of every library group that the build folder compiles."""
    built = re.compile(r"^build (CMakeFiles/([^/]+)\.dir/unity/\2/([^/:]+\.cpp)\.o):", re.M)
    with open(os.path.join(build, "build.ninja"), encoding="utf-8") as file:
        rules = file.read()
    for obj, target, name in sorted(built.findall(rules)):
        obj = os.path.join(build, obj)
        if not target.endswith("-tests") and os.path.exists(obj):
            yield os.path.join(build, "unity", target, name), obj


def compiled_without_guard(build):
    """The library groups whose compile command lets an unused file-scope function pass."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as file:
        commands = json.load(file)
    return sorted(os.path.basename(entry["file"]) for entry in commands
                  if re.search(r"/unity/(?![^/]*-tests/)[^/]+/[^/]+\.cpp$", entry["file"])
                  and "-Werror=unused-function" not in entry["command"].split())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", help="build folder")
    parser.add_argument("--object", help="the object compiled from the one group given")
    parser.add_argument("group", nargs="?", help="the group file, with --object")
    parser.add_argument("--source", action="append",
                        help="a folder the members' paths start in (default: the clone's src/ and tools/)")
    args = parser.parse_args()
    clone = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    sources = args.source or [os.path.join(clone, "src"), os.path.join(clone, "tools")]
    if args.object:
        pairs = [(args.group or args.build, args.object)]
    elif args.build:
        pairs = list(library_groups(args.build))
    else:
        parser.error("a build folder, or --object and a group file")
    failed = False
    if not args.object:
        for name in compiled_without_guard(args.build):
            print(f"{name}: compiled without -Werror=unused-function")
            failed = True
    for group, obj in pairs:
        for line in clashes(group, obj, sources):
            print(f"{os.path.basename(group)}: {line}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
