"""Native checks of the vector layer and the kernels, built without Python.

The host build runs the checks at this machine's vector level; the aarch64 build
(when the Debian cross compiler and qemu-user are present) runs the NEON backend
under qemu. kernel_check drives the aligners at the vector level and at the scalar
code and compares scores, tables, pointer bytes, paths, hard counts and the soft
passes bit for bit.

On x86-64 the soft kernel sources are built a second time with -mfma, as the
module build does; the level-0 table takes that copy when the processor has FMA
and AVX. The same kernel_check runs under qemu-x86_64 on a processor model
without them: it must take the plain copy (an FMA or AVX instruction would stop
it with SIGILL) and give the same bits.
"""
import os
import platform
import re
import shutil
import sys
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
QEMU_X86 = shutil.which("qemu-x86_64") or shutil.which("qemu-x86_64-static")
HOST_X86_64 = platform.machine().lower() in ("x86_64", "amd64")
# A processor model without FMA and AVX.
NO_FMA_CPU = "Nehalem"


def _soft_kernel_sources():
    """The soft kernel sources, as CMakeLists.txt lists them."""
    text = (ROOT / "CMakeLists.txt").read_text()
    body = re.search(r"set\(VARKEL_SOFT_KERNEL_SOURCES\s+([^)]*)\)", text).group(1)
    return [ROOT / line for line in body.split()]


def _build(cxx, sources, exe, opt="-O1", fma_sources=()):
    """Compiles the sources (four at a time), and fma_sources once more with -mfma,
    and links them into exe; returns exe and the FMA objects."""

    def compile_one(job):
        src, extra = job
        tag = "-fma" if extra else ""
        obj = exe.parent / (exe.name + "-" + src.parent.name + "-" + src.stem + tag + ".o")
        done = subprocess.run([cxx, *FLAGS, opt, *extra, "-c", str(src), "-o", str(obj)], capture_output=True,
                              text=True)
        assert done.returncode == 0, done.stderr
        return obj

    jobs = [(src, ()) for src in sources] + [(src, ("-mfma", "-DVARKEL_FMA_COPY=1")) for src in fma_sources]
    with ThreadPoolExecutor(max_workers=4) as pool:
        objs = list(pool.map(compile_one, jobs))
    done = subprocess.run([cxx, *map(str, objs), "-o", str(exe), "-lpthread"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return exe, objs[len(sources):]


# The native programs are not instrumented: a sanitizer runtime preloaded into
# the interpreter (./dev.sh asan) stays out of them and out of qemu.
_PLAIN_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def _run(exe, *args, runner=(), preload=None):
    env = dict(_PLAIN_ENV, LD_PRELOAD=str(preload)) if preload else _PLAIN_ENV
    done = subprocess.run([*runner, str(exe), *args], capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def _build_and_run(cxx, sources, exe, runner=()):
    """Builds the sources at -O2 into exe and runs it; returns its output."""
    return _run(_build(cxx, sources, exe, opt="-O2")[0], runner=runner)


def _core_sources():
    return sorted(p for d in CORE_DIRS for p in (ROOT / "src" / d).glob("*.cpp"))


needs_host = pytest.mark.skipif(HOST_CXX is None, reason="no C++ compiler")
needs_qemu_x86 = pytest.mark.skipif(HOST_CXX is None or not HOST_X86_64 or QEMU_X86 is None,
                                    reason="not an x86-64 host, or no qemu-x86_64")
needs_cross = pytest.mark.skipif(CROSS_CXX is None or QEMU is None,
                                 reason="no aarch64 cross compiler or qemu-user")
QEMU_RUN = (QEMU, "-L", AARCH64_SYSROOT)


@needs_host
def test_vector_layer_host(tmp_path):
    exe, _ = _build(HOST_CXX, [NATIVE / "vec_check.cpp"], tmp_path / "vec_check", opt="-O2")
    assert "all checks passed" in _run(exe)


@needs_cross
def test_vector_layer_aarch64(tmp_path):
    exe, _ = _build(CROSS_CXX, [NATIVE / "vec_check.cpp"], tmp_path / "vec_check", opt="-O2")
    assert "all checks passed (neon)" in _run(exe, runner=QEMU_RUN)


@pytest.fixture(scope="module")
def buffer_check(tmp_path_factory):
    if HOST_CXX is None:
        pytest.skip("no C++ compiler")
    exe, _ = _build(HOST_CXX, [NATIVE / "buffer_check.cpp"], tmp_path_factory.mktemp("native") / "buffer_check",
                    opt="-O2")
    return exe


def test_dp_buffers_host(buffer_check):
    assert "all checks passed" in _run(buffer_check)


def test_dp_buffers_where_huge_pages_come_unasked(buffer_check, huge_pages_preload):
    # A band still brings in a page per row, and the blocks of full fills keep
    # the huge pages.
    assert "all checks passed" in _run(buffer_check, "huge-pages", preload=huge_pages_preload)


@pytest.fixture(scope="module")
def host_kernel_check(tmp_path_factory):
    """kernel_check for this machine, with the FMA copy of the soft kernels on x86-64."""
    if HOST_CXX is None:
        pytest.skip("no C++ compiler")
    fma = _soft_kernel_sources() if HOST_X86_64 else ()
    return _build(HOST_CXX, [NATIVE / "kernel_check.cpp", *_core_sources()],
                  tmp_path_factory.mktemp("native") / "kernel_check", fma_sources=fma)


def _cpu_has_fma_and_avx():
    flags = set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags |= set(line.split(":", 1)[1].split())
    return {"fma", "avx"} <= flags


@needs_host
def test_kernels_host(host_kernel_check):
    exe, _ = host_kernel_check
    out = _run(exe, "400")
    assert "all checks passed" in out
    if HOST_X86_64 and os.path.exists("/proc/cpuinfo"):
        copy = "fma" if _cpu_has_fma_and_avx() else "plain"
        assert f"soft kernels: {copy} copy" in out, out


@needs_qemu_x86
def test_kernels_x86_64_without_fma(host_kernel_check):
    # A processor without FMA and AVX takes the plain copy, runs none of their
    # instructions, and gets the same bits.
    exe, _ = host_kernel_check
    out = _run(exe, "60", runner=(QEMU_X86, "-cpu", NO_FMA_CPU))
    assert "all checks passed (sse2, soft kernels: plain copy" in out, out


@needs_host
@pytest.mark.skipif(not HOST_X86_64, reason="the FMA copy is built on x86-64 only")
def test_fma_objects_define_nothing_outside_their_namespace(host_kernel_check, tmp_path):
    _, fma_objs = host_kernel_check
    assert fma_objs
    guard = [sys.executable, str(ROOT / "tests" / "isa_symbols.py"), "isa_fma"]
    done = subprocess.run([*guard, *map(str, fma_objs)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    # The guard itself: a plain object defines symbols outside isa_fma.
    plain = tmp_path / "plain.o"
    src = tmp_path / "plain.cpp"
    src.write_text("#include <cmath>\ninline double twice(double x) { return x + x; }\n"
                   "double use(double x) { return twice(std::fabs(x)); }\n")
    subprocess.run([HOST_CXX, "-O0", "-c", str(src), "-o", str(plain)], check=True)
    done = subprocess.run([*guard, str(plain)], capture_output=True, text=True)
    assert done.returncode == 1 and "twice(double)" in done.stdout, done.stdout


@needs_cross
def test_kernels_aarch64(tmp_path):
    exe, _ = _build(CROSS_CXX, [NATIVE / "kernel_check.cpp", *_core_sources()], tmp_path / "kernel_check")
    assert "all checks passed (neon, soft kernels: plain copy" in _run(exe, "150", runner=QEMU_RUN)
