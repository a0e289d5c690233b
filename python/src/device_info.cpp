// DeviceInfo.
#include "methods.hpp"

namespace corvane_smi_py {
namespace {

using smi::DeviceInfo;

// Read-only accessors: none of these entries takes an argument. The Python name is a separate
// string from the member function, so the two have to be kept in step by hand. The type refers to
// this array for as long as it exists, and the null entry marks its end.
PyMethodDef methods[] = {
    method<&DeviceInfo::index, "index", ":return: Return an index of device\n:rtype: int">(),
    method<&DeviceInfo::arch, "arch",
           ":return: Return a architecture of device\n:rtype: :class:`~corvane_smi_py.Arch`">(),
    method<&DeviceInfo::core_num, "core_num", ":return: Return a number of cores\n:rtype: int">(),
    method<&DeviceInfo::numa_node, "numa_node",
           ":return: Return  a numa node of device\n:rtype: int">(),
    method<&DeviceInfo::name, "name", ":return: Return a name of device\n:rtype: str">(),
    method<&DeviceInfo::serial, "serial", ":return: Return a serial of device\n:rtype: str">(),
    method<&DeviceInfo::uuid, "uuid", ":return: Return a uuid of device\n:rtype: str">(),
    method<&DeviceInfo::bdf, "bdf", ":return: Return a bdf of device\n:rtype: str">(),
    method<&DeviceInfo::major, "major", "Get a major part of pci device\n:return:\n:rtype: int">(),
    method<&DeviceInfo::minor, "minor",
           ":return: Return a minor part of pci device\n:rtype: int">(),
    method<&DeviceInfo::firmware_version, "firmware_version",
           ":return: Return a firmware version of device\n:rtype: "
           ":class:`~corvane_smi_py.VersionInfo`">(),
    method<
        &DeviceInfo::tolm_version, "tolm_version",
        ":return: Return a TOLM version of device\n:rtype: :class:`~corvane_smi_py.VersionInfo`">(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The docstring is not empty, so create_type gives the type a doc slot. The omitted fields stay
// null, meaning no special methods, no thread check and no class attributes.
const ClassDef DeviceInfoPy::def{.doc = "A struct for device information", .methods = methods};

}  // namespace corvane_smi_py
