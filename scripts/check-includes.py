#!/usr/bin/env python3
"""Checks two rules of the include graph of the client library and exits non-zero on a breach.

1. Only the export files (interface/exports_*.cpp), the session calls and the library load include
   the data-service folders; the rest of interface/, session/, core/ and platform/ stay below them.
2. No include circle at file level runs between interface/ and session/: a file (its header and
   source taken together) never reaches itself through files of both folders.

Usage: check-includes.py [source root]  (default: the folder above this script)
"""
import os
import re
import sys

DATA_SERVICE_DIRS = ("requests", "reports", "quotes", "intraday", "news")
LOWER_DIRS = ("platform", "core", "session", "interface")
CIRCLE_DIRS = ("interface", "session")
ALLOWED_DATA_INCLUDERS = re.compile(r"^interface/(exports_[a-z0-9_]+\.cpp|session_calls\.cpp|library_load\.cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def sources(root, dirs):
    for top in dirs:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/")


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as handle:
        return INCLUDE.findall(handle.read())


def data_service_breaches(root):
    breaches = []
    for path in sources(root, LOWER_DIRS):
        if ALLOWED_DATA_INCLUDERS.match(path):
            continue
        for target in includes(root, path):
            if target.split("/", 1)[0] in DATA_SERVICE_DIRS:
                breaches.append("%s includes %s" % (path, target))
    return breaches


def module(path):
    return os.path.splitext(path)[0]


def include_circles(root):
    graph = {}
    for path in sources(root, CIRCLE_DIRS):
        edges = graph.setdefault(module(path), set())
        for target in includes(root, path):
            if target.split("/", 1)[0] in CIRCLE_DIRS and module(target) != module(path):
                edges.add(module(target))
    # Strongly connected components (Tarjan); a component with files of both folders is a circle.
    index, low, on_stack, stack, circles = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(graph.get(node, ())):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            folders = {member.split("/", 1)[0] for member in component}
            if len(component) > 1 and len(folders) > 1:
                circles.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return circles


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    failed = False
    for breach in data_service_breaches(root):
        print("data-service include outside the export files: " + breach)
        failed = True
    for circle in include_circles(root):
        print("include circle: " + " -> ".join(circle))
        failed = True
    if not failed:
        print("include rules hold")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
