// The nineteen native functions of the simulated cards, served through the dispatcher.
//
// Every native call must stay far below a microsecond, also while tests hammer it from many
// threads: the host a profile describes is built once and then only read, telemetry is arithmetic
// on the simulated clock, and the test hooks are atomics indexed by function and card. The only
// locks on a query are the observer registry (core utilization) and a crafted output, and the
// latter only when one is set.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "backends.hpp"
#include "queries.hpp"
#include "readings.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "sim_time.hpp"

namespace simulated {

using namespace corvane_sim;

// Calls are serialised by g_init_mutex. The clock, time scale and cleared faults are in place
// before the host is published, so a query that finds the new host does not run with the old one's
// settings. Another init on the same host keeps the fault state.
corvane_smi_status_t init(void) {
  corvane_smi_status_t status;
  if (enter(Fn::init, nullptr, false, &status)) return status;
  std::lock_guard<std::mutex> lock(g_init_mutex);
  const std::optional<settings::Served> served = settings::serve();
  // Returning here skips every store below, so g_host still points at the host of the last
  // successful init, if there was one.
  if (!served) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  const Host* host = served->host;
  sim_time::attach(served->clock, true);
  sim_time::g_scale.store(host->time_scale, std::memory_order_relaxed);
  const Host* before = g_host.load(std::memory_order_relaxed);
  if (before != host) {
    // A new host: what the previous one's faults did is gone.
    for (CardFaults& faults : g_faults) faults.clear();
  }
  // Published before the old host is retired below: a query that starts after this store finds the
  // new one.
  g_host.store(host, std::memory_order_seq_cst);
  g_cards.store(static_cast<int>(host->cards.size()), std::memory_order_release);
  if (before != nullptr && before != host) retire(before);
  return CORVANE_SMI_STATUS_SUCCESS;
}

// The order of checks decides which error the caller sees: enter() may settle the status first,
// then a null output is refused, and only then may a crafted output be written through the
// pointer.
corvane_smi_status_t get_driver_info(corvane_smi_version_info_t* out) {
  corvane_smi_status_t status;
  if (enter(Fn::get_driver_info, out, true, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::get_driver_info, out)) return CORVANE_SMI_STATUS_SUCCESS;
  // A local that lasts until the return, because an init() on another thread may retire the host
  // while it is being copied.
  const HostRead host;
  *out = (*host).driver;
  return CORVANE_SMI_STATUS_SUCCESS;
}

// The handle is the object's address, but live_observers() decides whether it is valid. An
// observer is therefore registered before the caller gets its handle, and counted only once
// nothing can fail any more.
corvane_smi_status_t create_observer(corvane_smi_observer_t* out) {
  corvane_smi_status_t status;
  if (enter(Fn::create_observer, out, true, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::create_observer, out)) return CORVANE_SMI_STATUS_SUCCESS;
  auto* o = new (std::nothrow) Observer();
  if (o == nullptr) return CORVANE_SMI_STATUS_INTERNAL;
  try {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    // The insertion can throw when memory runs out. The catch below then frees the observer, which
    // nobody else knows yet, and keeps the exception from leaving this C-style interface.
    live_observers().insert(o);
  } catch (...) {
    delete o;
    return CORVANE_SMI_STATUS_INTERNAL;
  }
  g_observers_created.fetch_add(1, std::memory_order_relaxed);
  *out = reinterpret_cast<corvane_smi_observer_t>(o);
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_device_handles(corvane_smi_device_handles_t* out) {
  corvane_smi_status_t status;
  if (enter(Fn::get_device_handles, out, true, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::get_device_handles, out)) return CORVANE_SMI_STATUS_SUCCESS;
  const HostRead host;
  const auto cards = static_cast<uint32_t>((*host).cards.size());
  out->count = cards;
  // Handles are evenly spaced: card 0 gets kHandleBase and card 2 gets kHandleBase + 2 *
  // kHandleStep. Entries from `count` on are left as the caller had them.
  for (uint32_t i = 0; i < cards; ++i) out->handles[i] = kHandleBase + kHandleStep * i;
  return CORVANE_SMI_STATUS_SUCCESS;
}

// The handle is recorded before any check, so g_last_observer also shows calls that fail.
corvane_smi_status_t destroy_observer(corvane_smi_observer_t* observer) {
  if (observer != nullptr) g_last_observer.store(*observer, std::memory_order_relaxed);
  corvane_smi_status_t status;
  // Needs no init: observers outlive a reset and must still be freed.
  if (enter(Fn::destroy_observer, nullptr, false, &status)) return status;
  if (observer == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  // A handle that is already null succeeds. As a successful destroy nulls the caller's variable, a
  // second call through the same variable ends here.
  if (*observer == nullptr) return CORVANE_SMI_STATUS_SUCCESS;
  auto* o = reinterpret_cast<Observer*>(*observer);
  {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    // The pointer is only looked up, not followed, so an unknown value gives an error. If two
    // threads destroy the same observer, erase() returns 1 for just one of them, and that one
    // deletes it.
    if (live_observers().erase(o) == 0) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  }
  delete o;
  g_observers_destroyed.fetch_add(1, std::memory_order_relaxed);
  *observer = nullptr;
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_device_info(corvane_smi_handle_t handle, corvane_smi_device_info_t* out) {
  // card_query() does the common work and the lambda only fills in the result. std::nullopt means
  // there is no second card; the link and peer-to-peer queries pass a handle there.
  return card_query(
      Fn::get_device_info, handle, std::nullopt, out,
      [&](const Card& c, int, int, corvane_smi_device_info_t& result) { result = c.info; });
}

corvane_smi_status_t get_device_files(corvane_smi_handle_t handle,
                                      corvane_smi_device_files_t* out) {
  return card_query(Fn::get_device_files, handle, std::nullopt, out,
                    [&](const Card& c, int, int, corvane_smi_device_files_t& result) {
                      // The count and the copy below both use the size of `files`, which must not
                      // exceed the room in `entries`.
                      result.count = static_cast<uint32_t>(c.files.size());
                      std::memcpy(result.entries, c.files.data(),
                                  sizeof(corvane_smi_device_file_t) * c.files.size());
                    });
}

corvane_smi_status_t get_device_core_status(corvane_smi_handle_t handle,
                                            corvane_smi_core_status_t* out) {
  return card_query(
      Fn::get_device_core_status, handle, std::nullopt, out,
      [&](const Card& c, int card, int, corvane_smi_core_status_t& result) {
        // As many cores occupied as the load asks for, the set moving every two seconds.
        const int64_t t = sim_time::now();
        const uint32_t cores = c.info.core_num;
        // Rounded to the nearest core: with 8 cores, a load of 0.65 gives 5.2 and so 5 busy cores,
        // while 0.7 gives 5.6 and so 6.
        const auto busy =
            static_cast<uint32_t>(utilization_now(c, steering().card[card], t) * cores + 0.5);
        // The first occupied core moves on by one every two simulated seconds, and each card is
        // shifted by 3 so that cards differ. On card 1 with 8 cores at 4 s, it is (2 + 3) % 8 = 5.
        // `cores` must not be 0.
        const uint32_t first = (static_cast<uint32_t>(t / (2 * kSecond)) + 3u * card) % cores;
        result.count = cores;
        // A core's rank is its distance after `first`, wrapping round. With `first` 5, 8 cores and
        // 5 busy, core 0 has rank 3, so cores 5, 6, 7, 0 and 1 are occupied. Zero needs its own
        // case: a rank starting at `cores` would miss the wrap below, and every core would show as
        // available.
        uint32_t rank = first == 0 ? 0 : cores - first;  // of core 0
        for (uint32_t core = 0; core < cores; ++core) {
          result.entries[core].core = core;
          result.entries[core].status =
              rank < busy ? CORVANE_SMI_CORE_OCCUPIED : CORVANE_SMI_CORE_AVAILABLE;
          if (++rank == cores) rank = 0;
        }
      });
}

corvane_smi_status_t get_device_liveness(corvane_smi_handle_t handle, bool* out) {
  return card_query(Fn::get_device_liveness, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, bool& result) {
                      const int pin =
                          steering().card[card].liveness.load(std::memory_order_relaxed);
                      // A pinned value wins over all faults; a negative one means nothing is
                      // pinned.
                      if (pin >= 0) {
                        result = pin != 0;
                      } else if (c.faults.empty()) {
                        // A card without faults is answered without reading the clock.
                        result = true;
                      } else {
                        const int64_t t = sim_time::now();
                        // Two things can make the card dead: a loss recorded in lost_until, which
                        // ends exactly at that time, and a liveness fault whose time window covers
                        // `t`. Both must be absent.
                        result = t >= g_faults[card].lost_until.load(std::memory_order_relaxed) &&
                                 !due_by_time(c, FaultKind::liveness_lost, t);
                      }
                    });
}

corvane_smi_status_t get_device_to_device_link_type(corvane_smi_handle_t handle,
                                                    corvane_smi_handle_t peer, uint32_t* out) {
  return card_query(Fn::get_device_to_device_link_type, handle, peer, out,
                    [&](const Host& host, const Card&, int card, int peer_card, uint32_t& result) {
                      // Row is the card asked about, column the peer.
                      result = host.link[card][peer_card];
                    });
}

corvane_smi_status_t get_p2p_accessible(corvane_smi_handle_t handle, corvane_smi_handle_t peer,
                                        bool* out) {
  return card_query(Fn::get_p2p_accessible, handle, peer, out,
                    [&](const Host& host, const Card&, int card, int peer_card, bool& result) {
                      // With p2p[card] = 6 (binary 110), peers 1 and 2 are reachable and peers 0
                      // and 3 are not. The answer is for one direction; the reverse question reads
                      // the peer's own mask.
                      result = ((host.p2p[card] >> peer_card) & 1) != 0;
                    });
}

corvane_smi_status_t get_governor_profile(corvane_smi_handle_t handle, uint32_t* out) {
  return card_query(
      Fn::get_governor_profile, handle, std::nullopt, out,
      [&](const Card&, int card, int, uint32_t& result) { result = governor_of(card); });
}

// The handle and profile are recorded before any check, so tests can see what a rejected call
// asked for. There is no output to fill, hence the null pointers given to enter() and
// check_card().
corvane_smi_status_t set_governor_profile(corvane_smi_handle_t handle, uint32_t profile) {
  g_last_handle.store(handle, std::memory_order_relaxed);
  g_last_profile.store(profile, std::memory_order_relaxed);
  corvane_smi_status_t status;
  if (enter(Fn::set_governor_profile, nullptr, true, &status)) return status;
  const HostRead read;
  const Host& host = *read;
  const int card = card_of(host, handle);
  if (check_card(Fn::set_governor_profile, host, card, card, nullptr, &status)) return status;
  // Checked after the card, so a bad handle is reported ahead of a bad profile, and before the
  // store, so a rejected value does not reach the governor.
  if (!is_governor(profile)) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  // The governor is reached through a pointer because it may live in the mapped state file, where
  // other processes read it too.
  g_governors[card].load(std::memory_order_relaxed)->store(profile, std::memory_order_relaxed);
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_core_frequency(corvane_smi_handle_t handle,
                                        corvane_smi_core_frequency_t* out) {
  return card_query(Fn::get_core_frequency, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, corvane_smi_core_frequency_t& result) {
                      const int64_t t = sim_time::now();
                      uint32_t base =
                          power_save(card) ? c.telemetry.powersave_core_mhz : c.telemetry.core_mhz;
                      // Throttling halves whichever clock the governor chose, and the ripple below
                      // is then added around the halved value.
                      if (throttled(c, card, steering().card[card], t)) base /= 2;
                      const uint64_t step = static_cast<uint64_t>(t / (kSecond / 2)) + 5u * card;
                      const uint32_t cores = c.info.core_num;
                      result.count = cores;
                      for (uint32_t core = 0; core < cores; ++core) {
                        result.entries[core].core = core;
                        // Each core lies between 50 below and 50 above the base in steps of 25,
                        // changing every half second. With base 1500 on card 0 at 1 s, `step` is
                        // 2: core 0 shows 1500, core 1 shows 1450 and core 2 shows 1525. The
                        // arithmetic is unsigned, so the base must be at least 50 even when
                        // halved.
                        result.entries[core].frequency =
                            base - 50 + static_cast<uint32_t>((step + 3 * core) % 5) * 25;
                      }
                    });
}

corvane_smi_status_t get_memory_frequency(corvane_smi_handle_t handle, uint32_t* out) {
  return card_query(Fn::get_memory_frequency, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, uint32_t& result) {
                      const uint32_t base = power_save(card) ? c.telemetry.powersave_memory_mhz
                                                             : c.telemetry.memory_mhz;
                      const uint64_t second = static_cast<uint64_t>(sim_time::now() / kSecond);
                      // The clock dips by 0, 8 or 16 and never exceeds the base: with 3200, card 1
                      // at second 4 gives 5 % 3 = 2 and so 3184. Unlike the core clock, it is not
                      // lowered by throttling.
                      result = base - static_cast<uint32_t>((second + card) % 3) * 8;
                    });
}

// This does not go through card_query() because the observer must be judged between enter() and
// the card checks. A null observer is reported first, then one that is not alive, then a bad card,
// then a null output.
corvane_smi_status_t get_core_utilization(corvane_smi_observer_t observer,
                                          corvane_smi_handle_t handle,
                                          corvane_smi_core_utilization_t* out) {
  g_last_handle.store(handle, std::memory_order_relaxed);
  g_last_observer.store(observer, std::memory_order_relaxed);
  // Runs ahead of enter(), so the observer is looked up even if enter() then ends the call; the
  // answer is only used further down.
  const bool alive = use_observer(observer);
  corvane_smi_status_t status;
  if (enter(Fn::get_core_utilization, out, true, &status)) return status;
  if (observer == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (!alive) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  const HostRead read;
  const Host& host = *read;
  const int card = card_of(host, handle);
  if (check_card(Fn::get_core_utilization, host, card, card, out, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::get_core_utilization, out)) return CORVANE_SMI_STATUS_SUCCESS;
  const Card& c = host.cards[static_cast<size_t>(card)];
  const int64_t t = sim_time::now();
  const double load = utilization_now(c, steering().card[card], t);
  // Each core strays a little from the card's load, at its own pace; a constant load or one a
  // test set does not.
  const bool exact = c.telemetry.model == Model::constant ||
                     !std::isnan(pinned(steering().card[card].utilization));
  // In integers, as a triangle of 0.2 s at 3 to 6 times the clock's pace, per core.
  const uint64_t us = static_cast<uint64_t>(t) / 1000u;
  // Shifts the wave by card and by the low 16 bits of the card's seed, so cards with equal loads
  // do not move in step.
  const uint64_t card_phase = 7919u * static_cast<uint64_t>(card) + (c.seed & 0xffff);
  const uint32_t cores = c.info.core_num;
  out->count = cores;
  for (uint32_t core = 0; core < cores; ++core) {
    corvane_smi_pe_utilization_t& e = out->entries[core];
    e.core = core;
    e.time_window_mill = 1000;
    double u = load;
    if (!exact) {
      constexpr uint64_t kPeriod = 200000, kHalf = kPeriod / 2;
      // The pace is 3 to 6, divided by 64 below, so in simulated time a core's wave repeats after
      // about 4.3 s at pace 3 and 2.1 s at pace 6.
      const uint64_t pace = 3 + (static_cast<uint32_t>(card) + core) % 4;
      // For card 0, core 0, at 1 s with a seed of 0: 1000000 * 3 / 64 = 46875, so the wave is
      // 0.46875 and the load changes by -0.003125. Integers keep the remainder exact however long
      // simulated time has run.
      const uint64_t x = (us * pace / 64 + card_phase + 104729u * core) % kPeriod;
      const double wave = static_cast<double>(x < kHalf ? x : kPeriod - x) / kHalf;
      u += 0.1 * (wave - 0.5);
      // The wave adds at most 0.05 either way, which can leave the valid range near its ends: 0.98
      // + 0.05 is cut to 1.
      u = u < 0 ? 0 : (u > 1 ? 1 : u);
    }
    e.pe_usage_percentage = 100.0 * u;
  }
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_device_performance_counter(corvane_smi_handle_t handle,
                                                    corvane_smi_device_performance_counter_t* out) {
  return card_query(
      Fn::get_device_performance_counter, handle, std::nullopt, out,
      [&](const Card& c, int card, int, corvane_smi_device_performance_counter_t& result) {
        // Time, wall origin and the time before a restart are taken in one call, and every core
        // below uses this same reading.
        const sim_time::CounterTime now = sim_time::counter_time();
        const int64_t t = now.t;
        const auto seconds = static_cast<uint64_t>((now.wall_origin + t) / kSecond);
        // Counters run at a fixed 1.5 GHz reference clock, so they never go back when the
        // governor changes the core clock; busy cycles follow the load's integral, the host's
        // time before a restart counted at the highest load, so they never go back either.
        const uint64_t cycles = static_cast<uint64_t>(t + now.before) * 3 / 2;
        // The integral is in nanoseconds of full load, and 1.5 turns it into cycles. A constant
        // load of 0.5 over 2 s gives 1500000000 busy cycles.
        const double busy =
            1.5 * (utilization_integral(c, t) + c.telemetry.high * static_cast<double>(now.before));
        const uint32_t cores = c.info.core_num;
        result.count = cores;
        for (uint32_t core = 0; core < cores; ++core) {
          corvane_smi_pe_performance_counter_t& e = result.entries[core];
          e.timestamp = seconds;
          e.core = core;
          // The offsets tell cards and cores apart but do not change with time, so the difference
          // between two readings is still the elapsed cycles.
          e.cycle_count = cycles + 1000003u * static_cast<uint64_t>(card) + 7919u * core;
          // Cores get from 0.9 of the busy cycles up to just under all of them: with 8 cores, core
          // 0 gets 0.9 and core 4 gets 0.95. The share is fixed per core, so each count grows
          // along with `busy`.
          e.task_execution_cycle =
              static_cast<uint64_t>(busy * (0.9 + 0.1 * core / static_cast<double>(cores)));
        }
      });
}

corvane_smi_status_t get_device_power_consumption(corvane_smi_handle_t handle, double* out) {
  return card_query(Fn::get_device_power_consumption, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, double& result) {
                      result = power_now(c, card, steering().card[card], sim_time::now());
                    });
}

corvane_smi_status_t get_device_temperature(corvane_smi_handle_t handle,
                                            corvane_smi_device_temperature_t* out) {
  return card_query(Fn::get_device_temperature, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, corvane_smi_device_temperature_t& result) {
                      // Both values come from one temperature_now() call, so they belong to the
                      // same moment.
                      const Temperature now =
                          temperature_now(c, card, steering().card[card], sim_time::now());
                      result.soc_peak = now.soc_peak;
                      result.ambient = now.ambient;
                    });
}

}  // namespace simulated

// Filled by position from the function list, so the struct's members must follow the list's order,
// and each name in it needs a function in `simulated`. Without `extern`, a const object at this
// scope would be visible in this source file only.
extern const corvane_smi_functions_t simulator_functions = {
#define CORVANE_SIMULATED(name, subject, method, output, parameters, arguments) &simulated::name,
    CORVANE_SMI_FUNCTIONS(CORVANE_SIMULATED)
#undef CORVANE_SIMULATED
};
