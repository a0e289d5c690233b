// DeviceFile.
#include "methods.hpp"

namespace corvane_smi_py {
namespace {

using smi::DeviceFile;

// Must keep its closing null entry, where the type stops reading methods.
PyMethodDef methods[] = {
    method<&DeviceFile::cores, "cores",
           ":return: Return a list of core for device file\n:rtype: List[int]">(),
    method<&DeviceFile::path, "path", ":return: Return a device file path\n:rtype: str">(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Leaves special null, so create_type adds no slots beyond its own.
const ClassDef DeviceFilePy::def{.doc = "A struct for device file", .methods = methods};

}  // namespace corvane_smi_py
