/*
 * Works out whether a query on a card must fail before an answer is simulated, and looks after
 * output buffers and observer uses. check_steered() first asks fallen() about both cards, then
 * takes the status forced on the queried card, and only without one runs apply_faults(). That
 * records falls and lost liveness in g_faults, where fallen() finds a fall on later queries, so
 * one call can decide the outcome of the next.
 */
#include "queries.hpp"

#include <cstddef>

#include "sim_time.hpp"

namespace corvane_sim {

namespace {

const unsigned char g_zeros[kMaxOutputSize] = {};

// n may not exceed kMaxOutputSize, the length of g_zeros.
bool is_zero(const unsigned char* p, size_t n) { return std::memcmp(p, g_zeros, n) == 0; }

bool fallen(const Host& host, int card, int64_t t) {
  if (is_set(steering().card[card].fallen)) return true;
  const Card& c = host.cards[static_cast<size_t>(card)];
  if (c.faults.empty()) return false;
  return t < g_faults[card].fallen_until.load(std::memory_order_relaxed) ||
         due_by_time(c, FaultKind::fall_off, t);
}

// Applies the card's faults to this call: returns the status to fail with, or 0.
corvane_smi_status_t apply_faults(const Card& card, int index, Fn fn, int64_t t) {
  const uint32_t bit = fn_bit(fn);
  CardFaults& state = g_faults[index];
  int64_t call = -1;
  corvane_smi_status_t status = 0;
  for (const Fault& f : card.faults) {
    if ((f.functions & bit) == 0) continue;
    if (call < 0) {
      // Counted once per call, at the first fault that covers the function, so the faults share
      // one number, starting at 1.
      call = state.calls[static_cast<int>(fn)].fetch_add(1, std::memory_order_relaxed) + 1;
    }
    bool on;
    if (t >= f.until_ns) {
      on = false;
    } else if (f.after_calls > 0) {
      on = call >= f.after_calls;
    } else if (f.probability >= 0) {
      // The roll depends only on the seed, the function and the call number, so it can be
      // repeated. Its top 53 bits scaled by 2^-53 lie in [0, 1): probability 0 never fires and 1
      // always does.
      const uint64_t roll =
          mix(card.seed ^ mix((static_cast<uint64_t>(fn) << 48) ^ static_cast<uint64_t>(call)));
      on = static_cast<double>(roll >> 11) * 0x1.0p-53 < f.probability;
    } else {
      on = t >= f.from_ns;
    }
    if (!on) continue;
    switch (f.kind) {
      case FaultKind::status:
        // The first status wins, but the loop goes on, so that a later fault can still mark the
        // card.
        if (status == 0) status = f.status;
        break;
      // Until the fault's end: for good without one.
      case FaultKind::liveness_lost:
        extend(state.lost_until, f.until_ns);
        break;
      case FaultKind::fall_off:
        extend(state.fallen_until, f.until_ns);
        return CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
    }
  }
  return status;
}

}  // namespace

// Alignment padding is skipped: a caller that zero-fills member by member leaves it as it was.
bool arrived_zeroed(Fn fn, const void* out) {
  const auto* p = static_cast<const unsigned char*>(out);
  switch (fn) {
    case Fn::get_core_utilization:
      return is_zero(p, sizeof(uint32_t)) &&
             is_zero(p + offsetof(corvane_smi_core_utilization_t, entries),
                     sizeof(corvane_smi_core_utilization_t::entries));
    case Fn::get_device_performance_counter: {
      if (!is_zero(p, sizeof(uint32_t))) return false;
      using Entry = corvane_smi_pe_performance_counter_t;
      const unsigned char* e = p + offsetof(corvane_smi_device_performance_counter_t, entries);
      // The bytes from kHead to kTail, between core and cycle_count, are the padding left
      // unchecked.
      constexpr size_t kHead = offsetof(Entry, core) + sizeof(uint32_t);
      constexpr size_t kTail = offsetof(Entry, cycle_count);
      for (size_t i = 0; i < CORVANE_SMI_MAX_PE; ++i, e += sizeof(Entry)) {
        if (!is_zero(e, kHead) || !is_zero(e + kTail, sizeof(Entry) - kTail)) return false;
      }
      return true;
    }
    default:
      return is_zero(p, kFns[static_cast<int>(fn)].output_size);
  }
}

void scribble(Fn fn, void* out) {
  if (out != nullptr) std::memset(out, kScribble, kFns[static_cast<int>(fn)].output_size);
}

bool due_by_time(const Card& card, FaultKind kind, int64_t t) {
  for (const Fault& f : card.faults) {
    // The window is half open: one from 10 to 20 holds at 10 and 19 but not at 20.
    if (f.kind == kind && f.after_calls == 0 && f.probability < 0 && t >= f.from_ns &&
        t < f.until_ns) {
      return true;
    }
  }
  return false;
}

bool check_steered(Fn fn, const Host& host, int card, int peer_card, void* out,
                   corvane_smi_status_t* status) {
  const Card& c = host.cards[static_cast<size_t>(card)];
  const int64_t t = host.any_faults ? sim_time::now() : 0;
  if (fallen(host, card, t) || fallen(host, peer_card, t)) {
    *status = CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
    return true;
  }
  // A forced status skips apply_faults(), so such a call does not advance the counter that
  // after_calls is compared with.
  corvane_smi_status_t failed = forced_status(steering().card[card].forced[static_cast<int>(fn)]);
  if (failed == 0 && !c.faults.empty()) failed = apply_faults(c, card, fn, t);
  if (failed != 0) {
    scribble(fn, out);
    *status = failed;
    return true;
  }
  return false;
}

bool use_observer(corvane_smi_observer_t observer) {
  if (observer == nullptr) return false;
  auto* o = reinterpret_cast<Observer*>(observer);
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  // Looked up by address before it is dereferenced: a handle that is not in the set may point to
  // freed memory.
  if (live_observers().count(o) == 0) return false;
  ++o->uses;
  return true;
}

}  // namespace corvane_sim
