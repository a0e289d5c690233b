"""What every benchmark script writes beside its figures: the machine, its load, and the figures'
own section of bench/RESULTS.md, replaced on each run while the analysis around it stays."""

import os
import platform


def machine(*versions):
    """CPU model, CPUs, kernel and Python, then `versions` (such as "pyperf 2.6")."""
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    parts = [
        model,
        f"{os.cpu_count()} CPUs",
        f"Linux {platform.release()}",
        f"Python {platform.python_version()} ({platform.python_implementation()})",
        *versions,
    ]
    return ", ".join(parts)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def write_section(path, begin, end, generated, new_file_heading):
    """Puts `generated` between the markers `begin` and `end` of the file at `path`; a file
    without them gets `new_file_heading` and the marked section at its end."""
    try:
        with open(path) as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    first, last = current.find(begin), current.find(end)
    if first >= 0 and last > first:
        content = current[: first + len(begin)] + "\n" + generated + "\n" + current[last:]
    else:
        content = (current.rstrip("\n") + "\n" if current else "") + new_file_heading
        content += begin + "\n" + generated + "\n" + end + "\n"
    with open(path, "w") as out:
        out.write(content)
