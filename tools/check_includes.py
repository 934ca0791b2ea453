#!/usr/bin/env python3
"""Checks the include structure of the source tree.

Fails (exit status 1, listing every offender) when
  * a public header (<pkg>/include/...) includes a private header of its
    package (one that lives under <pkg>/src/),
  * a package includes a header of a package above it in the layer order,
    or a platform package includes any of the layered packages,
  * modules include each other in a cycle. A module is one subsystem folder
    of a package: <pkg>/src/<folder> for private files, <pkg>/include/<pkg>
    its source(s) (see module_of); a header and its source may sit in
    different places and still be one module.

Usage: tools/check_includes.py [root]   (default: the tree this script is in)

A knot of modules that depend on each other by design can be accepted by
listing its modules, comma-separated, on one line of
tools/include_cycles_allowed.txt (# starts a comment); it is then reported
but does not fail the check.
"""

import os
import re
import sys

# Lowest first: a package may include only itself, packages earlier in this
# list and platform packages. Packages on one rank may not include each other.
LAYERS = [
    ["tessra_core"],
    ["tessra_nn"],
    ["corrin_quant"],
    ["corrin_core"],
    ["corrin_mcp", "corrin_vision", "corrin_audio"],
    ["corrin_sdk"],
    ["zorel"],
    ["zorel_cloud_sdk"],
    ["tamsin_agent"],
    ["tamsin_agent_shell"],
    ["zorel_zorel_lib"],
    ["zorel_zorel"],
]
RANK = {pkg: i for i, names in enumerate(LAYERS) for pkg in names}

# Quoted includes, and includes in angle brackets: packages may name another
# package's (or their own) public headers either way.
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc")
SKIP_DIRS = {".git", "build", "node_modules", "third_party"}


def find_packages(root):
    """name -> (directory, kind) for every layered and platform package."""
    pkgs = {}
    for name in RANK:
        d = os.path.join(root, name)
        if os.path.isdir(d):
            pkgs[name] = (d, "layered")
    plat = os.path.join(root, "platform")
    if os.path.isdir(plat):
        for name in sorted(os.listdir(plat)):
            d = os.path.join(plat, name)
            if os.path.isdir(d):
                pkgs[name] = (d, "platform")
    return pkgs


def walk_sources(pkg_dir):
    for dirpath, dirnames, filenames in os.walk(pkg_dir):
        dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build")]
        for f in filenames:
            if f.endswith(SOURCE_EXT):
                yield os.path.join(dirpath, f)


def module_of(path, pkg_name, pkg_dir, first_include=None):
    """The module a file belongs to, or None outside include/ and src/.

    A module is a header and its sources: a header is named by its path below
    include/<pkg>/ or src/ without the extension; a source whose first include
    is a header of the same file stem (its own header) belongs to that header's
    module, any other source is a module of its own."""
    rel = os.path.relpath(path, pkg_dir).split(os.sep)
    if rel[0] == "src":
        key = "/".join(rel[1:])
    elif rel[0] == "include" and len(rel) >= 3:
        key = "/".join(rel[2:])
    else:
        return None
    stem = os.path.splitext(key)[0]
    # The instruction-set variants of a module (x_avx2.cpp, x_avx512.cpp, and
    # their headers, possibly in a simd/ subfolder) belong to module x.
    stem = re.sub(r"_(avx2|avx512)$", "", stem)
    parts = stem.split("/")
    if len(parts) > 1 and parts[-2] == "simd":
        stem = "/".join(parts[:-2] + parts[-1:])
    if not path.endswith((".h", ".hpp")) and first_include:
        own = first_include.split("/", 1)[1] if first_include.startswith(pkg_name + "/") else first_include
        if os.path.basename(os.path.splitext(own)[0]) == os.path.basename(stem):
            stem = os.path.splitext(own)[0]
    return pkg_name + ":" + stem


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    pkgs = find_packages(root)
    # include prefix (first path component of a public include) -> package
    prefix_owner = {}
    for name, (d, _) in pkgs.items():
        inc = os.path.join(d, "include")
        if os.path.isdir(inc):
            for top in os.listdir(inc):
                prefix_owner[top] = name

    public_private = []
    upward = []
    edges = {}  # module -> {module: example "file -> include"}

    for name, (pkg_dir, kind) in sorted(pkgs.items()):
        src_dir = os.path.join(pkg_dir, "src")
        inc_dir = os.path.join(pkg_dir, "include")
        for path in walk_sources(pkg_dir):
            rel_file = os.path.relpath(path, root)
            in_public = os.path.commonpath([path, inc_dir]) == inc_dir if os.path.isdir(inc_dir) else False
            with open(path, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            includes = project_includes(text, prefix_owner, pkgs)
            here = module_of(path, name, pkg_dir, includes[0] if includes else None)
            for inc in includes:
                top = inc.split("/")[0]
                owner = prefix_owner.get(top)
                target = None
                if owner is not None:
                    target_path = os.path.join(pkgs[owner][0], "include", inc)
                    if owner != name:
                        okind = pkgs[owner][1]
                        bad = False
                        if kind == "platform":
                            bad = okind != "platform"
                        elif okind == "layered" and RANK[owner] >= RANK[name]:
                            bad = True
                        if bad:
                            upward.append(f"{rel_file}: includes {inc} of {owner}")
                        continue
                    target = target_path
                else:
                    private = os.path.join(src_dir, inc)
                    if os.path.isfile(private):
                        target = private
                        if in_public:
                            public_private.append(f"{rel_file}: includes private {inc}")
                    elif os.path.isfile(os.path.join(os.path.dirname(path), inc)):
                        target = os.path.join(os.path.dirname(path), inc)
                        if in_public and os.path.commonpath([target, src_dir]) == src_dir:
                            public_private.append(f"{rel_file}: includes private {inc}")
                if target is None or here is None:
                    continue
                there = module_of(target, name, pkg_dir)
                if there is None or there == here:
                    continue
                edges.setdefault(here, {}).setdefault(there, f"{rel_file} -> {inc}")

    cycles = find_cycles(edges)
    allowed = load_allowed(os.path.join(root, "tools", "include_cycles_allowed.txt"))
    accepted = [c for c in cycles if frozenset(c[1]) in allowed]
    cycles = [c for c in cycles if frozenset(c[1]) not in allowed]
    for cyc, members in accepted:
        print("accepted include knot: " + ", ".join(members))

    for title, items in (("public header includes private header", public_private),
                         ("include of a higher package", upward)):
        for item in items:
            print(f"{title}: {item}")
    for cyc, members in cycles:
        print("include cycle: " + " -> ".join(cyc + [cyc[0]]))
        if len(members) > len(cyc):
            print("    (modules in this knot: " + ", ".join(members) + ")")
        for a, b in zip(cyc, cyc[1:] + [cyc[0]]):
            print(f"    {edges[a][b]}")
    print(f"public-including-private: {len(public_private)}, upward: {len(upward)}, "
          f"cycles: {len(cycles)}")
    return 1 if (public_private or upward or cycles) else 0


def project_includes(text, prefix_owner, pkgs):
    """The includes of one file that may name files of this tree, in order.

    Quoted ones all may; one in angle brackets only when it names a public
    header of a package (anything else is a system or library header)."""
    found = []
    for quoted, angled in INCLUDE_RE.findall(text):
        if quoted:
            found.append(quoted)
        else:
            owner = prefix_owner.get(angled.split("/")[0])
            if owner is not None and os.path.isfile(os.path.join(pkgs[owner][0], "include", angled)):
                found.append(angled)
    return found


def load_allowed(path):
    allowed = set()
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as fh:
            for line in fh:
                line = line.split("#", 1)[0].strip()
                if line:
                    allowed.add(frozenset(m.strip() for m in line.split(",")))
    return allowed


def find_cycles(edges):
    """One representative cycle per strongly connected component of size > 1."""
    index, low, stack, on_stack, comps = {}, {}, [], set(), []
    counter = [0]

    def strong(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                strong(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(set(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(set(edges) | {w for t in edges.values() for w in t}):
        if v not in index:
            strong(v)

    cycles = []
    for comp in comps:
        start = min(comp)
        # breadth-first search for the shortest way back to start inside comp
        prev = {start: None}
        queue = [start]
        found = None
        while queue and found is None:
            nxt = []
            for v in queue:
                for w in sorted(edges.get(v, {})):
                    if w not in comp:
                        continue
                    if w == start:
                        found = v
                        break
                    if w not in prev:
                        prev[w] = v
                        nxt.append(w)
                if found is not None:
                    break
            queue = nxt
        path = []
        v = found
        while v is not None:
            path.append(v)
            v = prev[v]
        cycles.append((list(reversed(path)), sorted(comp)))
    return cycles


if __name__ == "__main__":
    sys.exit(main())
