// What the bundled library's dispatcher can forward the native calls to, and the line it and the
// simulator write to standard error when a setting or a library cannot be used.
#pragma once

#include <string>
#include <string_view>

#include "corvane_smi_functions.h"

// The simulated cards.
extern const corvane_smi_functions_t simulator_functions;

namespace corvane_report {

// Writes "corvane_smi: <text>\n" to standard error in one write, unbuffered, so it is neither
// lost nor interleaved with the host's own output; once per process for a given text.
void line(std::string_view text);

// The text of the latest line (written, or not because it was written before), "" if none since
// the start or forget_last().
std::string last();
void forget_last();

// That line, for a writer that cannot call line() (a signal handler).
std::string prefixed(std::string_view text);

// `value` of an environment setting as it may be shown in that line: quoted, with control and
// non-ASCII bytes escaped and the whole cut short.
std::string quoted(const char* value);

}  // namespace corvane_report
