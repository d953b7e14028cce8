"""Every Python block of the README runs as written and prints what it says it prints.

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
README = ROOT / "README.md"
TEXT = README.read_text()
# Blocks at the top level or indented under a list item, with their first line.
BLOCKS = [(TEXT.count("\n", 0, m.start(2)) + 1, textwrap.dedent(m[2]))
          for m in re.finditer(r"^( *)```python\n(.*?)^\1```$", TEXT, re.S | re.M)]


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


@pytest.mark.parametrize("first_line, block", BLOCKS,
                         ids=[f"README line {line}" for line, _ in BLOCKS])
def test_readme_block_prints_what_it_says(monkeypatch, first_line, block):
    printed = collections.defaultdict(str)

    def record(*values, sep=" ", end="\n", file=None, flush=False):
        printed[sys._getframe(1).f_lineno] += sep.join(map(str, values)) + end

    # As a program beside the examples runs them: their shared module imports.
    monkeypatch.syspath_prepend(str(ROOT / "examples"))
    exec(compile(block, str(README), "exec"), {"print": record})
    # Blank lines aside: some of NumPy F2PY's messages end in a newline of their own.
    got = {line: "\n".join(part.rstrip() for part in text.split("\n") if part.strip())
           for line, text in printed.items()}
    for line, text in expected_prints(block).items():
        assert got.get(line) == text, f"README line {first_line + line - 1}"
