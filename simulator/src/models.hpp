// The telemetry models of a card: utilization u(t) in [0, 1] and its integral, as closed forms of
// simulated time, so a reading is arithmetic and never depends on when it was last read.
#pragma once

#include <cmath>
#include <cstdint>

#include "host.hpp"

namespace corvane_sim {

// 0 -> 1 -> 0 over one period, and its integral from 0 (both in units of the period).
inline double triangle(double x) {
  const double f = x - std::floor(x);
  return f < 0.5 ? 2 * f : 2 - 2 * f;
}
inline double triangle_integral(double x) {
  const double whole = std::floor(x);
  const double f = x - whole;
  const double part = f < 0.5 ? f * f : 0.25 + (2 * (f - 0.5) - (f * f - 0.25));
  return whole * 0.5 + part;
}
inline double square(double x, double duty) { return x - std::floor(x) < duty ? 1.0 : 0.0; }
inline double square_integral(double x, double duty) {
  const double whole = std::floor(x);
  const double f = x - whole;
  return whole * duty + (f < duty ? f : duty);
}

// Utilization of a card at simulated time `t_ns`.
inline double utilization(const Card& card, int64_t t_ns) {
  const Telemetry& m = card.telemetry;
  const double span = m.high - m.low;
  const double x = static_cast<double>(t_ns + card.phase_ns) * card.per_ns;
  switch (m.model) {
    case Model::constant:
      return m.low;
    case Model::burst:
      return m.low + span * square(x, m.duty);
    case Model::ramp: {
      const double r = static_cast<double>(t_ns) * card.per_ns;
      return m.low + span * (r < 1 ? r : 1);
    }
    case Model::idle:
    case Model::busy:
      break;
  }
  return m.low + span * triangle(x);
}

// Integral of utilization over [0, t_ns], in nanoseconds of full load.
inline double utilization_integral(const Card& card, int64_t t_ns) {
  const Telemetry& m = card.telemetry;
  const double span = m.high - m.low;
  const double period = static_cast<double>(m.period_ns);
  const double t = static_cast<double>(t_ns);
  const double x = static_cast<double>(t_ns + card.phase_ns) * card.per_ns;
  switch (m.model) {
    case Model::constant:
      return m.low * t;
    case Model::burst:
      return m.low * t + span * period * (square_integral(x, m.duty) - card.integral_at_zero);
    case Model::ramp: {
      const double r = t * card.per_ns;
      return m.low * t + span * period * (r < 1 ? r * r / 2 : r - 0.5);
    }
    case Model::idle:
    case Model::busy:
      break;
  }
  return m.low * t + span * period * (triangle_integral(x) - card.integral_at_zero);
}

}  // namespace corvane_sim
