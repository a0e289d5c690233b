/* Control interface of the simulated libcorvane_smi. Tests use it (directly, or through ctypes)
 * to steer the simulated cards: force statuses, craft the bytes a query writes, and read back
 * what the library saw. It is not part of the card library's interface.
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
 * outputs, every counter and recorded argument cleared, governor profiles back to performance,
 * zero-fill tracking off. Observers still alive stay alive and can still be destroyed. */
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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CORVANE_SIM_H */
