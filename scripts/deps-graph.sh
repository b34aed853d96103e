#!/usr/bin/env bash
# Prints the link graph of the project's libraries (from CMake's --graphviz
# output), one "library -> dependencies" line each, and checks that every
# arrow points down the layer order of the top-level CMakeLists.txt, that
# every project include stays within what its library links to, and that no
# two units (a header and its .cpp) include each other.
#
#   scripts/deps-graph.sh [build folder]   (default: build/asan)
#
# Exit status 1 when one of these does not hold.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/asan}"
[ -f "$BUILD/CMakeCache.txt" ] || { echo "deps-graph: no configured build in $BUILD" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$BUILD/CMakeGraphVizOptions.cmake" <<'OPTIONS'
set(GRAPHVIZ_EXECUTABLES FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "velmora_options;velmora_test_support;.*_test;.*_fuzz;xlsdump")
OPTIONS
(cd "$BUILD" && cmake --graphviz="$work/deps.dot" . >/dev/null)

# The layer order: the folders of velmora_add_folders(src ...), as libraries.
order="$(sed -n '/^velmora_add_folders(src/,/)/p' "$ROOT/CMakeLists.txt" |
         sed -e 's/velmora_add_folders(src//' -e 's/)//' | tr -s ' \n' '\n' | grep -v '^$')"

python3 - "$work/deps.dot" "$ROOT" $order <<'PY'
import os, re, sys
dot, root, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
# Each folder's library names, from its CMakeLists.txt.
level = {}
for i, folder in enumerate(folders):
    text = open(os.path.join(root, "src", folder, "CMakeLists.txt")).read()
    for name in re.findall(r"velmora_add_library\(\s*(\w+)", text):
        level[name] = i
src = open(dot).read()
nodes = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', src))
edges = {}
for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', src):
    edges.setdefault(nodes[a], set()).add(nodes[b])
bad = []
for lib in sorted(level, key=lambda n: (level[n], n)):
    deps = sorted(d for d in edges.get(lib, ()) if d in level)
    print(f"{lib} -> {', '.join(deps)}" if deps else lib)
    bad += [f"{lib} -> {d}" for d in deps if level[d] >= level[lib]]

# Every #include of a project header names the file's own folder or one that
# its library reaches through its links.
def reach(lib, seen=None):
    seen = set() if seen is None else seen
    for d in edges.get(lib, ()):
        if d in level and d not in seen:
            seen.add(d)
            reach(d, seen)
    return seen
folder_lib = {}
for folder in folders:
    text = open(os.path.join(root, "src", folder, "CMakeLists.txt")).read()
    folder_lib[folder] = re.findall(r"velmora_add_library\(\s*(\w+)", text)[0]
def owner(path):
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best
includes = {}
for folder in folders:
    base = os.path.join(root, "src", folder)
    for dirpath, _, files in os.walk(base):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), os.path.join(root, "src"))
            if owner(rel) != folder:
                continue
            lib = folder_lib[folder]
            allowed = reach(lib) | {lib}
            for inc in re.findall(r'^#include "([^"]+)"', open(os.path.join(dirpath, name)).read(), re.M):
                includes.setdefault(rel, set()).add(inc)
                target = owner(inc)
                if target is not None and folder_lib[target] not in allowed:
                    bad.append(f"src/{rel} includes {inc}")
# No two units (a header and its .cpp) include each other.
units = {}
for path, incs in includes.items():
    unit = os.path.splitext(path)[0]
    units.setdefault(unit, set()).update(os.path.splitext(i)[0] for i in incs)
for a, used in sorted(units.items()):
    for b in sorted(used):
        if a < b and a in units.get(b, ()):
            bad.append(f"src/{a} and src/{b} include each other")
if bad:
    print("Dependencies that break the layer order:", *bad, sep="\n  ", file=sys.stderr)
    sys.exit(1)
PY
