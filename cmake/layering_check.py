#!/usr/bin/env python3
"""Checks that the source areas respect their declared dependencies.

An area is a folder of src/ declared with kavro_add_area. A file of an area may
include headers of its own area and of the areas it depends on (directly or
through them); files in ui/ may also use the style area; tests may also use the
testing area, and the testing area may use everything. Core areas (those not
declared UI) may neither include Qt Widgets headers nor link Qt Widgets.
"""
import argparse
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
WIDGET_MODULES = ("QtWidgets", "QtMultimediaWidgets", "QtSvgWidgets", "QtOpenGLWidgets")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def closure(areas, name, seen=None):
    seen = set() if seen is None else seen
    for dep in areas.get(name, {}).get("depends", []):
        if dep not in seen:
            seen.add(dep)
            closure(areas, dep, seen)
    return seen


def widget_headers(include_roots):
    names = set()
    for root in include_roots:
        for module in WIDGET_MODULES:
            folder = os.path.join(root, module)
            if os.path.isdir(folder):
                names.update(os.listdir(folder))
    return names


def check(src, manifest, include_roots):
    areas = manifest["areas"]
    widget_names = widget_headers(include_roots)
    problems = []

    for name, area in sorted(areas.items()):
        links = area.get("links", "")
        deps = closure(areas, name)
        if not area.get("ui") and name != "testing":
            if "Widgets" in links:
                problems.append(f"core target kavro_{name} links Qt Widgets")
            ui_deps = sorted(d for d in deps if areas.get(d, {}).get("ui"))
            if ui_deps:
                problems.append(f"core target kavro_{name} depends on user-interface area(s) {', '.join(ui_deps)}")

    for name, area in sorted(areas.items()):
        folder = os.path.join(src, name)
        if not os.path.isdir(folder):
            continue
        own = {name} | closure(areas, name)
        style = ({"style"} | closure(areas, "style")) if "style" in areas else set()
        for dirpath, dirnames, filenames in os.walk(folder):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, folder).split(os.sep)
            in_tests = rel_dir[0] == "tests"
            in_ui = rel_dir[0] == "ui" or (in_tests and len(rel_dir) > 1 and rel_dir[1] == "ui")
            if name == "testing":
                allowed = set(areas)
            else:
                allowed = set(own)
                if in_ui or area.get("ui"):
                    allowed |= style
                if in_tests:
                    allowed |= {"testing"}
            core_file = not area.get("ui") and not in_ui and name != "testing" and not in_tests
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, filename)
                shown = os.path.relpath(path, os.path.dirname(src))
                with open(path, encoding="utf-8", errors="replace") as handle:
                    for number, line in enumerate(handle, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        header = match.group(1)
                        first = header.split("/", 1)[0]
                        if "/" in header and first in areas and first not in allowed:
                            problems.append(f"{shown}:{number} includes {header}, but area '{name}' does not depend on '{first}'")
                        if core_file and (first in WIDGET_MODULES or header in widget_names):
                            problems.append(f"{shown}:{number} includes the Qt Widgets header {header} in core area '{name}'")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--src", required=True)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--qt-include", action="append", default=[])
    parser.add_argument("--expect", help="file listing the exact violations expected (one a line)")
    args = parser.parse_args()

    with open(args.manifest, encoding="utf-8") as handle:
        manifest = json.load(handle)
    problems = check(os.path.abspath(args.src), manifest, args.qt_include)
    for problem in problems:
        print("layering violation:", problem)

    if args.expect:
        with open(args.expect, encoding="utf-8") as handle:
            expected = [line.strip() for line in handle if line.strip()]
        missing = [e for e in expected if e not in problems]
        extra = [p for p in problems if p not in expected]
        for e in missing:
            print("expected but not reported:", e)
        for p in extra:
            print("reported but not expected:", p)
        ok = not missing and not extra
        print("layering check caught every planted violation" if ok else "layering check missed or invented violations")
        return 0 if ok else 1

    if not problems:
        print(f"layering check: {len(manifest['areas'])} areas respect their dependencies")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
