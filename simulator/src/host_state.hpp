// State that lasts across processes, as on real cards: the governor profile of each simulated
// card, kept per user in a small file that every process maps, keyed by the card's UUID.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host.hpp"

namespace corvane_sim::state {

// Points governors[i] at the shared governor of card i of `host` (by its UUID), creating or
// repairing the state file as needed. Where the file cannot be used, a card's governor lives in
// this process only, after one line on standard error.
void bind(const Host& host, std::atomic<uint32_t>* governors[kMaxCards]);

// Every card of the state file back to its initial state (performance); false when no file is
// used (the line on standard error says why).
bool reset();

// The state file's path, or "" when the state lives in the process only.
std::string path();

}  // namespace corvane_sim::state
