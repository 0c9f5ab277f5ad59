"""Bit-exact snapshot of the module's results, for refactors that must change nothing.

    python3 tests/snapshot.py record FILE    # run against the module on PYTHONPATH
    python3 tests/snapshot.py compare FILE   # exit 1 on any difference

A FILE ending in ".gz" is written and read gzip-compressed.
Every float is kept as its exact bit pattern (NaN payloads and signed zeros
included), arrays as dtype, shape and raw bytes, and raised errors as their
type and message. The cases cover the free functions in every instantiation
with band and guide forms, single pairs in every traceback mode and fill,
batches in every grad mode with kept paths and a banded pass, soft results,
guides, aligned strings and coordinates, and non-finite parameters.
"""
import gzip
import json
import re
import struct
import sys
import warnings

import numpy as np

import varkel_ext as vk

SYMBOLS = "ACGT"


def fbits(x):
    return "f:" + struct.pack("<d", float(x)).hex()


def enc(v):
    """A JSON-able exact form of a result."""
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, (int, np.integer)) and not isinstance(v, bool):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return fbits(v)
    if isinstance(v, np.ndarray):
        a = np.ascontiguousarray(v)
        return {"dtype": str(a.dtype), "shape": list(a.shape), "hex": a.tobytes().hex()}
    if isinstance(v, (list, tuple)):
        return [enc(x) for x in v]
    if isinstance(v, dict):
        return {str(k): enc(x) for k, x in sorted(v.items())}
    if isinstance(v, vk.AlignParams):
        return {"params": enc(v.to_dict())}
    if isinstance(v, vk.Alphabet):
        return "alphabet:" + str(v)
    return "repr:" + repr(v)


class Recorder:
    def __init__(self):
        self.out = {}

    def put(self, key, fn, racy_errors=False):
        """racy_errors: several threads may fail at once and any one of them may report,
        so the numbers in the message (which pair, its lengths) are left out."""
        assert key not in self.out, key
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self.out[key] = enc(fn())
        except Exception as e:  # errors are results too
            msg = re.sub(r"\d+", "#", str(e)) if racy_errors else str(e)
            self.out[key] = "ERR:" + type(e).__name__ + ":" + msg


def make_params(kind):
    rng = np.random.default_rng(7)
    if kind == "dna":
        m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
        return vk.AlignParams(m, SYMBOLS, 3.0, 1.0, 2.5, 0.5)
    if kind == "rand":
        m = np.round(rng.normal(0.0, 1.5, (4, 4)), 3)
        return vk.AlignParams(m, SYMBOLS, 2.25, 0.75, 1.5, 1.25)
    if kind == "ties":  # many equal paths: the tie rules decide
        m = np.where(np.eye(4, dtype=bool), 1.0, 0.0)
        return vk.AlignParams(m, SYMBOLS, 1.0, 1.0, 1.0, 1.0)
    if kind == "frac":  # values that round differently in float32
        m = np.where(np.eye(4, dtype=bool), 1.1, -0.7) + rng.normal(0, 1e-3, (4, 4))
        return vk.AlignParams(m, SYMBOLS, 0.3, 0.1, 0.35, 0.15)
    if kind == "negzero":
        m = np.where(np.eye(4, dtype=bool), 0.0, -0.0)
        return vk.AlignParams(m, SYMBOLS, -0.0, 0.0, 0.0, -0.0)
    if kind == "nan":
        m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
        m[1, 2] = np.nan
        return vk.AlignParams(m, SYMBOLS, 3.0, 1.0, 2.5, 0.5)
    if kind == "inf":
        m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
        m[0, 0] = np.inf
        m[3, 1] = -np.inf
        return vk.AlignParams(m, SYMBOLS, 3.0, np.inf, 2.5, 0.5)
    if kind == "huge":  # overflows float32
        m = np.where(np.eye(4, dtype=bool), 1e30, -3e38)
        return vk.AlignParams(m, SYMBOLS, 3e38, 1e38, 2e38, 1e37)
    if kind == "neggap":
        m = np.where(np.eye(4, dtype=bool), 1.0, -2.0)
        return vk.AlignParams(m, SYMBOLS, -0.5, -0.25, 0.5, -0.125)
    raise ValueError(kind)


PARAM_KINDS = ["dna", "rand", "ties", "frac", "negzero", "nan", "inf", "huge", "neggap"]
FINITE_KINDS = ["dna", "rand", "ties", "frac", "neggap"]


def pairs(n, lo, hi, seed):
    rng = np.random.default_rng(seed)
    letters = np.array(list(SYMBOLS))
    out = []
    for _ in range(n):
        a = "".join(rng.choice(letters, size=rng.integers(lo, hi + 1)))
        if rng.random() < 0.5:  # a related pair: a mutated copy
            b = list(a)
            for k in range(len(b)):
                r = rng.random()
                if r < 0.1:
                    b[k] = str(rng.choice(letters))
                elif r < 0.15:
                    b[k] = ""
                elif r < 0.2:
                    b[k] += str(rng.choice(letters))
            b = "".join(b)
        else:
            b = "".join(rng.choice(letters, size=rng.integers(lo, hi + 1)))
        out.append((a, b))
    return out


EDGE_PAIRS = [("", ""), ("A", ""), ("", "ACG"), ("A", "A"), ("A", "C"), ("AAAA", "A"), ("ACGT", "TGCA"),
              ("AAAAAAAA", "AAAA"), ("ACGTACGTAC", "ACGTTACGTAC")]
SMALL = EDGE_PAIRS + pairs(6, 1, 14, 1)
MEDIUM = pairs(4, 20, 60, 2)
LONG = [pairs(1, 300, 300, 3)[0]]

FREE_BASES = [("nw_score", "brindel"), ("sw_score", "sw_grad"), ("nw_score_affine", "nw_affine_grad"),
              ("sw_score_affine", "sw_affine_grad")]
SOFT_BASES = ["nw_soft_grad", "sw_soft_grad", "nw_affine_soft_grad", "sw_affine_soft_grad"]
GAPS_MODES = [("linear", "global"), ("linear", "local"), ("affine", "global"), ("affine", "local")]


def guide_of(rec_a, rec_b):
    """A guide alignment for the pair: the float64 global affine path under dna params."""
    p = vk.SeqPairDouble(rec_a, rec_b, make_params("dna"), gap_model="affine", mode="global", grad_mode="none",
                         traceback="pointers")
    p.align_full()
    return p.aligned()


def record_free(r):
    for sfx in ("", "_double"):
        for score_name, grad_name in FREE_BASES:
            for kind in PARAM_KINDS:
                p = make_params(kind)
                for pi, (a, b) in enumerate(SMALL + MEDIUM[:2]):
                    for band in (0, 1, 3):
                        for kernel in ("auto", "scalar_fallback"):
                            k = f"free/{score_name}{sfx}/{kind}/{pi}/b{band}/{kernel}"
                            r.put(k + "/score", lambda: getattr(vk, score_name + sfx)(a, b, p, band=band,
                                                                                       kernel=kernel))
                            r.put(k + "/grad", lambda: getattr(vk, grad_name + sfx)(a, b, p, band=band,
                                                                                     kernel=kernel))
            # guide forms, with and without a band
            p = make_params("rand")
            for pi, (a, b) in enumerate(SMALL[3:] + MEDIUM):
                ga, gb = guide_of(a, b)
                for band in (0, 1, 2, 5):
                    k = f"free/{score_name}{sfx}/guide/{pi}/b{band}"
                    r.put(k + "/score", lambda: getattr(vk, score_name + sfx)(a, b, p, band=band, aligned_a=ga,
                                                                               aligned_b=gb))
                    r.put(k + "/grad", lambda: getattr(vk, grad_name + sfx)(a, b, p, band=band, aligned_a=ga,
                                                                             aligned_b=gb))
            r.put(f"free/{score_name}{sfx}/badguide",
                  lambda: getattr(vk, score_name + sfx)("ACGT", "ACG", make_params("dna"), band=1,
                                                        aligned_a="AC-GT", aligned_b="ACG"))
            r.put(f"free/{score_name}{sfx}/long", lambda: getattr(vk, grad_name + sfx)(*LONG[0], make_params("frac")))


def record_soft(r):
    for sfx in ("", "_double"):
        for base in SOFT_BASES:
            fn = getattr(vk, base + sfx)
            for kind in PARAM_KINDS:
                p = make_params(kind)
                for pi, (a, b) in enumerate(SMALL + MEDIUM[:1]):
                    for impl in ("scaled", "log", "scaled_or_log"):
                        for band in (0, 2):
                            k = f"soft/{base}{sfx}/{kind}/{pi}/{impl}/b{band}"
                            r.put(k, lambda: fn(a, b, p, band=band, soft_impl=impl))
            p = make_params("rand")
            for pi, (a, b) in enumerate(SMALL[3:] + MEDIUM[:2]):
                ga, gb = guide_of(a, b)
                for impl in ("scaled", "log"):
                    for band in (0, 1, 3):
                        for temp in (1.0, 0.25):
                            k = f"soft/{base}{sfx}/guide/{pi}/{impl}/b{band}/t{temp}"
                            r.put(k, lambda: fn(a, b, p, band=band, aligned_a=ga, aligned_b=gb, soft_impl=impl,
                                                temperature=temp))
            for impl in ("scaled", "log", "scaled_or_log"):
                for temp in (1.0, 0.05, 0.01, 3.0):
                    for pi, (a, b) in enumerate(LONG + MEDIUM[2:]):
                        k = f"soft/{base}{sfx}/long/{pi}/{impl}/t{temp}"
                        r.put(k, lambda: fn(a, b, make_params("dna"), soft_impl=impl, temperature=temp))
                        r.put(k + "/b4", lambda: fn(a, b, make_params("frac"), band=4, soft_impl=impl,
                                                    temperature=temp))
            r.put(f"soft/{base}{sfx}/badtemp", lambda: fn("AC", "AG", make_params("dna"), temperature=0.0))
    # the diagnostic pass with its posterior
    for dp in (False, True):
        for gap, mode in GAPS_MODES:
            for pi, (a, b) in enumerate(SMALL[:12] + MEDIUM[:1]):
                for impl in ("scaled", "log"):
                    for band in (0, 2):
                        k = f"softpass/{int(dp)}/{gap}/{mode}/{pi}/{impl}/b{band}"
                        r.put(k, lambda: vk._soft_pass(a, b, make_params("rand"), gap, mode, band, "", "", "auto",
                                                       impl, 1.0, dp))


def pair_readout(p):
    out = {}
    for name in ("score", "grad", "guide_j", "traceback", "path_valid", "score_valid", "grad_valid", "dp_valid"):
        try:
            out[name] = getattr(p, name)
        except Exception as e:
            out[name] = "ERR:" + type(e).__name__ + ":" + str(e)
    for name, call in (("aligned", lambda: p.aligned()), ("coordinates", lambda: p.coordinates()),
                       ("formatted", lambda: p.formatted(20))):
        try:
            out[name] = call()
        except Exception as e:
            out[name] = "ERR:" + type(e).__name__ + ":" + str(e)
    return out


def record_pairs(r):
    tbs = ("auto", "pointers", "scores", "hirschberg", "hirschberg_pmax")
    for cls in (vk.SeqPair, vk.SeqPairDouble):
        for gap, mode in GAPS_MODES:
            for gm in ("hard", "soft", "none"):
                for tb in tbs:
                    for fill in ("striped", "rowwise"):
                        for hb in (512, 1, 3):
                            if hb != 512 and not tb.startswith("hirschberg") and tb != "auto":
                                continue
                            for kind in ("rand", "ties", "nan", "huge", "negzero"):
                                for pi, (a, b) in enumerate(SMALL[2:] + MEDIUM[:2]):
                                    k = f"pair/{cls.__name__}/{gap}/{mode}/{gm}/{tb}/{fill}/hb{hb}/{kind}/{pi}"

                                    def run():
                                        p = cls(a, b, make_params(kind), gap_model=gap, mode=mode, grad_mode=gm,
                                                traceback=tb)
                                        p.fill = fill
                                        p.hb_cutoff = hb
                                        p.align_full()
                                        res = {"full": pair_readout(p)}
                                        if gm != "none":
                                            p.compute_grad()
                                            res["released"] = pair_readout(p)
                                        p.set_params(make_params("frac"))
                                        p.realign_banded(2)
                                        if gm != "none":
                                            p.compute_grad()
                                        res["banded"] = pair_readout(p)
                                        p.drop_dp()
                                        res["dropped"] = pair_readout(p)
                                        return res

                                    r.put(k, run)
        # soft settings on a standalone pair
        for impl in ("scaled", "log", "scaled_or_log"):
            for temp in (1.0, 0.1):
                for gap, mode in GAPS_MODES:
                    k = f"pairsoft/{cls.__name__}/{gap}/{mode}/{impl}/t{temp}"

                    def run():
                        p = cls(*MEDIUM[0], make_params("dna"), gap_model=gap, mode=mode, grad_mode="soft")
                        p.soft_impl = impl
                        p.soft_temperature = temp
                        return p.score_and_grad()

                    r.put(k, run)


def batch_readout(bt, n):
    out = {}
    for name, call in (("scores", lambda: bt.scores()), ("grads", lambda: bt.grads()),
                       ("compute_grad", lambda: bt.compute_grad()),
                       ("weighted", lambda: bt.weighted_grad(np.linspace(-1.0, 2.0, n)))):
        try:
            out[name] = call()
        except Exception as e:
            out[name] = "ERR:" + type(e).__name__ + ":" + str(e)
    out["pairs"] = [pair_readout(bt[i]) for i in range(n)]
    return out


def record_batches(r):
    data = SMALL + MEDIUM
    sa = [a for a, _ in data]
    sb = [b for _, b in data]
    configs = []
    for tb in ("auto", "pointers", "scores", "hirschberg", "hirschberg_pmax"):
        for fill in ("interpair", "striped", "rowwise"):
            configs.append((tb, fill, "dynamic", 512, 1))
    configs += [("hirschberg", "striped", "sorted", 2, 3), ("auto", "interpair", "sorted", 512, 4),
                ("pointers", "rowwise", "sorted", 512, 2), ("hirschberg_pmax", "interpair", "dynamic", 1, 3)]
    for cls in (vk.SeqPairBatch, vk.SeqPairBatchDouble):
        for gap, mode in GAPS_MODES:
            for gm in ("hard", "soft", "none"):
                for tb, fill, sched, hb, nt in configs:
                    for kind in ("rand", "nan", "huge"):
                        k = f"batch/{cls.__name__}/{gap}/{mode}/{gm}/{tb}/{fill}/{sched}/hb{hb}/t{nt}/{kind}"

                        def run():
                            bt = cls(n_threads=nt, traceback=tb, gap_model=gap, mode=mode, grad_mode=gm)
                            bt.fill = fill
                            bt.schedule = sched
                            bt.hb_cutoff = hb
                            half = len(sa) // 2
                            bt.add_many(sa[:half], sb[:half], make_params(kind))
                            bt.add_many(sa[half:], sb[half:], make_params("dna"))
                            res = {"total": bt.score_and_grad(keep_paths=True)}
                            res["full"] = batch_readout(bt, len(sa))
                            bt.set_params(make_params("frac"))
                            res["btotal"] = bt.banded_grad(3, keep_paths=True)
                            res["banded"] = batch_readout(bt, len(sa))
                            bt.drop_paths()
                            res["btotal2"] = bt.banded_grad(1)
                            res["banded2"] = batch_readout(bt, len(sa))
                            return res

                        r.put(k, run, racy_errors=nt > 1)
        for impl in ("scaled", "log", "scaled_or_log"):
            for guide in ("eager", "lazy"):
                k = f"batchsoft/{cls.__name__}/{impl}/{guide}"

                def run():
                    bt = cls(n_threads=2, gap_model="affine", mode="local", grad_mode="soft")
                    bt.soft_impl = impl
                    try:
                        bt.soft_guide = guide
                    except Exception as e:
                        return "ERR:" + str(e)
                    bt.soft_temperature = 0.5
                    bt.add_many(sa, sb, make_params("rand"))
                    res = {"total": bt.score_and_grad()}
                    res["full"] = batch_readout(bt, len(sa))
                    res["btotal"] = bt.banded_grad(2)
                    res["banded"] = batch_readout(bt, len(sa))
                    return res

                r.put(k, run, racy_errors=True)


def record_misc(r):
    for pi, (a, b) in enumerate(SMALL[3:] + MEDIUM):
        ga, gb = guide_of(a, b)
        r.put(f"guide/{pi}", lambda: vk.guide_j_from_aligned(ga, gb))
    for bad in (("A-", "-A"), ("AC", "A"), ("-", "-"), ("", "")):
        r.put(f"guide/bad/{bad}", lambda: vk.guide_j_from_aligned(*bad))


def collect():
    r = Recorder()
    record_free(r)
    record_soft(r)
    record_pairs(r)
    record_batches(r)
    record_misc(r)
    return r.out


def _open(path, how):
    return gzip.open(path, how) if path.endswith(".gz") else open(path, how)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("record", "compare"):
        print(__doc__)
        return 2
    out = collect()
    if argv[1] == "record":
        with _open(argv[2], "wt") as f:
            json.dump(out, f, sort_keys=True, separators=(",", ":"))
        print(f"recorded {len(out)} entries to {argv[2]}")
        return 0
    with _open(argv[2], "rt") as f:
        ref = json.load(f)
    diff = [k for k in ref if k in out and ref[k] != out[k]]
    missing = [k for k in ref if k not in out]
    extra = [k for k in out if k not in ref]
    for k in diff[:20]:
        print("DIFF", k)
        print("  was", json.dumps(ref[k])[:400])
        print("  now", json.dumps(out[k])[:400])
    for k in missing[:10]:
        print("MISSING", k)
    for k in extra[:10]:
        print("EXTRA", k)
    print(f"{len(ref)} entries: {len(diff)} differ, {len(missing)} missing, {len(extra)} new")
    return 1 if diff or missing or extra else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
