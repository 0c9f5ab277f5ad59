"""The lane-group Viterbi kernels built without Python, on this machine's level and,
when the Debian cross compiler and qemu-user are present, on 64-bit Arm (NEON):
the kernels and the soft lane pass alone against plain per-pair fills and passes, and banded lane groups of
different B lengths (the kernel and banded_grad's lane runners) against the
per-pair banded fills."""
import pytest

from test_native import (AARCH64_SYSROOT, CROSS_CXX, HOST_CXX, HOST_X86_64, NATIVE, QEMU, ROOT, _build, _build_and_run,
                         _core_sources, _run, _soft_kernel_sources)

SRC = NATIVE.parent.parent / "src"
SOURCES = [NATIVE / "inter_check.cpp", SRC / "kernels" / "inter_fill.cpp", SRC / "kernels" / "soft_inter_fb.cpp",
           SRC / "soft" / "scaled_linear.cpp", SRC / "soft" / "scaled_affine.cpp"]
BAND_SOURCES = [NATIVE / "lane_band_check.cpp", *_core_sources(), *sorted((ROOT / "src" / "batch").rglob("*.cpp"))]


@pytest.mark.skipif(HOST_CXX is None, reason="no C++ compiler")
def test_lane_kernels_host(tmp_path):
    assert "all checks passed" in _build_and_run(HOST_CXX, SOURCES, tmp_path / "inter_check")


@pytest.mark.skipif(CROSS_CXX is None or QEMU is None, reason="no aarch64 cross compiler or qemu-user")
def test_lane_kernels_aarch64(tmp_path):
    out = _build_and_run(CROSS_CXX, SOURCES, tmp_path / "inter_check", runner=(QEMU, "-L", "/usr/aarch64-linux-gnu"))
    assert "all checks passed" in out


@pytest.mark.skipif(HOST_CXX is None, reason="no C++ compiler")
def test_ragged_banded_lanes_host(tmp_path):
    fma = _soft_kernel_sources() if HOST_X86_64 else ()
    exe, _ = _build(HOST_CXX, BAND_SOURCES, tmp_path / "lane_band_check", fma_sources=fma)
    assert "all checks passed" in _run(exe)


@pytest.mark.skipif(CROSS_CXX is None or QEMU is None, reason="no aarch64 cross compiler or qemu-user")
def test_ragged_banded_lanes_aarch64(tmp_path):
    exe, _ = _build(CROSS_CXX, BAND_SOURCES, tmp_path / "lane_band_check")
    assert "all checks passed" in _run(exe, runner=(QEMU, "-L", AARCH64_SYSROOT))
