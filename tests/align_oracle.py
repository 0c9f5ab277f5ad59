"""Independent Python references for tiny alignment problems.

- `enumerate_best`: visits every alignment path of a pair (optionally confined to
  a set of allowed cells) and returns the best score with the count vectors of all
  optimal paths. Count vectors have the layout of a gradient: the N x N matrix
  row-major, then gap_open_a, gap_extend_a, gap_open_b, gap_extend_b.
- `reference_counts`: the plain DP with the documented tie order (diagonal before
  vertical before horizontal; states M before X before Y; the first best cell in
  row-major order) and its backward walk, for checking which optimal path is taken.

Scores are summed in Python floats; tests use small dyadic values so that every
sum is exact in float32 and float64 alike.
"""
import math

NEG = -math.inf


def diagonal_guide(m, n):
    """The default guide of a banded problem without aligned strings."""
    if m <= 0:
        return [0]
    return [int(math.floor(n * i / m + 0.5)) for i in range(m + 1)]


class Band:
    """The cells a banded fill computes, and the border cells it writes."""

    def __init__(self, m, n, band, guide, local):
        self.m, self.n, self.local = m, n, local
        self.w = min(band, n)
        self.g = list(guide)
        self.computed = set()
        for i in range(1, m + 1):
            for j in range(max(1, self.g[i] - self.w), self.hi(i) + 1):
                self.computed.add((i, j))

    def hi(self, i):
        if i == self.m:
            return min(self.n, self.w + self.g[self.m]) if self.local else self.n
        return min(self.n, self.w + max(self.g[i], self.g[i + 1] - 1))

    def global_ok(self, i, j):
        if (i, j) in self.computed:
            return True
        if i == 0:
            return j <= self.hi(0)
        return j == 0 and self.g[i] <= self.w

    def local_start_ok(self, i, j):
        return i == 0 or j == 0 or (i, j) in self.computed

    def local_ok(self, i, j):
        return (i, j) in self.computed


def enumerate_best(a, b, S, gaps, affine, local, band=None):
    """Best score over all alignment paths and the set of optimal count vectors."""
    m, n, N = len(a), len(b), len(S)
    oa, ea, ob, eb = gaps
    OA, EA, OB, EB = N * N, N * N + 1, N * N + 2, N * N + 3
    counts = [0.0] * (N * N + 4)
    best = [0.0 if local else NEG]
    optimal = {tuple(counts)} if local else set()
    if band is None:
        step_ok = lambda i, j: True  # noqa: E731
        start_ok = step_ok
    elif local:
        step_ok, start_ok = band.local_ok, band.local_start_ok
    else:
        step_ok = band.global_ok
        start_ok = None

    def record(score):
        if score > best[0]:
            best[0] = score
            optimal.clear()
        if score == best[0]:
            optimal.add(tuple(counts))

    def dfs(i, j, score, last):
        if (local and last is not None) or (not local and i == m and j == n):
            record(score)
        if i < m and j < n and step_ok(i + 1, j + 1):
            k = a[i] * N + b[j]
            counts[k] += 1
            dfs(i + 1, j + 1, score + S[a[i]][b[j]], "D")
            counts[k] -= 1
        if i < m and step_ok(i + 1, j):
            opened = affine and last != "V"
            counts[EB] -= 1
            counts[OB] -= opened
            dfs(i + 1, j, (score - ob if opened else score) - eb, "V")
            counts[EB] += 1
            counts[OB] += opened
        if j < n and step_ok(i, j + 1):
            opened = affine and last != "H"
            counts[EA] -= 1
            counts[OA] -= opened
            dfs(i, j + 1, (score - oa if opened else score) - ea, "H")
            counts[EA] += 1
            counts[OA] += opened

    if local:
        for i in range(m + 1):
            for j in range(n + 1):
                if start_ok(i, j):
                    dfs(i, j, 0.0, None)
    else:
        dfs(0, 0, 0.0, None)
    return best[0], optimal


def _argmax3(cm, cx, cy):
    if cm >= cx and cm >= cy:
        return 0
    return 1 if cx >= cy else 2


def reference_counts(a, b, S, gaps, affine, local):
    """Score and count vector of the path picked under the documented tie order."""
    m, n, N = len(a), len(b), len(S)
    oa, ea, ob, eb = gaps
    counts = [0.0] * (N * N + 4)
    OA, EA, OB, EB = N * N, N * N + 1, N * N + 2, N * N + 3
    if not affine:
        V = [[0.0] * (n + 1) for _ in range(m + 1)]
        for i in range(1, m + 1):
            V[i][0] = 0.0 if local else -(i * eb)
        for j in range(1, n + 1):
            V[0][j] = 0.0 if local else -(j * ea)
        best, end = 0.0, (0, 0)
        for i in range(1, m + 1):
            for j in range(1, n + 1):
                diag = V[i - 1][j - 1] + S[a[i - 1]][b[j - 1]]
                up = V[i - 1][j] - eb
                t = up if up > diag else diag
                left = V[i][j - 1] - ea
                t = left if left > t else t
                if local and t < 0:
                    t = 0.0
                V[i][j] = t
                if local and t > best:
                    best, end = t, (i, j)
        if not local:
            best, end = V[m][n], (m, n)
        i, j = end
        while i > 0 or j > 0:
            if local and V[i][j] <= 0:
                break
            if i > 0 and j > 0 and V[i - 1][j - 1] + S[a[i - 1]][b[j - 1]] == V[i][j]:
                counts[a[i - 1] * N + b[j - 1]] += 1
                i, j = i - 1, j - 1
            elif i > 0 and (j == 0 or V[i - 1][j] - eb == V[i][j]):
                counts[EB] -= 1
                i -= 1
            else:
                counts[EA] -= 1
                j -= 1
        return best, tuple(counts)

    M = [[NEG] * (n + 1) for _ in range(m + 1)]
    X = [[NEG] * (n + 1) for _ in range(m + 1)]
    Y = [[NEG] * (n + 1) for _ in range(m + 1)]
    if local:
        for i in range(m + 1):
            M[i][0] = 0.0
        for j in range(n + 1):
            M[0][j] = 0.0
    else:
        M[0][0] = 0.0
        for i in range(1, m + 1):
            X[i][0] = -(i * eb + ob)
        for j in range(1, n + 1):
            Y[0][j] = -(j * ea + oa)
    best, end, state = 0.0, (0, 0), 0
    for i in range(1, m + 1):
        for j in range(1, n + 1):
            t = max(M[i - 1][j - 1], X[i - 1][j - 1], Y[i - 1][j - 1])
            M[i][j] = S[a[i - 1]][b[j - 1]] + t
            if local and M[i][j] < 0:
                M[i][j] = 0.0
            X[i][j] = max(M[i - 1][j] - ob - eb, X[i - 1][j] - eb, Y[i - 1][j] - ob - eb)
            Y[i][j] = max(M[i][j - 1] - oa - ea, X[i][j - 1] - oa - ea, Y[i][j - 1] - ea)
            c = max(M[i][j], X[i][j], Y[i][j])
            if local and c > best:
                best, end, state = c, (i, j), _argmax3(M[i][j], X[i][j], Y[i][j])
    if not local:
        end = (m, n)
        state = _argmax3(M[m][n], X[m][n], Y[m][n])
        best = (M[m][n], X[m][n], Y[m][n])[state]
    i, j = end
    while i > 0 or j > 0:
        if not local and i == 0:
            counts[EA] -= j
            counts[OA] -= 1
            break
        if not local and j == 0:
            counts[EB] -= i
            counts[OB] -= 1
            break
        if local and state == 0 and M[i][j] <= 0:
            break
        if state == 0:
            counts[a[i - 1] * N + b[j - 1]] += 1
            state = _argmax3(M[i - 1][j - 1], X[i - 1][j - 1], Y[i - 1][j - 1])
            i, j = i - 1, j - 1
        elif state == 1:
            new = _argmax3(M[i - 1][j] - ob - eb, X[i - 1][j] - eb, Y[i - 1][j] - ob - eb)
            counts[EB] -= 1
            counts[OB] -= new != 1
            state, i = new, i - 1
        else:
            new = _argmax3(M[i][j - 1] - oa - ea, X[i][j - 1] - oa - ea, Y[i][j - 1] - ea)
            counts[EA] -= 1
            counts[OA] -= new != 2
            state, j = new, j - 1
    return best, tuple(counts)
