// The enumeration classes Arch, LinkType, GovernorProfile and CoreStatus.
#include "classes.hpp"

namespace corvane_smi_py {

const EnumMember ArchPy::kMembers[4] = {
    {"Tavrin", 0, "Arch.Tavrin", "tavrin"},
    {"Kivo", 1, "Arch.Kivo", "kivo"},
    {"KivoMax", 2, "Arch.KivoMax", "kivo_max"},
    {"KivoS", 3, "Arch.KivoS", "kivo_s"},
};
const ClassDef ArchPy::def{"builtins.Arch", "Represents a architecture type of device",
                           nullptr,         ArchPy::kSlots,
                           nullptr,         &ArchPy::make_members};

const EnumMember LinkTypePy::kMembers[5] = {
    {"Unknown", 0, "LinkType.Unknown", "Unknown"},
    {"Interconnect", 10, "LinkType.Interconnect", "Interconnect"},
    {"Cpu", 20, "LinkType.Cpu", "Cpu"},
    {"Bridge", 30, "LinkType.Bridge", "Bridge"},
    {"Noc", 70, "LinkType.Noc", "Noc"},
};
const ClassDef LinkTypePy::def{
    "builtins.LinkType",      "Represents a device link type", nullptr, LinkTypePy::kSlots, nullptr,
    &LinkTypePy::make_members};

const EnumMember GovernorProfilePy::kMembers[2] = {
    {"Performance", 0, "GovernorProfile.Performance", "Performance"},
    {"PowerSave", 1, "GovernorProfile.PowerSave", "PowerSave"},
};
const ClassDef GovernorProfilePy::def{"builtins.GovernorProfile",
                                      "Represents a architecture type of device",
                                      nullptr,
                                      GovernorProfilePy::kSlots,
                                      nullptr,
                                      &GovernorProfilePy::make_members};

const EnumMember CoreStatusPy::kMembers[2] = {
    {"Available", 0, "CoreStatus.Available", "available"},
    {"Occupied", 1, "CoreStatus.Occupied", "occupied"},
};
const ClassDef CoreStatusPy::def{
    "builtins.CoreStatus",      "Represents a core status", nullptr, CoreStatusPy::kSlots, nullptr,
    &CoreStatusPy::make_members};

}  // namespace corvane_smi_py
