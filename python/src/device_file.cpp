// DeviceFile.
#include "convert.hpp"

namespace corvane_smi_py {
namespace {

using smi::DeviceFile;

PyMethodDef methods[] = {
    method<DeviceFilePy, &DeviceFile::cores>(
        "cores",
        "cores($self)\n--\n\n:return: Return a list of core for device file\n:rtype: List[int]"),
    method<DeviceFilePy, &DeviceFile::path>(
        "path", "path($self)\n--\n\n:return: Return a device file path\n:rtype: str"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassDef DeviceFilePy::def{.doc = "A struct for device file", .methods = methods};

}  // namespace corvane_smi_py
