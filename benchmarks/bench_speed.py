"""Speed of single and joint fits, against peer estimators or against another build.

Run after installing the package::

    python benchmarks/bench_speed.py                      # this build, plus installed peers
    python benchmarks/bench_speed.py --compare A/bin/python B/bin/python
    python benchmarks/bench_speed.py --memory             # peak RSS of one fit at n = 1e7
    python benchmarks/bench_speed.py --peers --sizes 1e5 1e6  # one variable, large n

``--compare`` runs every case in both interpreters (each case in a fresh
process, medians of ``--repeat`` runs) and prints the time ratio A / B and
whether the two builds' outputs are bit-identical (SHA-256 of the output
bytes). Peers (scipy ``gaussian_kde``, KDEpy ``FFTKDE``, statsmodels
``KDEUnivariate``/``KDEMultivariate``, fastkde) run on the same samples where
installed; each evaluates its estimate at K points per variable.

``--peers`` times one-variable fits on normal, claw and Student t3 samples
at large n: ostrel's default method and ``"fast"`` against KDEpy's ``FFTKDE``
with the ISJ bandwidth and Botev's diffusion estimator (``kde-diffusion``),
both evaluated on a 2**16-point grid as in bench_fit.py. Every run is a fresh
process that fits once; it reports the fit's time and its peak memory over the
process that holds the sample.

Every measured worker process (each ``--compare`` case and each ``--memory``
fit) starts with ``OPENBLAS_NUM_THREADS=1``: NumPy's BLAS threads otherwise
spin while waiting for work and add CPU time to both builds alike.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from typing import Callable

import numpy as np

SEED = 20261216


def _normal(n: int, rng: np.random.Generator) -> np.ndarray:
    return rng.standard_normal((n, 1))


def _student3(n: int, rng: np.random.Generator) -> np.ndarray:
    return rng.standard_t(3, (n, 1))


def _claw(n: int, rng: np.random.Generator) -> np.ndarray:
    # Half a standard normal, half five narrow normals at -1, -0.5, ..., 1.
    pick = rng.integers(0, 10, n)
    z = rng.standard_normal(n)
    x = np.where(pick < 5, z, (pick - 5) / 2.0 - 1.0 + 0.1 * z)
    return x[:, None]


def _correlated2(n: int, rng: np.random.Generator) -> np.ndarray:
    z = rng.standard_normal((n, 2))
    z[:, 1] = 0.6 * z[:, 0] + 0.8 * z[:, 1]
    return z


def _three(n: int, rng: np.random.Generator) -> np.ndarray:
    z = rng.standard_normal(n)
    return np.column_stack([z, np.exp(0.5 * rng.standard_normal(n)) + 0.3 * z,
                            rng.standard_t(5, n) - 0.4 * z])


# name -> (sample factory, n, K, ostrel entry point)
CASES: dict[str, tuple[Callable[[int, np.random.Generator], np.ndarray], int, int, str]] = {
    "normal n=1e6 K=100": (_normal, 1_000_000, 100, "getpdf"),
    "student t3 n=1e5": (_student3, 100_000, 100, "getpdf"),
    "claw n=1e5": (_claw, 100_000, 100, "getpdf"),
    "2 correlated n=1e4 K=50": (_correlated2, 10_000, 50, "getpdf"),
    "3 variables n=2e4 K=10": (_three, 20_000, 10, "getpdf"),
    "refit t3 n=1e5": (_student3, 100_000, 100, "refit"),
    "refit claw n=1e5": (_claw, 100_000, 100, "refit"),
    "fast claw n=1e5": (_claw, 100_000, 100, "fast"),
    "direct t3 n=1e6": (_student3, 1_000_000, 100, "direct"),
    "direct claw n=1e5": (_claw, 100_000, 100, "direct"),
}


def sample(name: str) -> np.ndarray:
    make, n, _, _ = CASES[name]
    return np.asfortranarray(make(n, np.random.default_rng(SEED)))


# NumPy's BLAS threads spin while idle; one thread keeps their CPU time out of
# every measurement.
WORKER_ENV = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}

CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}
clock = time.perf_counter


def run_ostrel(name: str) -> tuple[float, str]:
    """Seconds of one fit and the SHA-256 of its outputs."""
    _, _, grid, entry = CASES[name]
    data = sample(name)
    start = clock()
    if entry == "getpdf":
        import _ostrel

        d = data.shape[1]
        coordinates = np.empty(d * grid)
        joint = np.empty(grid**d)
        _ostrel._getpdf(data, grid, 0, coordinates, joint)
        outputs = [coordinates, joint]
    else:
        import ostrel

        with warnings.catch_warnings():
            # A fit that stagnates is still timed; its warning is not news here.
            warnings.simplefilter("ignore")
            density = ostrel.fit(data[:, 0], method=entry)
        points = np.linspace(data.min(), data.max(), grid)
        outputs = [density.multipliers, density.pdf(points), density.cdf(points)]
    seconds = clock() - start
    h = hashlib.sha256()
    for values in outputs:
        h.update(np.ascontiguousarray(values, dtype="<f8").tobytes())
    return seconds, h.hexdigest()


def _peers() -> dict[str, Callable[[np.ndarray, int], object]]:
    peers: dict[str, Callable[[np.ndarray, int], object]] = {}
    try:
        from scipy.stats import gaussian_kde

        def scipy_kde(data: np.ndarray, grid: int) -> object:
            kde = gaussian_kde(data.T)
            axes = [np.linspace(c.min(), c.max(), grid) for c in data.T]
            mesh = np.array([m.ravel() for m in np.meshgrid(*axes, indexing="ij")])
            return kde(mesh)

        peers["scipy gaussian_kde"] = scipy_kde
    except ImportError:
        pass
    try:
        from KDEpy import FFTKDE

        def kdepy(data: np.ndarray, grid: int) -> object:
            return FFTKDE(bw="silverman" if data.shape[1] == 1 else 0.3).fit(
                np.ascontiguousarray(data)).evaluate(grid)

        peers["KDEpy FFTKDE"] = kdepy
    except ImportError:
        pass
    try:
        import statsmodels.api as sm

        def statsmodels_kde(data: np.ndarray, grid: int) -> object:
            if data.shape[1] == 1:
                kde = sm.nonparametric.KDEUnivariate(data[:, 0])
                kde.fit()
                return kde.evaluate(np.linspace(data.min(), data.max(), grid))
            kde = sm.nonparametric.KDEMultivariate(data, var_type="c" * data.shape[1],
                                                   bw="normal_reference")
            axes = [np.linspace(c.min(), c.max(), grid) for c in data.T]
            mesh = np.array([m.ravel() for m in np.meshgrid(*axes, indexing="ij")]).T
            return kde.pdf(mesh)

        peers["statsmodels"] = statsmodels_kde
    except ImportError:
        pass
    try:
        import fastkde

        def fast_kde(data: np.ndarray, grid: int) -> object:
            return fastkde.pdf(*[np.ascontiguousarray(c) for c in data.T])

        peers["fastkde"] = fast_kde
    except ImportError:
        pass
    return peers


def _median_seconds(run: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def worker(name: str, repeat: int) -> None:
    """One case in this interpreter: prints JSON with the median and the digest."""
    results = [run_ostrel(name) for _ in range(repeat)]
    digests = {d for _, d in results}
    print(json.dumps({"seconds": statistics.median(s for s, _ in results),
                      "digest": digests.pop() if len(digests) == 1 else "unstable"}))


def in_process(python: str, name: str, repeat: int) -> dict[str, object]:
    output = subprocess.run([python, __file__, "--worker", name, "--repeat", str(repeat),
                             "--clock", "cpu" if clock is time.process_time else "wall"],
                            check=True, capture_output=True, text=True, env=WORKER_ENV).stdout
    return json.loads(output.strip().splitlines()[-1])


def compare(a: str, b: str, names: list[str], repeat: int) -> None:
    print(f"A = {a}\nB = {b}")
    print(f"| {'case':<26} | {'A ms':>9} | {'B ms':>9} | {'A / B':>6} | identical |")
    print(f"|{'-' * 28}|{'-' * 11}|{'-' * 11}|{'-' * 8}|-----------|")
    for name in names:
        ra = in_process(a, name, repeat)
        rb = in_process(b, name, repeat)
        same = "yes" if ra["digest"] == rb["digest"] != "unstable" else "NO"
        print(f"| {name:<26} | {1e3 * ra['seconds']:>9,.0f} | {1e3 * rb['seconds']:>9,.0f} | "
              f"{ra['seconds'] / rb['seconds']:>6.2f} | {same:<9} |", flush=True)


def peers_table(names: list[str], repeat: int) -> None:
    peers = _peers()
    header = ["ostrel"] + list(peers)
    print("| case | " + " | ".join(f"{h} ms" for h in header) + " |")
    print("|---" * (len(header) + 1) + "|")
    for name in names:
        _, _, grid, _ = CASES[name]
        data = sample(name)
        cells = [f"{1e3 * statistics.median(run_ostrel(name)[0] for _ in range(repeat)):,.0f}"]
        for run in peers.values():
            if data.shape[0] * data.shape[1] > 200_000 and data.shape[1] > 1:
                cells.append("-")  # all-pairs peers take minutes on joint samples this size
                continue
            cells.append(f"{1e3 * _median_seconds(lambda: run(data, grid), repeat):,.0f}")
        print(f"| {name} | " + " | ".join(cells) + " |", flush=True)


# (label, sample shape, call): the default fit on every shape of --peers.
MEMORY_CALLS = [
    ("_getpdf", "normal", "import _ostrel\nc = np.empty(100); j = np.empty(100)\n"
                          "_ostrel._getpdf(np.asfortranarray(x[:, None]), 100, 0, c, j)\n"),
    ("ostrel.fit", "normal", "import ostrel\nostrel.fit(x)\n"),
    ("ostrel.fit", "student t3", "import ostrel\nostrel.fit(x)\n"),
    ("ostrel.fit", "claw", "import ostrel\nostrel.fit(x)\n"),
    ("ostrel.fit fast", "normal", "import ostrel\nostrel.fit(x, method='fast')\n"),
]


def memory(n: int) -> None:
    """Peak RSS of fresh processes that each fit one variable of n values."""
    print(f"n = {n:,}, input {8 * n / 1e6:.0f} MB; max RSS growth over the process that "
          "holds the sample:")
    for name, shape, call in MEMORY_CALLS:
        code = (
            "import resource, sys, warnings, numpy as np\n"
            f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
            "from bench_speed import peer_sample\n"
            "warnings.simplefilter('ignore')\n"
            f"x = peer_sample({shape!r}, {n})\n"
            "import ostrel, _ostrel\n"
            "base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            + call +
            "peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "print(base * 1024 / 1e6, peak * 1024 / 1e6)\n"
        )
        base, peak = map(float, subprocess.run(
            [sys.executable, "-c", code], check=True, capture_output=True, text=True,
            env=WORKER_ENV).stdout.split())
        grew = peak - base
        print(f"  {name:<16} {shape:<11} {grew:7.1f} MB  ({grew / (8 * n / 1e6):.2f} x the "
              f"input; peak {peak:.0f} MB)", flush=True)


# The peers' grid as in bench_fit.py: ISJ and Botev's bandwidth search work on it.
PEER_GRID = 2**16
PEER_SHAPES = {"normal": _normal, "claw": _claw, "student t3": _student3}
PEER_ESTIMATORS = ("ostrel default", "ostrel fast", "KDEpy ISJ", "Botev diffusion")


def _peer_fit(estimator: str) -> Callable[[np.ndarray], object]:
    if estimator.startswith("ostrel"):
        import ostrel

        def fit(x: np.ndarray) -> object:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return ostrel.fit(x) if estimator == "ostrel default" else ostrel.fit(
                    x, method="fast")

        return fit
    if estimator == "KDEpy ISJ":
        from KDEpy import FFTKDE

        return lambda x: FFTKDE(bw="ISJ").fit(x).evaluate(PEER_GRID)
    from kde_diffusion import kde1d

    return lambda x: kde1d(x, n=PEER_GRID)


def peer_sample(shape: str, n: int) -> np.ndarray:
    """n seeded values, drawn 65,536 at a time into the result: the
    temporaries of drawing all at once would lift the high-water mark that
    the fit's memory is measured from."""
    rng = np.random.default_rng(SEED)
    x = np.empty(n)
    for start in range(0, n, 1 << 16):
        stop = min(n, start + (1 << 16))
        x[start:stop] = PEER_SHAPES[shape](stop - start, rng)[:, 0]
    return x


def peer_worker(shape: str, n: int, estimator: str) -> None:
    """One fit in this fresh process: prints JSON with its time and memory."""
    import resource

    fit = _peer_fit(estimator)
    try:
        # Lazy imports and first-call setup stay out of the measured fit.
        fit(peer_sample(shape, 1000))
    except ValueError:
        pass  # Botev's bandwidth equation may have no root on so few points
    x = peer_sample(shape, n)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = clock()
    fit(x)
    seconds = clock() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "grew_mb": (peak - base) * 1024 / 1e6,
                      "input_mb": x.nbytes / 1e6}))


def peers_large(sizes: list[int], estimators: list[str], repeat: int) -> None:
    """Median time and peak memory of one-variable fits, each run in a fresh process."""
    print(f"Median of {repeat} fresh processes; memory: max RSS growth over the process that "
          "holds the sample, largest of the runs.")
    print("| shape | n | estimator | ms | / KDEpy ISJ | peak MB | input MB | peak / input |")
    print("|---|--:|---|--:|--:|--:|--:|--:|")
    for shape in PEER_SHAPES:
        for n in sizes:
            results: dict[str, dict[str, float] | None] = {}
            for estimator in estimators:
                runs = []
                for _ in range(repeat):
                    done = subprocess.run(
                        [sys.executable, __file__, "--peer-worker", shape, str(n), estimator,
                         "--clock", "cpu" if clock is time.process_time else "wall"],
                        check=False, capture_output=True, text=True, env=WORKER_ENV)
                    if done.returncode != 0:
                        print(done.stderr, file=sys.stderr)
                        break
                    runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
                results[estimator] = None if len(runs) < repeat else {
                    "seconds": statistics.median(r["seconds"] for r in runs),
                    "grew_mb": max(r["grew_mb"] for r in runs),
                    "input_mb": runs[0]["input_mb"]}
            reference = results.get("KDEpy ISJ")
            for estimator, r in results.items():
                if r is None:
                    print(f"| {shape} | {n:,} | {estimator} | failed | | | | |", flush=True)
                    continue
                ratio = f"{r['seconds'] / reference['seconds']:.2f}" if reference else "-"
                print(f"| {shape} | {n:,} | {estimator} | {1e3 * r['seconds']:,.0f} | {ratio} | "
                      f"{r['grew_mb']:,.1f} | {r['input_mb']:,.1f} | "
                      f"{r['grew_mb'] / r['input_mb']:.1f} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--compare", nargs=2, metavar=("PYTHON_A", "PYTHON_B"))
    parser.add_argument("--repeat", type=int, default=3, help="runs per case; the median counts")
    parser.add_argument("--case", action="append", choices=list(CASES), help="only these cases")
    parser.add_argument("--memory", action="store_true", help="peak memory at n = 1e7")
    parser.add_argument("--clock", choices=list(CLOCKS), default="wall",
                        help="wall time, or this process's CPU time (steadier on a busy "
                             "machine, but blind to threads)")
    parser.add_argument("--peers", action="store_true",
                        help="one variable at large n against KDEpy ISJ and Botev's estimator")
    parser.add_argument("--sizes", nargs="+", default=["1e5", "1e6", "1e7"],
                        help="--peers sample sizes, e.g. 1e5 1e6")
    parser.add_argument("--estimator", action="append", choices=PEER_ESTIMATORS,
                        help="--peers: only these estimators")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--peer-worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    global clock
    clock = CLOCKS[args.clock]
    names = args.case or list(CASES)
    if args.worker:
        worker(args.worker, args.repeat)
    elif args.peer_worker:
        shape, n, estimator = args.peer_worker
        peer_worker(shape, int(n), estimator)
    elif args.peers:
        sizes = [int(float(s)) for arg in args.sizes for s in arg.split(",") if s]
        peers_large(sizes, args.estimator or list(PEER_ESTIMATORS), args.repeat)
    elif args.memory:
        memory(10_000_000)
    elif args.compare:
        compare(*args.compare, names, args.repeat)
    else:
        peers_table(names, args.repeat)


if __name__ == "__main__":
    main()
