// The environment settings the simulated host is made from, listed once: init() keys its cache
// on every one of them, and each reader takes the name from here. A setting added to the list is
// one init() notices; a setting read anywhere else would be missed by the cache.
#pragma once

#include <cstddef>

// X(enumerator, variable). XDG_STATE_HOME and HOME say where the state file is when
// CORVANE_SMI_SIM_STATE does not.
#define CORVANE_SIM_SETTINGS(X)         \
  X(profile, "CORVANE_SMI_SIM_PROFILE") \
  X(devices, "CORVANE_SMI_SIM_DEVICES") \
  X(state, "CORVANE_SMI_SIM_STATE")     \
  X(xdg_state_home, "XDG_STATE_HOME")   \
  X(home, "HOME")

namespace corvane_sim {

enum class Setting : int {
#define CORVANE_SIM_SETTING_ENUMERATOR(name, variable) name,
  CORVANE_SIM_SETTINGS(CORVANE_SIM_SETTING_ENUMERATOR)
#undef CORVANE_SIM_SETTING_ENUMERATOR
      count
};
constexpr size_t kSettingCount = static_cast<size_t>(Setting::count);

inline constexpr const char* kSettingVariables[kSettingCount] = {
#define CORVANE_SIM_SETTING_VARIABLE(name, variable) variable,
    CORVANE_SIM_SETTINGS(CORVANE_SIM_SETTING_VARIABLE)
#undef CORVANE_SIM_SETTING_VARIABLE
};

constexpr const char* variable(Setting setting) {
  return kSettingVariables[static_cast<size_t>(setting)];
}

}  // namespace corvane_sim
