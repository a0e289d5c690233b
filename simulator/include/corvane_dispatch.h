/* A query of the bundled libcorvane_smi, outside the nineteen functions of the card library: which
 * library answers them in this process. Tools use it to say whether the cards they show are
 * simulated. A vendor library that the loader bound directly (through LD_LIBRARY_PATH, say) does
 * not have it. */
#ifndef CORVANE_DISPATCH_H
#define CORVANE_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CORVANE_DISPATCH_NONE = 0,      /* no corvane_smi_init has chosen a library yet */
  CORVANE_DISPATCH_SIMULATOR = 1, /* the simulated cards of the bundled library */
  CORVANE_DISPATCH_VENDOR = 2     /* a vendor library, loaded by its path */
};

/* The kind of library that answers the native calls. Unless `path` is null, the path of its file
 * is written there, NUL-ended and cut to `size` bytes (empty for CORVANE_DISPATCH_NONE). */
uint32_t corvane_dispatch_serving(char* path, size_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CORVANE_DISPATCH_H */
