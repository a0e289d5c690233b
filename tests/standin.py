"""The stand-in vendor library (native/standin_vendor.c), built for a test."""

import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "libcorvane_smi.so"
STANDIN_DRIVER = "7.7.7+standin-vendor"
# The file each call of the stand-in is recorded in, when set.
CALLS = "STANDIN_CALLS"


def why_not_buildable():
    return None if shutil.which("cc") else "needs a C compiler for the stand-in vendor library"


def build(directory, *defines):
    """Builds the stand-in as directory/libcorvane_smi.so, with -D`defines`; returns its path."""
    library = os.path.join(str(directory), NAME)
    subprocess.run(
        [
            "cc",
            "-shared",
            "-fPIC",
            "-O1",
            f"-Wl,-soname,{NAME}",
            *(f"-D{define}" for define in defines),
            "-o",
            library,
            os.path.join(HERE, "native", "standin_vendor.c"),
        ],
        check=True,
    )
    return library
