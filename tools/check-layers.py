#!/usr/bin/env python3
"""Checks the layering of Korvelin's sources through their quoted includes.

    tools/check-layers.py [SRC_DIR]

Each file belongs to the layer of its first folder under src (main.cpp, directly under
src, sits on top). A file may include its own layer and lower ones, never a higher layer
or a sibling; device and audio are siblings, and so are effects and update. No file of
src includes a Korvelin file outside src, and no files include each other in a circle.
Every problem is printed as FILE:LINE: text; the exit code is 1 when there is one.
"""

import os
import re
import sys

# Lowest first; equal ranks are siblings.
LAYERS = {
    "core": 0,
    "device": 1,
    "audio": 1,
    "effects": 2,
    "update": 2,
    "server": 3,
    "app": 4,
}
TOP = "main"  # files directly under src
TOP_RANK = max(LAYERS.values()) + 1

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def source_files(root, skip=()):
    """Source files under root, as paths relative to it, in a stable order."""
    found = []
    for folder, dirs, files in os.walk(root):
        # Build trees hold generated copies of the sources; they are not Korvelin's files.
        dirs[:] = sorted(
            d
            for d in dirs
            if not d.startswith(".")
            and os.path.join(folder, d) not in skip
            and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))
        )
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return found


def layer_of(path):
    """Layer name of a path relative to src."""
    parts = path.split(os.sep)
    return TOP if len(parts) == 1 else parts[0]


def rank_of(layer):
    return TOP_RANK if layer == TOP else LAYERS[layer]


class Checker:
    def __init__(self, src):
        self.src = os.path.abspath(src)
        self.repo = os.path.dirname(self.src)
        self.files = source_files(self.src)
        self.known = set(self.files)
        # Korvelin's files outside src (tools, tests, bench), by every path suffix they
        # could be included with.
        self.outside = {}
        for path in source_files(self.repo, skip=(self.src,)):
            parts = path.split(os.sep)
            for i in range(len(parts)):
                self.outside.setdefault(os.sep.join(parts[i:]), path)
        self.problems = []

    def resolve(self, includer, name):
        """('src', path relative to src), ('outside', path relative to the repository)
        or None for a header that is not Korvelin's."""
        name = os.path.normpath(name)
        here = os.path.dirname(includer)
        for candidate in (os.path.normpath(os.path.join(here, name)), name):
            if candidate in self.known:
                return "src", candidate
            # A header generated at build time from a template beside it.
            if candidate + ".in" in self.known:
                return "src", candidate + ".in"
        if name in self.outside:
            return "outside", self.outside[name]
        return None

    def report(self, path, line, text):
        self.problems.append((path, line, text))

    def run(self):
        graph = {}
        for path in self.files:
            layer = layer_of(path)
            if layer != TOP and layer not in LAYERS:
                self.report("src/" + path, 1, "folder '%s' belongs to no layer" % layer)
                continue
            edges = graph.setdefault(path, [])
            with open(os.path.join(self.src, path), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for number, text in enumerate(lines, 1):
                match = INCLUDE.match(text)
                if not match:
                    continue
                name = match.group(1)
                target = self.resolve(path, name)
                if target is None:
                    continue
                kind, where = target
                if kind == "outside":
                    self.report(
                        "src/" + path,
                        number,
                        '%s includes "%s" from outside src (%s)' % (layer, name, where),
                    )
                    continue
                edges.append((where, number))
                self.check_layers(path, number, layer, name, layer_of(where))
        self.check_cycles(graph)
        return self.problems

    def check_layers(self, path, number, layer, name, other):
        if other == layer:
            return
        if other != TOP and other not in LAYERS:
            return  # reported with its own file
        mine, theirs = rank_of(layer), rank_of(other)
        if theirs > mine:
            what = "the higher layer " + other
        elif theirs == mine:
            what = "the sibling layer " + other
        else:
            return
        self.report("src/" + path, number, '%s includes "%s" of %s' % (layer, name, what))

    def check_cycles(self, graph):
        # Depth-first search: an include of a file that is still on the search path closes
        # a circle. Every circle found is reported once, starting at its first file.
        state = {}  # absent: not seen; 1: on the path; 2: done
        stack = []  # the search path
        lines = []  # lines[i]: line of stack[i] that includes stack[i + 1]
        seen = set()

        def visit(node):
            state[node] = 1
            stack.append(node)
            for target, number in graph.get(node, []):
                if state.get(target) == 1:
                    start = stack.index(target)
                    steps = list(zip(stack[start:], lines[start:] + [number]))
                    first = min(range(len(steps)), key=lambda i: steps[i][0])
                    steps = steps[first:] + steps[:first]
                    key = tuple(steps)
                    if key not in seen:
                        seen.add(key)
                        self.report_cycle(steps)
                elif target not in state:
                    lines.append(number)
                    visit(target)
                    lines.pop()
            stack.pop()
            state[node] = 2

        for node in sorted(graph):
            if node not in state:
                visit(node)

    def report_cycle(self, steps):
        # steps: (file, line) pairs, each file including the next one there; the last one
        # includes the first.
        chain = " -> ".join("src/%s:%d" % step for step in steps)
        file, line = steps[0]
        self.report("src/" + file, line, "include cycle: %s -> src/%s" % (chain, file))


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(here), "src")
    if not os.path.isdir(src):
        print("check-layers: no folder %s" % src, file=sys.stderr)
        return 2
    checker = Checker(src)
    problems = checker.run()
    for path, line, text in sorted(problems):
        print("%s:%d: %s" % (path, line, text))
    if problems:
        print("check-layers: %d problem(s) in %d files" % (len(problems), len(checker.files)),
              file=sys.stderr)
        return 1
    print("check-layers: %d files, layers respected" % len(checker.files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
