"""The DevicePlugin gRPC service that the kubelet calls, and the registration call to the
kubelet. The methods and their message types come from the .proto's descriptor, so the service
is wired from the one definition the kubelet's wire format is written in."""

from __future__ import annotations

import threading
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, Callable, NoReturn

import grpc

from .health import HEALTHY
from .inventory import Device, Inventory, Snapshot
from .proto import deviceplugin_pb2 as api

API_VERSION = "v1beta1"
VISIBLE_VARIABLE = "CORVANE_VISIBLE_DEVICES"
SIMULATED_ANNOTATION = "corvane.com/simulated"
DEVICE_PERMISSIONS = "rw"
# A ListAndWatch stream looks at whether its call is still open this often, besides being woken.
STREAM_CHECK_S = 1.0


@dataclass(frozen=True)
class Config:
    resource_name: str
    cdi: bool = False
    # Read-only mounts for each allocation: (host path, container path).
    mounts: tuple[tuple[str, str], ...] = ()


def options() -> api.DevicePluginOptions:
    return api.DevicePluginOptions(
        pre_start_required=False, get_preferred_allocation_available=True
    )


def _method_path(service: str, method: str) -> str:
    return f"/{api.DESCRIPTOR.services_by_name[service].full_name}/{method}"


def _message(name: str) -> Any:
    return getattr(api, name)


class DevicePlugin:
    """The service's methods, named as in the .proto."""

    def __init__(self, inventory: Inventory, config: Config, log: Callable[[str], None]) -> None:
        self.inventory = inventory
        self.config = config
        self._log = log
        self._stopping = threading.Event()

    def stop(self) -> None:
        """Ends the open ListAndWatch streams."""
        self._stopping.set()
        self.inventory.wake()

    # ---- the methods ----

    def GetDevicePluginOptions(
        self, request: api.Empty, context: grpc.ServicerContext
    ) -> api.DevicePluginOptions:
        return options()

    def ListAndWatch(
        self, request: api.Empty, context: grpc.ServicerContext
    ) -> Iterator[api.ListAndWatchResponse]:
        context.add_callback(self.inventory.wake)
        sent = 0
        while context.is_active() and not self._stopping.is_set():
            snapshot = self.inventory.wait_newer(sent, STREAM_CHECK_S)
            if snapshot.version > sent and not self._stopping.is_set():
                sent = snapshot.version
                yield listing(snapshot)

    def GetPreferredAllocation(
        self, request: api.PreferredAllocationRequest, context: grpc.ServicerContext
    ) -> api.PreferredAllocationResponse:
        snapshot = self.inventory.snapshot
        response = api.PreferredAllocationResponse()
        for wanted in request.container_requests:
            try:
                chosen = preferred(
                    snapshot,
                    list(wanted.available_deviceIDs),
                    list(wanted.must_include_deviceIDs),
                    wanted.allocation_size,
                )
            except ValueError as error:
                _abort(context, grpc.StatusCode.INVALID_ARGUMENT, str(error))
            response.container_responses.add(deviceIDs=chosen)
        return response

    def Allocate(
        self, request: api.AllocateRequest, context: grpc.ServicerContext
    ) -> api.AllocateResponse:
        snapshot = self.inventory.snapshot
        problems = []
        for wanted in request.container_requests:
            for device_id in wanted.devices_ids:
                device = snapshot.by_id.get(device_id)
                if device is None:
                    problems.append(f"{device_id} is not a device of this plugin")
                elif device.health != HEALTHY:
                    problems.append(f"{device_id} is Unhealthy: {device.reason}")
        if problems:
            # The kubelet's view is stale: it gets the current list again.
            self.inventory.resend()
            message = "cannot allocate: " + "; ".join(dict.fromkeys(problems))
            self._log(message)
            _abort(context, grpc.StatusCode.FAILED_PRECONDITION, message)
        response = api.AllocateResponse()
        for wanted in request.container_requests:
            devices = [snapshot.by_id[i] for i in dict.fromkeys(wanted.devices_ids)]
            allocation(response.container_responses.add(), devices, self.config, snapshot)
        return response

    def PreStartContainer(
        self, request: api.PreStartContainerRequest, context: grpc.ServicerContext
    ) -> api.PreStartContainerResponse:
        return api.PreStartContainerResponse()


def _abort(context: grpc.ServicerContext, code: grpc.StatusCode, message: str) -> NoReturn:
    context.abort(code, message)
    raise AssertionError("abort() returned")  # it raises; this keeps type checkers informed


def listing(snapshot: Snapshot) -> api.ListAndWatchResponse:
    response = api.ListAndWatchResponse()
    for device in snapshot.devices:
        entry = response.devices.add(ID=device.id, health=device.health)
        if device.numa_node is not None:
            entry.topology.nodes.add(ID=device.numa_node)
    return response


def allocation(
    answer: api.ContainerAllocateResponse,
    devices: Sequence[Device],
    config: Config,
    snapshot: Snapshot,
) -> None:
    """Fills one container's answer for `devices`."""
    if config.cdi:
        for device in devices:
            answer.cdi_devices.add(name=f"{config.resource_name}={device.id}")
    else:
        paths = dict.fromkeys(path for device in devices for path in device.device_files)
        for path in paths:
            answer.devices.add(container_path=path, host_path=path, permissions=DEVICE_PERMISSIONS)
    answer.envs[VISIBLE_VARIABLE] = ",".join(device.visible for device in devices)
    for host, container in config.mounts:
        answer.mounts.add(container_path=container, host_path=host, read_only=True)
    if snapshot.simulated:
        answer.annotations[SIMULATED_ANNOTATION] = "true"


def preferred(
    snapshot: Snapshot, available: Sequence[str], must: Sequence[str], size: int
) -> list[str]:
    """`size` IDs from `available` holding all of `must`, best by the topology. Available IDs
    this plugin does not know (gone since the kubelet listed them) or knows as Unhealthy (turned
    so since) come last, and only if the Healthy ones are too few."""
    available = list(dict.fromkeys(available))
    must = list(dict.fromkeys(must))
    missing = [i for i in must if i not in available]
    if missing:
        raise ValueError(f"must-include IDs that are not available: {', '.join(missing)}")
    if not len(must) <= size <= len(available):
        raise ValueError(
            f"cannot choose {size} of {len(available)} available devices with {len(must)} that "
            "must be included"
        )
    index = {device.id: device.index for device in snapshot.devices}
    healthy = {device.id for device in snapshot.devices if device.health == HEALTHY}
    searched = [i for i in available if i in index and (i in healthy or i in must)]
    forced = [i for i in must if i in index]
    wanted = min(size - (len(must) - len(forced)), len(searched))
    chosen = snapshot.topology.preferred(
        [index[i] for i in searched], [index[i] for i in forced], wanted
    )
    by_index = {device.index: device.id for device in snapshot.devices}
    answer = [by_index[i] for i in chosen] + [i for i in must if i not in index]
    answer += [i for i in available if i not in answer][: size - len(answer)]
    return answer


def handler(plugin: DevicePlugin) -> grpc.GenericRpcHandler:
    """The generic handler serving `plugin` as the .proto's DevicePlugin service."""
    service = api.DESCRIPTOR.services_by_name["DevicePlugin"]
    handlers = {}
    for method in service.methods:
        request = _message(method.input_type.name)
        response = _message(method.output_type.name)
        make = (
            grpc.unary_stream_rpc_method_handler
            if method.server_streaming
            else grpc.unary_unary_rpc_method_handler
        )
        handlers[method.name] = make(
            getattr(plugin, method.name),
            request_deserializer=request.FromString,
            response_serializer=response.SerializeToString,
        )
    return grpc.method_handlers_generic_handler(service.full_name, handlers)


class RegistrationFailed(Exception):
    pass


def register(kubelet_socket: str, endpoint: str, resource_name: str, timeout: float) -> None:
    """Registers with the kubelet listening on `kubelet_socket`; `endpoint` is the plugin's
    socket's file name in the same directory."""
    request = api.RegisterRequest(
        version=API_VERSION,
        endpoint=endpoint,
        resource_name=resource_name,
        options=options(),
    )
    with grpc.insecure_channel("unix:" + kubelet_socket) as channel:
        call = channel.unary_unary(
            _method_path("Registration", "Register"),
            request_serializer=api.RegisterRequest.SerializeToString,
            response_deserializer=api.Empty.FromString,
        )
        try:
            call(request, timeout=timeout, wait_for_ready=False)
        except grpc.RpcError as error:
            code = error.code() if isinstance(error, grpc.Call) else None
            details = error.details() if isinstance(error, grpc.Call) else str(error)
            name = code.name if code is not None else "error"
            raise RegistrationFailed(f"{name}: {details}") from None
