"""Native checks of the vector layer and the kernels, built without Python.

The host build runs the checks at this machine's vector level; the aarch64 build
(when the Debian cross compiler and qemu-user are present) runs the NEON backend
under qemu. kernel_check drives the aligners at the vector level and at the scalar
code and compares scores, tables, pointer bytes, paths and hard counts bit for bit.
"""
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
NATIVE = ROOT / "tests" / "native"
FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", "-fno-fast-math", f"-I{ROOT / 'src'}"]
CORE_DIRS = ["model", "dp", "soft", "kernels"]

CROSS_CXX = shutil.which("aarch64-linux-gnu-g++")
QEMU = shutil.which("qemu-aarch64") or shutil.which("qemu-aarch64-static")
HOST_CXX = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
AARCH64_SYSROOT = "/usr/aarch64-linux-gnu"


def _build(cxx, sources, exe, opt="-O1"):
    """Compiles the sources (four at a time) and links them into exe."""
    objs = []

    def compile_one(src):
        obj = exe.parent / (exe.name + "-" + src.parent.name + "-" + src.stem + ".o")
        done = subprocess.run([cxx, *FLAGS, opt, "-c", str(src), "-o", str(obj)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return obj

    with ThreadPoolExecutor(max_workers=4) as pool:
        objs = list(pool.map(compile_one, sources))
    done = subprocess.run([cxx, *map(str, objs), "-o", str(exe), "-lpthread"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return exe


def _run(exe, *args, runner=()):
    done = subprocess.run([*runner, str(exe), *args], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def _build_and_run(cxx, sources, exe, runner=()):
    """Builds the sources at -O2 into exe and runs it; returns its output."""
    return _run(_build(cxx, sources, exe, opt="-O2"), runner=runner)


def _core_sources():
    return sorted(p for d in CORE_DIRS for p in (ROOT / "src" / d).glob("*.cpp"))


needs_host = pytest.mark.skipif(HOST_CXX is None, reason="no C++ compiler")
needs_cross = pytest.mark.skipif(CROSS_CXX is None or QEMU is None,
                                 reason="no aarch64 cross compiler or qemu-user")
QEMU_RUN = (QEMU, "-L", AARCH64_SYSROOT)


@needs_host
def test_vector_layer_host(tmp_path):
    exe = _build(HOST_CXX, [NATIVE / "vec_check.cpp"], tmp_path / "vec_check", opt="-O2")
    assert "all checks passed" in _run(exe)


@needs_cross
def test_vector_layer_aarch64(tmp_path):
    exe = _build(CROSS_CXX, [NATIVE / "vec_check.cpp"], tmp_path / "vec_check", opt="-O2")
    assert "all checks passed (neon)" in _run(exe, runner=QEMU_RUN)


@needs_host
def test_kernels_host(tmp_path):
    exe = _build(HOST_CXX, [NATIVE / "kernel_check.cpp", *_core_sources()], tmp_path / "kernel_check")
    assert "all checks passed" in _run(exe, "400")


@needs_cross
def test_kernels_aarch64(tmp_path):
    exe = _build(CROSS_CXX, [NATIVE / "kernel_check.cpp", *_core_sources()], tmp_path / "kernel_check")
    assert "all checks passed (neon" in _run(exe, "150", runner=QEMU_RUN)
