"""Generates the device plugin's protobuf code from its .proto, or checks that the committed code
is what the pinned generator makes from it.

    pip install -r tools/proto-requirements.txt
    python tools/generate_proto.py            # rewrites deviceplugin_pb2.py and .pyi
    python tools/generate_proto.py --check    # exit 1 if they differ from a fresh generation

The generated code is committed, so that building the package needs no generator; the .proto is
its source and is shipped beside it.
"""

import argparse
import filecmp
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE_ROOT = ROOT / "cli"
PROTO = Path("corvane_smi_deviceplugin") / "proto" / "deviceplugin.proto"
REQUIREMENTS = Path(__file__).resolve().parent / "proto-requirements.txt"
OUTPUTS = (PROTO.with_name("deviceplugin_pb2.py"), PROTO.with_name("deviceplugin_pb2.pyi"))
# protoc's stubs leave Mapping bare, which mypy --strict reports; the rest of them is strict.
STUB_HEADER = '# mypy: disable-error-code="type-arg"\n'


def pinned_version():
    for line in REQUIREMENTS.read_text().splitlines():
        match = re.fullmatch(r"grpcio-tools==(\S+)", line.strip())
        if match:
            return match[1]
    raise SystemExit(f"{REQUIREMENTS}: no grpcio-tools==VERSION line")


def check_generator():
    wanted = pinned_version()
    try:
        from importlib.metadata import version

        installed = version("grpcio-tools")
    except Exception:  # noqa: BLE001 - any failure means: not installed
        installed = None
    if installed != wanted:
        found = f"grpcio-tools {installed} is installed" if installed else "no grpcio-tools"
        raise SystemExit(
            f"generate_proto.py: needs grpcio-tools {wanted} ({found}): "
            f"pip install -r {REQUIREMENTS.relative_to(ROOT)}"
        )


def generate(out):
    """Writes the generated files under `out` (a tree like cli/)."""
    command = [
        sys.executable,
        "-m",
        "grpc_tools.protoc",
        f"--proto_path={SOURCE_ROOT}",
        f"--python_out={out}",
        f"--pyi_out={out}",
        str(SOURCE_ROOT / PROTO),
    ]
    subprocess.run(command, check=True)
    stub = Path(out) / OUTPUTS[1]
    stub.write_text(STUB_HEADER + stub.read_text())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--check", action="store_true", help="compare with the committed code instead of writing"
    )
    args = parser.parse_args()
    check_generator()
    if not args.check:
        generate(SOURCE_ROOT)
        for output in OUTPUTS:
            print(f"wrote {(SOURCE_ROOT / output).relative_to(ROOT)}")
        return 0
    with tempfile.TemporaryDirectory() as scratch:
        generate(scratch)
        stale = [
            output
            for output in OUTPUTS
            if not (SOURCE_ROOT / output).is_file()
            or not filecmp.cmp(Path(scratch) / output, SOURCE_ROOT / output, shallow=False)
        ]
    for output in stale:
        print(
            f"{(SOURCE_ROOT / output).relative_to(ROOT)} is not what {PROTO.name} generates; "
            "run python tools/generate_proto.py",
            file=sys.stderr,
        )
    if not stale:
        print("the generated protobuf code matches its .proto")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
