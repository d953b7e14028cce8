"""Every Python block of the README and of the pages beside it runs as written and
prints what it says it prints, every link between them leads to a file, or a heading,
that exists, and none of them quotes a measured figure.

A print call's expected output is the comment at the end of its line or, where the line
has none, the comment lines right below it, one per line printed (blank lines aside).
Every print call of a block has one, so no example can drift from what the module does."""
import ast
import collections
import io
import pathlib
import re
import sys
import textwrap
import tokenize

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", ROOT / "CONTRIBUTING.md", ROOT / "RELEASING.md",
         *sorted((ROOT / "docs").glob("*.md")), ROOT / "examples" / "README.md"]
# Blocks at the top level or indented under a list item, with their page and first line.
BLOCKS = [(page, page.read_text().count("\n", 0, m.start(2)) + 1, textwrap.dedent(m[2]))
          for page in PAGES
          for m in re.finditer(r"^( *)```python\n(.*?)^\1```$", page.read_text(), re.S | re.M)]
# A measured figure as a page would quote one: a time in a unit below the second or in a
# fraction of a second or minute, or a ratio such as 1.3x, 1.3× or 1.3 times. Not a size
# (512 x 512), nor a bound that the design sets in whole seconds or as a factor (at least
# 60 s, 50 times the median step).
MEASURED = re.compile(r"\b\d+(?:,\d{3})*(?:\.\d+)? ?(?:ns|µs|us|ms)\b"
                      r"|\b\d+(?:,\d{3})*\.\d+ ?(?:s|seconds?|min|minutes?)\b"
                      r"|\b\d+(?:,\d{3})*(?:\.\d+)? ?[x×](?!\w| ?\d)"
                      r"|\b\d+(?:,\d{3})*\.\d+ times\b")
LINKS = [(page, m[1]) for page in PAGES
         for m in re.finditer(r"\]\(([^)\s]+)\)", page.read_text())
         if not m[1].startswith(("http://", "https://", "mailto:"))]


def anchor(heading):
    """The fragment that a heading's link takes, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def expected_prints(source):
    """{line of a print call: the text it should print}."""
    comments, code_lines = {}, set()
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = token.string[1:].removeprefix(" ").rstrip()
        elif token.type not in (tokenize.NL, tokenize.NEWLINE, tokenize.INDENT,
                                tokenize.DEDENT, tokenize.ENDMARKER):
            code_lines.add(token.start[0])
    expected = {}
    for node in ast.walk(ast.parse(source)):
        if not (isinstance(node, ast.Call) and getattr(node.func, "id", None) == "print"):
            continue
        line = node.end_lineno
        if line in comments:
            expected[node.lineno] = comments[line]
            continue
        below = []
        while line + 1 in comments and line + 1 not in code_lines:
            line += 1
            below.append(comments[line])
        assert below, f"line {node.lineno} of the block prints with no expected output beside it"
        expected[node.lineno] = "\n".join(below)
    return expected


@pytest.mark.parametrize("page, first_line, block", BLOCKS,
                         ids=[f"{page.relative_to(ROOT)} line {line}" for page, line, _ in BLOCKS])
def test_block_prints_what_it_says(monkeypatch, page, first_line, block):
    printed = collections.defaultdict(str)

    def record(*values, sep=" ", end="\n", file=None, flush=False):
        printed[sys._getframe(1).f_lineno] += sep.join(map(str, values)) + end

    # As a program beside the examples runs them: their shared module imports.
    monkeypatch.syspath_prepend(str(ROOT / "examples"))
    exec(compile(block, str(page), "exec"), {"print": record})
    # Blank lines aside: some of NumPy F2PY's messages end in a newline of their own.
    got = {line: "\n".join(part.rstrip() for part in text.split("\n") if part.strip())
           for line, text in printed.items()}
    for line, text in expected_prints(block).items():
        assert got.get(line) == text, f"{page.relative_to(ROOT)} line {first_line + line - 1}"


@pytest.mark.parametrize("page, target", LINKS,
                         ids=[f"{page.relative_to(ROOT)} -> {target}" for page, target in LINKS])
def test_link_leads_somewhere(page, target):
    path, _, fragment = target.partition("#")
    linked = (page.parent / path).resolve() if path else page
    assert linked.exists(), f"{page.relative_to(ROOT)} links to {path}, which does not exist"
    if fragment:
        prose = re.sub(r"^ *```.*?^ *```$", "", linked.read_text(), flags=re.S | re.M)
        headings = re.findall(r"^#+ (.+)$", prose, re.M)
        assert fragment in {anchor(h) for h in headings}, f"no heading #{fragment} in {path}"


@pytest.mark.parametrize("page", PAGES, ids=[str(page.relative_to(ROOT)) for page in PAGES])
def test_no_page_quotes_a_measured_figure(page):
    """The benchmark scripts' figures live only in the tables they write (bench/*.md),
    which every full run writes again: a page links the table and says what it means,
    and never repeats its numbers, which would go stale with the next run. Matching a
    quoted number against the tables instead would pass on coincidence, among the
    hundreds of values they hold, and could not tell which row a figure came from."""
    quoted = [m[0] for m in MEASURED.finditer(page.read_text())]
    assert quoted == [], f"{page.relative_to(ROOT)} quotes measured figures"


def test_ci_runs_the_readme_test_command_as_it_stands():
    """CI's first leg is the set-up a user follows: the README's test command, word for
    word."""
    command = re.search(r"^(python3 -m venv .*\S) +# the tests$", (ROOT / "README.md").read_text(),
                        re.M)[1]
    assert f"\n    {command}\n" in (ROOT / ".ci" / "run").read_text()
