// Shared mappings of a file that another process may cut short. Reading a page of a mapping past
// the end of its file raises SIGBUS, which would kill the process: for these mappings only, a
// handler puts private pages holding a copy of the file (as it was when mapped) over the whole
// mapping, and the access goes on there. Every other SIGBUS goes to the handler that was installed
// before, or takes its default action.
#pragma once

#include <cstddef>
#include <string>

namespace corvane_sim::guarded {

// Maps `size` bytes of the open file `fd` shared, for reading and writing, with `copy` (as many
// bytes, read from the file) kept aside as the private pages that take its place if the file is
// cut short. `lost_line` is written to standard error, once per process, when that happens.
// Returns null on failure, with errno set. The mapping lasts for the life of the process.
void* map(int fd, size_t size, const void* copy, const std::string& lost_line);

// Replaces the copy kept aside for the mapping at `base` (returned by map) by `copy`, unless the
// mapping was lost already.
void update(const void* base, const void* copy);

// Whether the mapping at `base` (returned by map) now holds the private pages.
bool lost(const void* base);

}  // namespace corvane_sim::guarded
