#!/usr/bin/env python3
"""Checks the layering of the project's static libraries at link level.

The libraries stand in the order of the "## Link order" list of
ARCHITECTURE.md, bottom first. Every symbol a library leaves undefined and
another project library defines must be defined by a library below it; a
symbol taken from a library above is an upward call and fails the check, with
the library, the object file, the symbol (demangled) and the library that
defines it.

Not counted: symbols the library defines itself, symbols no project library
defines (system, Qt, GLib...), weak definitions (nm types W, V and u: inline
functions, template instantiations, vtables and the like, which every user
may carry) and symbols defined in more than one library.

The list must name every library that vyn_add_library builds, and nothing
else, so that a new library cannot be left out of the check.

  check_link_order.py --architecture ARCHITECTURE.md --libraries FILE
                      [--nm nm] [--cxxfilt c++filt]
    FILE: one "name=path-of-the-.a" a line (written by the build).
  check_link_order.py --self-test --cxx c++ --ar ar [--nm nm] [--cxxfilt c++filt]
    Builds small archives with an upward call, a weak symbol, a symbol of the
    system and a library missing from a list, and checks what is found.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Upward calls the tree has today and that are known: (library, mangled
# symbol) -> why it stays for now. Each is still printed, as a known exception.
KNOWN_UPWARD = {}

HEADING = "## Link order"
WEAK_TYPES = set("WwVvu")


def read_link_order(architecture_path):
    """The libraries of the "## Link order" list, bottom first."""
    with open(architecture_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == HEADING)
    except StopIteration:
        raise SystemExit(f"{architecture_path}: no '{HEADING}' section")
    order = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        m = re.match(r"\s*(\d+)\.\s+`(vyn_\w+)`\s*(.*)$", line)
        if m:
            order.append(m.group(2))
    if not order:
        raise SystemExit(f"{architecture_path}: the '{HEADING}' section lists no `vyn_*` library")
    return order


def read_libraries(path):
    """name -> archive path, from the file the build writes."""
    libraries = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                name, _, archive = line.partition("=")
                libraries[name] = archive
    return libraries


def nm_symbols(nm, archive, undefined):
    """[(object file, symbol, type)] of the archive's external symbols."""
    flag = "--undefined-only" if undefined else "--defined-only"
    out = subprocess.run([nm, "-P", "-g", flag, archive], check=True, capture_output=True,
                         text=True).stdout
    member = os.path.basename(archive)
    symbols = []
    for line in out.splitlines():
        if not line.strip():
            continue
        if line.endswith(":"):  # "libx.a[object.o]:"
            m = re.search(r"\[(.*)\]:$", line)
            member = m.group(1) if m else line[:-1]
            continue
        parts = line.split()
        if len(parts) >= 2:
            symbols.append((member, parts[0], parts[1]))
    return symbols


def demangle(cxxfilt, names):
    names = list(names)
    if not names or not cxxfilt:
        return {n: n for n in names}
    out = subprocess.run([cxxfilt], input="\n".join(names) + "\n", capture_output=True,
                         text=True)
    lines = out.stdout.splitlines()
    if out.returncode != 0 or len(lines) != len(names):
        return {n: n for n in names}
    return dict(zip(names, lines))


def find_upward_calls(order, defined, undefined):
    """The upward calls.

    order: library names, bottom first.
    defined: library -> {symbol: set of nm types}.
    undefined: library -> [(object file, symbol)].
    Returns [(library, object file, symbol, defining library)].
    """
    rank = {name: i for i, name in enumerate(order)}
    strong_in = {}
    weak = set()
    for library, symbols in defined.items():
        for symbol, types in symbols.items():
            if types & WEAK_TYPES:
                weak.add(symbol)
            else:
                strong_in.setdefault(symbol, set()).add(library)
    calls = []
    for library in order:
        own = defined.get(library, {})
        for member, symbol in undefined.get(library, []):
            if symbol in own or symbol in weak:
                continue
            owners = strong_in.get(symbol, set())
            if len(owners) != 1:
                continue  # outside the project, or defined in several libraries
            owner = next(iter(owners))
            if rank[owner] > rank[library]:
                calls.append((library, member, symbol, owner))
    return calls


def list_problems(order, built):
    problems = []
    seen = set()
    for name in order:
        if name in seen:
            problems.append(f"{name} stands twice in the link order")
        seen.add(name)
    for name in sorted(set(built) - seen):
        problems.append(f"{name} is built by vyn_add_library but missing from the link order "
                        f"of ARCHITECTURE.md ('{HEADING}'): add it where its DEPS put it")
    for name in sorted(seen - set(built)):
        problems.append(f"{name} is in the link order of ARCHITECTURE.md but no library of "
                        f"that name is built: take it out")
    return problems


def check(order, libraries, nm, cxxfilt, out=sys.stdout):
    """Prints the findings; True when the layering holds."""
    problems = list_problems(order, libraries)
    if problems:
        for p in problems:
            print(f"FAIL: {p}", file=out)
        return False
    missing = [n for n in order if not os.path.isfile(libraries[n])]
    if missing:
        for n in missing:
            print(f"FAIL: {n}: {libraries[n]} is not built (build the default target first)",
                  file=out)
        return False
    defined = {}
    undefined = {}
    for name in order:
        symbols = {}
        for _, symbol, kind in nm_symbols(nm, libraries[name], undefined=False):
            symbols.setdefault(symbol, set()).add(kind)
        defined[name] = symbols
        undefined[name] = [(member, symbol)
                           for member, symbol, _ in nm_symbols(nm, libraries[name], undefined=True)]
    calls = find_upward_calls(order, defined, undefined)
    names = demangle(cxxfilt, sorted({c[2] for c in calls}))
    failed = False
    for library, member, symbol, owner in calls:
        known = KNOWN_UPWARD.get((library, symbol))
        line = (f"{library} ({member}) takes {names[symbol]} from {owner}, "
                f"which stands above it")
        if known:
            print(f"known exception: {line} -- {known}", file=out)
        else:
            print(f"FAIL: upward call: {line}", file=out)
            failed = True
    if not failed:
        print(f"link order holds for {len(order)} libraries: " + " < ".join(order), file=out)
    return not failed


def self_test(args):
    """Real archives through the real nm: what the check must and must not find."""
    sources = {
        # bottom: calls up into top, uses a weak inline of its own, and printf.
        "low.cpp": "#include <cstdio>\n"
                   "int TopOnly(int);\n"
                   "inline int Shared(int v) { return v + 1; }\n"
                   "int LowFunction(int v) { std::printf(\"%d\", v); return TopOnly(Shared(v)); }\n",
        # top: calls down (allowed), defines the symbol low takes, and the same
        # weak inline.
        "top.cpp": "int LowFunction(int);\n"
                   "inline int Shared(int v) { return v + 1; }\n"
                   "__attribute__((weak)) int WeakHook(int v) { return v; }\n"
                   "int TopOnly(int v) { return LowFunction(Shared(v)); }\n",
        # middle: takes only a weak symbol from above.
        "mid.cpp": "int WeakHook(int);\nint MidFunction(int v) { return WeakHook(v); }\n",
    }
    failures = []
    with tempfile.TemporaryDirectory() as work:
        libraries = {}
        for source, text in sources.items():
            path = os.path.join(work, source)
            with open(path, "w") as f:
                f.write(text)
            obj = path[:-4] + ".o"
            subprocess.run([args.cxx, "-O0", "-c", path, "-o", obj], check=True)
            name = "vyn_" + source[:-4]
            archive = os.path.join(work, f"lib{name}.a")
            subprocess.run([args.ar, "qc", archive, obj], check=True)
            libraries[name] = archive

        def run(order, libs):
            import io
            buffer = io.StringIO()
            ok = check(order, libs, args.nm, args.cxxfilt, out=buffer)
            return ok, buffer.getvalue()

        ok, text = run(["vyn_low", "vyn_mid", "vyn_top"], libraries)
        if ok or "FAIL: upward call: vyn_low (low.o) takes TopOnly(int) from vyn_top" not in text:
            failures.append("the upward call of vyn_low into vyn_top was not reported:\n" + text)
        if "WeakHook" in text or "Shared" in text or "printf" in text:
            failures.append("a weak, inline or system symbol was counted:\n" + text)
        if text.count("FAIL") != 1:
            failures.append("one failure expected:\n" + text)

        ok, text = run(["vyn_top", "vyn_mid", "vyn_low"], libraries)
        if ok or "vyn_top (top.o) takes LowFunction(int) from vyn_low" not in text:
            failures.append("the reversed order did not turn the other call upward:\n" + text)

        ok, text = run(["vyn_low", "vyn_top"], libraries)
        if ok or "vyn_mid is built by vyn_add_library but missing" not in text:
            failures.append("a library missing from the list was not reported:\n" + text)

        ok, text = run(["vyn_low", "vyn_mid", "vyn_gone", "vyn_top"], libraries)
        if ok or "vyn_gone is in the link order" not in text:
            failures.append("a listed library that is not built was not reported:\n" + text)

        architecture = os.path.join(work, "ARCHITECTURE.md")
        with open(architecture, "w") as f:
            f.write("# A\n\n## Link order\n\nBottom first:\n\n1. `vyn_low`\n2. `vyn_mid` (x)\n"
                    "3. `vyn_top`\n\n## Next\n\n1. `vyn_other`\n")
        if read_link_order(architecture) != ["vyn_low", "vyn_mid", "vyn_top"]:
            failures.append(f"the list read back as {read_link_order(architecture)}")
    for failure in failures:
        print("SELF-TEST FAIL: " + failure)
    if not failures:
        print("self-test passed")
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--architecture")
    parser.add_argument("--libraries")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--cxxfilt", default=shutil.which("c++filt") or "")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("--ar", default="ar")
    args = parser.parse_args()
    if args.self_test:
        return 0 if self_test(args) else 1
    if not args.architecture or not args.libraries:
        parser.error("--architecture and --libraries are needed")
    order = read_link_order(args.architecture)
    libraries = read_libraries(args.libraries)
    return 0 if check(order, libraries, args.nm, args.cxxfilt) else 1


if __name__ == "__main__":
    sys.exit(main())
