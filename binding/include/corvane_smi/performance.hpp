// Telemetry values of the utilization, performance-counter and temperature queries, and the
// native observer that the utilization query needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "corvane_smi/record.hpp"

struct corvane_smi_observer;

namespace corvane_smi {

using ObserverHandle = corvane_smi_observer*;

// Owns one native observer and destroys it once.
class DeviceObserverInstance {
 public:
  explicit DeviceObserverInstance(ObserverHandle handle) noexcept : handle_(handle) {}
  ~DeviceObserverInstance();
  DeviceObserverInstance(const DeviceObserverInstance&) = delete;
  DeviceObserverInstance& operator=(const DeviceObserverInstance&) = delete;

  ObserverHandle handle() const noexcept { return handle_; }

 private:
  ObserverHandle handle_;
};

// Shared holder of one observer, with a reader-writer lock around it. Every device of one
// enumeration holds a reference; the last one to go destroys the observer.
class SharedObserver {
 public:
  // Takes ownership of a freshly created native observer; destroys it if the holder cannot be
  // allocated.
  static SharedObserver adopt(ObserverHandle handle);

  // Runs `body(handle)` with the lock held in shared mode, released on every path. Queries of
  // one enumeration share the observer and do not exclude one another.
  template <class F>
  decltype(auto) use_shared(F&& body) const {
    std::shared_lock lock(state_->lock);
    return std::forward<F>(body)(state_->instance.handle());
  }

  ObserverHandle handle() const noexcept { return state_->instance.handle(); }
  long use_count() const noexcept { return state_.use_count(); }

 private:
  struct State {
    explicit State(ObserverHandle handle) noexcept : instance(handle) {}
    mutable std::shared_mutex lock;
    DeviceObserverInstance instance;
  };
  explicit SharedObserver(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// One PE-utilization entry.
class PeUtilization : public Record<16, 8> {
 public:
  using Record::Record;

  std::uint32_t core() const noexcept;
  std::uint32_t time_window_mill() const noexcept;
  double pe_usage_percentage() const noexcept;
};

// One core-utilization record.
class CoreUtilization : public Record<1032, 8> {
 public:
  static constexpr std::size_t kCapacity = 64;
  using Record::Record;

  Entries<PeUtilization> pe_utilization() const;
};

// One PE-performance-counter entry.
class PePerformanceCounter : public Record<32, 8> {
 public:
  using Record::Record;

  // Whole seconds since the Unix epoch; fatal for 2^63 seconds or more.
  std::chrono::sys_seconds timestamp() const;
  std::uint32_t core() const noexcept;
  std::uint64_t cycle_count() const noexcept;
  std::uint64_t task_execution_cycle() const noexcept;
};

// One performance-counter record.
class DevicePerformanceCounter : public Record<2056, 8> {
 public:
  static constexpr std::size_t kCapacity = 64;
  using Record::Record;

  Entries<PePerformanceCounter> pe_performance_counters() const;
};

// One temperature record, degrees Celsius.
class DeviceTemperature : public Record<16, 8> {
 public:
  using Record::Record;

  double soc_peak() const noexcept { return load<double>(0); }
  double ambient() const noexcept { return load<double>(8); }
};

}  // namespace corvane_smi
