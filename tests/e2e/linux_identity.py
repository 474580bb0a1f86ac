"""A Linux process's identity worked out from /proc by the tests themselves, apart from the
scanner's code: what the native tests compare the scanner's and the fake game's answers with.
"""

import os

_HUNDRED_NS_PER_SECOND = 10_000_000


def linux_created(pid):
    """A Linux process's start time as the native scanner reports it (100-ns units)."""
    with open(f"/proc/{pid}/stat", "rb") as stat:
        text = stat.read().decode("utf-8", "replace")
    # The name field may hold spaces and parentheses: fields are counted from its end.
    fields = text.rsplit(")", 1)[1].split()
    start_ticks = int(fields[19])  # field 22 of the line
    return start_ticks * _HUNDRED_NS_PER_SECOND // os.sysconf("SC_CLK_TCK")


def linux_identity(pid):
    """(pid, created) of a Linux process, as the native scanner reports them."""
    return (pid, linux_created(pid))
