// Device: one card, bound to the thread that enumerated it.
#include "convert.hpp"

namespace corvane_smi_py {
namespace {

using smi::Device;

PyMethodDef methods[] = {
    filling_method<DevicePy, smi::DeviceInfo>(
        "device_info",
        "device_info($self)\n--\n\n:return: Returns `DeviceInfo` which contains information about "
        "NPU device. (e.g. arch, serial, ...)\n:rtype: :class:`~corvane_smi_py.DeviceInfo`"),
    method<DevicePy, &Device::device_files>(
        "device_files",
        "device_files($self)\n--\n\n:return: Return a list of device files under this device.\n"
        ":rtype: List[:class:`~corvane_smi_py.DeviceFile`]"),
    filling_method<DevicePy, smi::CoreStatuses>(
        "core_status",
        "core_status($self)\n--\n\n:return: Return status of each core, whether it is available "
        "or not.\n:rtype: :class:`~corvane_smi_py.CoreStatuses`"),
    method<DevicePy, &Device::liveness>(
        "liveness",
        "liveness($self)\n--\n\n:return: Returns a liveness state of the device.\n:rtype: bool"),
    filling_method<DevicePy, smi::CoreFrequency>(
        "core_frequency",
        "core_frequency($self)\n--\n\n:return: Returns a core frequency of the device (MHz).\n"
        ":rtype: :class:`~corvane_smi_py.CoreFrequency`"),
    filling_method<DevicePy, smi::MemoryFrequency>(
        "memory_frequency",
        "memory_frequency($self)\n--\n\n:return: Returns a memory frequency of the device (MHz).\n"
        ":rtype: :class:`~corvane_smi_py.MemoryFrequency`"),
    filling_method<DevicePy, smi::DevicePerformanceCounter>(
        "device_performance_counter",
        "device_performance_counter($self)\n--\n\n:return: Returns a performance counter of the "
        "device.\n:rtype: :class:`~corvane_smi_py.DevicePerformanceCounter`"),
    filling_method<DevicePy, smi::CoreUtilization>(
        "core_utilization",
        "core_utilization($self)\n--\n\n:return: Returns a utilization of the device.\n"
        ":rtype: :class:`~corvane_smi_py.CoreUtilization`"),
    method<DevicePy, &Device::power_consumption>(
        "power_consumption",
        "power_consumption($self)\n--\n\n:return: Returns a power consumption of the device.\n"
        ":rtype: float"),
    filling_method<DevicePy, smi::DeviceTemperature>(
        "device_temperature",
        "device_temperature($self)\n--\n\n:return: Returns a temperature of the device in "
        "Celsius.\n:rtype: :class:`~corvane_smi_py.DeviceTemperature`"),
    method_with_argument<&Device::device_to_device_link_type, "device_to_device_link_type",
                         "target">(
        "device_to_device_link_type($self, target)\n--\n\n:return: Returns a device link type "
        "between two devices.\n:rtype: :class:`~corvane_smi_py.LinkType`"),
    method_with_argument<&Device::p2p_accessible, "p2p_accessible", "target">(
        "p2p_accessible($self, target)\n--\n\n:return: Returns a P2P accessibility between two "
        "devices.\n:rtype: bool"),
    method<DevicePy, &Device::governor_profile>(
        "governor_profile",
        "governor_profile($self)\n--\n\n:return: Returns a governor profile of the device.\n"
        ":rtype: :class:`~corvane_smi_py.GovernorProfile`"),
    method_with_argument<&Device::set_governor_profile, "set_governor_profile", "profile">(
        "set_governor_profile($self, profile)\n--\n\n:param: Governor profile to set on the "
        "device.\n:type: :class:`~corvane_smi_py.GovernorProfile`\n:return: None\n:rtype: None"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassDef DevicePy::def{.doc = "Abstraction for a single Corvane NPU device.",
                             .methods = methods,
                             .type_path = "corvane_smi_py::device::DevicePy"};

}  // namespace corvane_smi_py
