/* The native interface of libcorvane_smi: the nineteen functions and the records they fill.
 *
 * Every function returns a status: 0 success, 1 to 16 an error kind, anything else a broken
 * contract. Output buffers belong to the caller, are zero-filled before each call and are read
 * only on status 0. Records use the C layout of the library: little-endian, natural alignment,
 * no packing. */
#ifndef CORVANE_SMI_H
#define CORVANE_SMI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These limits size the arrays inside the records, so they are part of the binary layout and not
   tunable: with 64 devices the handle record takes 4 + 64 * 4 = 260 bytes, which an assertion
   below pins. */
#define CORVANE_SMI_MAX_DEVICES 64
#define CORVANE_SMI_MAX_PE 64
/* Twice the PE limit, so a loop over core status entries has to be bounded by this constant and
   not by CORVANE_SMI_MAX_PE. */
#define CORVANE_SMI_MAX_PE_STATUS 128
#define CORVANE_SMI_MAX_DEVICE_FILES 64
#define CORVANE_SMI_TEXT_LEN 96
#define CORVANE_SMI_PATH_LEN 256

/* A plain 32-bit integer and not an enumeration type, so that a value outside the list can still
   be received and recognised as a broken contract. */
typedef uint32_t corvane_smi_status_t;

/* Each enumeration of the interface is one list, X(name, code) per member, from which its constants
 * CORVANE_SMI_<KIND>_<name> are made here and its members elsewhere (the binding's enumerations
 * and error kinds, the names a simulator profile uses, the codes the test doubles accept). */

/* Statuses: 0 success, 1 to 16 an error kind; any other value breaks the contract. */
#define CORVANE_SMI_STATUSES(X)  \
  X(SUCCESS, 0)                  \
  X(INVALID_ARGUMENT, 1)         \
  X(NULL_POINTER, 2)             \
  X(MAX_BUFFER_SIZE_EXCEEDED, 3) \
  X(DEVICE_NOT_FOUND, 4)         \
  X(DEVICE_BUSY, 5)              \
  X(IO, 6)                       \
  X(PERMISSION_DENIED, 7)        \
  X(UNKNOWN_ARCH, 8)             \
  X(INCOMPATIBLE_DRIVER, 9)      \
  X(UNEXPECTED_VALUE, 10)        \
  X(PARSE, 11)                   \
  X(UNKNOWN, 12)                 \
  X(INTERNAL, 13)                \
  X(UNINITIALIZED, 14)           \
  X(CONTEXT, 15)                 \
  X(NOT_SUPPORTED, 16)
/* Pastes one list entry into an enumerator: X(IO, 6) becomes CORVANE_SMI_STATUS_IO = 6, with the
   comma that separates it from the next. */
#define CORVANE_SMI_STATUS_CONSTANT(name, code) CORVANE_SMI_STATUS_##name = code,
enum { CORVANE_SMI_STATUSES(CORVANE_SMI_STATUS_CONSTANT) };
#undef CORVANE_SMI_STATUS_CONSTANT

/* An alias of uint32_t, the same type as a governor profile or a link code, so the compiler does
   not notice when one is passed for another. */
typedef uint32_t corvane_smi_handle_t;

/* Opaque, pointer-sized observer handle. */
typedef struct corvane_smi_observer* corvane_smi_observer_t;

/* Embedded by value twice in corvane_smi_device_info_t, so a change of size here also moves the
   tail of that record. */
typedef struct corvane_smi_version_info {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  char metadata[CORVANE_SMI_TEXT_LEN];
} corvane_smi_version_info_t;

/* The count can hold values above the array's capacity, so a reader has to compare it with
   CORVANE_SMI_MAX_DEVICES before using it as a loop bound. The same holds for each counted record
   below, with its own limit. */
typedef struct corvane_smi_device_handles {
  uint32_t count;
  corvane_smi_handle_t handles[CORVANE_SMI_MAX_DEVICES];
} corvane_smi_device_handles_t;

/* The two 16-bit numbers fill bytes 400 to 403 together, so firmware_version starts at 404 without
   padding; tolm_version follows at 404 + 108 = 512 and the record ends at 620. */
typedef struct corvane_smi_device_info {
  uint32_t index;
  uint32_t arch;
  uint32_t core_num;
  uint32_t numa_node;
  char name[CORVANE_SMI_TEXT_LEN];
  char serial[CORVANE_SMI_TEXT_LEN];
  char uuid[CORVANE_SMI_TEXT_LEN];
  char bdf[CORVANE_SMI_TEXT_LEN];
  uint16_t major;
  uint16_t minor;
  corvane_smi_version_info_t firmware_version;
  corvane_smi_version_info_t tolm_version;
} corvane_smi_device_info_t;

/* Both ends belong to the range: 0 to 3 covers four cores, and a file for a single core has
   core_start equal to core_end. */
typedef struct corvane_smi_device_file {
  uint32_t core_start;
  uint32_t core_end; /* inclusive */
  char path[CORVANE_SMI_PATH_LEN];
} corvane_smi_device_file_t;

typedef struct corvane_smi_device_files {
  uint32_t count;
  corvane_smi_device_file_t entries[CORVANE_SMI_MAX_DEVICE_FILES];
} corvane_smi_device_files_t;

typedef struct corvane_smi_pe_status {
  uint32_t core;
  uint32_t status;
} corvane_smi_pe_status_t;

/* Takes 4 + 128 * 8 = 1028 bytes, as its array is sized by CORVANE_SMI_MAX_PE_STATUS, unlike the
   other per-PE records. */
typedef struct corvane_smi_core_status {
  uint32_t count;
  corvane_smi_pe_status_t entries[CORVANE_SMI_MAX_PE_STATUS];
} corvane_smi_core_status_t;

typedef struct corvane_smi_pe_frequency {
  uint32_t core;
  uint32_t frequency; /* MHz */
} corvane_smi_pe_frequency_t;

typedef struct corvane_smi_core_frequency {
  uint32_t count;
  corvane_smi_pe_frequency_t entries[CORVANE_SMI_MAX_PE];
} corvane_smi_core_frequency_t;

/* The two 32-bit fields fill the eight bytes before the double, so the entry has no padding, but
   the double raises its alignment to 8. */
typedef struct corvane_smi_pe_utilization {
  uint32_t core;
  uint32_t time_window_mill;
  double pe_usage_percentage;
} corvane_smi_pe_utilization_t;

/* The entries need 8-byte alignment, so four padding bytes follow count and the array starts at 8,
   not 4: 8 + 64 * 16 = 1032 bytes. */
typedef struct corvane_smi_core_utilization {
  uint32_t count;
  corvane_smi_pe_utilization_t entries[CORVANE_SMI_MAX_PE];
} corvane_smi_core_utilization_t;

/* Four padding bytes follow core, because cycle_count has to start on a multiple of 8; that puts
   it at 16 and makes the entry 32 bytes long. */
typedef struct corvane_smi_pe_performance_counter {
  uint64_t timestamp; /* whole seconds since the Unix epoch */
  uint32_t core;
  uint64_t cycle_count;
  uint64_t task_execution_cycle;
} corvane_smi_pe_performance_counter_t;

typedef struct corvane_smi_device_performance_counter {
  uint32_t count;
  corvane_smi_pe_performance_counter_t entries[CORVANE_SMI_MAX_PE];
} corvane_smi_device_performance_counter_t;

typedef struct corvane_smi_device_temperature {
  double soc_peak;
  double ambient;
} corvane_smi_device_temperature_t;

/* Architecture codes. */
#define CORVANE_SMI_ARCHES(X) \
  X(TAVRIN, 0)                \
  X(KIVO, 1)                  \
  X(KIVO_MAX, 2)              \
  X(KIVO_S, 3)
#define CORVANE_SMI_ARCH_CONSTANT(name, code) CORVANE_SMI_ARCH_##name = code,
/* Code 0 is a real architecture, so a zero-filled buffer that the library did not write reads as
   TAVRIN. Only the status tells the two apart. */
enum { CORVANE_SMI_ARCHES(CORVANE_SMI_ARCH_CONSTANT) };
#undef CORVANE_SMI_ARCH_CONSTANT

/* Core status codes. */
#define CORVANE_SMI_CORE_STATES(X) \
  X(AVAILABLE, 0)                  \
  X(OCCUPIED, 1)
#define CORVANE_SMI_CORE_CONSTANT(name, code) CORVANE_SMI_CORE_##name = code,
/* Zero means AVAILABLE here, so an entry beyond count in a zero-filled record looks like a free
   core 0; count has to limit what is read. */
enum { CORVANE_SMI_CORE_STATES(CORVANE_SMI_CORE_CONSTANT) };
#undef CORVANE_SMI_CORE_CONSTANT

/* Link type codes. */
#define CORVANE_SMI_LINK_TYPES(X) \
  X(UNKNOWN, 0)                   \
  X(INTERCONNECT, 10)             \
  X(CPU, 20)                      \
  X(BRIDGE, 30)                   \
  X(NOC, 70)
#define CORVANE_SMI_LINK_CONSTANT(name, code) CORVANE_SMI_LINK_##name = code,
/* The codes have gaps, so they cannot index a table directly. The profile fuzzer expects NOC for
   the link of a card to itself. */
enum { CORVANE_SMI_LINK_TYPES(CORVANE_SMI_LINK_CONSTANT) };
#undef CORVANE_SMI_LINK_CONSTANT

/* Governor profile codes. */
#define CORVANE_SMI_GOVERNOR_PROFILES(X) \
  X(PERFORMANCE, 0)                      \
  X(POWER_SAVE, 1)
#define CORVANE_SMI_GOVERNOR_CONSTANT(name, code) CORVANE_SMI_GOVERNOR_##name = code,
/* PERFORMANCE is 0, so here too a zeroed output cannot be told from a real answer without the
   status. */
enum { CORVANE_SMI_GOVERNOR_PROFILES(CORVANE_SMI_GOVERNOR_CONSTANT) };
#undef CORVANE_SMI_GOVERNOR_CONSTANT

corvane_smi_status_t corvane_smi_init(void);
corvane_smi_status_t corvane_smi_get_driver_info(corvane_smi_version_info_t* out);
corvane_smi_status_t corvane_smi_create_observer(corvane_smi_observer_t* out);
corvane_smi_status_t corvane_smi_get_device_handles(corvane_smi_device_handles_t* out);
/* Takes the address of the handle, while corvane_smi_get_core_utilization takes the handle itself. */
corvane_smi_status_t corvane_smi_destroy_observer(corvane_smi_observer_t* observer);

corvane_smi_status_t corvane_smi_get_device_info(corvane_smi_handle_t handle,
                                                 corvane_smi_device_info_t* out);
corvane_smi_status_t corvane_smi_get_device_files(corvane_smi_handle_t handle,
                                                  corvane_smi_device_files_t* out);
corvane_smi_status_t corvane_smi_get_device_core_status(corvane_smi_handle_t handle,
                                                        corvane_smi_core_status_t* out);
corvane_smi_status_t corvane_smi_get_device_liveness(corvane_smi_handle_t handle, bool* out);
/* The type comes back as a bare uint32_t holding a CORVANE_SMI_LINK_ code, so the caller has to
   allow for a number outside that list. */
corvane_smi_status_t corvane_smi_get_device_to_device_link_type(corvane_smi_handle_t handle,
                                                                corvane_smi_handle_t peer,
                                                                uint32_t* out);
corvane_smi_status_t corvane_smi_get_p2p_accessible(corvane_smi_handle_t handle,
                                                    corvane_smi_handle_t peer, bool* out);
corvane_smi_status_t corvane_smi_get_governor_profile(corvane_smi_handle_t handle, uint32_t* out);
/* The second argument is an input passed by value, not an output buffer; the function reports
   through its status alone. */
corvane_smi_status_t corvane_smi_set_governor_profile(corvane_smi_handle_t handle,
                                                      uint32_t profile);

corvane_smi_status_t corvane_smi_get_core_frequency(corvane_smi_handle_t handle,
                                                    corvane_smi_core_frequency_t* out);
corvane_smi_status_t corvane_smi_get_memory_frequency(corvane_smi_handle_t handle, uint32_t* out);
/* The one query that needs an observer as well as a card handle, so corvane_smi_create_observer
   has to have succeeded first. */
corvane_smi_status_t corvane_smi_get_core_utilization(corvane_smi_observer_t observer,
                                                      corvane_smi_handle_t handle,
                                                      corvane_smi_core_utilization_t* out);
corvane_smi_status_t corvane_smi_get_device_performance_counter(
    corvane_smi_handle_t handle, corvane_smi_device_performance_counter_t* out);
corvane_smi_status_t corvane_smi_get_device_power_consumption(corvane_smi_handle_t handle,
                                                              double* out);
corvane_smi_status_t corvane_smi_get_device_temperature(corvane_smi_handle_t handle,
                                                        corvane_smi_device_temperature_t* out);

#ifdef __cplusplus
} /* extern "C" */

/* The layout is part of the library's ABI; a change here must fail the build. */
#define CORVANE_SMI_LAYOUT(type, size, align)           \
  static_assert(sizeof(type) == (size), #type " size"); \
  static_assert(alignof(type) == (align), #type " alignment")
/* Catches what size and alignment miss: swapping two fields of the same type leaves both unchanged
   but alters the offsets. The checks are compiled only as C++, so a C build alone does not verify
   the layout. */
#define CORVANE_SMI_OFFSET(type, field, off) \
  static_assert(offsetof(type, field) == (off), #type "." #field " offset")

/* Three 4-byte numbers and 96 bytes of text: 12 + 96 = 108. */
CORVANE_SMI_LAYOUT(corvane_smi_version_info_t, 108, 4);
CORVANE_SMI_OFFSET(corvane_smi_version_info_t, major, 0);
CORVANE_SMI_OFFSET(corvane_smi_version_info_t, minor, 4);
CORVANE_SMI_OFFSET(corvane_smi_version_info_t, patch, 8);
CORVANE_SMI_OFFSET(corvane_smi_version_info_t, metadata, 12);

CORVANE_SMI_LAYOUT(corvane_smi_device_handles_t, 260, 4);
CORVANE_SMI_OFFSET(corvane_smi_device_handles_t, count, 0);
CORVANE_SMI_OFFSET(corvane_smi_device_handles_t, handles, 4);

/* The four texts start at 16 and lie 96 bytes apart, at 16, 112, 208 and 304, which leaves 400 for
   the device numbers. */
CORVANE_SMI_LAYOUT(corvane_smi_device_info_t, 620, 4);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, index, 0);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, arch, 4);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, core_num, 8);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, numa_node, 12);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, name, 16);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, serial, 112);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, uuid, 208);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, bdf, 304);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, major, 400);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, minor, 402);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, firmware_version, 404);
CORVANE_SMI_OFFSET(corvane_smi_device_info_t, tolm_version, 512);

CORVANE_SMI_LAYOUT(corvane_smi_device_file_t, 264, 4);
CORVANE_SMI_OFFSET(corvane_smi_device_file_t, core_start, 0);
CORVANE_SMI_OFFSET(corvane_smi_device_file_t, core_end, 4);
CORVANE_SMI_OFFSET(corvane_smi_device_file_t, path, 8);
/* 4 + 64 * 264 = 16900, so raising either the file limit or the path length breaks this line. */
CORVANE_SMI_LAYOUT(corvane_smi_device_files_t, 16900, 4);
CORVANE_SMI_OFFSET(corvane_smi_device_files_t, entries, 4);

CORVANE_SMI_LAYOUT(corvane_smi_pe_status_t, 8, 4);
/* With a size of 8 and status at 4, core can only be at 0, so its offset needs no line of its own. */
CORVANE_SMI_OFFSET(corvane_smi_pe_status_t, status, 4);
CORVANE_SMI_LAYOUT(corvane_smi_core_status_t, 1028, 4);
CORVANE_SMI_OFFSET(corvane_smi_core_status_t, entries, 4);

CORVANE_SMI_LAYOUT(corvane_smi_pe_frequency_t, 8, 4);
CORVANE_SMI_OFFSET(corvane_smi_pe_frequency_t, frequency, 4);
CORVANE_SMI_LAYOUT(corvane_smi_core_frequency_t, 516, 4);
CORVANE_SMI_OFFSET(corvane_smi_core_frequency_t, entries, 4);

CORVANE_SMI_LAYOUT(corvane_smi_pe_utilization_t, 16, 8);
CORVANE_SMI_OFFSET(corvane_smi_pe_utilization_t, time_window_mill, 4);
CORVANE_SMI_OFFSET(corvane_smi_pe_utilization_t, pe_usage_percentage, 8);
CORVANE_SMI_LAYOUT(corvane_smi_core_utilization_t, 1032, 8);
/* Offset 8 pins the padding after count; code that decodes the bytes by hand has to skip it. */
CORVANE_SMI_OFFSET(corvane_smi_core_utilization_t, entries, 8);

CORVANE_SMI_LAYOUT(corvane_smi_pe_performance_counter_t, 32, 8);
CORVANE_SMI_OFFSET(corvane_smi_pe_performance_counter_t, timestamp, 0);
CORVANE_SMI_OFFSET(corvane_smi_pe_performance_counter_t, core, 8);
CORVANE_SMI_OFFSET(corvane_smi_pe_performance_counter_t, cycle_count, 16);
CORVANE_SMI_OFFSET(corvane_smi_pe_performance_counter_t, task_execution_cycle, 24);
/* 8 + 64 * 32 = 2056, again with four padding bytes after count. */
CORVANE_SMI_LAYOUT(corvane_smi_device_performance_counter_t, 2056, 8);
CORVANE_SMI_OFFSET(corvane_smi_device_performance_counter_t, entries, 8);

CORVANE_SMI_LAYOUT(corvane_smi_device_temperature_t, 16, 8);
CORVANE_SMI_OFFSET(corvane_smi_device_temperature_t, ambient, 8);

/* C++ leaves the size of bool to the implementation, and the liveness and peer-access queries
   write through a bool pointer, so a wider bool would be filled only in part. */
static_assert(sizeof(bool) == 1, "the library's booleans are one byte");
static_assert(sizeof(corvane_smi_observer_t) == sizeof(void*), "observer is pointer-sized");

#undef CORVANE_SMI_LAYOUT
#undef CORVANE_SMI_OFFSET
#endif /* __cplusplus */

#endif /* CORVANE_SMI_H */
