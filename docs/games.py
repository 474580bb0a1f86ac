#!/usr/bin/env python3
"""Writes docs/games.md, the list of games, from the catalog the agent embeds.

    python3 docs/games.py            # rewrites docs/games.md
    python3 docs/games.py --check    # exit code 1 when docs/games.md is not what it would write

The page is generated, never edited by hand: the test suite runs --check, so a change of
src/catalog/games.json that is not followed by a run of this script fails the tests.
"""

import argparse
import difflib
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CATALOG = os.path.join(ROOT, "src", "catalog", "games.json")
PAGE = os.path.join(ROOT, "docs", "games.md")


def cell(text):
    """Text for one Markdown table cell: `|` escaped, so a name cannot split the row."""
    return text.replace("|", "\\|")


def code_list(values):
    return ", ".join(f"`{cell(value)}`" for value in values) if values else "—"


def page(catalog):
    games = catalog["games"]
    lines = [
        "# Games the agent knows",
        "",
        "<!-- Generated from src/catalog/games.json by docs/games.py; do not edit by hand. -->",
        "",
        f"The catalog compiled into the agent (catalog version {catalog['catalogVersion']}, the "
        "\"catalogVersion\" of \"hello\") holds",
        f"{len(games)} games. \"gameId\" and \"displayName\" are the values of \"diag\" and "
        "\"activity\" lines.",
        "",
        "A process is taken as a game when its executable file name equals one of the game's",
        "executable names, ignoring the case of ASCII letters and with or without the final",
        "`.exe`; when the game lists path suffixes, its image path must also end with one of",
        "them. [How games are found](protocol.md#how-games-are-found) says where each system",
        "takes these facts from; `gamedetect-scan --explain NAME` tells which game a name",
        "belongs to.",
        "",
        "Names, of processes and of the catalog alike, are compared in one form:",
        "",
        "- whitespace (any Unicode White_Space character) is trimmed from both ends;",
        "- what is left must be 1 to 80 bytes long, start with an ASCII letter or digit and",
        "  hold nothing but ASCII letters, digits, spaces, `-`, `.` and `_`;",
        "- ASCII letters are lower-cased, and `.exe` is appended when the name does not end",
        "  with it (after the length is checked).",
        "",
        "A process whose name breaks the rule (a longer name, a path separator, a letter",
        "outside ASCII) is never taken as a game, and a catalog name that breaks it matches",
        "nothing.",
        "",
        "A product can ship its own list in place of this one: [catalog.md](catalog.md) gives",
        "the document's format and how to put it into the agent.",
        "",
        "| gameId | displayName | executable names | path suffixes |",
        "|---|---|---|---|",
    ]
    for game in games:
        lines.append(f"| `{cell(game['gameId'])}` | {cell(game['displayName'])} | "
                     f"{code_list(game['executableNames'])} | "
                     f"{code_list(game.get('pathSuffixes', []))} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare docs/games.md with the catalog instead of writing it")
    args = parser.parse_args()
    with open(CATALOG, encoding="utf-8") as catalog_file:
        catalog = json.load(catalog_file)
    expected = page(catalog)
    if not args.check:
        with open(PAGE, "w", encoding="utf-8", newline="\n") as page_file:
            page_file.write(expected)
        return 0
    try:
        with open(PAGE, encoding="utf-8", newline="") as page_file:
            actual = page_file.read()
    except FileNotFoundError:
        actual = ""
    if actual == expected:
        print(f"docs/games.md lists the {len(catalog['games'])} games of src/catalog/games.json")
        return 0
    sys.stdout.writelines(difflib.unified_diff(
        actual.splitlines(keepends=True), expected.splitlines(keepends=True),
        "docs/games.md", "docs/games.md as src/catalog/games.json gives it"))
    print("docs/games.md and the catalog differ: run python3 docs/games.py")
    return 1


if __name__ == "__main__":
    sys.exit(main())
