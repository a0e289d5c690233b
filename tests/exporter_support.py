"""What the exporter's tests share: running it in a child process on a free port, fetching over
HTTP, reading the text exposition, and a Prometheus server on loopback."""

import http.client
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from collections import defaultdict
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parent.parent
LISTENING = re.compile(r"listening on (https?)://(\S+?):(\d+)/metrics")


def card_info_labels(card, info):
    """The labels corvane_smi_card_info must carry for the simulated card `card` whose
    DeviceInfo is `info`, read through the module."""
    return {
        "card": str(card),
        "uuid": info.uuid(),
        "name": info.name(),
        "arch": str(info.arch()),
        "serial": info.serial(),
        "pci_address": info.bdf(),
        "numa_node": str(info.numa_node()),
        "firmware_version": str(info.firmware_version()),
        "tolm_version": str(info.tolm_version()),
        "simulated": "true",
    }


def child_env(module_file, **extra):
    """Environment for a child that sees the module this session imports and the exporter as
    installed, or else from the source tree."""
    import importlib.util

    found = importlib.util.find_spec("corvane_smi_exporter")
    cli_root = Path(found.origin).parent.parent if found else ROOT / "cli"
    module_root = Path(module_file).parent
    # The child must import the same exporter and module as this session. Where the exporter
    # comes from a source tree, it goes first (the module's folder may hold an installed copy);
    # where it sits beside an installed module, the module's folder goes first (a sanitized
    # build of the module may be what this session imports).
    if any(cli_root.glob("corvane_smi_py.*")):
        path = [str(module_root), str(cli_root)]
    else:
        path = [str(cli_root), str(module_root)]
    path.append(str(ROOT / "tests"))
    if os.environ.get("PYTHONPATH"):
        path.append(os.environ["PYTHONPATH"])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    env.pop("CORVANE_SMI_SIM_DEVICES", None)
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    return env


class Child:
    """The exporter in a child process, listening on a port it chose itself."""

    def __init__(self, args, env, timeout=30):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "corvane_smi_exporter", *args],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines = []
        # Its log, line by line, read by a thread: select() on the pipe would miss lines that
        # arrived together and wait in the stream's buffer. None marks the end.
        self._pending = queue.Queue()
        self._pump = threading.Thread(target=self._read_log, daemon=True)
        self._pump.start()
        self.scheme = self.host = self.port = None
        deadline = time.monotonic() + timeout
        while self.port is None:
            line = self._line(deadline)
            if line is None:
                self.stop()
                raise AssertionError(f"the exporter did not start: {self.lines}")
            match = LISTENING.search(line)
            if match:
                self.scheme, self.host, self.port = match[1], match[2], int(match[3])

    def _read_log(self):
        for line in self.process.stderr:
            self._pending.put(line)
        self._pending.put(None)

    def _line(self, deadline):
        try:
            line = self._pending.get(timeout=max(deadline - time.monotonic(), 0.0))
        except queue.Empty:
            return None
        if line is None:
            self._pending.put(None)  # The end stays the end.
            return None
        self.lines.append(line)
        return line

    def wait_for_log(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        for line in self.lines:
            if re.search(pattern, line):
                return line
        while True:
            line = self._line(deadline)
            if line is None:
                raise AssertionError(f"no log line matching {pattern!r}: {self.lines}")
            if re.search(pattern, line):
                return line

    def connection(self, context=None, timeout=30):
        if self.scheme == "https":
            return http.client.HTTPSConnection(
                self.host, self.port, timeout=timeout, context=context
            )
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def get(self, path="/metrics", headers=None, context=None):
        return fetch(self.connection(context), path, headers)

    def signal(self, signum):
        self.process.send_signal(signum)

    def finish(self, timeout=30):
        """Waits for the exit; returns (status, the whole of stderr)."""
        self.process.wait(timeout=timeout)
        self._pump.join(timeout)
        while self._line(time.monotonic()) is not None:
            pass
        return self.process.returncode, "".join(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._pump.join(timeout=20)
        self.process.stderr.close()


def fetch(connection, path="/metrics", headers=None, method="GET"):
    """(status, headers as a dict with lower-case names, body bytes); closes the connection."""
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        body = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body
    finally:
        connection.close()


def series(text):
    """{metric sample name: {frozenset(labels): value}} from the text format."""
    from prometheus_client.parser import text_string_to_metric_families

    result = defaultdict(dict)
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            key = frozenset(sample.labels.items())
            assert key not in result[sample.name], f"duplicate series {sample}"
            result[sample.name][key] = sample.value
    return result


def by_card(samples, *keys):
    """{(card, key labels...): value} of one metric's samples."""
    return {
        (dict(labels)["card"],) + tuple(dict(labels)[k] for k in keys): value
        for labels, value in samples.items()
    }


def tool_env():
    """Environment for the third-party programs the tests run (Prometheus, promtool, openssl):
    a sanitizer runtime preloaded for the module under test is not for them."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def tls_client_context(cert_file):
    context = ssl.create_default_context(cafile=str(cert_file))
    context.check_hostname = False
    return context


def find_tool(name):
    """The path of a program of Debian's prometheus package; skips the test without it."""
    path = shutil.which(name) or (f"/usr/bin/{name}" if Path(f"/usr/bin/{name}").exists() else None)
    if path is None:
        pytest.skip(f"{name} is not installed (Debian's prometheus package provides it)")
    return path


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrometheusServer:
    """A Prometheus server on loopback with its own configuration and storage, scraping `target`
    as the job `corvane` every second and, given `rules`, evaluating those rule files every
    second."""

    def __init__(self, binary, folder, target, rules=()):
        config = folder / "prometheus.yml"
        settings = {
            "global": {
                "scrape_interval": "1s",
                "scrape_timeout": "1s",
                "evaluation_interval": "1s",
            },
            "scrape_configs": [{"job_name": "corvane", "static_configs": [{"targets": [target]}]}],
        }
        if rules:
            settings["rule_files"] = [str(path) for path in rules]
        config.write_text(yaml.safe_dump(settings))
        self.process = None
        # Prometheus cannot report a port it chose, so one is picked here; another process may
        # take it in between, hence the retries.
        for _ in range(3):
            self.port = _free_port()
            log = open(folder / f"prometheus-{self.port}.log", "w")
            self.log_path = Path(log.name)
            self.process = subprocess.Popen(
                [
                    binary,
                    f"--config.file={config}",
                    f"--storage.tsdb.path={folder / 'data'}",
                    f"--web.listen-address=127.0.0.1:{self.port}",
                    "--log.level=warn",
                ],
                stdout=log,
                stderr=subprocess.STDOUT,
                env=tool_env(),
            )
            log.close()
            if self._ready(60):
                return
            self.stop()
        raise AssertionError(f"Prometheus did not start: {self.log_path.read_text()[-2000:]}")

    def _ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(
                    f"http://127.0.0.1:{self.port}/-/ready", timeout=2
                ) as r:
                    if r.status == 200:
                        return True
            except OSError:
                pass
            time.sleep(0.2)
        return False

    def api(self, path, parameters=()):
        """The data of an answer of the HTTP API (/api/v1/PATH), which must be a success."""
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if parameters:
            url += "?" + urllib.parse.urlencode(parameters)
        with urllib.request.urlopen(url, timeout=10) as response:
            document = json.load(response)
        assert document["status"] == "success", document
        return document["data"]

    def query(self, expression, at=None):
        parameters = {"query": expression}
        if at is not None:
            parameters["time"] = f"{at:.3f}"
        return self.api("query", parameters)["result"]

    def alerts(self):
        """The alerts pending or firing now."""
        return self.api("alerts")["alerts"]

    def series(self, selector, start):
        """The label sets of the series `selector` matches from `start` (Unix time) on."""
        return self.api("series", {"match[]": selector, "start": f"{start:.3f}"})

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
