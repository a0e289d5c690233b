/* The nineteen functions of libcorvane_smi as one list, in the order of the interface, with what
 * the code around them needs to know of each: the bundled library's dispatcher, the simulator, the
 * test doubles, the testing kit and the tests all take their lists of functions from here. The
 * declarations in corvane_smi.h are checked against it at compile time, and so is each function's
 * subject against its parameters.
 *
 * CORVANE_SMI_FUNCTIONS(X) expands X(name, subject, method, output, parameters, arguments) once
 * per function:
 *   name        the function's name without the corvane_smi_ prefix
 *   subject     what it is about: host (no card), card (one handle), pair (a handle and a peer's)
 *               or observed (one card read through an observer: the observer, then the handle)
 *   method      the name of the Device method or module function of corvane_smi_py that calls
 *               it, "" for none
 *   output      the type its output pointer points to: void for a function without output, a
 *               scalar (bool, uint32_t, double, corvane_smi_observer_t) or a record (a struct)
 *   parameters  its parenthesised parameter list
 *   arguments   the parenthesised names of those parameters, to forward a call */
#ifndef CORVANE_SMI_FUNCTIONS_H
#define CORVANE_SMI_FUNCTIONS_H

#include "corvane_smi.h"

/* clang-format off */
#define CORVANE_SMI_FUNCTIONS(X)                                                               \
  X(init, host, "init", void, (void), ())                                                      \
  X(get_driver_info, host, "driver_info", corvane_smi_version_info_t,                          \
    (corvane_smi_version_info_t* out), (out))                                                  \
  X(create_observer, host, "", corvane_smi_observer_t, (corvane_smi_observer_t* out), (out))   \
  X(get_device_handles, host, "list_devices", corvane_smi_device_handles_t,                    \
    (corvane_smi_device_handles_t* out), (out))                                                \
  X(destroy_observer, host, "", void, (corvane_smi_observer_t* observer), (observer))          \
  X(get_device_info, card, "device_info", corvane_smi_device_info_t,                           \
    (corvane_smi_handle_t handle, corvane_smi_device_info_t* out), (handle, out))              \
  X(get_device_files, card, "device_files", corvane_smi_device_files_t,                        \
    (corvane_smi_handle_t handle, corvane_smi_device_files_t* out), (handle, out))             \
  X(get_device_core_status, card, "core_status", corvane_smi_core_status_t,                    \
    (corvane_smi_handle_t handle, corvane_smi_core_status_t* out), (handle, out))              \
  X(get_device_liveness, card, "liveness", bool, (corvane_smi_handle_t handle, bool* out),     \
    (handle, out))                                                                             \
  X(get_device_to_device_link_type, pair, "device_to_device_link_type", uint32_t,              \
    (corvane_smi_handle_t handle, corvane_smi_handle_t peer, uint32_t* out),                   \
    (handle, peer, out))                                                                       \
  X(get_p2p_accessible, pair, "p2p_accessible", bool,                                          \
    (corvane_smi_handle_t handle, corvane_smi_handle_t peer, bool* out), (handle, peer, out))  \
  X(get_governor_profile, card, "governor_profile", uint32_t,                                  \
    (corvane_smi_handle_t handle, uint32_t* out), (handle, out))                               \
  X(set_governor_profile, card, "set_governor_profile", void,                                  \
    (corvane_smi_handle_t handle, uint32_t profile), (handle, profile))                        \
  X(get_core_frequency, card, "core_frequency", corvane_smi_core_frequency_t,                  \
    (corvane_smi_handle_t handle, corvane_smi_core_frequency_t* out), (handle, out))           \
  X(get_memory_frequency, card, "memory_frequency", uint32_t,                                  \
    (corvane_smi_handle_t handle, uint32_t* out), (handle, out))                               \
  X(get_core_utilization, observed, "core_utilization", corvane_smi_core_utilization_t,        \
    (corvane_smi_observer_t observer, corvane_smi_handle_t handle,                             \
     corvane_smi_core_utilization_t* out), (observer, handle, out))                            \
  X(get_device_performance_counter, card, "device_performance_counter",                        \
    corvane_smi_device_performance_counter_t,                                                  \
    (corvane_smi_handle_t handle, corvane_smi_device_performance_counter_t* out),              \
    (handle, out))                                                                             \
  X(get_device_power_consumption, card, "power_consumption", double,                           \
    (corvane_smi_handle_t handle, double* out), (handle, out))                                 \
  X(get_device_temperature, card, "device_temperature", corvane_smi_device_temperature_t,      \
    (corvane_smi_handle_t handle, corvane_smi_device_temperature_t* out), (handle, out))
/* clang-format on */

/* A table of the nineteen functions, one pointer each, named as in the list. */
typedef struct corvane_smi_functions {
#define CORVANE_SMI_FUNCTION_POINTER(name, subject, method, output, parameters, arguments) \
  corvane_smi_status_t(*name) parameters;
  CORVANE_SMI_FUNCTIONS(CORVANE_SMI_FUNCTION_POINTER)
#undef CORVANE_SMI_FUNCTION_POINTER
} corvane_smi_functions_t;

#ifdef __cplusplus
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace corvane_smi_list {

// The kind of an output, by its type; a type of no known kind stops the build, so that the code
// that reads outputs by kind (the simulator's control calls, the testing kit) learns of it.
template <class Output>
constexpr std::string_view output_kind() {
  if constexpr (std::is_void_v<Output>) {
    return "none";
  } else if constexpr (std::is_same_v<Output, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<Output, std::uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<Output, double>) {
    return "double";
  } else if constexpr (std::is_same_v<Output, corvane_smi_observer_t>) {
    return "observer";
  } else {
    static_assert(std::is_class_v<Output>, "an output of a kind the function list does not know");
    return "record";
  }
}

// Whether a function's parameters fit `subject`: what it is about comes first, by its type and
// its name (a handle and a profile are both uint32_t), and only a pair names a peer.
template <class First = void, class...>
struct FirstOf {
  using Type = First;
};
template <class Function>
struct Parameters;
template <class... Types>
struct Parameters<corvane_smi_status_t (*)(Types...)> {
  using First = typename FirstOf<Types...>::Type;
  static constexpr bool fit(std::string_view subject, std::string_view arguments) {
    const bool handle = arguments.find("handle") != std::string_view::npos;
    const bool peer = arguments.find("peer") != std::string_view::npos;
    if (subject == "host") return !handle && !peer;
    if (subject == "card" || subject == "pair") {
      return std::is_same_v<First, corvane_smi_handle_t> && arguments.starts_with("(handle") &&
             peer == (subject == "pair");
    }
    return subject == "observed" && std::is_same_v<First, corvane_smi_observer_t> &&
           arguments.starts_with("(observer, handle") && !peer;
  }
};

}  // namespace corvane_smi_list

#define CORVANE_SMI_CHECK_DECLARATION(name, subject, method, output, parameters, arguments)        \
  static_assert(std::is_same_v<decltype(&corvane_smi_##name), corvane_smi_status_t(*) parameters>, \
                "corvane_smi_" #name " is declared otherwise than in the list");                   \
  static_assert(                                                                                   \
      corvane_smi_list::Parameters<corvane_smi_status_t(*) parameters>::fit(#subject, #arguments), \
      "corvane_smi_" #name ": the subject " #subject " does not fit its parameters");              \
  static_assert(!corvane_smi_list::output_kind<output>().empty());
CORVANE_SMI_FUNCTIONS(CORVANE_SMI_CHECK_DECLARATION)
#undef CORVANE_SMI_CHECK_DECLARATION
#endif

#endif /* CORVANE_SMI_FUNCTIONS_H */
