"""Memory of the DP tables: the peak that score tables cost per cell, and the
error of a pair whose tables the system cannot provide. Each case runs in a
child interpreter of its own, whose peak resident size (VmHWM: ru_maxrss would
carry the parent's over) or address-space limit is its alone."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import os, resource, sys
import numpy as np
import varkel_ext as vk

def dna(n, seed):
    return "".join(np.random.default_rng(seed).choice(list("ACGT"), n))

m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
params = vk.AlignParams(m, "ACGT", 3.0, 1.0, 2.5, 0.5)

def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
"""


def child(body, *args):
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body), *map(str, args)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# One pair of 3000 letters with traceback "scores": the peak resident growth
# over the tables' (m + 1)(n + 1) cells, in values of the engine's type. Affine
# gaps keep three tables (12 / 24 bytes per cell), linear gaps one.
PEAK = """
kind, dtype, gap, mode, fill = sys.argv[1:]
a, b = dna(3000, 1), dna(3000, 2)
base = peak_kib()
if kind == "batch":
    batch = (vk.SeqPairBatch if dtype == "f32" else vk.SeqPairBatchDouble)(
        1, "scores", gap_model=gap, mode=mode, grad_mode="hard")
    batch.fill = fill
    batch.add_many([a], [b], params)
    batch.score_and_grad()
else:
    pair = (vk.SeqPair if dtype == "f32" else vk.SeqPairDouble)(
        a, b, params, gap_model=gap, mode=mode, traceback="scores")
    pair.fill = fill
    pair.score_and_grad()
peak = peak_kib()
print((peak - base) * 1024 / 3001**2 / (4 if dtype == "f32" else 8))
"""


linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc, limits the address space")


@linux_only
@pytest.mark.parametrize(
    "kind, dtype, gap, mode, fill, tables",
    [
        ("batch", "f32", "affine", "global", "interpair", 3),
        ("batch", "f64", "affine", "local", "striped", 3),
        ("batch", "f64", "affine", "global", "rowwise", 3),
        ("pair", "f32", "affine", "local", "striped", 3),
        ("pair", "f64", "affine", "global", "striped", 3),
        ("batch", "f64", "linear", "global", "striped", 1),
    ],
)
def test_score_tables_peak_at_their_own_size(kind, dtype, gap, mode, fill, tables):
    values_per_cell = float(child(PEAK, kind, dtype, gap, mode, fill))
    assert tables - 0.1 < values_per_cell < tables + 0.5, values_per_cell


# A batch keeps the tables of its calls for the next call; drop_paths() and
# the end of the batch give them back.
KEPT = """
def resident_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

a, b = dna(3000, 1), dna(3000, 2)
tables = 3 * 3001**2 * 4 / 1024
base = resident_kib()
batch = vk.SeqPairBatch(1, "scores", gap_model="affine", mode="global", grad_mode="hard")
batch.add_many([a], [b], params)
batch.score_and_grad()
print((resident_kib() - base) / tables)
batch.banded_grad(4)
print((resident_kib() - base) / tables)
batch.drop_paths()
print((resident_kib() - base) / tables)
batch.score_and_grad()
del batch
print((resident_kib() - base) / tables)
"""


@linux_only
def test_a_batch_keeps_its_tables_until_drop_paths_or_its_end():
    kept, after_band, dropped, ended = map(float, child(KEPT).split())
    assert kept > 0.9 and after_band > 0.9
    assert dropped < 0.1 and ended < 0.1


# 20 small pairs and one of 300,000 x 300,000 letters (float64, affine, local,
# grad "hard": three pointer planes of about 251 GiB) under an address-space
# limit of 2 GiB above what the child holds: the request fails at once.
TOO_LARGE = """
n = 300_000
big_a, big_b = dna(n, 3), dna(n, 4)
a, b = ["ACGTTGCA"] * 20 + [big_a], ["ACTTGCA"] * 20 + [big_b]
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))

def error_of(run):
    try:
        run()
    except MemoryError as e:
        return str(e)
    return "no error"

batch = vk.SeqPairBatchDouble(2, gap_model="affine", mode="local", grad_mode="hard")
batch.add_many(a, b, params)
print(error_of(batch.score_and_grad))
print(error_of(lambda: vk.SeqPairBatchDouble(2, gap_model="affine", mode="local").align(b, a, params)))
print(error_of(lambda: vk.sw_affine_grad_double(big_a, big_b, params)))
print(error_of(lambda: vk.nw_affine_soft_grad_double(big_a, big_b, params, band=8)))
"""


@linux_only
def test_a_request_that_cannot_be_met_names_its_pair():
    lines = child(TOO_LARGE).splitlines()
    tail = r" GiB of DP tables \(300000 x 300000 letters\); the system cannot provide that much memory$"
    cells = 300_001**2 / 2**30
    whos = ["pair 20", "pair 20", "the pair", "the pair"]
    # Pointer planes: one byte per cell and state; the banded soft pass first
    # asks for the three float64 score tables of its Viterbi fill.
    per_cell = [3, 3, 3, 24]
    assert len(lines) == len(whos), lines
    for line, who, size in zip(lines, whos, per_cell):
        found = re.match(rf"^varkel: {who} needs (\d+\.\d{{6}})" + tail, line)
        assert found, line
        assert 0.999999 * size * cells <= float(found.group(1)) < 1.01 * size * cells


# A band writes about one page of its tables per row. Under a library that
# gives every large mapping huge pages unasked (as a host set to "always"
# does), a band must still bring in only the pages of its cells, its tables
# must carry the advice that keeps them on ordinary pages ("nh" in VmFlags),
# and the tables of a full fill must keep the huge pages the host gives.
BAND_PAGES = """
kind = sys.argv[1]

def related(n, seed):
    rng = np.random.default_rng(seed)
    a = rng.choice(list("ACGT"), n)
    b = a.copy()
    mut = rng.random(n) < 0.2
    b[mut] = rng.choice(list("ACGT"), int(mut.sum()))
    return "".join(a), "".join(b)

def large_mappings():
    # {start address: VmFlags} of every readable and writable mapping of 64 MiB
    # or more that reserves its memory (a sanitizer's shadow does not).
    found, start, size = {}, None, 0
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                start = head.split("-")[0]
            elif line.startswith("Size:"):
                size = int(line.split()[1])
            elif line.startswith("VmFlags:") and size >= 65536:
                flags = line.split()[1:]
                if {"rd", "wr"} <= set(flags) and "nr" not in flags:
                    found[start] = flags
    return found

n = 3000 if kind == "soft" else 4000
a, b = related(n, 5)
base = peak_kib()
before = large_mappings()
if kind == "free":
    vk.nw_affine_grad_double(a, b, params, band=8)
elif kind == "full":
    batch = vk.SeqPairBatchDouble(1, "scores", gap_model="affine", mode="global", grad_mode="hard")
    batch.add_many([a], [b], params)
    batch.score_and_grad()
else:
    batch = vk.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="hard" if kind == "band" else "soft")
    batch.add_many([a], [b], params)
    batch.score_and_grad()
    base = peak_kib()
    before = large_mappings()
    batch.banded_grad(8)
# Growth over one float64 table of (n + 1)^2 cells; each case grows at least three.
print((peak_kib() - base) * 1024 / (8 * (n + 1) ** 2))
# The flags of the large mappings the call made.
print(";".join(",".join(flags) for start, flags in large_mappings().items() if start not in before))
"""


@linux_only
@pytest.mark.parametrize("kind", ["band", "soft", "free", "full"])
def test_pages_follow_the_fill_where_huge_pages_come_unasked(kind, huge_pages_preload):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(huge_pages_preload)]))
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(BAND_PAGES), kind], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    growth, flags = done.stdout.splitlines()
    tables = [set(f.split(",")) for f in flags.split(";")] if flags else []
    if kind == "full":
        # Three score tables written whole, on the pages the host gives.
        assert 2.9 < float(growth) < 3.5
        if os.path.exists("/sys/kernel/mm/transparent_hugepage/enabled"):
            assert tables and all("hg" in t and "nh" not in t for t in tables), tables
    else:
        # About a page per row of each table (an eighth to a quarter of its
        # rows' width here); huge pages would bring in every table whole.
        assert float(growth) < 1.0, growth
        if kind != "free" and os.path.exists("/sys/kernel/mm/transparent_hugepage/enabled"):
            assert tables and all("nh" in t and "hg" not in t for t in tables), tables
