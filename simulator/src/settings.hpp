// The simulator's settings (the environment) and the host they describe: the profile, shipped or
// a file, read into a host, and the state file bound to it.
#pragma once

#include <optional>
#include <string>

#include "host.hpp"
#include "host_state.hpp"

namespace corvane_sim::settings {

// A host built from the settings, or why not.
struct Loaded {
  bool ok = false;             // false: the line on standard error said why
  std::string key;             // what the host is built from
  std::unique_ptr<Host> host;  // null when ok and the key is the one given as `known`
};

// Builds the host the profile `profile` (a shipped name, or a path with a '/'; null or "" for the
// default) with `cards` cards (negative: as the profile says) describes. A host is known by what
// it was built from: a shipped profile by its name, a file by its identity and last change; when
// that is `known` (the serving host's key), nothing is read or built again.
Loaded load_host(const char* profile, int cards, const std::string& known);

// What an init serves: the host the settings describe, with the governors of its cards bound
// (g_governors), and the host's clock in the state file (null: the process's own).
struct Served {
  const Host* host;
  state::Clock* clock;
};

// The host the current settings describe; the same settings give the same host again, and cost
// no more than a look at the environment. Nothing after the one line on standard error that
// says why the settings cannot be used. Under g_init_mutex.
std::optional<Served> serve();

}  // namespace corvane_sim::settings
