/* A stand-in for a vendor's libcorvane_smi, for the tests of which library serves: it has the
 * nineteen functions and says who it is in its driver version (7.7.7+standin-vendor); it serves
 * no card. Built with -DSTANDIN_LACKS_TEMPERATURE it lacks one function, as a library that is
 * not the one the module was built for would; with -DSTANDIN_ONE_CARD it serves one card, whose
 * identity and governor profile answer (the rest is not supported). With STANDIN_CALLS naming a
 * file, every call appends its function's name there, so a test sees what reached the library.
 * Self-contained, so it builds without the sources. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
#define NOT_SUPPORTED 16
#define UNINITIALIZED 14

struct version {
  uint32_t major, minor, patch;
  char metadata[96];
};

static int initialized;

static void record(const char* function) {
  const char* path = getenv("STANDIN_CALLS");
  if (path == NULL) return;
  FILE* calls = fopen(path, "a");
  if (calls == NULL) return;
  fprintf(calls, "%s\n", function);
  fclose(calls);
}

EXPORT uint32_t corvane_smi_init(void) {
  record(__func__);
  initialized = 1;
  return 0;
}

EXPORT uint32_t corvane_smi_get_driver_info(struct version* out) {
  record(__func__);
  if (!initialized) return UNINITIALIZED;
  out->major = 7;
  out->minor = 7;
  out->patch = 7;
  strcpy(out->metadata, "standin-vendor");
  return 0;
}

EXPORT uint32_t corvane_smi_create_observer(void** out) {
  record(__func__);
  *out = &initialized;
  return 0;
}

EXPORT uint32_t corvane_smi_destroy_observer(void** observer) {
  record(__func__);
  *observer = 0;
  return 0;
}

#define UNSUPPORTED(name, ...)                      \
  EXPORT uint32_t corvane_smi_##name(__VA_ARGS__) { \
    record(__func__);                               \
    return NOT_SUPPORTED;                           \
  }

#ifdef STANDIN_ONE_CARD
struct device_info {
  uint32_t index, arch, core_num, numa_node;
  char name[96], serial[96], uuid[96], bdf[96];
  uint16_t major, minor;
  struct version firmware_version, tolm_version;
};

static uint32_t governor;

EXPORT uint32_t corvane_smi_get_device_handles(uint32_t* out) {
  record(__func__);
  out[0] = 1;
  out[1] = 1;
  return 0;
}

EXPORT uint32_t corvane_smi_get_device_info(uint32_t handle, struct device_info* out) {
  record(__func__);
  (void)handle;
  memset(out, 0, sizeof *out);
  out->core_num = 8;
  strcpy(out->name, "standin0");
  strcpy(out->serial, "STANDIN-0");
  strcpy(out->uuid, "5a5a5a5a-0000-4000-8000-000000000000");
  strcpy(out->bdf, "0000:01:00.0");
  return 0;
}

EXPORT uint32_t corvane_smi_get_governor_profile(uint32_t handle, uint32_t* out) {
  record(__func__);
  (void)handle;
  *out = governor;
  return 0;
}

EXPORT uint32_t corvane_smi_set_governor_profile(uint32_t handle, uint32_t profile) {
  record(__func__);
  (void)handle;
  governor = profile;
  return 0;
}
#else
EXPORT uint32_t corvane_smi_get_device_handles(uint32_t* out) {
  record(__func__);
  out[0] = 0; /* no card */
  return 0;
}

UNSUPPORTED(get_device_info, uint32_t handle, void* out)
UNSUPPORTED(get_governor_profile, uint32_t handle, void* out)
UNSUPPORTED(set_governor_profile, uint32_t handle, uint32_t profile)
#endif
UNSUPPORTED(get_device_files, uint32_t handle, void* out)
UNSUPPORTED(get_device_core_status, uint32_t handle, void* out)
UNSUPPORTED(get_device_liveness, uint32_t handle, void* out)
UNSUPPORTED(get_device_to_device_link_type, uint32_t handle, uint32_t peer, void* out)
UNSUPPORTED(get_p2p_accessible, uint32_t handle, uint32_t peer, void* out)
UNSUPPORTED(get_core_frequency, uint32_t handle, void* out)
UNSUPPORTED(get_memory_frequency, uint32_t handle, void* out)
UNSUPPORTED(get_core_utilization, void* observer, uint32_t handle, void* out)
UNSUPPORTED(get_device_performance_counter, uint32_t handle, void* out)
UNSUPPORTED(get_device_power_consumption, uint32_t handle, void* out)
#ifndef STANDIN_LACKS_TEMPERATURE
UNSUPPORTED(get_device_temperature, uint32_t handle, void* out)
#endif
