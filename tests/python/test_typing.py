"""The stubs catch wrong calls: mypy --strict over typed_calls.py reports exactly the marked lines."""
import importlib.metadata
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
CALLS = HERE / "typed_calls.py"
STUB = HERE.parents[1] / "python" / "vessa_core-stubs" / "__init__.pyi"
MARKER = re.compile(r"#\s*E:\s*([a-z-]+)\s*$")
REPORT = re.compile(r"^[^:]+:(\d+): error: .*\[([a-z-]+)\]$")


def expected_errors():
    lines = CALLS.read_text(encoding="utf-8").splitlines()
    return {(number, m.group(1)) for number, line in enumerate(lines, 1) if (m := MARKER.search(line))}


def mypy_version():
    if importlib.util.find_spec("mypy") is None:
        return None
    return tuple(int(part) for part in re.findall(r"\d+", importlib.metadata.version("mypy"))[:2])


@pytest.mark.skipif(mypy_version() is None, reason="mypy is not installed")
@pytest.mark.skipif((mypy_version() or (99,)) < (1, 15), reason="needs mypy 1.15+ (--strict-bytes)")
def test_mypy_reports_exactly_the_marked_wrong_calls(tmp_path):
    # The stubs of this tree, not an installed copy: MYPYPATH comes before site-packages.
    (tmp_path / "vessa_core.pyi").write_text(STUB.read_text(encoding="utf-8"), encoding="utf-8")
    command = [sys.executable, "-m", "mypy", "--strict", "--strict-bytes", "--no-incremental",
               "--cache-dir", str(tmp_path / "cache"), "--show-error-codes", "--hide-error-context",
               "--no-error-summary", "--no-pretty", "--no-color-output", str(CALLS)]
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    run = subprocess.run(command, capture_output=True, text=True, env=env, cwd=tmp_path)
    assert run.returncode in (0, 1), run.stderr + run.stdout
    reported = {(int(m.group(1)), m.group(2)) for line in run.stdout.splitlines() if (m := REPORT.match(line))}
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert len(errors) == len(reported), "\n".join(errors)
    expected = expected_errors()
    assert reported == expected, (
        f"missed: {sorted(expected - reported)}\nunexpected: {sorted(reported - expected)}\n" + run.stdout)
