// CoreStatuses and PeStatus.
#include "methods.hpp"

namespace corvane_smi_py {
namespace {

using smi::CoreStatuses;
using smi::PeStatus;

// The null entry ends the table: the type reads methods up to it, so new ones go before it.
PyMethodDef core_statuses_methods[] = {
    method<
        &CoreStatuses::pe_status, "pe_status",
        ":return: Return a status of each core\n:rtype: List[:class:`~corvane_smi_py.PeStatus`]">(),
    {nullptr, nullptr, 0, nullptr},
};

// Each entry ties a member function to its Python name and docstring.
PyMethodDef pe_status_methods[] = {
    method<&PeStatus::core, "core", ":return: Return a core ID of the PE status\n:rtype: int">(),
    method<
        &PeStatus::status, "status",
        ":return: Return a status of the PE status\n:rtype: :class:`~corvane_smi_py.CoreStatus`">(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// No type_path is needed, since objects of this class may be used on any thread.
const ClassDef CoreStatusesPy::def{.doc = "A struct for core statuses",
                                   .methods = core_statuses_methods};
// With no make_attributes, the type is ready as soon as it is created.
const ClassDef PeStatusPy::def{.doc = "A struct for PE status", .methods = pe_status_methods};

}  // namespace corvane_smi_py
