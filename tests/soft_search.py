"""A seeded search for soft results that are wrong yet reported as success.

Every case is one pair under extreme but legal inputs: temperatures from 0.01
to 2, costs up to 700 times the temperature, a repeat moved across the pair so
that the best path opens and closes with long gap runs, long end gaps, both gap
models, both modes, the float32 and float64 engines, one pair on its own and in
the two-lane soft pass. The scaled pass of each case must either fail or agree
with the log-space pass of the same pair; a success must also keep the soft
score at or above the best-path score and, in global mode, consume every letter
of both sequences.

    python3 tests/soft_search.py 20000 [seed]

runs that many cases, then one batch of 24 such pairs (fill "interpair",
soft_impl "scaled_or_log") per 100 cases, and prints every disagreement with
a reproducer and a summary; the tests run the same generator over a few seeds.
"""
import math
import sys

import numpy as np

import varkel_ext as vk
import pair_helpers

SYMS = "ACDEFGHIKLMNPQRSTVWY"
# The float64 best-path score function of each problem type.
SCORE_FUNCS = {key: name + "_double" for key, name in pair_helpers.SCORE_FUNCS.items()}
REL = 1e-9


def flat(params):
    """An AlignParams as one vector: the matrix row-major, then the four gap values."""
    d = params.to_dict()
    return np.concatenate(
        [np.asarray(d["matrix"]).ravel(), [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


def letter_steps(g, n_letters):
    """(diagonal, vertical, horizontal) expected steps of a gradient vector: the
    matrix counts diagonal steps, a vertical step (a letter of A against a gap)
    adds -1 to gap_extend_b, a horizontal one -1 to gap_extend_a."""
    nn = n_letters * n_letters
    return g[:nn].sum(), -g[nn + 3], -g[nn + 1]


def close(x, y, rel=REL):
    return abs(x - y) <= rel * max(1.0, abs(x), abs(y))


def vectors_close(got, want, rel=REL):
    scale = max(1.0, float(np.abs(want).max()) if len(want) else 1.0)
    return bool(np.all(np.abs(got - want) <= rel * scale))


def plain_log_score(a, b, symbols, matrix, gaps, gap, mode, temperature):
    """T log Z by a plain log-space forward pass over the states M (diagonal), X
    (vertical: a letter of A against a gap) and Y (horizontal). An affine gap
    step pays its side's extend cost and, when it opens a run, the open cost too;
    a linear one pays the extend cost only. Global paths run from (0, 0) to
    (m, n); local paths start in state M at any cell, end at any cell (the empty
    path included) and never step along row 0 or column 0."""
    code = {c: k for k, c in enumerate(symbols)}
    oa, ea, ob, eb = gaps
    if gap == "linear":
        oa = ob = 0.0
    local = mode == "local"
    t = temperature
    ninf = -math.inf

    def lse(*xs):
        top = max(xs)
        if top == ninf:
            return ninf
        return top + math.log(sum(math.exp(x - top) for x in xs))

    m, n = len(a), len(b)
    M = [[ninf] * (n + 1) for _ in range(m + 1)]
    X = [[ninf] * (n + 1) for _ in range(m + 1)]
    Y = [[ninf] * (n + 1) for _ in range(m + 1)]
    ends = []
    for i in range(m + 1):
        for j in range(n + 1):
            start = 0.0 if local or (i == 0 and j == 0) else ninf
            if i > 0 and j > 0:
                M[i][j] = lse(M[i - 1][j - 1], X[i - 1][j - 1], Y[i - 1][j - 1]) \
                    + matrix[code[a[i - 1]]][code[b[j - 1]]] / t
            M[i][j] = lse(M[i][j], start)
            if i > 0 and not (local and j == 0):
                X[i][j] = lse(M[i - 1][j] - (ob + eb) / t, X[i - 1][j] - eb / t, Y[i - 1][j] - (ob + eb) / t)
            if j > 0 and not (local and i == 0):
                Y[i][j] = lse(M[i][j - 1] - (oa + ea) / t, Y[i][j - 1] - ea / t, X[i][j - 1] - (oa + ea) / t)
            if local:
                ends += [M[i][j], X[i][j], Y[i][j]]
    if not local:
        ends = [M[m][n], X[m][n], Y[m][n]]
    return t * lse(*ends)


class Case:
    """One pair problem; `repro()` spells it as Python that runs it again."""

    def __init__(self, gap, mode, double, temperature, symbols, matrix, gaps, a, b, other=None, band=0,
                 kernel="auto"):
        self.gap, self.mode, self.double, self.band, self.kernel = gap, mode, double, band, kernel
        self.temperature, self.symbols = temperature, symbols
        self.matrix, self.gaps, self.a, self.b = matrix, gaps, a, b
        self.other = other  # the lane partner (a, b), or None for the per-pair road

    def params(self):
        return vk.AlignParams(np.array(self.matrix), self.symbols, *self.gaps)

    def repro(self):
        lines = [
            "import numpy as np, varkel_ext as vk",
            f"p = vk.AlignParams(np.array({self.matrix!r}), {self.symbols!r}, *{tuple(self.gaps)!r})",
            f"a, b, t = {self.a!r}, {self.b!r}, {self.temperature!r}",
        ]
        if self.other is None:
            lines.append(f"vk._soft_pass(a, b, p, {self.gap!r}, {self.mode!r}, band={self.band!r}, "
                         f"kernel={self.kernel!r}, soft_impl='scaled', temperature=t, "
                         f"double_precision={self.double!r})  # against soft_impl='log'")
        else:
            lines.append(f"a2, b2 = {self.other[0]!r}, {self.other[1]!r}")
            lines.append(f"code = {{c: k for k, c in enumerate({self.symbols!r})}}")
            lines.append("vk._soft_lanes([[code[c] for c in a], [code[c] for c in a2]], [[code[c] for c in b], "
                         f"[code[c] for c in b2]], p, {self.gap == 'affine'!r}, {self.mode == 'local'!r}, t)"
                         "  # lane 0 against the log pass of (a, b)")
        return "\n".join(lines)


def _seq(rng, letters, n):
    return "".join(letters[k] for k in rng.integers(0, len(letters), size=n))


def make_case(rng, lanes=None, gap=None, mode=None, temperature=None, n_letters=None):
    """A random case. Pairs lean towards the shapes that stress the scaled pass:
    a repeat moved across the pair (the best path starts and ends in gap runs),
    one side much longer than the other, and related pairs."""
    gap = gap or ["linear", "affine"][rng.integers(2)]
    mode = mode or ("global" if rng.random() < 0.75 else "local")  # end gap runs matter in global mode
    n_letters = n_letters or int(rng.integers(2, 7))
    symbols = SYMS[:n_letters]
    temperature = temperature or float(math.exp(rng.uniform(math.log(0.01), math.log(2.0))))
    top = temperature * float(rng.choice([20.0, 100.0, 300.0, 700.0], p=[0.1, 0.2, 0.4, 0.3]))
    if rng.random() < 0.7:
        # A matrix with a strong diagonal, so that related stretches align.
        m = rng.uniform(-top, top / 3, (n_letters, n_letters))
        m[np.diag_indices(n_letters)] = rng.uniform(0.0, top, n_letters)
        gaps = rng.uniform(0.0, top, 4)
        if rng.random() < 0.15:  # a cheap or negative side now and then
            gaps[rng.integers(4)] = rng.uniform(-top / 4, top / 20)
    else:
        # Rough costs: any matrix entry, gaps that may be rewarded.
        m = rng.uniform(-top, top, (n_letters, n_letters))
        gaps = rng.uniform(-top / 2, top, 4)
    matrix = [[float(x) for x in row] for row in m]
    gaps = [float(x) for x in gaps]
    shape = rng.choice(4, p=[0.35, 0.35, 0.15, 0.15])
    core = _seq(rng, symbols, int(rng.integers(4, 40) if rng.random() < 0.95 else rng.integers(40, 200)))
    if shape == 0:  # the repeat moved across: head gaps in A, tail gaps in B
        a = core + _seq(rng, symbols, int(rng.integers(1, 12)))
        b = _seq(rng, symbols, int(rng.integers(1, 12))) + core
    elif shape == 1:  # the other way round
        a = _seq(rng, symbols, int(rng.integers(1, 12))) + core
        b = core + _seq(rng, symbols, int(rng.integers(1, 12)))
    elif shape == 2:  # one side much longer: a long end gap run or two
        a = core
        b = _seq(rng, symbols, int(rng.integers(0, 20))) + core + _seq(rng, symbols, int(rng.integers(0, 20)))
        if rng.random() < 0.5:
            a, b = b, a
    else:  # a related pair
        a = core
        b = "".join(c if rng.random() < 0.8 else symbols[rng.integers(n_letters)] for c in core)
    use_lanes = rng.random() < 0.4 if lanes is None else lanes
    other = None
    double = bool(rng.integers(2))
    band = int(rng.integers(1, 9)) if rng.random() < 0.2 else 0
    kernel = "scalar_fallback" if rng.random() < 0.3 else "auto"
    if use_lanes:
        band = 0  # the lane pass runs full tables
        double = True
        # Beside a copy of the pair, or a pair of similar or quite different
        # lengths (the shorter lane then runs on through padding).
        spread = 3 if rng.random() < 0.7 else max(len(a), len(b))
        other = (a, b) if rng.random() < 0.3 else (
            _seq(rng, symbols, max(1, len(a) + int(rng.integers(-spread, spread + 1)))),
            _seq(rng, symbols, max(1, len(b) + int(rng.integers(-spread, spread + 1)))))
    return Case(gap, mode, double, temperature, symbols, matrix, gaps, a, b, other, band, kernel)


def log_pass(case, p):
    r = vk._soft_pass(case.a, case.b, p, case.gap, case.mode, case.band, soft_impl="log",
                      temperature=case.temperature)
    return r["score"], flat(r["grad"])


def scaled_result(case, p):
    """(score, gradient vector) of the scaled road the case names, or None when
    it reports a failure."""
    t = case.temperature
    if case.other is None:
        try:
            r = vk._soft_pass(case.a, case.b, p, case.gap, case.mode, case.band, kernel=case.kernel,
                              soft_impl="scaled", temperature=t, double_precision=case.double)
        except ValueError as e:
            assert "dynamic range" in str(e), str(e)
            return None
        assert r["scaled_used"]
        return r["score"], flat(r["grad"])
    code = {c: k for k, c in enumerate(case.symbols)}
    out = vk._soft_lanes([[code[c] for c in case.a], [code[c] for c in case.other[0]]],
                         [[code[c] for c in case.b], [code[c] for c in case.other[1]]], p,
                         case.gap == "affine", case.mode == "local", t)
    if not out["weights_usable"]:
        return None
    lane = out["lanes"][0]
    if lane["ok"] != 1:
        return None
    return lane["log_z"] * t, np.concatenate([lane["grad"], lane["gaps"]])


def check(case):
    """The list of faults of one case (empty when sound), and whether the scaled
    road reported success."""
    p = case.params()
    want_score, want = log_pass(case, p)
    faults = []
    if case.mode == "global":
        faults += letter_faults("log-space", want, case)
    got = scaled_result(case, p)
    if got is None:
        return faults, False
    score, g = got
    if not (np.isfinite(score) and np.all(np.isfinite(g))):
        faults.append(f"non-finite result: score {score}")
    if not close(score, want_score):
        faults.append(f"score {score!r} != log-space {want_score!r}")
    if not vectors_close(g, want):
        k = int(np.argmax(np.abs(g - want)))
        faults.append(f"gradient entry {k}: {g[k]!r} != log-space {want[k]!r}")
    best = getattr(vk, SCORE_FUNCS[case.gap, case.mode])(case.a, case.b, p, case.band)
    if score < best - 1e-12 * max(1.0, abs(best)):
        faults.append(f"soft score {score!r} below the best-path score {best!r}")
    if case.mode == "global":
        faults += letter_faults("scaled", g, case)
    return faults, True


def letter_faults(what, g, case):
    """A global path consumes every letter: diagonal + vertical steps = len(a),
    diagonal + horizontal steps = len(b)."""
    diag, vert, horiz = letter_steps(g, len(case.symbols))
    if close(diag + vert, len(case.a)) and close(diag + horiz, len(case.b)):
        return []
    return [f"{what} steps: diagonal {diag!r} + vertical {vert!r} against {len(case.a)} letters of A, "
            f"diagonal + horizontal {horiz!r} against {len(case.b)} letters of B"]


def search(n_cases, seed=0, lanes=None, report=None):
    """Runs n_cases cases from one seed; returns ({road: scaled successes} for
    the roads "pair" and "lanes", [(case, faults)])."""
    rng = np.random.default_rng(seed)
    successes, bad = {"pair": 0, "lanes": 0}, []
    for _ in range(n_cases):
        case = make_case(rng, lanes)
        faults, ok = check(case)
        successes["lanes" if case.other is not None else "pair"] += ok
        if faults:
            bad.append((case, faults))
            if report:
                report(case, faults)
    return successes, bad


def batch_search(n_batches, seed=0, segments=12, report=None):
    """Whole batches under fill "interpair" and soft_impl "scaled_or_log": each
    batch holds one problem type at one temperature and a segment per case (the
    case's pair and its lane partner under the case's costs), so that lane
    groups form. Every pair must agree with its own log-space pass, whichever
    road the batch took for it. Returns (pairs, [(case, faults)])."""
    rng = np.random.default_rng(seed)
    pairs, bad = 0, []
    for _ in range(n_batches):
        gap = ["linear", "affine"][rng.integers(2)]
        mode = "global" if rng.random() < 0.75 else "local"
        temperature = float(math.exp(rng.uniform(math.log(0.01), math.log(2.0))))
        cls = [vk.SeqPairBatch, vk.SeqPairBatchDouble][rng.integers(2)]
        n_letters = int(rng.integers(2, 7))  # one alphabet per batch
        batch = cls(2, gap_model=gap, mode=mode, grad_mode="soft")
        batch.soft_impl = "scaled_or_log"
        batch.soft_temperature = temperature
        cases = [make_case(rng, True, gap, mode, temperature, n_letters) for _ in range(segments)]
        for case in cases:
            batch.add_many([case.a, case.other[0]], [case.b, case.other[1]], case.params())
        batch.score_and_grad()
        scores = batch.scores()
        mats, gaps = batch.grads()
        for k, case in enumerate(cases):
            for lane, (a, b) in enumerate([(case.a, case.b), case.other]):
                i = 2 * k + lane
                pairs += 1
                one = Case(gap, mode, True, temperature, case.symbols, case.matrix, case.gaps, a, b)
                want_score, want = log_pass(one, one.params())
                got = np.concatenate([mats[i].ravel(), gaps[i]])
                faults = []
                if not close(scores[i], want_score):
                    faults.append(f"batch score {scores[i]!r} != log-space {want_score!r}")
                if not vectors_close(got, want):
                    j = int(np.argmax(np.abs(got - want)))
                    faults.append(f"batch gradient entry {j}: {got[j]!r} != log-space {want[j]!r}")
                if faults:
                    faults.append(f"{cls.__name__}, pair {lane} of its segment (repro: its lane call)")
                    bad.append((case, faults))
                    if report:
                        report(case, faults)
    return pairs, bad


def _print_fault(case, faults):
    road = "lanes" if case.other is not None else (
        f"per pair {'f64' if case.double else 'f32'}, band {case.band}, kernel {case.kernel}")
    print(f"--- {case.gap} {case.mode}, {road}, T={case.temperature!r}, {len(case.a)} x {len(case.b)} letters")
    for f in faults:
        print("   ", f)
    print(case.repro())


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 20000
    seed = int(argv[2]) if len(argv) > 2 else 0
    successes, bad = search(n, seed, report=_print_fault)
    by_road = {}
    for case, _ in bad:
        key = (case.gap, case.mode, "lanes" if case.other is not None else "pair")
        by_road[key] = by_road.get(key, 0) + 1
    print(f"{n} cases from seed {seed}: {successes['pair']} scaled successes per pair and {successes['lanes']} "
          f"in lanes, {len(bad)} of them wrong")
    for key, count in sorted(by_road.items()):
        print("   ", *key, count)
    n_batches = max(1, n // 100)
    pairs, bad_pairs = batch_search(n_batches, seed, report=_print_fault)
    print(f"{n_batches} batches from seed {seed}: {pairs} pairs, {len(bad_pairs)} of them wrong")
    return 1 if bad or bad_pairs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
