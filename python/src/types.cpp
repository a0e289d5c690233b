// The enumeration classes Arch, LinkType, GovernorProfile and CoreStatus; their members are the
// binding's tables.
#include "classes.hpp"

namespace corvane_smi_py {

const ClassDef ArchPy::def = ArchPy::table("Represents a architecture type of device");
const ClassDef LinkTypePy::def = LinkTypePy::table("Represents a device link type");
const ClassDef GovernorProfilePy::def =
    GovernorProfilePy::table("Represents a architecture type of device");
const ClassDef CoreStatusPy::def = CoreStatusPy::table("Represents a core status");

}  // namespace corvane_smi_py
