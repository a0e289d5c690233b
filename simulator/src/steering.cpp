/*
 * Puts a steering block back to its unsteered values, and tests whether a block's flags, forced
 * statuses and liveness hold values in their expected form. Both go field by field with separate
 * atomic operations, so neither sees or leaves a single snapshot if another process writes
 * meanwhile.
 */
#include "steering.hpp"

#include <algorithm>
#include <iterator>

namespace corvane_sim {

void clear(Steering& steering) {
  steering.steered.store(0);
  for (auto& status : steering.forced) status.store(0);
  TimeView& view = steering.view;
  view.frozen.store(0);
  view.offset_ns.store(0);
  // Unlike the other flags, this one rests at kYes; 0 would select the view's own origin.
  view.follow.store(kYes);
  for (CardSteering& card : steering.card) {
    // NaN means unset, since 0 would be a real pinned reading.
    card.utilization.store(NAN);
    card.power.store(NAN);
    card.soc_peak.store(NAN);
    card.ambient.store(NAN);
    card.liveness.store(-1);
    card.fallen.store(0);
    for (auto& status : card.forced) status.store(0);
  }
}

bool plausible(const Steering& steering) {
  auto flag = [](const std::atomic<uint32_t>& value) {
    const uint32_t v = value.load();
    return v == 0 || v == kYes;
  };
  auto forced = [](const std::atomic<uint64_t>& value) {
    // A bare tag with status 0 fails too, because forced_value(0) writes plain 0.
    return value.load() == 0 || forced_status(value) != 0;
  };
  const TimeView& view = steering.view;
  if (!flag(steering.steered) || !flag(view.frozen) || !flag(view.follow) ||
      !std::all_of(std::begin(steering.forced), std::end(steering.forced), forced)) {
    return false;
  }
  for (const CardSteering& card : steering.card) {
    const int32_t liveness = card.liveness.load();
    // The pinned doubles and times go unchecked: any bit pattern in them passes.
    if (liveness < -1 || liveness > 1 || !flag(card.fallen) ||
        !std::all_of(std::begin(card.forced), std::end(card.forced), forced)) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane_sim
