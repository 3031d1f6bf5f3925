"""The ostrel command: estimates from CSV files, the demo, and bad input."""

import csv
import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import ostrel
from ostrel.cli import main
from ostrel.datasets import faithful

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def write_table(path, header, rows):
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)
    return path


def as_cells(values):
    # repr keeps every digit, so the file holds exactly the values in memory.
    return [[repr(float(v)) for v in row] for row in values]


def read_table(text):
    header, *rows = csv.reader(io.StringIO(text))
    return header, rows


def expected_rows(values, grid):
    return as_cells(ostrel.estimate(values, grid=grid).to_rows())


def expected_mesh(values, resolution, **options):
    """The CSV rows of the model fitted to values on a mesh over their range."""
    if values.ndim == 1 or values.shape[1] == 1:
        column = values.reshape(-1)
        axes = [np.linspace(column.min(), column.max(), resolution)]
        density = ostrel.fit(column).pdf(axes[0])
    else:
        axes, density = ostrel.fit(values, **options).evaluate(resolution)
    mesh = np.meshgrid(*axes, indexing="ij")
    return as_cells(np.column_stack([axis.ravel() for axis in mesh] + [density.ravel()]))


@pytest.fixture(scope="module")
def values():
    rng = np.random.default_rng(3)
    x = rng.normal(size=40)
    return np.column_stack([x, 0.7 * x + rng.gamma(2.0, size=40)])


@pytest.fixture
def two_columns(tmp_path, values):
    return write_table(tmp_path / "data.csv", ["x", "y"], as_cells(values))


@pytest.mark.parametrize(
    "columns, picked",
    [
        pytest.param("y", [1], id="one-column"),
        pytest.param("x,y", [0, 1], id="two-columns"),
        pytest.param("y,x", [1, 0], id="reordered-columns"),
    ],
)
def test_estimate_file_matches_the_api_bit_for_bit(columns, picked, tmp_path, values, capsys):
    # A text column that is not asked for is never read.
    source = write_table(
        tmp_path / "data.csv", ["x", "note", "y"],
        [[repr(float(a)), f"row {i}", repr(float(b))] for i, (a, b) in enumerate(values)],
    )
    output, picture = tmp_path / "density.csv", tmp_path / "density.png"
    status = main(["estimate", str(source), "--columns", columns, "--grid", "4",
                   "--output", str(output), "--plot", str(picture)])

    assert status == 0
    assert capsys.readouterr() == ("", "")
    header, rows = read_table(output.read_text())
    assert header == [*columns.split(","), "density"]
    assert len(rows) == 4 ** len(picked)
    assert rows == expected_rows(values[:, picked], grid=4)
    assert picture.read_bytes().startswith(PNG_SIGNATURE)

    # Without --grid: the model on a regular mesh over the data's range.
    status = main(["estimate", str(source), "--columns", columns, "--resolution", "7",
                   "--output", str(output), "--plot", str(picture)]
                  + (["--bins", "3"] if len(picked) > 1 else []))
    assert status == 0
    assert capsys.readouterr() == ("", "")
    header, rows = read_table(output.read_text())
    assert header == [*columns.split(","), "density"]
    options = {"bins": 3, "model": "binned"} if len(picked) > 1 else {}
    assert rows == expected_mesh(values[:, picked], 7, **options)
    assert picture.read_bytes().startswith(PNG_SIGNATURE)


def test_a_grid_with_empty_cells_warns_on_stderr(two_columns, values, capsys):
    assert main(["estimate", str(two_columns), "--grid", "8"]) == 0

    out, err = capsys.readouterr()
    with pytest.warns(ostrel.EmptyCellsWarning), pytest.warns(ostrel.FitWarning):
        expected = expected_rows(values, grid=8)
    assert read_table(out) == (["x", "y", "density"], expected)
    # The core's line on the cells too small to fit, then the count of empty cells.
    assert err.startswith("ostrel: warning: ") and err.count("ostrel: warning: ") == 2
    assert err.count("\n") == 2 and "Too few data in a cell to fit column 1" in err
    assert "came back empty" in err and "ostrel.fit(data)" in err


def test_three_columns_give_a_corner_plot_and_a_bounded_mesh(tmp_path):
    rng = np.random.default_rng(5)
    data = rng.normal(size=(150, 3))
    source = write_table(tmp_path / "data.csv", ["a", "b", "c"], as_cells(data))
    output, picture = tmp_path / "density.csv", tmp_path / "density.png"
    assert main(["estimate", str(source), "--output", str(output), "--plot", str(picture)]) == 0
    header, rows = read_table(output.read_text())
    assert header == ["a", "b", "c", "density"] and len(rows) == 20**3
    assert picture.read_bytes().startswith(PNG_SIGNATURE)


def test_estimate_defaults_to_all_columns_on_standard_output(two_columns, values, capsys):
    assert main(["estimate", str(two_columns), "--progress"]) == 0

    out, err = capsys.readouterr()
    # The model, on a mesh of 50 points per variable.
    assert read_table(out) == (["x", "y", "density"], expected_mesh(values, 50))
    assert "100%" in err  # the progress bar, kept off the CSV


def test_core_console_lines_stay_out_of_the_csv(tmp_path, capfd):
    # The observations in the lowest bins of x all have y = 1, so the core
    # prints a line for a conditional sample of equal values.
    rng = np.random.default_rng(1)
    x = rng.normal(size=200)
    y = np.where(x < -0.5, 1.0, rng.normal(size=200))
    source = write_table(tmp_path / "data.csv", ["x", "y"], as_cells(np.column_stack([x, y])))

    assert main(["estimate", str(source), "--grid", "5"]) == 0

    out, err = capfd.readouterr()
    header, rows = read_table(out)
    assert header == ["x", "y", "density"] and len(rows) == 25
    assert all(len(row) == 3 and all(np.isfinite(float(cell)) for cell in row) for row in rows)
    assert "same value" in err


VALID = "a,b\n" + "".join(f"{i * 0.37 % 1.9!r},{(i * i) % 7}\n" for i in range(12))


@pytest.mark.parametrize(
    "content, options, message",
    [
        pytest.param(None, [], r"cannot read \S+data\.csv: No such file", id="missing-file"),
        pytest.param("", [], r"data\.csv is empty", id="empty-file"),
        pytest.param("a,b\n", [], r"has a header but no data rows", id="header-only"),
        pytest.param("a,b\n1,2\n3,oops\n4,5\n", [],
                     r"line 3, column 'b': 'oops' is not a number", id="non-numeric-cell"),
        pytest.param("a,b\n1,2\n3,\n", [],
                     r"line 3, column 'b': missing value \(''\); use --dropna", id="empty-cell"),
        pytest.param("a,b\n1,2\n3,NaN\n", [], r"line 3, column 'b': missing value \('NaN'\)",
                     id="nan-cell"),
        pytest.param("a,b\n1,2\n3,inf\n", [], r"line 3, column 'b': 'inf' is not finite",
                     id="inf-cell"),
        pytest.param("a,b\n1,\n3,NA\n", ["--dropna"], r"every data row has a missing value",
                     id="all-rows-dropped"),
        pytest.param(VALID, ["--plot", "{tmp}/out.gif"],
                     r"plot format of \S+out\.gif: its name must end in one of \.pdf, \.png, "
                     r"\.svg", id="plot-format"),
        pytest.param("a,b\n1,2\n3\n", [], r"line 3: 1 cells, but the header has 2", id="short-row"),
        pytest.param(VALID, ["--columns", "a,c"], r"has no column 'c'; its columns are a, b",
                     id="unknown-column"),
        pytest.param(VALID, ["--columns", "a,a"], r"--columns names 'a' twice", id="column-twice"),
        pytest.param(VALID, ["--grid", "1"], r"grid must be at least 2, got 1", id="grid-below-2"),
        pytest.param(VALID, ["--grid", "50000"], r"more than the 2147483647 supported",
                     id="grid-too-large"),
        pytest.param("a,b\n1,2\n3,5\n4,1\n", [], r"at least 5 rows", id="too-few-rows"),
        pytest.param("a,b\n" + "".join(f"{i},4\n" for i in range(9)), [],
                     r"column 'b' cannot be estimated: all its values are equal \(4\.0\)",
                     id="unfittable-column"),
        pytest.param(VALID, ["--resolution", "1"], r"--resolution must be at least 2, got 1",
                     id="resolution-below-2"),
        pytest.param(VALID, ["--bins", "0"], r"bins must be at least 1, got 0", id="bins-below-1"),
        pytest.param(VALID, ["--grid", "4", "--bins", "3"], r"--bins applies to the model",
                     id="bins-with-grid"),
        pytest.param(VALID, ["--plot", "{tmp}/no-such-dir/out.png"],
                     r"cannot write \S+out\.png: No such file", id="plot-directory-missing"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(content, options, message, tmp_path, capsys):
    source = tmp_path / "data.csv"
    if content is not None:
        source.write_text(content)
    # An earlier result must survive a failed run untouched.
    output = tmp_path / "out.csv"
    output.write_text("earlier result\n")
    before = sorted(os.listdir(tmp_path))
    options = [option.format(tmp=tmp_path) for option in options]

    status = main(["estimate", str(source), "--output", str(output),
                   "--plot", str(tmp_path / "out.png"), *options])

    out, err = capsys.readouterr()
    assert status == 2
    assert out == ""
    assert err.startswith("ostrel: error: ") and err.count("\n") == 1
    assert re.search(message, err), err
    assert sorted(os.listdir(tmp_path)) == before
    assert output.read_text() == "earlier result\n"


def test_plot_without_matplotlib_fails_before_writing(two_columns, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    status = main(["estimate", str(two_columns), "--grid", "5",
                   "--output", str(tmp_path / "out.csv"), "--plot", str(tmp_path / "out.png")])

    assert status == 2
    assert "pip install 'ostrel[plot]'" in capsys.readouterr().err
    assert os.listdir(tmp_path) == ["data.csv"]


@pytest.mark.parametrize(
    "argv",
    [
        pytest.param([], id="no-command"),
        pytest.param(["estimate"], id="no-file"),
        pytest.param(["estimate", "data.csv", "--grid", "ten"], id="grid-not-an-integer"),
        pytest.param(["demo", "--colour"], id="unknown-option"),
    ],
)
def test_usage_errors_exit_with_2(argv, capsys):
    assert main(argv) == 2
    assert "usage: ostrel" in capsys.readouterr().err


def test_demo_writes_its_files_and_summary(tmp_path, capsys):
    directory = tmp_path / "demo"
    assert main(["demo", "--output", str(directory), "--grid", "8", "--resolution", "9"]) == 0

    files = ["eruptions_density.csv", "eruptions_density.png", "eruptions_diagnostics.png",
             "joint_density.csv", "joint_density.png"]
    assert sorted(os.listdir(directory)) == files
    data = faithful()
    header, rows = read_table((directory / "eruptions_density.csv").read_text())
    assert header == ["eruptions", "density"]
    assert rows == expected_rows(data["eruptions"], grid=8)
    header, rows = read_table((directory / "joint_density.csv").read_text())
    # The joint density is the model's, on a 9 x 9 mesh.
    assert header == ["eruptions", "waiting", "density"]
    assert rows == expected_mesh(np.column_stack([data["eruptions"], data["waiting"]]), 9)
    for name in files[1:3] + files[4:]:
        assert (directory / name).read_bytes().startswith(PNG_SIGNATURE)

    out = capsys.readouterr().out
    assert "n = 272" in out and "d = 1, K = 8" in out
    assert re.search(r"series model: waiting given eruptions by a factor of degree \d+ \(\d+ "
                     r"terms\) on the (probit|affine) coordinate, AIC -?[\d.]+", out)
    fit_line = r"waiting: \d+ terms, QZ score -?[\d.]+ (not )?> threshold -?[\d.]+: \w+"
    assert re.search(fit_line, out)
    assert all(str(directory / name) in out for name in files)


def test_faithful_is_the_documented_data():
    data = faithful()
    assert list(data) == ["eruptions", "waiting"]
    assert data["eruptions"].shape == data["waiting"].shape == (272,)
    # Means and first row as given in the data's note (ostrel/data/faithful.md).
    assert data["eruptions"].mean() == pytest.approx(3.487783, abs=5e-7)
    assert data["waiting"].mean() == pytest.approx(70.897059, abs=5e-7)
    assert (data["eruptions"][0], data["waiting"][0]) == (3.6, 79.0)


def test_the_exported_data_set_is_the_bundled_one_and_the_command_fits_it(tmp_path, capsys):
    from ostrel.datasets import main as export

    path = tmp_path / "faithful.csv"
    assert export(["faithful", str(path)]) == 0
    names, rows = read_table(path.read_text())
    data = faithful()
    assert names == list(data)
    assert np.array_equal(np.array(rows, dtype=float), np.column_stack(list(data.values())))
    assert main(["fit", str(path), "--column", "waiting", "--lower", "0",
                 "--output", str(tmp_path / "waiting.csv")]) == 0
    assert export(["geysers"]) == 2
    assert "invalid choice: 'geysers'" in capsys.readouterr().err


def test_python_dash_m_runs_the_command():
    result = subprocess.run(
        [sys.executable, "-m", "ostrel", "--help"], capture_output=True, text=True
    )
    assert result.returncode == 0
    assert "estimate" in result.stdout and "demo" in result.stdout


# -- reading options, the fit command, plot formats ------------------------------------


def _text(values, header=None, delimiter=","):
    lines = [] if header is None else [delimiter.join(header)]
    lines += [delimiter.join(repr(float(v)) for v in row) for row in values]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "header, options",
    [
        pytest.param(["x", "y"], [], id="detected-header"),
        pytest.param(None, [], id="detected-no-header"),
        pytest.param(None, ["--no-header"], id="forced-no-header"),
        pytest.param(["1990", "2000"], ["--header"], id="numeric-header-forced"),
        pytest.param(["x", "y"], ["--delimiter", ";"], id="semicolons"),
        pytest.param(["x", "y"], ["--delimiter", "tab"], id="tabs"),
    ],
)
def test_every_row_of_data_is_read(header, options, tmp_path, values, capsys):
    delimiter = {";": ";", "tab": "\t"}.get(options[-1], ",") if options else ","
    source = tmp_path / "data.csv"
    source.write_text(_text(values, header, delimiter))
    assert main(["estimate", str(source), "--grid", "4", *options]) == 0
    names, rows = read_table(capsys.readouterr().out)
    assert names == [*(header or ["x0", "x1"]), "density"]
    assert rows == expected_rows(values, grid=4)  # all 40 rows, none taken for a header


def test_dropna_drops_exactly_the_rows_with_missing_values(tmp_path, values, capsys):
    lines = _text(values, ["x", "y"]).splitlines()
    lines[3] = lines[3].split(",")[0] + ","
    lines[8] = "NA," + lines[8].split(",")[1]
    source = tmp_path / "data.csv"
    source.write_text("\n".join(lines) + "\n")
    assert main(["estimate", str(source), "--grid", "4", "--dropna"]) == 0
    kept = np.delete(values, [2, 7], axis=0)
    out, err = capsys.readouterr()
    assert read_table(out)[1] == expected_rows(kept, grid=4)
    assert err.endswith("data.csv: dropped 2 of 40 rows with a missing value\n")


def test_fit_writes_pdf_and_cdf_and_a_summary(tmp_path, values, capsys):
    source = write_table(tmp_path / "data.csv", ["x", "y"], as_cells(values))
    output = tmp_path / "fit.csv"
    assert main(["fit", str(source), "--column", "y", "--grid", "7", "--lower", "-5",
                 "--output", str(output)]) == 0
    out, err = capsys.readouterr()
    density = ostrel.fit(values[:, 1], bounds=(-5.0, None))
    points = np.linspace(*density.support, 7)
    header, rows = read_table(output.read_text())
    assert header == ["y", "pdf", "cdf"]
    table = np.array(rows, dtype=float)
    assert np.array_equal(table[:, 0], points)
    assert np.array_equal(table[:, 1], density.pdf(points))
    assert np.array_equal(table[:, 2], density.cdf(points))
    assert (table[0, 2], table[-1, 2]) == (0.0, 1.0)
    assert err == ""
    assert re.fullmatch(
        r"y: n = 40, support \[\S+, \S+\], mean \S+, sd \S+; \d+ terms, QZ score "
        r"-?[\d.]+ (not )?> threshold -?[\d.]+: [\w ]+\n", out)


@pytest.mark.parametrize(
    "options, message",
    [
        pytest.param([], r"has 2 columns \(x, y\); choose one with --column", id="two-columns"),
        pytest.param(["--column", "z"], r"has no column 'z'", id="unknown-column"),
        pytest.param(["--column", "x", "--lower", "0"],
                     r"data\.csv, line \d+, column 'x': \S+ lies below --lower 0\.0",
                     id="below-bound"),
        pytest.param(["--column", "x", "--plot", "{tmp}/fit.jpeg"], r"plot format", id="jpeg"),
    ],
)
def test_fit_bad_input_is_one_line_and_writes_nothing(options, message, tmp_path, values,
                                                      capsys):
    source = write_table(tmp_path / "data.csv", ["x", "y"], as_cells(values))
    options = [option.format(tmp=tmp_path) for option in options]
    assert main(["fit", str(source), "--output", str(tmp_path / "out.csv"), *options]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("ostrel: error: ") and err.count("\n") == 1
    assert re.search(message, err), err
    assert os.listdir(tmp_path) == ["data.csv"]


# Ten rows of x after the header: -1.5 on the file's line 4 and 9.5 on line 8.
_BOUNDED = "x,y\n" + "".join(
    f"{x!r},{float(i)!r}\n"
    for i, x in enumerate([0.5, 1.0, -1.5, 2.0, 3.0, 1.5, 9.5, 2.5, 0.7, -0.5])
)


@pytest.mark.parametrize(
    "text, options, message",
    [
        pytest.param(_BOUNDED, ["--column", "x", "--lower", "0"],
                     "data.csv, line 4, column 'x': -1.5 lies below --lower 0.0 (2 values do)",
                     id="below-lower"),
        pytest.param(_BOUNDED, ["--column", "x", "--upper", "5"],
                     "data.csv, line 8, column 'x': 9.5 lies above --upper 5.0 (the only one)",
                     id="above-upper"),
        # The dropped row still counts as a line of the file, and a quoted line
        # break as two.
        pytest.param(_BOUNDED.replace("0.5,0.0", ',"\n"'), ["--column", "x", "--lower", "0",
                                                             "--dropna"],
                     "data.csv, line 5, column 'x': -1.5 lies below --lower 0.0 (2 values do)",
                     id="line-after-dropped-rows"),
        pytest.param(_BOUNDED, ["--column", "x", "--lower", "3", "--upper", "3"],
                     "--lower 3.0 must be below --upper 3.0", id="empty-bounds"),
        pytest.param(_BOUNDED.replace(",", ";"), ["--column", "y"],
                     "split at semicolons, the header has it: add --delimiter ';'",
                     id="semicolon-file"),
        pytest.param(_BOUNDED.replace(",", "\t"), ["--column", "y"],
                     "split at tabs, the header has it: add --delimiter tab", id="tab-file"),
        pytest.param(_BOUNDED, ["--column", "y", "--delimiter", ";"],
                     "split at commas, the header has it: add --delimiter ','",
                     id="comma-file-read-at-semicolons"),
        pytest.param(_BOUNDED, ["--column", "z"], "its columns are x, y\n", id="no-hint"),
        pytest.param(_BOUNDED, ["--column", "x", "--lower", "nan"],
                     "argument --lower: must be finite (leave it out for no bound), got 'nan'",
                     id="nan-bound"),
        pytest.param(_BOUNDED, ["--column", "x", "--upper=-inf"],
                     "argument --upper: must be finite (leave it out for no bound), got '-inf'",
                     id="infinite-bound"),
    ],
)
def test_fit_errors_name_the_option_the_line_and_the_delimiter(text, options, message,
                                                                tmp_path, capsys):
    source = tmp_path / "data.csv"
    source.write_text(text)
    assert main(["fit", str(source), *options]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert message in err, err


@pytest.mark.parametrize(
    "suffix, signature",
    [(".svg", b"<?xml"), (".pdf", b"%PDF"), (".PNG", PNG_SIGNATURE)],
)
def test_plot_format_follows_the_file_suffix(suffix, signature, two_columns, tmp_path):
    picture = tmp_path / f"plot{suffix}"
    assert main(["fit", str(two_columns), "--column", "x", "--output", str(tmp_path / "f.csv"),
                 "--plot", str(picture)]) == 0
    assert picture.read_bytes().startswith(signature)


def test_version_option(capsys):
    with pytest.raises(SystemExit) as exit_request:
        from ostrel.cli import _parser

        _parser().parse_args(["--version"])
    assert exit_request.value.code == 0
    assert capsys.readouterr().out == f"ostrel {ostrel.__version__}\n"
    assert main(["--version"]) == 0


def test_warnings_are_one_line_on_stderr(tmp_path, capsys):
    sample = np.append(np.random.default_rng(2).normal(size=100), 500.0)
    source = write_table(tmp_path / "data.csv", ["x"], as_cells(sample[:, None]))
    # The search's fence drops the far value; the default refit keeps it.
    output = str(tmp_path / "f.csv")
    assert main(["fit", str(source), "--method", "search", "--output", output]) == 0
    err = capsys.readouterr().err
    assert err.startswith("ostrel: warning: the outlier fence dropped 1 of 101 values")
    assert err.count("\n") == 1
