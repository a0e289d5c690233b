// The readings of a card at a simulated time, as the profile's models and a test's pins give
// them, agreeing with each other: power and temperature follow the load, throttling follows the
// temperature, the governor scales them all. `pins` is what a test steers on the card
// (steering().card[card]), found once per query.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "models.hpp"
#include "runtime.hpp"

namespace corvane_sim {

// The state file is shared: a code no governor has (another process scribbled over it) reads as
// the initial Performance.
inline uint32_t governor_of(int card) {
  const uint32_t governor =
      g_governors[card].load(std::memory_order_relaxed)->load(std::memory_order_relaxed);
  return governor <= CORVANE_SMI_GOVERNOR_POWER_SAVE
             ? governor
             : static_cast<uint32_t>(CORVANE_SMI_GOVERNOR_PERFORMANCE);
}

inline bool power_save(int card) { return governor_of(card) == CORVANE_SMI_GOVERNOR_POWER_SAVE; }

constexpr bool is_governor(uint32_t profile) {
#define CORVANE_SIM_IS(name, code) profile == (code) ||
  return CORVANE_SMI_GOVERNOR_PROFILES(CORVANE_SIM_IS) false;
#undef CORVANE_SIM_IS
}

inline double pinned(const std::atomic<double>& value) {
  return value.load(std::memory_order_relaxed);
}
inline double utilization_now(const Card& c, const CardSteering& pins, int64_t t) {
  const double pin = pinned(pins.utilization);
  return std::isnan(pin) ? utilization(c, t) : pin;
}

// Utilization averaged over the thermal lag: what the temperature follows.
inline double heat_load(const Card& c, const CardSteering& pins, int64_t t) {
  const double pin = pinned(pins.utilization);
  if (!std::isnan(pin)) return pin;
  const int64_t from = t > c.telemetry.lag_ns ? t - c.telemetry.lag_ns : 0;
  if (t <= from || t <= 0) return utilization(c, t);
  return (utilization_integral(c, t) - utilization_integral(c, from)) /
         static_cast<double>(t - from);
}

struct Temperature {
  double soc_peak, ambient;
};

inline Temperature temperature_now(const Card& c, int card, const CardSteering& pins, int64_t t) {
  const Telemetry& m = c.telemetry;
  const double heat = heat_load(c, pins, t) * (power_save(card) ? 0.5 : 1.0);
  double ambient = pinned(pins.ambient);
  if (std::isnan(ambient)) ambient = m.ambient_c + 1.5 * heat;
  double soc = pinned(pins.soc_peak);
  if (std::isnan(soc)) {
    const double idle = ambient + 12.0;
    soc = idle + (m.peak_c > idle ? m.peak_c - idle : 0.0) * heat;
  }
  return {soc, ambient};
}

inline bool throttled(const Card& c, int card, const CardSteering& pins, int64_t t) {
  if (!c.can_throttle && std::isnan(pinned(pins.soc_peak)) && std::isnan(pinned(pins.ambient))) {
    return false;
  }
  return temperature_now(c, card, pins, t).soc_peak > c.telemetry.throttle_c;
}

inline double power_now(const Card& c, int card, const CardSteering& pins, int64_t t) {
  const double pin = pinned(pins.power);
  if (!std::isnan(pin)) return pin;
  const Telemetry& m = c.telemetry;
  const bool save = power_save(card);
  const double dynamic = (m.max_w - m.idle_w) * utilization_now(c, pins, t) * (save ? 0.5 : 1.0) *
                         (throttled(c, card, pins, t) ? 0.6 : 1.0);
  return (save ? 0.85 : 1.0) * m.idle_w + dynamic;
}

}  // namespace corvane_sim
