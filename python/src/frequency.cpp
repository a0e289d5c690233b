// CoreFrequency, PeFrequency and MemoryFrequency.
#include "methods.hpp"

namespace corvane_smi_py {
namespace {

using smi::CoreFrequency;
using smi::MemoryFrequency;
using smi::PeFrequency;

// The interpreter finds the end of the table by its all-null entry, as the array carries no
// length; a new method goes before it.
PyMethodDef core_frequency_methods[] = {
    method<&CoreFrequency::pe_frequency, "pe_frequency",
           ":return: Returns a frequency of PE cores of the device.\n:rtype: "
           "List[:class:`~corvane_smi_py.PeFrequency`]">(),
    {nullptr, nullptr, 0, nullptr},
};

// The receiver class comes from each member pointer, not from the table. PeFrequency and
// MemoryFrequency both have a `frequency`, so the qualifier decides which class `self` is checked
// against.
PyMethodDef pe_frequency_methods[] = {
    method<&PeFrequency::core, "core", ":return: Returns PE core index.\n:rtype: int">(),
    method<&PeFrequency::frequency, "frequency", ":return: Returns PE frequency.\n:rtype: int">(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef memory_frequency_methods[] = {
    method<&MemoryFrequency::frequency, "frequency",
           ":return: Returns memory frequency.\n:rtype: int">(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The definitions stand outside the unnamed namespace because a static member can be defined only
// in a namespace that encloses its class.
const ClassDef CoreFrequencyPy::def{
    .doc = "A struct for a core frequency information of the device",
    .methods = core_frequency_methods};
const ClassDef PeFrequencyPy::def{.doc = "A struct for PE frequency information",
                                  .methods = pe_frequency_methods};
const ClassDef MemoryFrequencyPy::def{
    .doc = "A struct for memory frequency information of the device",
    .methods = memory_frequency_methods};

}  // namespace corvane_smi_py
