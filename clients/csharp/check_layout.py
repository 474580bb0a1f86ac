"""Holds the C# declarations to the header: a structure marshalled with another size or a field
at another offset reads the neighbour's bytes without any error.

Usage: check_layout.py C_LAYOUT_PROGRAM MONO CSHARP_LAYOUT_PROGRAM
(each prints {"gd_event": {"sizeof": N, "field": OFFSET, ...}, ...})
"""

import json
import subprocess
import sys


def layout(*command):
    return json.loads(subprocess.run(command, capture_output=True, check=True, timeout=60).stdout)


def main():
    header = layout(sys.argv[1])
    ours = layout(sys.argv[2], sys.argv[3])
    problems = [f"{name}: the header has {header.get(name)}, C# {ours.get(name)}"
                for name in sorted(set(header) | set(ours)) if header.get(name) != ours.get(name)]
    print("\n".join(problems) or f"{len(header)} structures alike")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
