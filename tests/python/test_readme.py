"""The README's examples run as written, and print what their comments say."""

import ast
import re
import shlex
from pathlib import Path

import numpy as np
import pytest

import ostrel

README = Path(__file__).resolve().parents[2] / "README.md"

# Modules of the optional extras: an example that imports one is skipped without it.
_OPTIONAL = {"matplotlib", "pandas", "sklearn", "tqdm", "distributed"}


def _examples():
    """The README's Python blocks, each with the blocks that continue it.

    A block that does not begin with an import goes on from the one before it
    (the file saved without its data is the file saved just above), so the two
    run as one example, named after the line of its first block.
    """
    text = README.read_text(encoding="utf-8")
    examples = []
    for match in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
        line = text.count("\n", 0, match.start()) + 1
        code = match.group(1)
        first = next(s for s in code.splitlines() if s.strip() and not s.startswith("#"))
        if examples and not first.startswith(("import ", "from ")):
            examples[-1] = (examples[-1][0], examples[-1][1] + code)
        else:
            examples.append((line, code))
    return examples


EXAMPLES = _examples()


def _example(fragment):
    """The one example whose code holds `fragment`."""
    found = [code for _, code in EXAMPLES if fragment in code]
    assert len(found) == 1, f"{len(found)} README examples hold {fragment!r}"
    return found[0]


def _imported(code):
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            names.add(node.module.split(".")[0])
    return names


def _run(code, where, monkeypatch):
    """Run an example in `where` as a script of its own; its namespace after it."""
    if "LocalCluster" in code:
        pytest.skip("starts a cluster of Dask worker processes; tests/python/test_dask.py runs "
                    "fits on one")
    for module in sorted(_imported(code) & _OPTIONAL):
        pytest.importorskip(module)
    if "progress=True" in code:
        pytest.importorskip("tqdm")
    monkeypatch.chdir(where)
    namespace = {"__name__": "__readme__"}
    compiled = compile(code, str(README), "exec")
    # An example whose comments say it warns must warn, and only with FitWarning.
    if "# warns" in code:
        with pytest.warns(ostrel.FitWarning):
            exec(compiled, namespace)
    else:
        exec(compiled, namespace)
    return namespace


@pytest.fixture(scope="module")
def ran(tmp_path_factory):
    """Runs an example once, each in a directory of its own; its namespace."""
    namespaces = {}

    def run(code):
        if code not in namespaces:
            with pytest.MonkeyPatch.context() as monkeypatch:
                namespaces[code] = _run(code, tmp_path_factory.mktemp("readme"), monkeypatch)
        return namespaces[code]

    return run


def test_the_readme_has_examples():
    assert len(EXAMPLES) >= 15


@pytest.mark.parametrize("code", [code for _, code in EXAMPLES],
                         ids=[f"line{line}" for line, _ in EXAMPLES])
def test_example_runs(code, ran, capsys):
    ran(code)


# What the comments of the examples state, read off the example's namespace
# once it has run: a fragment of its code, the expression, the stated value.
STATED = [
    ("d = density.diagnostics", "(d.terms == len(density.multipliers), len(points))", (True, 50)),
    ("legacy RandomState", "density(1.0) == density.pdf(1.0)", True),
    ("legacy RandomState", "np.isnan(density.ppf([0.5, 1.5])).tolist()", [False, True]),
    # (1 - 0.9) / 2 is 0.04999..., not 0.05, in scipy's interval as in ours.
    ("legacy RandomState",
     "np.allclose(density.interval(0.9), density.ppf([0.05, 0.95]), rtol=1e-12, atol=0)", True),
    ("bounds=(0, None)", "density.support[0], density.pdf(-1e-12)", (0.0, 0.0)),
    ("bounds=(0, None)", "density.pdf(0.0) > 0.0", True),
    ("heights = np.round", "density.diagnostics.rounding_step", 1.0),
    ("heights = np.round", "density.support", (142.5, 201.5)),
    ("heights = np.round", "tied.support", (-0.5, 1.5)),
    ("heights = np.round", "round(tied.mean(), 4)", 0.01),
    ("Importance sampling", "round(density.effective_size)", 1576),
    ("Importance sampling", "np.round(density.pdf([-1.5, 2.0]), 3).tolist()", [0.414, 0.163]),
    ("standard_cauchy", "'the outlier fence dropped' in str(caught[0].message)", True),
    ("standard_cauchy", "'of 2000 values' in str(caught[0].message)", True),
    ("joint = ostrel.fit(table)", "(joint.names, joint.model)",
     (["eruptions", "waiting"], "series")),
    ("joint = ostrel.fit(table)", "joint.rvs(size=5, random_state=2).shape", (5, 2)),
    ("grid=20)", "(estimate.density.shape, rows.shape)", ((20, 20), (400, 3))),
    ("GridSearchCV", "search.best_params_", {"method": "direct"}),
    ("GridSearchCV", "np.round(search.cv_results_['mean_test_score'], 2).tolist()",
     [-53.78, -54.02, -53.81]),
    ("GridSearchCV", "isinstance(density, ostrel.Density), draws.shape", (True, (5, 1))),
    ("GridSearchCV",
     "np.round(cross_val_score(make_pipeline(StandardScaler(), DensityEstimator()), both, "
     "cv=folds), 2).tolist()",
     [-77.53, -71.56, -np.inf, -89.69, -np.inf]),
    ("by=[\"site\", \"year\"]", "sorted(failed)", [("height", ("east", 2020)),
                                                  ("weight", ("east", 2020))]),
    ("by=[\"site\", \"year\"]", "len(fitted)", 8),
    ("by=[\"site\", \"year\"]", "isinstance(per_site[('height', 'east')], ostrel.FitFailure)",
     True),
    # The Plots section: the default histogram of the eruption times has 17
    # bins where numpy's "auto" rule has 10.
    ("plot_diagnostics", "len(left.patches)", 17),
    ("plot_diagnostics", "len(np.histogram_bin_edges(data['eruptions'], 'auto')) - 1", 10),
]


@pytest.mark.parametrize("fragment, expression, value", STATED,
                         ids=[f"{e[:40]}" for _, e, _ in STATED])
def test_stated_output(fragment, expression, value, ran, capsys):
    namespace = ran(_example(fragment))
    assert eval(expression, {"np": np, "ostrel": ostrel, **namespace}) == value


def _command_lines():
    """The commands of the README's Command line section, continuation lines joined."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Command line"):]
    block = re.search(r"^```bash\n(.*?)^```", section, re.S | re.M).group(1)
    commands = []
    for line in block.replace("\\\n", " ").splitlines():
        command = re.sub(r"\s+#.*$", "", line).strip()
        if command:
            commands.append(shlex.split(command))
    return commands


def test_the_command_line_examples_run(tmp_path, monkeypatch, capsys):
    pytest.importorskip("matplotlib")  # the examples draw plots
    pytest.importorskip("tqdm")  # and one shows its progress
    from ostrel import datasets
    from ostrel.cli import main

    monkeypatch.chdir(tmp_path)
    commands = _command_lines()
    assert len(commands) >= 10
    for words in commands:
        # Files the README writes to /tmp go to this test's own directory.
        words = [w.replace("/tmp/", f"{tmp_path}/") for w in words]
        if words[:3] == ["python3", "-m", "ostrel.datasets"]:
            status = datasets.main(words[3:])
        else:
            assert words[0] == "ostrel", words
            try:
                status = main(words[1:])
            except SystemExit as stop:  # --version
                status = stop.code
        assert status in (0, None), (words, capsys.readouterr().err)
    produced = {p.name for p in tmp_path.rglob("*") if p.is_file()}
    assert {"faithful.csv", "waiting.csv", "waiting.svg", "density.csv", "density.png",
            "eruptions_density.csv", "joint_density.png"} <= produced
