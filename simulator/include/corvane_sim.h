/* Control interface of the simulated libcorvane_smi. Tests use it (directly, or through ctypes)
 * to steer the simulated cards: force statuses, craft the bytes a query writes, and read back
 * what the library saw. It is not part of the card library's interface.
 *
 * What steers the host (forced statuses, pinned readings, fallen cards, the view of simulated
 * time) lives in the state file (CORVANE_SMI_SIM_STATE), so every process on that file sees it,
 * the commands a test runs too; without a state file it lives in the process. What a process
 * reads back (calls, arguments, observers, zero-fill, the last message), crafted outputs and
 * what a profile's faults did so far are the process's own.
 *
 * Functions are named by their full native name, e.g. "corvane_smi_get_device_info". A name the
 * simulator does not know makes the control call return -1 and change nothing. */
#ifndef CORVANE_SIM_H
#define CORVANE_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "corvane_smi_functions.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the state of a freshly loaded library: not initialised, no forced statuses, no crafted
 * outputs, no pinned readings or fallen cards, every counter and recorded argument cleared (the
 * latest diagnostic too, though the lines written stay written),
 * governor profiles back to performance, zero-fill tracking off, and simulated time back to the
 * host's, following the clock: the host's time stays where it is (without a state file the
 * process is the host, and its time restarts at 0). What steers the host is cleared for every
 * process on the state file. Observers still alive stay alive and can still be destroyed. */
void corvane_sim_reset(void);

/* Makes every later call of `function` return `status` (0 clears). On a non-zero status the
 * function fills its output buffer with the byte 0xA5 instead of a result. */
int corvane_sim_force_status(const char* function, uint32_t status);

/* On success, `function` writes these `size` bytes at the start of its output buffer instead of
 * its simulated result; the rest of the buffer is left as the caller passed it. `size` may not
 * exceed the output's size. NULL or a size of 0 clears. Functions without output refuse (-1). */
int corvane_sim_set_output(const char* function, const void* bytes, size_t size);

/* Size in bytes of the output buffer of `function`, 0 when it has none (init, destroy_observer,
 * set_governor_profile), -1 for an unknown name. */
int64_t corvane_sim_output_size(const char* function);

/* A native function and what the function list (corvane_smi_functions.h) says of it. */
typedef struct corvane_sim_function {
  const char* name;     /* the full native name, e.g. "corvane_smi_get_device_temperature" */
  const char* method;   /* the Device method or module function of corvane_smi_py that calls it,
                           e.g. "device_temperature"; "" for none */
  const char* subject;  /* "host", "card", "pair" (a card and a peer) or "observed" (a card read
                           through an observer) */
  const char* output;   /* the kind of its output: "none", "bool", "uint32", "double", "observer"
                           or "record" */
  uint64_t output_size; /* bytes, 0 for none */
} corvane_sim_function_t;

/* The native function at `index` in the order of the list, NULL past the last. */
const corvane_sim_function_t* corvane_sim_function(size_t index);

/* Number of calls of `function` since the last reset, or -1 for an unknown name. */
int64_t corvane_sim_calls(const char* function);

/* Observers created and destroyed since the last reset, and alive right now. */
uint64_t corvane_sim_observers_created(void);
uint64_t corvane_sim_observers_destroyed(void);
uint64_t corvane_sim_observers_alive(void);

/* Number of core-utilization queries that passed this observer since it was created or since the
 * last reset, whichever came later; 0 for an observer that is not alive. */
uint64_t corvane_sim_observer_uses(const void* observer);

/* Arguments of the most recent call that took them (any function since the last reset). */
uint32_t corvane_sim_last_handle(void);
uint32_t corvane_sim_last_peer_handle(void);
uint32_t corvane_sim_last_profile(void);
const void* corvane_sim_last_observer(void);

/* Zero-fill tracking, off by default since it scans every output buffer. When on, each call
 * records whether its output buffer arrived filled with zero bytes. */
void corvane_sim_track_zero_fill(int enabled);
/* 1 if the last tracked call of `function` got a zero-filled buffer, 0 if not, -1 if no tracked
 * call happened since the last reset or the name is unknown. */
int corvane_sim_output_was_zeroed(const char* function);

/* Handle of the simulated card with this index (0 to the number of cards - 1), or 0. */
uint32_t corvane_sim_device_handle(uint32_t index);

/* Number of cards the simulator presents since the last successful corvane_smi_init. */
uint32_t corvane_sim_device_count(void);

/* The simulator's own nineteen functions, which the library's exported ones forward to when the
 * simulator serves: calling them directly measures what the forwarding costs. */
const corvane_smi_functions_t* corvane_sim_functions(void);

/* ---- The simulated host at run time. Cards are given by index (0 to 63). ---- */

/* Makes every later call of the query `function` about card `card` return `status` (0 clears),
 * with the output filled with 0xA5. Only queries that take a card handle accept it (else -1). */
int corvane_sim_force_card_status(const char* function, uint32_t card, uint32_t status);

/* Pins a reading of card `card` until reset; NaN unpins. Readings: "utilization" (percent; power,
 * temperature, occupied cores and throttling follow it), "power" (W), "soc_peak" and "ambient"
 * (degrees C; throttling follows soc_peak), "liveness" (0 or 1). -1 for an unknown reading or a
 * value out of range. */
int corvane_sim_set_reading(uint32_t card, const char* reading, double value);

/* Card `card` falls off (non-zero): every query about it, or naming it as a peer, answers Device
 * not found. 0 brings it back. */
int corvane_sim_fall_off(uint32_t card, int fallen);

/* Simulated time in nanoseconds as this process sees it (0 before the first init). The simulated
 * host's time starts at 0 when its state file is made or reset-state resets it, and follows the
 * monotonic clock; every process on that file reads the same (without a state file, the time is
 * the process's own, from its first init). These controls steer the view of it that every
 * process on the state file reads: freeze stops it, advance moves it forward (-1 for a negative
 * step), set puts it at a time (-1 for a negative one), frozen or running as it was. A reset
 * gives the view the host's time again. */
int64_t corvane_sim_time_ns(void);
void corvane_sim_freeze_time(int frozen);
int corvane_sim_advance_time(int64_t nanoseconds);
int corvane_sim_set_time(int64_t nanoseconds);

/* The profiles shipped inside the library: the name at `index` (NULL past the last), and the one
 * line of description of one copied into `out` (returns its length, -1 if unknown). */
const char* corvane_sim_profile_name(size_t index);
int64_t corvane_sim_profile_description(const char* name, char* out, size_t size);

/* Loads the profile `profile` (a shipped name, or a path when it contains '/') with `cards` cards
 * (negative: as the profile says) and drops it: 0 if it loads, 1 after the one line on standard
 * error that init() would write. */
int corvane_sim_check_profile(const char* profile, int cards);

/* The latest diagnostic line the library (the dispatcher or the simulator) wrote on standard
 * error, without its "corvane_smi: " prefix and newline, copied into `out` (cut to `size` - 1
 * bytes); returns its length, -1 when there is none since the library was loaded or reset. The
 * library writes a given line only once per process, so this tells why an init failed even when
 * its line was written before: it is the latest line the library meant to write, written or not.
 * Lines longer than 4096 bytes are kept cut to that. */
int64_t corvane_sim_last_message(char* out, size_t size);

/* The state file shared by the processes of this user (CORVANE_SMI_SIM_STATE, "off" for none):
 * its path copied into `out` (returns its length, -1 when the state lives in the process), and
 * the simulated host reset: every card in it back to the performance governor and its simulated
 * time back to 0 for every process (0, -1 when no file can be used). The performance counters go
 * on counting. */
int64_t corvane_sim_state_path(char* out, size_t size);
int corvane_sim_reset_state(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CORVANE_SIM_H */
