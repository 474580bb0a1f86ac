#!/usr/bin/env python3
"""Writes a game catalog document of any size, in the format and layout of src/catalog/games.json.

The games are made up but shaped like a real list: about 1.65 executable names a game, some
games with path suffixes, one in a hundred sharing launcher.exe with the others (told apart by
the folders of their suffixes), and names that begin like the names of common Linux processes
("systemd-", "gnome-", "kworker", ...), so that the 15-byte names Linux reports for such
processes meet many catalogued names beginning like them, while none begins with a whole
15-byte process name of bench/proc_floor.h. The same size always gives the same document.

Usage: generate_catalog.py GAMES [OUTPUT]   (standard output without OUTPUT)
"""

import json
import sys

# How the names of common Linux processes begin.
STEMS = (
    "systemd-", "gnome-", "kworker", "pipewire-", "containerd-", "chrome-", "python3-",
    "xwayland-", "steam", "bash-", "sshd-", "firefox-", "dbus-", "pulse", "gvfs-", "tracker-",
)
WORDS = ("arena", "quest", "legends", "racer", "tactics", "online", "saga", "craft")


def game(i):
    stem = STEMS[i % len(STEMS)]
    word = WORDS[(i // len(STEMS)) % len(WORDS)]
    names = [f"{stem}{word}{i}.exe"]
    if i % 20 < 13:  # 65% of the games have a second name, a launcher or a 32-bit build
        names.append(f"{stem}{word}{i}_x86.exe" if i % 2 else f"{word}launcher{i}.exe")
    record = {
        "gameId": f"generated-{i:05d}",
        "displayName": f"Generated {word.title()} {i}",
        "executableNames": names,
    }
    if i % 10 == 0:
        record["pathSuffixes"] = [f"Games\\{word.title()} {i}\\{names[0]}"]
    if i % 100 == 0:  # one game in a hundred shares launcher.exe, told apart by its folder
        names.append("launcher.exe")
        record["pathSuffixes"].append(f"Games\\{word.title()} {i}\\launcher.exe")
    record["iconAssetKey"] = "default"
    record["catalogVersion"] = 1
    return record


def document(games):
    return json.dumps({"catalogVersion": 1, "note": f"{games} generated games",
                       "games": [game(i) for i in range(games)]}, indent=2) + "\n"


def main():
    if len(sys.argv) not in (2, 3) or not sys.argv[1].isdigit():
        sys.exit(__doc__.strip().splitlines()[-1])
    text = document(int(sys.argv[1]))
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
