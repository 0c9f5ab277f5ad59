"""Module start-up, processor levels and guides from aligned strings."""
import os
import re
import subprocess
import sys

import pytest

import varkel_ext as vk

LEVEL0 = "sse2" if os.uname().machine in ("x86_64", "AMD64") else "neon"


def test_compiled_with():
    assert re.fullmatch(r"(gcc|clang) \d+\.\d+\.\d+", vk.compiled_with())


def test_available_levels_are_fresh_lists():
    levels = vk.available_isa_levels()
    assert levels[0] == "scalar_fallback"
    levels.append("bogus")
    assert "bogus" not in vk.available_isa_levels()


@pytest.mark.parametrize(
    "name, exc, pattern",
    [
        ("avx512", ValueError, r'^varkel: backend "avx512" is not available on this CPU \u2014 expected "scalar_fallback", "auto", or a simd level this CPU runs \(see available_isa_levels\(\)\)$'),
        ("NEON", ValueError, r'^varkel: unknown backend "NEON" \u2014 expected "auto", "scalar_fallback", "sse2", "avx2", "avx512" or "neon"$'),
        ("", ValueError, r'^varkel: unknown backend ""'),
        ("sse4", ValueError, r"unknown backend"),
        (0, TypeError, None),
    ],
)
def test_set_isa_level_rejects(name, exc, pattern):
    before = vk.get_isa_level()
    with pytest.raises(exc) as e:
        vk.set_isa_level(name)
    if pattern:
        assert re.search(pattern, str(e.value))
    assert vk.get_isa_level() == before


def test_set_isa_level_round_trip():
    before = vk.get_isa_level()
    try:
        vk.set_isa_level("scalar_fallback")
        assert vk.simd_isa() == "scalar_fallback" == vk.get_isa_level()
        vk.set_isa_level("auto")
        assert vk.get_isa_level() == vk.available_isa_levels()[-1]
    finally:
        vk.set_isa_level(before)


def run_isa(env_value):
    env = dict(os.environ)
    env.pop("VARKEL_ISA", None)
    if env_value is not None:
        env["VARKEL_ISA"] = env_value
    code = "import varkel_ext as vk; print(vk.get_isa_level(), vk.available_isa_levels()[-1])"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return out.stdout.split()


@pytest.mark.parametrize(
    "value, expect",
    [(None, "best"), ("scalar_fallback", "scalar_fallback"), ("auto", "best"), ("avx512", "best"), ("garbage", "best")],
)
def test_varkel_isa_environment(value, expect):
    level, best = run_isa(value)
    assert level == (best if expect == "best" else expect)


@pytest.mark.parametrize(
    "a, b, guide",
    [
        ("AC-G", "A-TG", [0, 1, 1, 3]),
        ("A--", "ACG", [0, 1]),
        ("--A", "ACG", [0, 3]),
        ("A-C", "AGC", [0, 1, 3]),
        ("AC-", "A-G", [0, 1, 1]),
        ("A-", "-A", [0, 0]),
        ("", "", [0]),
    ],
)
def test_guide_j_from_aligned(a, b, guide):
    assert vk.guide_j_from_aligned(a, b) == guide


@pytest.mark.parametrize(
    "a, b, message",
    [("AC", "A", "aligned strings must have equal length"), ("A-C", "A-G", "aligned strings have a column with two gaps"),
     ("-", "-", "aligned strings have a column with two gaps")],
)
def test_guide_j_from_aligned_errors(a, b, message):
    with pytest.raises(ValueError) as e:
        vk.guide_j_from_aligned(a, b)
    assert str(e.value) == message


def test_batch_result_is_not_constructible():
    with pytest.raises(TypeError):
        vk.BatchResult()
    with pytest.raises(TypeError):
        vk.Alphabet()
