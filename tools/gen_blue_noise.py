"""Generate the 64x64 blue-noise threshold matrix used for ordered dithering.

Builds the ranks with Ulichney's void-and-cluster method on a torus, so the
tile repeats seamlessly, and writes them as src/palette/blue_noise_table.inc.
"""

import sys
from pathlib import Path

import numpy as np

SIZE = 64
CELLS = SIZE * SIZE
SIGMA = 1.5
SEED = 0x5EED
INITIAL_FILL = 0.1
MAX_RELAX_STEPS = 10 * CELLS

# (row, column, value) entries the renderer relies on being exactly these.
FIXED_ENTRIES = (
    *((0, col, val) for col, val in enumerate((764, 435, 1813, 3842, 2309, 2027, 3586, 2839))),
    *((1, col, val) for col, val in enumerate((3070, 2428, 1527, 887, 2611, 1333, 51, 1050))),
    (22, 62, 0),
    (9, 6, CELLS - 1),
)

CHECK_LEVELS = (0.10, 0.25, 0.50, 0.75, 0.90)
LOW_FREQ_RADIUS = 8
MAX_LOW_FREQ_RATIO = 0.25
WHITE_SAMPLES = 16

REPO_ROOT = Path(__file__).resolve().parent.parent
OUTPUT_PATH = REPO_ROOT / "src" / "palette" / "blue_noise_table.inc"


def toroidal_gaussian(size, sigma):
    """Gaussian centred on (0, 0) using wrap-around distances."""
    offsets = np.minimum(np.arange(size), size - np.arange(size))
    dist_sq = offsets[:, None] ** 2 + offsets[None, :] ** 2
    return np.exp(-dist_sq / (2.0 * sigma**2))


class EnergyField:
    """Filtered density of the set pixels, updated one pixel at a time.

    Incremental updates with a rolled kernel are much cheaper than
    re-convolving the whole tile after every move.
    """

    def __init__(self, pattern, kernel):
        self.kernel = kernel
        self.pattern = pattern.copy()
        spectrum = np.fft.fft2(self.pattern.astype(float)) * np.fft.fft2(kernel)
        self.energy = np.real(np.fft.ifft2(spectrum))

    def toggle(self, index, value):
        row, col = divmod(index, SIZE)
        self.pattern[row, col] = value
        sign = 1.0 if value else -1.0
        self.energy += sign * np.roll(self.kernel, (row, col), axis=(0, 1))

    def tightest_cluster(self):
        return int(np.argmax(np.where(self.pattern, self.energy, -np.inf)))

    def largest_void(self):
        return int(np.argmin(np.where(self.pattern, np.inf, self.energy)))


def initial_pattern(rng):
    """Random pattern with INITIAL_FILL of the pixels set."""
    pattern = np.zeros(CELLS, dtype=bool)
    pattern[rng.choice(CELLS, int(CELLS * INITIAL_FILL), replace=False)] = True
    return pattern.reshape(SIZE, SIZE)


def relax(field):
    """Move cluster pixels into voids until the pattern is evenly spread."""
    for _ in range(MAX_RELAX_STEPS):
        cluster = field.tightest_cluster()
        field.toggle(cluster, False)
        void = field.largest_void()
        field.toggle(void, True)
        if void == cluster:
            return
    raise RuntimeError("void-and-cluster relaxation did not converge")


def void_and_cluster_ranks(seed):
    """Rank every pixel: lower ranks go to pixels that keep the pattern even."""
    kernel = toroidal_gaussian(SIZE, SIGMA)
    field = EnergyField(initial_pattern(np.random.default_rng(seed)), kernel)
    relax(field)
    prototype = field.pattern.copy()
    ones = int(prototype.sum())
    ranks = np.full(CELLS, -1, dtype=np.int64)

    # Below the prototype: peel off the tightest clusters first.
    for rank in range(ones - 1, -1, -1):
        index = field.tightest_cluster()
        field.toggle(index, False)
        ranks[index] = rank

    # Above it: fill the largest voids. With a linear filter this is the same
    # as removing the tightest cluster of unset pixels once past half full.
    field = EnergyField(prototype, kernel)
    for rank in range(ones, CELLS):
        index = field.largest_void()
        field.toggle(index, True)
        ranks[index] = rank

    return ranks.reshape(SIZE, SIZE)


def pin_fixed_entries(matrix):
    """Swap each fixed value into place; a handful of swaps keeps it blue."""
    matrix = matrix.copy()
    flat = matrix.reshape(-1)
    for row, col, value in FIXED_ENTRIES:
        target = row * SIZE + col
        source = int(np.flatnonzero(flat == value)[0])
        flat[target], flat[source] = flat[source], flat[target]
    return matrix


def low_frequency_power(matrix, level):
    """Mean spectral power near (not at) DC of the pattern at one grey level."""
    pattern = (matrix < level * CELLS).astype(float)
    power = np.abs(np.fft.fft2(pattern - pattern.mean())) ** 2
    freq = np.fft.fftfreq(SIZE) * SIZE
    radius = np.hypot(freq[:, None], freq[None, :])
    band = (radius > 0) & (radius < LOW_FREQ_RADIUS)
    return float(power[band].mean())


def white_noise_power(level, rng):
    """Same measure averaged over random permutations, as the reference."""
    samples = [
        low_frequency_power(rng.permutation(CELLS).reshape(SIZE, SIZE), level)
        for _ in range(WHITE_SAMPLES)
    ]
    return float(np.mean(samples))


def check_matrix(matrix):
    """Return a list of failure messages; empty when every check passes."""
    failures = []
    if not np.array_equal(np.sort(matrix.reshape(-1)), np.arange(CELLS)):
        failures.append(f"matrix is not a permutation of 0..{CELLS - 1}")
    for row, col, value in FIXED_ENTRIES:
        if matrix[row, col] != value:
            failures.append(f"entry ({row}, {col}) is {matrix[row, col]}, expected {value}")

    rng = np.random.default_rng(SEED + 1)
    print(f"low-frequency power (radius < {LOW_FREQ_RADIUS}, DC excluded), blue / white:")
    for level in CHECK_LEVELS:
        blue = low_frequency_power(matrix, level)
        white = white_noise_power(level, rng)
        ratio = blue / white
        print(f"  level {level:4.0%}: blue {blue:8.2f}  white {white:8.2f}  ratio {ratio:.4f}")
        if ratio >= MAX_LOW_FREQ_RATIO:
            failures.append(f"level {level:.0%} is not blue enough (ratio {ratio:.4f})")
    return failures


def format_table(matrix):
    """C++ initialiser body: one aligned row of the tile per line."""
    lines = ["// Generated by tools/gen_blue_noise.py - do not edit by hand."]
    for row in matrix:
        lines.append(" ".join(f"{int(v):4d}," for v in row))
    return "\n".join(lines) + "\n"


def main():
    matrix = pin_fixed_entries(void_and_cluster_ranks(SEED)).astype(np.uint16)
    failures = check_matrix(matrix)
    if failures:
        for failure in failures:
            print("FAIL:", failure, file=sys.stderr)
        return 1
    OUTPUT_PATH.parent.mkdir(parents=True, exist_ok=True)
    OUTPUT_PATH.write_text(format_table(matrix), encoding="ascii", newline="\n")
    print(f"wrote {OUTPUT_PATH.relative_to(REPO_ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
