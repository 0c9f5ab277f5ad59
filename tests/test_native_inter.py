"""The lane-group Viterbi kernels and the soft lane pass built without Python, on this machine's level and,
when the Debian cross compiler and qemu-user are present, on 64-bit Arm (NEON)."""
import pytest

from test_native import CROSS_CXX, HOST_CXX, NATIVE, QEMU, _build_and_run

SRC = NATIVE.parent.parent / "src"
SOURCES = [NATIVE / "inter_check.cpp", SRC / "kernels" / "inter_fill.cpp", SRC / "kernels" / "soft_inter_fb.cpp",
           SRC / "soft" / "scaled_linear.cpp", SRC / "soft" / "scaled_affine.cpp"]


@pytest.mark.skipif(HOST_CXX is None, reason="no C++ compiler")
def test_lane_kernels_host(tmp_path):
    assert "all checks passed" in _build_and_run(HOST_CXX, SOURCES, tmp_path / "inter_check")


@pytest.mark.skipif(CROSS_CXX is None or QEMU is None, reason="no aarch64 cross compiler or qemu-user")
def test_lane_kernels_aarch64(tmp_path):
    out = _build_and_run(CROSS_CXX, SOURCES, tmp_path / "inter_check", runner=(QEMU, "-L", "/usr/aarch64-linux-gnu"))
    assert "all checks passed" in out
