"""Native checks of the vector layer and the kernels, built without Python.

The host build runs the checks on this machine's level; the aarch64 build (when the
Debian cross compiler and qemu-user are present) runs the NEON backend under qemu.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
NATIVE = ROOT / "tests" / "native"
FLAGS = ["-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", "-fno-fast-math",
         f"-I{ROOT / 'src'}"]

CROSS_CXX = shutil.which("aarch64-linux-gnu-g++")
QEMU = shutil.which("qemu-aarch64") or shutil.which("qemu-aarch64-static")
HOST_CXX = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")


def _build_and_run(cxx, sources, exe, runner=()):
    subprocess.run([cxx, *FLAGS, *map(str, sources), "-o", str(exe), "-lpthread"], check=True,
                   capture_output=True, text=True)
    done = subprocess.run([*runner, str(exe)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.skipif(HOST_CXX is None, reason="no C++ compiler")
def test_vector_layer_host(tmp_path):
    out = _build_and_run(HOST_CXX, [NATIVE / "vec_check.cpp"], tmp_path / "vec_check")
    assert "all checks passed" in out


@pytest.mark.skipif(CROSS_CXX is None or QEMU is None, reason="no aarch64 cross compiler or qemu-user")
def test_vector_layer_aarch64(tmp_path):
    out = _build_and_run(CROSS_CXX, [NATIVE / "vec_check.cpp"], tmp_path / "vec_check",
                         runner=(QEMU, "-L", "/usr/aarch64-linux-gnu"))
    assert "all checks passed (neon)" in out
