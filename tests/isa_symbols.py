"""Checks that objects built for an extra instruction set define nothing outside
their own namespace.

    python3 tests/isa_symbols.py [--nm NM] NAMESPACE OBJECT...

An inline function or template that such an object defines as a weak or global
symbol outside the namespace (a project helper outside it, or a standard-library
template instantiated there) could be merged by the linker with the plain copy,
and code running on a processor without the instructions would then call it.
Exit status 1, with the offending symbols listed, when there is one.
"""
import argparse
import subprocess
import sys

# Linker bookkeeping that holds no code of the object.
ALLOWED = {"DW.ref.__gxx_personality_v0"}


def outside_symbols(nm, namespace, obj):
    """(type, mangled name) of each global or weak symbol that obj defines outside namespace."""
    out = subprocess.run([nm, "--defined-only", "-g", obj], check=True, capture_output=True, text=True).stdout
    tag = f"{len(namespace)}{namespace}"
    bad = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        kind, name = parts[-2], parts[-1]
        if tag not in name and name not in ALLOWED:
            bad.append((kind, name))
    return bad


def demangle(names):
    done = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    return done.stdout.splitlines() if done.returncode == 0 else names


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="nm")
    ap.add_argument("namespace")
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args(argv)
    failed = False
    for obj in args.objects:
        bad = outside_symbols(args.nm, args.namespace, obj)
        if bad:
            failed = True
            print(f"{obj}: symbols outside namespace {args.namespace}:")
            for (kind, _), plain in zip(bad, demangle([n for _, n in bad])):
                print(f"  {kind} {plain}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
