"""Every ```python block of README.md and docs/*.md runs as a doctest, so the pages cannot drift.

The blocks of one page run in order in one namespace, so a page may set something up
once and use it further down. A block without `>>>` is plain code and is executed.
"""
import ast
import doctest
import re
from pathlib import Path

import pytest

import vessa_core

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
STUB = ROOT / "python" / "vessa_core-stubs" / "__init__.pyi"
FENCE = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def python_blocks(page):
    text = page.read_text(encoding="utf-8")
    for match in FENCE.finditer(text):
        yield text.count("\n", 0, match.start(1)) + 1, match.group(1)


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_examples_of_the_page_run(page):
    namespace = {"__name__": f"docs_{page.stem}"}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS, verbose=False)
    name = str(page.relative_to(ROOT))
    blocks = list(python_blocks(page))
    for line, block in blocks:
        if ">>>" not in block:
            exec(compile("\n" * (line - 1) + block, name, "exec"), namespace)
            continue
        test = parser.get_doctest(block, namespace, f"{name}:{line}", name, line - 1)
        runner.run(test, clear_globs=False)
        namespace = test.globs  # a DocTest runs in a copy; later blocks see what this one made
    summary = runner.summarize(verbose=False)
    assert summary.failed == 0, f"{summary.failed} example(s) of {name} failed (output above)"


def reference_entries():
    """{function name: the first line under its `### `name(...)` heading} over docs/*.md."""
    entries = {}
    for page in PAGES[1:]:
        for match in re.finditer(r"^### `(\w+)\(.*\n\n(.+)$", page.read_text(encoding="utf-8"), re.MULTILINE):
            entries[match.group(1)] = match.group(2)
    return entries


def test_every_function_has_one_reference_entry_and_every_page_examples():
    assert sorted(reference_entries()) == sorted(vessa_core.__all__)
    assert all(list(python_blocks(p)) for p in PAGES[1:] if p.name != "README.md")


def test_docs_and_stubs_share_each_functions_one_line_summary():
    module = ast.parse(STUB.read_text(encoding="utf-8"))
    summaries = {node.name: ast.get_docstring(node).splitlines()[0]
                 for node in module.body if isinstance(node, ast.FunctionDef)}
    # Markdown writes code as `x`, the docstrings as ``x``.
    assert {name: s.replace("``", "`") for name, s in summaries.items()} == reference_entries()


def anchor(heading):
    """The anchor a code host gives a heading: lower case, punctuation dropped, spaces to hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_links_of_the_reference_resolve():
    """Links from docs/ and vectors/, and README's links into them, reach a file and a heading."""
    broken = []
    for page in [*PAGES, ROOT / "vectors" / "README.md"]:
        text = page.read_text(encoding="utf-8")
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if target.startswith(("http://", "https://")):
                continue
            if page.parent == ROOT and not target.startswith(("docs/", "vectors/")):
                continue
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists():
                broken.append(f"{page.name}: {target}")
            elif fragment and linked.is_file():
                headings = re.findall(r"^#+ (.+)$", linked.read_text(encoding="utf-8"), re.MULTILINE)
                if fragment not in {anchor(h) for h in headings}:
                    broken.append(f"{page.name}: {target}")
    assert broken == []
