/* The nineteen functions of libcorvane_smi as one list, in the order of the interface, for code
 * that treats all of them alike: the bundled library's dispatcher, the simulator and the test
 * doubles. The declarations in corvane_smi.h are checked against it at compile time.
 *
 * CORVANE_SMI_FUNCTIONS(X) expands X(name, output, parameters, arguments) once per function:
 *   name        the function's name without the corvane_smi_ prefix
 *   output      the type its output pointer points to; void for a function without output
 *   parameters  its parenthesised parameter list
 *   arguments   the parenthesised names of those parameters, to forward a call */
#ifndef CORVANE_SMI_FUNCTIONS_H
#define CORVANE_SMI_FUNCTIONS_H

#include "corvane_smi.h"

/* clang-format off */
#define CORVANE_SMI_FUNCTIONS(X)                                                               \
  X(init, void, (void), ())                                                                    \
  X(get_driver_info, corvane_smi_version_info_t, (corvane_smi_version_info_t* out), (out))     \
  X(create_observer, corvane_smi_observer_t, (corvane_smi_observer_t* out), (out))             \
  X(get_device_handles, corvane_smi_device_handles_t, (corvane_smi_device_handles_t* out),     \
    (out))                                                                                     \
  X(destroy_observer, void, (corvane_smi_observer_t* observer), (observer))                    \
  X(get_device_info, corvane_smi_device_info_t,                                                \
    (corvane_smi_handle_t handle, corvane_smi_device_info_t* out), (handle, out))              \
  X(get_device_files, corvane_smi_device_files_t,                                              \
    (corvane_smi_handle_t handle, corvane_smi_device_files_t* out), (handle, out))             \
  X(get_device_core_status, corvane_smi_core_status_t,                                         \
    (corvane_smi_handle_t handle, corvane_smi_core_status_t* out), (handle, out))              \
  X(get_device_liveness, bool, (corvane_smi_handle_t handle, bool* out), (handle, out))        \
  X(get_device_to_device_link_type, uint32_t,                                                  \
    (corvane_smi_handle_t handle, corvane_smi_handle_t peer, uint32_t* out),                   \
    (handle, peer, out))                                                                       \
  X(get_p2p_accessible, bool, (corvane_smi_handle_t handle, corvane_smi_handle_t peer,         \
    bool* out), (handle, peer, out))                                                           \
  X(get_governor_profile, uint32_t, (corvane_smi_handle_t handle, uint32_t* out),              \
    (handle, out))                                                                             \
  X(set_governor_profile, void, (corvane_smi_handle_t handle, uint32_t profile),               \
    (handle, profile))                                                                         \
  X(get_core_frequency, corvane_smi_core_frequency_t,                                          \
    (corvane_smi_handle_t handle, corvane_smi_core_frequency_t* out), (handle, out))           \
  X(get_memory_frequency, uint32_t, (corvane_smi_handle_t handle, uint32_t* out),              \
    (handle, out))                                                                             \
  X(get_core_utilization, corvane_smi_core_utilization_t,                                      \
    (corvane_smi_observer_t observer, corvane_smi_handle_t handle,                             \
     corvane_smi_core_utilization_t* out), (observer, handle, out))                            \
  X(get_device_performance_counter, corvane_smi_device_performance_counter_t,                  \
    (corvane_smi_handle_t handle, corvane_smi_device_performance_counter_t* out),              \
    (handle, out))                                                                             \
  X(get_device_power_consumption, double, (corvane_smi_handle_t handle, double* out),          \
    (handle, out))                                                                             \
  X(get_device_temperature, corvane_smi_device_temperature_t,                                  \
    (corvane_smi_handle_t handle, corvane_smi_device_temperature_t* out), (handle, out))
/* clang-format on */

/* A table of the nineteen functions, one pointer each, named as in the list. */
typedef struct corvane_smi_functions {
#define CORVANE_SMI_FUNCTION_POINTER(name, output, parameters, arguments) \
  corvane_smi_status_t(*name) parameters;
  CORVANE_SMI_FUNCTIONS(CORVANE_SMI_FUNCTION_POINTER)
#undef CORVANE_SMI_FUNCTION_POINTER
} corvane_smi_functions_t;

#ifdef __cplusplus
#include <type_traits>

#define CORVANE_SMI_CHECK_DECLARATION(name, output, parameters, arguments)                         \
  static_assert(std::is_same_v<decltype(&corvane_smi_##name), corvane_smi_status_t(*) parameters>, \
                "corvane_smi_" #name " is declared otherwise than in the list");
CORVANE_SMI_FUNCTIONS(CORVANE_SMI_CHECK_DECLARATION)
#undef CORVANE_SMI_CHECK_DECLARATION
#endif

#endif /* CORVANE_SMI_FUNCTIONS_H */
