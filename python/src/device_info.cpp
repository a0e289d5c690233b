// DeviceInfo.
#include "convert.hpp"

namespace corvane_smi_py {
namespace {

using smi::DeviceInfo;
using C = DeviceInfoPy;

PyMethodDef methods[] = {
    method<C, &DeviceInfo::index>(
        "index", "index($self)\n--\n\n:return: Return an index of device\n:rtype: int"),
    method<C, &DeviceInfo::arch>("arch",
                                 "arch($self)\n--\n\n:return: Return a architecture of device\n"
                                 ":rtype: :class:`~corvane_smi_py.Arch`"),
    method<C, &DeviceInfo::core_num>(
        "core_num", "core_num($self)\n--\n\n:return: Return a number of cores\n:rtype: int"),
    method<C, &DeviceInfo::numa_node>(
        "numa_node", "numa_node($self)\n--\n\n:return: Return  a numa node of device\n:rtype: int"),
    method<C, &DeviceInfo::name>(
        "name", "name($self)\n--\n\n:return: Return a name of device\n:rtype: str"),
    method<C, &DeviceInfo::serial>(
        "serial", "serial($self)\n--\n\n:return: Return a serial of device\n:rtype: str"),
    method<C, &DeviceInfo::uuid>(
        "uuid", "uuid($self)\n--\n\n:return: Return a uuid of device\n:rtype: str"),
    method<C, &DeviceInfo::bdf>("bdf",
                                "bdf($self)\n--\n\n:return: Return a bdf of device\n:rtype: str"),
    method<C, &DeviceInfo::major>(
        "major", "major($self)\n--\n\nGet a major part of pci device\n:return:\n:rtype: int"),
    method<C, &DeviceInfo::minor>(
        "minor", "minor($self)\n--\n\n:return: Return a minor part of pci device\n:rtype: int"),
    method<C, &DeviceInfo::firmware_version>(
        "firmware_version",
        "firmware_version($self)\n--\n\n:return: Return a firmware version of device\n"
        ":rtype: :class:`~corvane_smi_py.VersionInfo`"),
    method<C, &DeviceInfo::tolm_version>(
        "tolm_version",
        "tolm_version($self)\n--\n\n:return: Return a TOLM version of device\n"
        ":rtype: :class:`~corvane_smi_py.VersionInfo`"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassDef DeviceInfoPy::def{.doc = "A struct for device information", .methods = methods};

}  // namespace corvane_smi_py
