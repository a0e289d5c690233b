// The enumeration classes Arch, LinkType, GovernorProfile and CoreStatus; their members are the
// binding's tables.
#include "classes.hpp"

namespace corvane_smi_py {

const ClassDef ArchPy::def{"builtins.Arch", "Represents a architecture type of device",
                           nullptr,         ArchPy::kSlots,
                           nullptr,         &ArchPy::make_members};

const ClassDef LinkTypePy::def{
    "builtins.LinkType",      "Represents a device link type", nullptr, LinkTypePy::kSlots, nullptr,
    &LinkTypePy::make_members};

const ClassDef GovernorProfilePy::def{"builtins.GovernorProfile",
                                      "Represents a architecture type of device",
                                      nullptr,
                                      GovernorProfilePy::kSlots,
                                      nullptr,
                                      &GovernorProfilePy::make_members};

const ClassDef CoreStatusPy::def{
    "builtins.CoreStatus",      "Represents a core status", nullptr, CoreStatusPy::kSlots, nullptr,
    &CoreStatusPy::make_members};

}  // namespace corvane_smi_py
