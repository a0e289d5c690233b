// The common path of every native call: counting it, the hooks a test set (a forced status,
// crafted bytes, zero-fill tracking), the initialisation check, and for a query about a card its
// handles, whether it fell off, a status forced on it and the profile's faults.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "runtime.hpp"

namespace corvane_sim {

// Whether the output buffer arrived filled with zero bytes (alignment padding aside).
bool arrived_zeroed(Fn fn, const void* out);

// Fills the output buffer of `fn` with kScribble, as a failed call does.
void scribble(Fn fn, void* out);

// Common entry of every native call: counts it, records zero-fill, applies a forced status and
// the initialisation check. Returns true when the call must return *status right away.
inline bool enter(Fn fn, void* out, bool needs_init, corvane_smi_status_t* status) {
  FunctionHooks& hooks = g_hooks[static_cast<int>(fn)];
  hooks.calls.fetch_add(1, std::memory_order_relaxed);
  if (out != nullptr && g_track_zero_fill.load(std::memory_order_relaxed)) {
    hooks.zeroed.store(arrived_zeroed(fn, out) ? 1 : 0, std::memory_order_relaxed);
  }
  if (uint32_t forced = forced_status(steering().forced[static_cast<int>(fn)]); forced != 0) {
    scribble(fn, out);
    *status = forced;
    return true;
  }
  if (needs_init && g_cards.load(std::memory_order_acquire) < 0) {
    *status = CORVANE_SMI_STATUS_UNINITIALIZED;
    return true;
  }
  return false;
}

inline bool write_crafted(Fn fn, void* out) {
  if (!g_hooks[static_cast<int>(fn)].crafted.load(std::memory_order_acquire)) return false;
  Crafted& crafted = g_crafted[static_cast<int>(fn)];
  std::lock_guard<std::mutex> lock(crafted.mutex);
  if (crafted.size == 0) return false;
  std::memcpy(out, crafted.bytes, crafted.size);
  return true;
}

inline int card_of(const Host& host, corvane_smi_handle_t handle) {
  if (handle < kHandleBase || (handle - kHandleBase) % kHandleStep != 0) return -1;
  const uint32_t index = (handle - kHandleBase) / kHandleStep;
  return index < host.cards.size() ? static_cast<int>(index) : -1;
}

// A fault whose trigger is the simulated time alone holds for every query during its window.
bool due_by_time(const Card& card, FaultKind kind, int64_t t);

// The checks of check_card() for a host with faults or a card a test steered.
bool check_steered(Fn fn, const Host& host, int card, int peer_card, void* out,
                   corvane_smi_status_t* status);

// The checks of a query about one card after the common entry: the handles, a card fallen off,
// a status forced on the card, the profile's faults. Returns true when the call must return
// *status right away.
inline bool check_card(Fn fn, const Host& host, int card, int peer_card, void* out,
                       corvane_smi_status_t* status) {
  if (card < 0 || peer_card < 0) {
    *status = CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
    return true;
  }
  // Most queries meet neither a fault nor a steered card: one load tells.
  if (!host.any_faults && !is_set(steering().steered)) return false;
  return check_steered(fn, host, card, peer_card, out, status);
}

// The common path of a query about one card (and a peer): record the arguments, count the call,
// honour a forced status, then check init, the handles, the card's state and the buffer, and
// write crafted bytes if a test set them. Only then does `answer(card, peer_card, *out)`
// simulate the result.
template <class Out, class Answer>
corvane_smi_status_t card_query(Fn fn, corvane_smi_handle_t handle,
                                std::optional<corvane_smi_handle_t> peer, Out* out,
                                Answer&& answer) {
  g_last_handle.store(handle, std::memory_order_relaxed);
  if (peer) g_last_peer_handle.store(*peer, std::memory_order_relaxed);
  corvane_smi_status_t status;
  if (enter(fn, out, true, &status)) return status;
  const HostRead read;
  const Host& host = *read;
  const int card = card_of(host, handle);
  const int peer_card = peer ? card_of(host, *peer) : card;
  if (check_card(fn, host, card, peer_card, out, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(fn, out)) return CORVANE_SMI_STATUS_SUCCESS;
  const Card& c = host.cards[static_cast<size_t>(card)];
  if constexpr (std::is_invocable_v<Answer, const Host&, const Card&, int, int, Out&>) {
    answer(host, c, card, peer_card, *out);
  } else {
    answer(c, card, peer_card, *out);
  }
  return CORVANE_SMI_STATUS_SUCCESS;
}

// Takes the observer's use into account; false if it is not alive.
bool use_observer(corvane_smi_observer_t observer);

}  // namespace corvane_sim
