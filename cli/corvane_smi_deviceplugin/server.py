"""The plugin's life: serve its socket, register with the kubelet, serve again and register again
after the kubelet restarts, and stop cleanly.

A kubelet that starts deletes every socket in its directory, the plugin's included, and serves
kubelet.sock anew. So the plugin watches two files: its own socket (gone: serve a new one) and
kubelet.sock (a new file: register again, once its own socket is served).
"""

from __future__ import annotations

import errno
import os
import signal
import socket
import stat
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable, Optional

import grpc

from . import service
from .health import Rules
from .inventory import Inventory

KUBELET_SOCKET = "kubelet.sock"
# How often the two sockets are looked at: a stat() each, cheap enough to keep the restart of a
# kubelet from going unnoticed for long.
WATCH_S = 0.5
REGISTER_TIMEOUT_S = 5.0
FIRST_POLL_TIMEOUT_S = 120.0
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}
# Threads serving calls: a ListAndWatch stream holds one for as long as it is open.
WORKERS = 8


class CannotServe(Exception):
    pass


def _identity(path: str) -> Optional[tuple[int, int, int]]:
    """Which file stands at `path` (device, inode, change time), without following links."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    return info.st_dev, info.st_ino, info.st_ctime_ns


def socket_name(resource_name: str) -> str:
    return resource_name.replace("/", "_") + ".sock"


class Endpoint:
    """The plugin's socket in the kubelet's directory and the gRPC server on it."""

    def __init__(self, path: str, handler: grpc.GenericRpcHandler) -> None:
        self.path = path
        self._handler = handler
        self._server: Optional[grpc.Server] = None
        self._served: Optional[tuple[int, int, int]] = None

    def start(self) -> None:
        self._clear_the_way()
        server = grpc.server(ThreadPoolExecutor(max_workers=WORKERS, thread_name_prefix="grpc"))
        server.add_generic_rpc_handlers((self._handler,))
        try:
            bound = server.add_insecure_port("unix:" + self.path)
        except RuntimeError as error:
            raise CannotServe(f"cannot serve {self.path}: {error}") from None
        if not bound:
            raise CannotServe(f"cannot serve {self.path}")
        server.start()
        self._server = server
        self._served = _identity(self.path)

    def _clear_the_way(self) -> None:
        """A socket left by an earlier run of the plugin goes; anything else at the path, or a
        socket another process still serves, is not ours to replace."""
        try:
            info = os.lstat(self.path)
        except FileNotFoundError:
            return
        if not stat.S_ISSOCK(info.st_mode):
            raise CannotServe(f"{self.path} exists and is not a socket; not replacing it")
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.settimeout(1.0)
            probe.connect(self.path)
        except OSError as error:
            if error.errno not in (errno.ECONNREFUSED, errno.ENOENT):
                raise CannotServe(f"cannot tell whether {self.path} is served: {error}") from None
        else:
            raise CannotServe(f"another process serves {self.path}")
        finally:
            probe.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    @property
    def intact(self) -> bool:
        """Whether the socket this server made is still at its path."""
        return self._served is not None and _identity(self.path) == self._served

    def stop(self, grace: Optional[float]) -> None:
        """Stops serving and removes the socket, if the one at the path is still ours."""
        server, self._server = self._server, None
        if server is not None:
            server.stop(grace).wait()
        if self._served is not None and _identity(self.path) == self._served:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        self._served = None


@dataclass(frozen=True)
class Settings:
    socket_dir: str
    config: service.Config
    rules: Rules
    interval: float
    simulator_asked: bool


def _wait_for_stop(timeout: float) -> bool:
    """True once SIGTERM or SIGINT arrived; they are blocked and taken here only."""
    return signal.sigtimedwait(STOP_SIGNALS, max(timeout, 0.0)) is not None


def run(settings: Settings, log: Callable[[str], None]) -> int:
    """Runs until SIGTERM or SIGINT: 0. 1 when the plugin cannot serve; 2 when the library
    serving is not the one asked for. Call with STOP_SIGNALS blocked in every thread."""
    inventory = Inventory(settings.rules, settings.interval, log, settings.simulator_asked)
    plugin = service.DevicePlugin(inventory, settings.config, log)
    endpoint = Endpoint(
        os.path.join(settings.socket_dir, socket_name(settings.config.resource_name)),
        service.handler(plugin),
    )
    kubelet = os.path.join(settings.socket_dir, KUBELET_SOCKET)
    inventory.start()
    try:
        if not inventory.first(FIRST_POLL_TIMEOUT_S):
            log(f"the first poll of the cards took more than {FIRST_POLL_TIMEOUT_S:g} s")
            return 1
        if inventory.fatal is not None:
            log(inventory.fatal)
            return 2
        try:
            endpoint.start()
        except CannotServe as error:
            log(str(error))
            return 1
        log(f"serving {endpoint.path}")
        registered: Optional[tuple[int, int, int]] = None
        failure: Optional[str] = None
        while True:
            if inventory.fatal is not None:
                log(inventory.fatal)
                return 2
            if not endpoint.intact:
                # The kubelet restarted (or someone removed the socket): serve a new one first.
                log(f"{endpoint.path} was removed; serving it again")
                endpoint.stop(0)
                try:
                    endpoint.start()
                except CannotServe as error:
                    log(str(error))
                    return 1
                registered = None
            current = _identity(kubelet)
            if current is not None and current != registered:
                try:
                    service.register(
                        kubelet,
                        os.path.basename(endpoint.path),
                        settings.config.resource_name,
                        REGISTER_TIMEOUT_S,
                    )
                except service.RegistrationFailed as error:
                    if str(error) != failure:
                        log(f"registration with {kubelet} failed ({error}); trying again")
                    failure = str(error)
                else:
                    log(f"registered with {kubelet} as {settings.config.resource_name}")
                    registered, failure = current, None
            if _wait_for_stop(WATCH_S):
                log("stopping")
                return 0
    finally:
        plugin.stop()
        endpoint.stop(grace=1.0)
        if not inventory.stop(timeout=30):
            log("the library did not return within 30 s; leaving without it")
