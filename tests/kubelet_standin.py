"""A stand-in kubelet for the device plugin's tests and benchmark.

It speaks the kubelet's device plugin API (v1beta1) with gRPC's generic handlers and messages
encoded and decoded here, by hand, from the API's table of messages and field numbers, and not
with the plugin's generated code: a wrong field number in the plugin's .proto then fails the
tests instead of agreeing with itself. The decoder rejects a field the table does not have and a
field of the wrong wire type.
"""

from __future__ import annotations

import os
import queue
import stat
import struct
import threading
import time
from concurrent import futures

import grpc

# message -> {field number: (name, type)}; a type is a scalar ("string", "bool", "int32",
# "int64"), a message's name, "repeated X", or "map" (map<string, string>).
MESSAGES = {
    "Empty": {},
    "DevicePluginOptions": {
        1: ("pre_start_required", "bool"),
        2: ("get_preferred_allocation_available", "bool"),
    },
    "RegisterRequest": {
        1: ("version", "string"),
        2: ("endpoint", "string"),
        3: ("resource_name", "string"),
        4: ("options", "DevicePluginOptions"),
    },
    "ListAndWatchResponse": {1: ("devices", "repeated Device")},
    "TopologyInfo": {1: ("nodes", "repeated NUMANode")},
    "NUMANode": {1: ("ID", "int64")},
    "Device": {1: ("ID", "string"), 2: ("health", "string"), 3: ("topology", "TopologyInfo")},
    "PreStartContainerRequest": {1: ("devices_ids", "repeated string")},
    "PreStartContainerResponse": {},
    "PreferredAllocationRequest": {
        1: ("container_requests", "repeated ContainerPreferredAllocationRequest")
    },
    "ContainerPreferredAllocationRequest": {
        1: ("available_deviceIDs", "repeated string"),
        2: ("must_include_deviceIDs", "repeated string"),
        3: ("allocation_size", "int32"),
    },
    "PreferredAllocationResponse": {
        1: ("container_responses", "repeated ContainerPreferredAllocationResponse")
    },
    "ContainerPreferredAllocationResponse": {1: ("deviceIDs", "repeated string")},
    "AllocateRequest": {1: ("container_requests", "repeated ContainerAllocateRequest")},
    "ContainerAllocateRequest": {1: ("devices_ids", "repeated string")},
    "CDIDevice": {1: ("name", "string")},
    "AllocateResponse": {1: ("container_responses", "repeated ContainerAllocateResponse")},
    "ContainerAllocateResponse": {
        1: ("envs", "map"),
        2: ("mounts", "repeated Mount"),
        3: ("devices", "repeated DeviceSpec"),
        4: ("annotations", "map"),
        5: ("cdi_devices", "repeated CDIDevice"),
    },
    "Mount": {
        1: ("container_path", "string"),
        2: ("host_path", "string"),
        3: ("read_only", "bool"),
    },
    "DeviceSpec": {
        1: ("container_path", "string"),
        2: ("host_path", "string"),
        3: ("permissions", "string"),
    },
}
VARINT, LENGTH = 0, 2
SCALAR_WIRE = {"string": LENGTH, "bool": VARINT, "int32": VARINT, "int64": VARINT}
DEFAULTS = {"string": "", "bool": False, "int32": 0, "int64": 0}

PLUGIN_SERVICE = "/v1beta1.DevicePlugin/"
REGISTER = "/v1beta1.Registration/Register"


class WireError(Exception):
    pass


# ---- encoding ----


def _varint(value):
    value &= (1 << 64) - 1  # negative numbers as ten bytes of two's complement
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _key(number, wire):
    return _varint(number << 3 | wire)


def _encode_value(kind, value):
    """(wire type, payload) of one value of `kind`."""
    if kind == "string":
        data = value.encode()
        return LENGTH, _varint(len(data)) + data
    if kind in ("bool", "int32", "int64"):
        return VARINT, _varint(int(value))
    data = encode(kind, value)
    return LENGTH, _varint(len(data)) + data


def encode(message, values):
    """The wire form of `message` with `values` (a dict by field name); absent fields, and
    scalars at their default, are not written, as proto3 does."""
    out = bytearray()
    fields = {name: (number, kind) for number, (name, kind) in MESSAGES[message].items()}
    unknown = set(values) - set(fields)
    if unknown:
        raise WireError(f"{message} has no field {sorted(unknown)}")
    for name, value in values.items():
        number, kind = fields[name]
        if kind == "map":
            for key, text in value.items():
                entry = _key(1, LENGTH) + _encode_value("string", key)[1]
                entry += _key(2, LENGTH) + _encode_value("string", text)[1]
                out += _key(number, LENGTH) + _varint(len(entry)) + entry
        elif kind.startswith("repeated "):
            for item in value:
                wire, payload = _encode_value(kind[len("repeated ") :], item)
                out += _key(number, wire) + payload
        elif value != DEFAULTS.get(kind):
            wire, payload = _encode_value(kind, value)
            out += _key(number, wire) + payload
    return bytes(out)


# ---- decoding ----


def _read_varint(data, position):
    result = shift = 0
    while True:
        if position >= len(data):
            raise WireError("truncated varint")
        byte = data[position]
        position += 1
        result |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return result, position
        if shift > 63:
            raise WireError("varint too long")


def _fields(data):
    """(number, wire type, value) of each field: an int for a varint, bytes for the rest."""
    position = 0
    while position < len(data):
        key, position = _read_varint(data, position)
        number, wire = key >> 3, key & 7
        if wire == VARINT:
            value, position = _read_varint(data, position)
        elif wire == LENGTH:
            length, position = _read_varint(data, position)
            if position + length > len(data):
                raise WireError("truncated field")
            value = bytes(data[position : position + length])
            position += length
        else:
            raise WireError(f"field {number}: wire type {wire} is not used by this API")
        yield number, wire, value


def _decode_value(kind, wire, value):
    expected = SCALAR_WIRE.get(kind, LENGTH)
    if wire != expected:
        raise WireError(f"a {kind} came with wire type {wire}")
    if kind == "string":
        return value.decode()
    if kind == "bool":
        return bool(value)
    if kind == "int32":
        return struct.unpack("<i", struct.pack("<I", value & 0xFFFFFFFF))[0]
    if kind == "int64":
        return struct.unpack("<q", struct.pack("<Q", value))[0]
    return decode(kind, value)


def decode(message, data):
    """A dict with every field of `message`: defaults for those absent."""
    table = MESSAGES[message]
    out = {}
    for name, kind in table.values():
        if kind == "map":
            out[name] = {}
        elif kind.startswith("repeated "):
            out[name] = []
        else:
            out[name] = DEFAULTS.get(kind)
    for number, wire, value in _fields(data):
        if number not in table:
            raise WireError(f"{message} has no field {number}")
        name, kind = table[number]
        if kind == "map":
            if wire != LENGTH:
                raise WireError(f"{message}.{name}: a map entry came with wire type {wire}")
            entry = {1: "", 2: ""}
            for entry_number, entry_wire, entry_value in _fields(value):
                if entry_number not in entry:
                    raise WireError(f"{message}.{name}: map entry field {entry_number}")
                entry[entry_number] = _decode_value("string", entry_wire, entry_value)
            out[name][entry[1]] = entry[2]
        elif kind.startswith("repeated "):
            out[name].append(_decode_value(kind[len("repeated ") :], wire, value))
        else:
            out[name] = _decode_value(kind, wire, value)
    return out


# ---- the kubelet's side ----


class Registration:
    """One Register call: the request, when it came, and whether the plugin's socket was being
    served at that moment."""

    def __init__(self, request, at, endpoint_served):
        self.request = request
        self.at = at
        self.endpoint_served = endpoint_served


def is_served(path):
    """Whether a process accepts connections on the Unix socket at `path`."""
    import socket

    try:
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            return False
    except FileNotFoundError:
        return False
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.settimeout(2)
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


class Kubelet:
    """Serves kubelet.sock in `directory` and records registrations."""

    CHECKPOINT = "kubelet_internal_checkpoint"

    def __init__(self, directory):
        self.directory = str(directory)
        self.socket = os.path.join(self.directory, "kubelet.sock")
        self.registrations = queue.Queue()
        self._server = None

    def start(self):
        handler = grpc.method_handlers_generic_handler(
            "v1beta1.Registration",
            {"Register": grpc.unary_unary_rpc_method_handler(self._register)},
        )
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        server.add_generic_rpc_handlers((handler,))
        if not server.add_insecure_port("unix:" + self.socket):
            raise RuntimeError(f"cannot serve {self.socket}")
        server.start()
        self._server = server
        return self

    def _register(self, data, context):
        request = decode("RegisterRequest", data)
        served = is_served(os.path.join(self.directory, request["endpoint"]))
        self.registrations.put(Registration(request, time.monotonic(), served))
        return encode("Empty", {})

    def next_registration(self, timeout=20):
        try:
            return self.registrations.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no registration within {timeout} s") from None

    def stop(self):
        if self._server is not None:
            self._server.stop(0).wait()
            self._server = None

    def restart(self):
        """As a kubelet starts: every file of the directory but its checkpoint goes, the
        plugins' sockets included, then kubelet.sock is served anew."""
        self.stop()
        for name in os.listdir(self.directory):
            if name != self.CHECKPOINT:
                os.unlink(os.path.join(self.directory, name))
        self.start()

    def plugin(self, endpoint):
        return PluginClient(os.path.join(self.directory, endpoint))


class PluginClient:
    """Calls to a plugin's DevicePlugin service, the way the kubelet makes them."""

    def __init__(self, path):
        self.path = path
        self.channel = grpc.insecure_channel("unix:" + path)

    def call(self, method, request_type, request, response_type, timeout=20):
        stub = self.channel.unary_unary(PLUGIN_SERVICE + method)
        return decode(response_type, stub(encode(request_type, request), timeout=timeout))

    def options(self):
        return self.call("GetDevicePluginOptions", "Empty", {}, "DevicePluginOptions")

    def allocate(self, *containers):
        request = {"container_requests": [{"devices_ids": list(ids)} for ids in containers]}
        return self.call("Allocate", "AllocateRequest", request, "AllocateResponse")

    def preferred(self, available, must, size):
        request = {
            "container_requests": [
                {
                    "available_deviceIDs": list(available),
                    "must_include_deviceIDs": list(must),
                    "allocation_size": size,
                }
            ]
        }
        answer = self.call(
            "GetPreferredAllocation",
            "PreferredAllocationRequest",
            request,
            "PreferredAllocationResponse",
        )
        return answer["container_responses"][0]["deviceIDs"]

    def watch(self):
        return Watch(self.channel)

    def close(self):
        self.channel.close()


class Watch:
    """An open ListAndWatch stream; each list is kept with the time it arrived."""

    def __init__(self, channel):
        stream = channel.unary_stream(PLUGIN_SERVICE + "ListAndWatch")
        self.call = stream(encode("Empty", {}))
        self.lists = queue.Queue()
        self.error = None
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            for data in self.call:
                self.lists.put((time.monotonic(), decode("ListAndWatchResponse", data)["devices"]))
        except grpc.RpcError as error:
            self.error = error
        except WireError as error:
            self.error = error
        self.lists.put(None)

    def next(self, timeout=20):
        """(arrival time, devices) of the next list; AssertionError when none comes."""
        try:
            item = self.lists.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no list within {timeout} s") from None
        if item is None:
            self.lists.put(None)
            raise AssertionError(f"the stream ended: {self.error}")
        return item

    def until(self, predicate, timeout=20):
        """The first list (arrival time, devices) for which predicate(devices) holds."""
        deadline = time.monotonic() + timeout
        while True:
            at, devices = self.next(max(0.0, deadline - time.monotonic()))
            if predicate(devices):
                return at, devices

    def close(self):
        self.call.cancel()
        self._thread.join(10)


def health(devices):
    """ID -> health of a list."""
    return {device["ID"]: device["health"] for device in devices}
