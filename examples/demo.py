"""Fit alignment parameters by gradient, and watch them converge.

The script simulates pairs of related DNA sequences under known parameters (a
4 x 4 substitution matrix, and open and extend costs for gaps in A and in B),
starts from a plain match/mismatch matrix with guessed gap costs, and fits all
20 parameters by gradient, printing the loss and the distance to the true
parameters as it goes.

The simulation is a pair hidden Markov model: a match state M emits an aligned
pair of letters from p(a, b), and the gap states X (a letter of A against a
gap in B) and Y (a letter of B against a gap in A) emit single letters from the
background q. Its transitions are set so that the log-probability of a pair
with an alignment path is, up to terms that depend on the sequences alone, the
path's alignment score in this library's sense: a substitution score per
aligned pair, and open + L x extend for a gap of L letters. So, given the
sequences, the paths are distributed as exp(score(path)) / Z, and the soft
score log Z is a log-likelihood ratio against unrelated sequences.

Fit 1 (the true alignments): minimise  soft score - score of the true path,
the negative log-probability of the true alignment given the sequences. Its
gradient is the expected counts (the soft gradient of the batch) minus the
counts along the true path. This loss does not change when every substitution
score rises by k and the extend cost of gaps in B falls by k (every letter of A
is either in an aligned pair or against a gap in B), nor when the same is done
for B; so fit 1 finds the parameters up to these two shifts, and its distance
is measured after removing them.

Fit 2 (related versus unrelated pairs, through the logistic link
P(related) = expit(alpha + soft score)): pins down the two shifts.

Run:  python examples/demo.py   (a few seconds)
"""
import math
import time

import numpy as np

import varkel_ext as vk

ALPHABET = "ACGT"
N = len(ALPHABET)

# The true model. Sequences are short and fairly diverged, so that the data
# say a lot about the parameters and related pairs are not all obvious.
BACKGROUND = np.array([0.3, 0.2, 0.2, 0.3])   # q: letters outside aligned pairs
SAME = 0.70                                   # P(b == a) in an aligned pair
TRANSITION = 0.15                             # P(A<->G, C<->T)
OPEN_X, EXTEND_X = 0.04, 0.6                  # X: gaps in B (letters of A)
OPEN_Y, EXTEND_Y = 0.05, 0.4                  # Y: gaps in A (letters of B)
STOP = 1.0 / 40.0                             # the end of a related pair, per step
NULL_STOP = 1.0 / 33.0                        # the end of an unrelated sequence, per letter


def substitution_probs():
    """p(a, b): a from the background, b from a by a simple mutation model."""
    change = np.full((N, N), (1.0 - SAME - TRANSITION) / 2.0)
    for a, b in ((0, 2), (2, 0), (1, 3), (3, 1)):
        change[a, b] = TRANSITION
    np.fill_diagonal(change, SAME)
    return BACKGROUND[:, None] * change


def true_params():
    """The parameters under which soft score = log-likelihood ratio + constant."""
    p_match = 1.0 - OPEN_X - OPEN_Y - STOP
    per_letter = -math.log(1.0 - NULL_STOP)      # the background's length, per letter
    matrix = (np.log(substitution_probs() / np.outer(BACKGROUND, BACKGROUND))
              + math.log(p_match) + 2.0 * per_letter)

    def gap(p_open, p_extend):
        leave = math.log((1.0 - p_extend) / (1.0 - p_open))
        return math.log(p_extend) - math.log(p_open) - leave, -math.log(p_extend) - per_letter

    open_b, extend_b = gap(OPEN_X, EXTEND_X)
    open_a, extend_a = gap(OPEN_Y, EXTEND_Y)
    return to_vector(matrix, open_a, extend_a, open_b, extend_b)


# A parameter set as one flat vector: the matrix row-major (rows: letters of A),
# then gap_open_a, gap_extend_a, gap_open_b, gap_extend_b; gradients likewise.
def to_vector(matrix, open_a, extend_a, open_b, extend_b):
    return np.concatenate([np.asarray(matrix, dtype=float).ravel(),
                           [open_a, extend_a, open_b, extend_b]])


def to_params(v):
    return vk.AlignParams(v[:N * N].reshape(N, N).copy(), ALPHABET,
                          gap_open_a=v[-4], gap_extend_a=v[-3],
                          gap_open_b=v[-2], gap_extend_b=v[-1])


def from_params(p):
    d = p.to_dict()
    return to_vector(d["matrix"], d["gap_open_a"], d["gap_extend_a"],
                     d["gap_open_b"], d["gap_extend_b"])


def simulate_related(rng, n_pairs):
    """Pairs from the pair HMM, with the counts along their true alignments.

    From M (and at the start) the next state is M, X, Y or the end with
    probabilities p_match, OPEN_X, OPEN_Y, STOP. From X it is X with EXTEND_X,
    and otherwise M, Y or the end with M's probabilities scaled by
    (1 - EXTEND_X) / (1 - OPEN_X); Y likewise. That scaling makes leaving a
    gap cost the same whatever follows it, so it becomes part of the opening.
    The counts are kept as a gradient is: substitutions positive, opens and
    extends negative.
    """
    pair_p = substitution_probs().ravel()
    from_m = np.array([1.0 - OPEN_X - OPEN_Y - STOP, OPEN_X, OPEN_Y, STOP])
    cumulative = [np.cumsum(from_m)]
    for state, p_open, p_extend in ((1, OPEN_X, EXTEND_X), (2, OPEN_Y, EXTEND_Y)):
        row = from_m * (1.0 - p_extend) / (1.0 - p_open)
        row[state] = p_extend
        cumulative.append(np.cumsum(row))

    seqs_a, seqs_b, counts = [], [], []
    while len(seqs_a) < n_pairs:
        a, b, c, state = [], [], np.zeros(N * N + 4), 0
        while True:
            nxt = int(np.searchsorted(cumulative[state], rng.random(), side="right"))
            if nxt >= 3:
                break
            if nxt == 0:
                k = int(rng.choice(N * N, p=pair_p))
                a.append(k // N)
                b.append(k % N)
                c[k] += 1.0
            elif nxt == 1:
                a.append(int(rng.choice(N, p=BACKGROUND)))
                c[-2] -= nxt != state
                c[-1] -= 1.0
            else:
                b.append(int(rng.choice(N, p=BACKGROUND)))
                c[-4] -= nxt != state
                c[-3] -= 1.0
            state = nxt
        if a and b:
            seqs_a.append("".join(ALPHABET[x] for x in a))
            seqs_b.append("".join(ALPHABET[x] for x in b))
            counts.append(c)
    return seqs_a, seqs_b, np.array(counts)


def simulate_unrelated(rng, n_pairs):
    """Independent background sequences of geometric lengths."""
    def one():
        while True:
            n = int(rng.geometric(NULL_STOP)) - 1
            if n:
                return "".join(rng.choice(list(ALPHABET), size=n, p=BACKGROUND))
    return [one() for _ in range(n_pairs)], [one() for _ in range(n_pairs)]


def shift_directions():
    """The two directions along which fit 1's loss is flat, as columns."""
    letters_of_a = to_vector(np.ones((N, N)), 0.0, 0.0, 0.0, -1.0)
    letters_of_b = to_vector(np.ones((N, N)), 0.0, -1.0, 0.0, 0.0)
    return np.stack([letters_of_a, letters_of_b], axis=1)


def distance(v, truth, up_to_shifts=False):
    d = v - truth
    if up_to_shifts:
        g = shift_directions()
        d = d - g @ np.linalg.lstsq(g, d, rcond=None)[0]
    return float(np.linalg.norm(d))


def minimise(evaluate, x, curvature, iterations, report):
    """Quasi-Newton descent (BFGS with a backtracking line search).

    evaluate(x) returns the loss and its gradient; `curvature` is a first
    guess of the Hessian's diagonal. report(iteration, x, loss) is called
    after every step.
    """
    loss, grad = evaluate(x)
    inverse = np.diag(1.0 / curvature)
    report(0, x, loss)
    for it in range(1, iterations + 1):
        direction = -inverse @ grad
        slope = grad @ direction
        if slope > -1e-15:
            break
        t = 1.0
        while True:
            new_x = x + t * direction
            new_loss, new_grad = evaluate(new_x)
            if new_loss <= loss + 1e-4 * t * slope or t < 1e-3:
                break
            t *= 0.5
        s, y = new_x - x, new_grad - grad
        if s @ y > 1e-12:
            rho = 1.0 / (s @ y)
            left = np.eye(len(x)) - rho * np.outer(s, y)
            inverse = left @ inverse @ left.T + rho * np.outer(s, s)
        x, loss, grad = new_x, new_loss, new_grad
        report(it, x, loss)
    return x


def soft_batch(seqs_a, seqs_b, params):
    batch = vk.SeqPairBatchDouble(gap_model="affine", mode="global", grad_mode="soft")
    batch.soft_impl = "scaled_or_log"
    batch.soft_guide = "posterior"     # guide paths from the soft pass, for banded_grad
    batch.add_many(seqs_a, seqs_b, params)
    return batch


class Realigner:
    """Scores a batch under new parameters: in full the first time, then in a
    band around each pair's previous path (only the cells in the band are computed)."""

    def __init__(self, batch, band=16):
        self.batch, self.band, self.first = batch, band, True

    def __call__(self, v):
        self.batch.set_params(to_params(v))
        if self.first:
            self.first = False
            return self.batch.score_and_grad()
        return self.batch.banded_grad(self.band)


def fit_true_alignments(seqs_a, seqs_b, counts, start, truth, iterations=20):
    """Fit 1: the negative log-probability of the true alignments, per column."""
    batch = soft_batch(seqs_a, seqs_b, to_params(start))
    realign = Realigner(batch)
    observed = counts.sum(axis=0)
    columns = counts[:, :N * N].sum() - counts[:, -1].sum() - counts[:, -3].sum()

    def evaluate(v):
        soft_total = realign(v)
        expected = from_params(batch.compute_grad())
        return (soft_total - observed @ v) / columns, (expected - observed) / columns

    at_truth = soft_batch(seqs_a, seqs_b, to_params(truth))
    truth_loss = (at_truth.score_and_grad() - observed @ truth) / columns
    print(f"\nFit 1: the true alignments of {len(seqs_a)} related pairs "
          f"(loss in nats per column; at the true parameters {truth_loss:.5f})")
    print("(distance: Euclidean, over the 20 parameters)")
    print(f"{'iter':>5} {'loss':>9} {'distance up to shifts':>22}")

    def report(it, v, loss):
        if it % 2 == 0:
            print(f"{it:5d} {loss:9.5f} {distance(v, truth, True):22.4f}")

    # Curvature guess: about the count of each entry per column.
    curvature = np.maximum(np.abs(observed) / columns, 1e-3)
    fitted = minimise(evaluate, start, curvature, iterations, report)
    print("What distance is left is the noise of a finite sample: it shrinks with more pairs.")
    return fitted


def fit_related_unrelated(related, unrelated, start, truth, iterations=10):
    """Fit 2: related versus unrelated pairs through the logistic link, moving
    the parameters along the two shifts that fit 1 leaves open."""
    labels = np.concatenate([np.ones(len(related[0])), np.zeros(len(unrelated[0]))])
    batch_a, batch_b = related[0] + unrelated[0], related[1] + unrelated[1]
    batch = soft_batch(batch_a, batch_b, to_params(start))
    realign = Realigner(batch)
    shifts = shift_directions()
    state = {"alpha": 0.0}

    def evaluate(k):
        realign(start + shifts @ k)
        step = vk.logistic.step(batch, labels, state["alpha"])
        state["alpha"] = step.alpha
        z = step.alpha + batch.scores()
        loss = float(np.mean(np.logaddexp(0.0, z) - labels * z))
        # step.grad is the gradient of the log-likelihood over all parameters;
        # the loss is its negative mean, and only the shifts move.
        return loss, -(shifts.T @ from_params(step.grad)) / len(labels)

    def loss_at_truth():
        at_truth = soft_batch(batch_a, batch_b, to_params(truth))
        at_truth.score_and_grad()
        z = vk.logistic.step(at_truth, labels, 0.0).alpha + at_truth.scores()
        return float(np.mean(np.logaddexp(0.0, z) - labels * z))

    print(f"\nFit 2: {len(related[0])} related and {len(unrelated[0])} unrelated pairs "
          f"through the logistic link, moving the two shifts\n(loss: negative log-likelihood per pair; "
          f"at the true parameters {loss_at_truth():.5f})")
    print(f"{'iter':>5} {'loss':>9} {'distance':>9} {'alpha':>8}")

    def report(it, k, loss):
        print(f"{it:5d} {loss:9.5f} {distance(start + shifts @ k, truth):9.4f} "
              f"{state['alpha']:8.3f}")

    k = minimise(evaluate, np.zeros(2), np.full(2, 10.0), iterations, report)
    return start + shifts @ k


def main():
    t0 = time.perf_counter()
    rng = np.random.default_rng(2024)
    truth = true_params()
    seqs_a, seqs_b, counts = simulate_related(rng, 2000)

    np.set_printoptions(precision=2, suppress=True, floatmode="fixed")
    print("True parameters (matrix rows: letters of A, columns: letters of B, order ACGT):")
    print(truth[:N * N].reshape(N, N))
    print("gap costs open_a, extend_a, open_b, extend_b:", truth[-4:])

    start = to_vector(np.where(np.eye(N, dtype=bool), 1.0, -1.0), 2.0, 1.0, 2.0, 1.0)
    fitted = fit_true_alignments(seqs_a, seqs_b, counts, start, truth)

    unrelated = simulate_unrelated(rng, len(seqs_a))
    fitted = fit_related_unrelated((seqs_a, seqs_b), unrelated, fitted, truth)

    print("\nFitted parameters:")
    print(fitted[:N * N].reshape(N, N))
    print("gap costs open_a, extend_a, open_b, extend_b:", fitted[-4:])
    print(f"\ndone in {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
