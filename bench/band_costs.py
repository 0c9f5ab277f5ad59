"""Fits the costs the banded group cutter weighs (banded_lane_costs() in
src/batch/band_groups.hpp) to timings of the two ways a banded pass can run.

Times banded_grad on one thread, affine gaps, grad_mode "none", float32 and
float64, global and local, side by side on the same pairs: fill "interpair",
where the batch's pairs run as banded lane groups (checked with _lane_plan()),
against fill "striped", where every pair runs its own banded fill (the scalar
banded fill in float32, the row kernel in float64). Affine only: banded linear
pairs never share lanes (each runs the linear banded fill alone under either
fill), so the costs serve affine pairs alone. The shapes cover bands of 2
to 32, A lengths of 30 to 150, groups of 2 up to all lanes (and batches of three
full groups) and member guides 0, 2 or 6 columns apart: a batch holds one
group's members, A random DNA of one length, B the same with 10% substitutions,
set 0, s, 2s, ... columns along among random letters. Shapes the cutter does not
group as built (too long for the lane budget of the level, or not worth a
group) are left out. Every call is timed alone and the best of `repeat` kept;
every shape is timed again in each of `passes` passes over them all and its best
pass kept.

The model is the cutter's, in units of one column of one row of a group fill: a
group costs group_fixed + the columns it computes per row, summed over its rows
(its members' bands one column wider on each side, taken together, as the
cutter counts them) + member_row x its members' rows; a pair alone costs
own_cell x its band cells. What both fills share (traceback, results) is fitted
alongside, per call, per pair and per letter. Least squares on the relative
error, per type and mode; printed beside the constants in use.

    python3 bench/band_costs.py [repeat] [passes]
"""
import os
import re
import sys
import time
from pathlib import Path

# NumPy's BLAS threads would spin beside the timed work.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import varkel_ext as vk  # noqa: E402

DNA = np.array(list("ACGT"))
PARAMS = vk.AlignParams(np.where(np.eye(4, dtype=bool), 2.0, -1.0), "ACGT", 3.0, 1.0, 3.0, 1.0)
BATCHES = 6  # batches per shape, each with pairs of its own
ENGINES = [(vk.SeqPairBatch, "f32"), (vk.SeqPairBatchDouble, "f64")]
NAMES = ("own_cell", "member_row", "group_fixed")


def costs_in_use():
    """{(dtype, mode): {name: value}} as banded_lane_costs() sets them."""
    text = (Path(__file__).resolve().parents[1] / "src" / "batch" / "band_groups.hpp").read_text()
    body = text[text.index("BandCosts banded_lane_costs()"):]
    body = body[: body.index("return c;")]
    f32, f64 = body.split("} else {")
    out = {}
    for dtype, part in (("f32", f32), ("f64", f64)):
        for mode in ("global", "local"):
            out[dtype, mode] = {}
        for name, local, either in re.findall(r"c\.(\w+) = (?:Mode == kLocal \? ([\d.]+) : )?([\d.]+);", part):
            out[dtype, "local"][name] = float(local or either)
            out[dtype, "global"][name] = float(either)
    return out


def band_columns(guide, n, bandwidth, local):
    """A pair's band cells, and per row 1 .. m the columns lo .. hi a group fill
    computes for it, as the cutter's band_rows() counts them (on every row)."""
    g = np.clip(np.asarray(guide, dtype=np.int64), 0, n)
    m = len(g) - 1
    b = min(bandwidth, n)
    lo0 = np.maximum(0, g[1:] - b)
    hi = np.empty(m, np.int64)
    hi[:-1] = np.minimum(n, b + np.maximum(g[1:-1], g[2:] - 1))
    hi[-1] = min(n, b + g[m]) if local else n
    cells = int(np.maximum(0, hi - np.maximum(1, lo0) + 1).sum())
    return cells, np.maximum(1, lo0 - 1), np.minimum(n, hi + 1)


def shape_rows(cls, mode, bandwidth, m, k, spread, groups, repeat, rng):
    """Regressor rows (group columns, groups, member rows, own cells, pairs,
    letters, calls) and best times of both fills, summed over the shape's
    batches; None when the cutter does not cut groups of k."""
    fills = {"interpair": [], "striped": []}
    for _ in range(BATCHES):
        a, b = [], []
        for _ in range(groups):
            for j in range(k):
                x = rng.choice(DNA, m)
                y = x.copy()
                hit = rng.random(m) < 0.1
                y[hit] = rng.choice(DNA, int(hit.sum()))
                a.append("".join(x))
                b.append("".join(rng.choice(DNA, j * spread)) + "".join(y) +
                         "".join(rng.choice(DNA, (k - 1 - j) * spread)))
        for fill, batches in fills.items():
            batch = cls(1, gap_model="affine", mode=mode, grad_mode="none")
            batch.fill = fill
            batch.add_many(a, b, PARAMS)
            batch.score_and_grad()
            batch.banded_grad(bandwidth)  # plans the groups; the guides settle in the band
            batches.append(batch)
    if any(batch._lane_plan() != (groups, 0) for batch in fills["interpair"]):
        return None
    cols = cells = letters = 0
    for batch in fills["interpair"]:
        for first in range(0, groups * k, k):
            lo, hi = np.full(m, 1 << 30), np.full(m, -1)
            for q in range(first, first + k):
                n = len(batch[q].seq_b)
                own, l, h = band_columns(batch[q].guide_j, n, bandwidth, mode == "local")
                cells += own
                letters += m + n
                lo, hi = np.minimum(lo, l), np.maximum(hi, h)
            cols += int(np.maximum(0, hi - lo + 1).sum())
    pairs, calls = BATCHES * groups * k, BATCHES
    best = {fill: [float("inf")] * BATCHES for fill in fills}
    for _ in range(repeat):
        for fill, batches in fills.items():
            for i, batch in enumerate(batches):
                t0 = time.perf_counter()
                batch.banded_grad(bandwidth)
                best[fill][i] = min(best[fill][i], time.perf_counter() - t0)
    group_row = [cols, BATCHES * groups, pairs * m, 0, pairs, letters, calls]
    own_row = [0, 0, 0, cells, pairs, letters, calls]
    return (group_row, sum(best["interpair"])), (own_row, sum(best["striped"]))


def lanes(cls):
    """The lanes of a banded group: sixteen like pairs fill 16 / lanes groups."""
    batch = cls(1, gap_model="affine", mode="global", grad_mode="none")
    batch.add_many(["ACGTTGCA" * 8] * 16, ["ACGTTGCA" * 8] * 16, PARAMS)
    batch.score_and_grad()
    batch.banded_grad(8)
    groups = batch._lane_plan()[0]
    if groups == 0:
        sys.exit(f"no banded lane groups at level {vk.get_isa_level()}")
    return 16 // groups


def fit(cls, mode, width, repeat, passes):
    """The fitted costs, the shapes grouped and tried, the fit's rms relative
    error and the time of a group column in seconds.
    Every shape is timed once per pass, its pairs the same each time, and keeps
    its best: load on the machine that comes and goes then falls on no shape
    alone."""
    shapes = [(bandwidth, m, k, spread, groups)
              for bandwidth in (2, 4, 8, 16, 32) for m in (30, 60, 110, 150)
              for k, spread, groups in [(k, s, 1) for k in range(2, width + 1) for s in (0, 2, 6)] + [(width, 0, 3)]]
    best = {}
    for _ in range(passes):
        for i, shape in enumerate(shapes):
            for road, (x, t) in enumerate(shape_rows(cls, mode, *shape, repeat, np.random.default_rng(i)) or ()):
                best[i, road] = x, min(t, best.get((i, road), (x, t))[1])
    x = np.array([x for x, _ in best.values()], float)
    t = np.array([t for _, t in best.values()])
    # Relative error: every shape weighs alike, short or long.
    coef = np.linalg.lstsq(x / t[:, None], np.ones(len(t)), rcond=None)[0]
    col = coef[0]
    costs = {"own_cell": coef[3] / col, "member_row": coef[2] / col, "group_fixed": coef[1] / col}
    return costs, f"{len(t) // 2}/{len(shapes)}", np.sqrt(np.mean((x @ coef / t - 1) ** 2)), col


def main(argv):
    repeat = int(argv[1]) if len(argv) > 1 else 15
    passes = int(argv[2]) if len(argv) > 2 else 3
    in_use = costs_in_use()
    widths = {dtype: lanes(cls) for cls, dtype in ENGINES}
    print(f"level {vk.get_isa_level()}, lanes f32 {widths['f32']} f64 {widths['f64']}, one thread, best of {repeat} "
          f"in each of {passes} passes; fitted / in use, in columns of a group row")
    header = (f"{'engine':<12}" + "".join(f"{name:>20}" for name in NAMES) +
              f"{'shapes':>9} {'rms err':>8} {'group col ns':>13}")
    print(header)
    print("-" * len(header))
    for cls, dtype in ENGINES:
        for mode in ("global", "local"):
            costs, shapes, rms, col = fit(cls, mode, widths[dtype], repeat, passes)
            cells = "".join(f"{costs[n]:>11.2f} / {in_use[dtype, mode][n]:<6g}" for n in NAMES)
            print(f"{dtype + ' ' + mode:<12}{cells}{shapes:>9} {rms:>8.3f} {col * 1e9:>13.2f}", flush=True)


if __name__ == "__main__":
    main(sys.argv)
