"""Every estimation output and console line, pinned to digests made before any
change to the core: a faster or restructured core must reproduce them bit for bit."""

import hashlib
import json
import pathlib
import subprocess
import sys

import pytest

from digest_cases import CASES

HERE = pathlib.Path(__file__).parent
STORED = json.loads((HERE / "data" / "output_digests.json").read_text())


def run_case(name, tmp_path):
    # A fresh interpreter per case: the core prints through C stdio, which is
    # only observable as the process's own standard output.
    result_path = tmp_path / f"{name}.json"
    process = subprocess.run(
        [sys.executable, str(HERE / "digest_cases.py"), name, str(result_path)],
        capture_output=True, timeout=300, check=True,
    )
    result = json.loads(result_path.read_text())
    result["console"] = hashlib.sha256(process.stdout).hexdigest()
    return result


def test_every_case_has_a_stored_digest():
    assert sorted(STORED) == sorted(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_outputs_match_the_stored_digests(name, tmp_path):
    assert run_case(name, tmp_path) == STORED[name]


if __name__ == "__main__":
    # Adds digests for cases that have none yet; stored digests are only
    # replaced for the cases named on the command line (a deliberate change of
    # results).
    import tempfile

    replace = set(sys.argv[1:])
    digests = dict(STORED)
    with tempfile.TemporaryDirectory() as directory:
        for name in sorted(CASES):
            if name not in digests or name in replace:
                digests[name] = run_case(name, pathlib.Path(directory))
    digests = {name: digests[name] for name in sorted(CASES)}
    (HERE / "data" / "output_digests.json").write_text(json.dumps(digests, indent=1) + "\n")
