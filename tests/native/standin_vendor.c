/* A stand-in for a vendor's libcorvane_smi, for the tests of which library serves: it has the
 * nineteen functions and says who it is in its driver version (7.7.7+standin-vendor); it serves
 * no card. Built with -DSTANDIN_LACKS_TEMPERATURE it lacks one function, as a library that is
 * not the one the module was built for would. Self-contained, so it builds without the sources. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
#define NOT_SUPPORTED 16
#define UNINITIALIZED 14

struct version {
  uint32_t major, minor, patch;
  char metadata[96];
};

static int initialized;

EXPORT uint32_t corvane_smi_init(void) {
  initialized = 1;
  return 0;
}

EXPORT uint32_t corvane_smi_get_driver_info(struct version* out) {
  if (!initialized) return UNINITIALIZED;
  out->major = 7;
  out->minor = 7;
  out->patch = 7;
  strcpy(out->metadata, "standin-vendor");
  return 0;
}

EXPORT uint32_t corvane_smi_create_observer(void** out) {
  *out = &initialized;
  return 0;
}

EXPORT uint32_t corvane_smi_get_device_handles(uint32_t* out) {
  out[0] = 0; /* no card */
  return 0;
}

EXPORT uint32_t corvane_smi_destroy_observer(void** observer) {
  *observer = 0;
  return 0;
}

#define UNSUPPORTED(name, ...) \
  EXPORT uint32_t corvane_smi_##name(__VA_ARGS__) { return NOT_SUPPORTED; }

UNSUPPORTED(get_device_info, uint32_t handle, void* out)
UNSUPPORTED(get_device_files, uint32_t handle, void* out)
UNSUPPORTED(get_device_core_status, uint32_t handle, void* out)
UNSUPPORTED(get_device_liveness, uint32_t handle, void* out)
UNSUPPORTED(get_device_to_device_link_type, uint32_t handle, uint32_t peer, void* out)
UNSUPPORTED(get_p2p_accessible, uint32_t handle, uint32_t peer, void* out)
UNSUPPORTED(get_governor_profile, uint32_t handle, void* out)
UNSUPPORTED(set_governor_profile, uint32_t handle, uint32_t profile)
UNSUPPORTED(get_core_frequency, uint32_t handle, void* out)
UNSUPPORTED(get_memory_frequency, uint32_t handle, void* out)
UNSUPPORTED(get_core_utilization, void* observer, uint32_t handle, void* out)
UNSUPPORTED(get_device_performance_counter, uint32_t handle, void* out)
UNSUPPORTED(get_device_power_consumption, uint32_t handle, void* out)
#ifndef STANDIN_LACKS_TEMPERATURE
UNSUPPORTED(get_device_temperature, uint32_t handle, void* out)
#endif
