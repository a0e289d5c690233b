"""What the tests of corvane-smi share: the child that runs it, and strict JSON parsing."""

import json
from importlib import metadata

# The version the installed package carries, which the command prints.
VERSION = metadata.version("corvane-smi-py")

# A child that steers the simulator before the CLI starts: `setup` runs with `sim` at hand,
# `after` once main() has returned, before the exit.
CHILD = """\
import sys
import corvane_smi_py
from simulator import Simulator
sim = Simulator()
{setup}
from corvane_smi_cli.__main__ import main
status = main(sys.argv[1:])
sys.stdout.flush()
{after}
sys.exit(status)
"""


def strict_json(text):
    """json.loads that refuses NaN and Infinity, which are not JSON."""

    def refuse(token):
        raise ValueError(f"{token} is not JSON")

    return json.loads(text, parse_constant=refuse)


def ok_json(result):
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return strict_json(result.stdout)
