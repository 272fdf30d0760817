#!/usr/bin/env python3
"""The README and the pages of docs/ name only what exists.

    check_docs.py SOURCE_DIR

- every relative link and every path of the checkout that a page names in backticks or in a
  command line exists (paths of build folders and placeholders such as `<volumeId>` aside);
- every other name a page gives in backticks (a program, a target, a test, a file name, a system
  path, a member) occurs in some file of the checkout other than the pages themselves;
- every QOR_ and QORVANE_ variable or option the pages name occurs there too;
- a layer table after the marker `<!-- layers: FILE -->` holds exactly the rows of that file's table
  (cmake/layers.cmake, web/tools/layers.mjs), in its order;
- the README links every page of docs/.

Prints one line per problem and exits with status 1 when there is any.
"""

import os
import re
import sys
from pathlib import Path

# Folders that hold no source: build trees, installed packages, what the build writes.
SKIPPED_DIRS = {".git", "node_modules", "portable-root", "dist-web", "generated", "__pycache__"}
BUILD_TREE = re.compile(r"^build[\w.-]*$")
# Where a name stands for something the build or a run makes, it is not looked for in the checkout.
BUILD_PATH = re.compile(r"^(?:build[\w.-]*|portable-root)/")
PLACEHOLDER = re.compile(r"[<>…*$]|\.\.\.|\[")
VARIABLE = re.compile(r"\b(?:QOR|QORVANE)_[A-Z0-9_]*[A-Z0-9]\b")
# QORVANE_TEST_* stands for the family of the test hooks' variables.
VARIABLE_FAMILIES = {"QORVANE_TEST"}
SPAN = re.compile(r"`([^`\n]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
LAYER_MARKER = re.compile(r"<!--\s*layers:\s*(\S+)\s*-->")


def pages(root):
    return [root / "README.md"] + sorted((root / "docs").glob("*.md"))


def corpus(root, skipped):
    """The text of every file of the checkout but the pages, as one string."""
    texts = []
    for folder, dirs, files in os.walk(root):
        here = Path(folder)
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not (here == root and BUILD_TREE.match(d))]
        for name in files:
            path = here / name
            if path in skipped or path.is_symlink():
                continue
            # A file's own name counts (a test named by its source file).
            texts.append(str(path.relative_to(root)))
            try:
                if path.stat().st_size > 2_000_000:
                    continue
                texts.append(path.read_text(encoding="utf-8"))
            except (OSError, UnicodeDecodeError):
                continue
    return "\n".join(texts)


def checkout_path(root, token):
    """The checkout's path a token names, or None when it names none of its entries."""
    head = token.split("/", 1)[0]
    if head in ("", ".", "..") or "/" not in token and not (root / token).is_file():
        return None
    if not (root / head).exists() or BUILD_TREE.match(head):
        return None
    return root / token.rstrip("/")


def code_lines(text):
    """The lines of indented code blocks."""
    return [line for line in text.splitlines() if line.startswith("    ") and line.strip()]


def check_token(root, text_of_checkout, token, where, problems):
    token = token.strip().rstrip(".,;:")
    if not token or BUILD_PATH.match(token):
        return
    if token.startswith("-D"):
        token = token[2:]
    name = token.split("=", 1)[0]
    path = checkout_path(root, name)
    if path is not None:
        # What the build writes into the checkout is there only after a build.
        made = any(part in SKIPPED_DIRS for part in Path(name).parts)
        if not PLACEHOLDER.search(name) and not made and not path.exists():
            problems.append(f"{where}: `{token}` names no file or folder of the checkout")
        return
    if PLACEHOLDER.search(name) or name.startswith("-"):
        return
    name = name.rstrip("/")
    # An installed path: its place below the install prefix is what the install rules name.
    if name.startswith("/usr/"):
        name = name[len("/usr/"):]
    if name not in text_of_checkout:
        problems.append(f"{where}: `{token}` occurs nowhere in the checkout")


def check_page(root, page, text_of_checkout, problems):
    text = page.read_text(encoding="utf-8")
    rel = page.relative_to(root)
    for number, line in enumerate(text.splitlines(), 1):
        where = f"{rel}:{number}"
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            if not (page.parent / target.split("#", 1)[0]).exists():
                problems.append(f"{where}: the link {target} leads nowhere")
        for span in SPAN.findall(line):
            words = span.split()
            if len(words) == 1:
                check_token(root, text_of_checkout, words[0], where, problems)
            else:
                # A command line: its paths of the checkout.
                for word in words:
                    if checkout_path(root, word) is not None:
                        check_token(root, text_of_checkout, word, where, problems)
        for variable in VARIABLE.findall(line):
            if variable not in VARIABLE_FAMILIES and variable not in text_of_checkout:
                problems.append(f"{where}: {variable} occurs nowhere in the checkout")
    for line in code_lines(text):
        for word in line.split():
            if checkout_path(root, word) is not None:
                check_token(root, text_of_checkout, word, f"{rel} (code)", problems)


def cmake_layers(text):
    text = re.sub(r"#[^\n]*", "", text)
    rows = []
    for body in re.findall(r"\bqor_layer\(([^)]*)\)", text):
        words = body.split()
        if words and words[0] != "folder":
            rows.append((words[0], [w for w in words[1:] if w != "USES"]))
    return rows


def page_layers(text):
    text = re.sub(r"//[^\n]*", "", text)
    table = re.search(r"export const LAYERS = \{(.*?)\n\};", text, re.S)
    if not table:
        return []
    rows = []
    for key, quoted, uses in re.findall(r"(?:([\w-]+)|\"([^\"]+)\")\s*:\s*\[([^\]]*)\]", table.group(1)):
        rows.append((key or quoted, re.findall(r"\"([^\"]+)\"", uses)))
    return rows


LAYER_READERS = {"cmake/layers.cmake": cmake_layers, "web/tools/layers.mjs": page_layers}


def documented_layers(lines, start):
    """The table rows after a marker: each row's first cell and the names of its second."""
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        names = SPAN.findall(cells[0]) if cells else []
        if len(cells) >= 2 and len(names) == 1:
            rows.append((names[0], SPAN.findall(cells[1])))
    return rows


def check_layer_tables(root, page, problems):
    lines = page.read_text(encoding="utf-8").splitlines()
    for number, line in enumerate(lines):
        marker = LAYER_MARKER.search(line)
        if not marker:
            continue
        source = marker.group(1)
        reader = LAYER_READERS.get(source)
        where = f"{page.relative_to(root)}:{number + 1}"
        if reader is None or not (root / source).is_file():
            problems.append(f"{where}: no layer table is read from {source}")
            continue
        expected = reader((root / source).read_text(encoding="utf-8"))
        shown = documented_layers(lines, number + 1)
        if not expected:
            problems.append(f"{where}: no layer table was found in {source}")
        elif shown != expected:
            found = []
            expected_rows = dict(expected)
            for folder, uses in shown:
                if folder not in expected_rows:
                    found.append(f"{where}: the row `{folder}` is not in {source}")
                elif expected_rows[folder] != uses:
                    found.append(f"{where}: the row `{folder}` differs from {source}: {', '.join(expected_rows[folder])}")
            for folder, _ in expected:
                if folder not in dict(shown):
                    found.append(f"{where}: {source} has a row `{folder}` that the table lacks")
            problems.extend(found or [f"{where}: the rows are not in the order of {source}"])


def main(argv):
    if len(argv) != 2:
        print("usage: check_docs.py SOURCE_DIR", file=sys.stderr)
        return 2
    root = Path(argv[1]).resolve()
    documented = pages(root)
    text_of_checkout = corpus(root, set(documented))
    problems = []
    for page in documented:
        check_page(root, page, text_of_checkout, problems)
        check_layer_tables(root, page, problems)
    readme = (root / "README.md").read_text(encoding="utf-8")
    for page in documented[1:]:
        if f"(docs/{page.name})" not in readme:
            problems.append(f"README.md does not link docs/{page.name}")
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(documented)} pages name only what exists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
