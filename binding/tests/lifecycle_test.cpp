// init, driver_info, and the enumeration with its shared observer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sim_fixture.hpp"

namespace corvane_smi::testing {
namespace {

// A snapshot of the simulator's three observer counters, compared and printed as one value so that
// a failed expectation shows them together.
struct Observers {
  std::uint64_t created, destroyed, alive;
  bool operator==(const Observers&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Observers& o) {
  return out << "{created " << o.created << ", destroyed " << o.destroyed << ", alive " << o.alive
             << "}";
}
Observers observers() {
  return {corvane_sim_observers_created(), corvane_sim_observers_destroyed(),
          corvane_sim_observers_alive()};
}

// Fills every slot whatever the count, so a count past the capacity changes only the count field
// and never the loop. Slot i holds 1000 + 3 * i, for example 1006 in slot 2, which makes a shifted
// or swapped handle visible.
corvane_smi_device_handles_t handles(std::uint32_t count) {
  corvane_smi_device_handles_t record{};
  record.count = count;
  for (std::uint32_t i = 0; i < CORVANE_SMI_MAX_DEVICES; ++i) record.handles[i] = 1000 + 3 * i;
  return record;
}

using Lifecycle = Simulated;

TEST_F(Lifecycle, InitMapsTheStatus) {
  // Forced after the fixture's own init() has succeeded, so only the call below fails.
  ASSERT_EQ(corvane_sim_force_status("corvane_smi_init", 9), 0);
  const auto result = init();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SmiError::IncompatibleDriver);
}

TEST_F(Lifecycle, DriverInfoKeepsTheRecord) {
  corvane_smi_version_info_t record{};
  record.major = 1;
  record.minor = 10;
  record.patch = 2;
  // The rest of the field is still zero from the initialiser, which ends the text after "abc".
  std::memcpy(record.metadata, "abc", 3);
  craft("corvane_smi_get_driver_info", record);
  const auto version = driver_info();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version.value().to_string(), "1.10.2+abc");
  // The whole record must be kept byte for byte, not only the fields that were decoded.
  EXPECT_EQ(std::memcmp(version.value().bytes().data(), &record, sizeof record), 0);
}

TEST_F(Lifecycle, DriverInfoErrorDecodesNothing) {
  ASSERT_EQ(corvane_sim_force_status("corvane_smi_get_driver_info", 14), 0);
  const auto version = driver_info();
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error(), SmiError::Uninitialized);
}

TEST_F(Lifecycle, DevicesShareOneObserverUntilTheLastGoes) {
  // The qualified name is needed because the variable being declared already hides the fixture's
  // function.
  auto devices = Simulated::devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(observers(), (Observers{1, 0, 1}));
  EXPECT_EQ(devices[0].observer().handle(), devices[1].observer().handle());
  EXPECT_EQ(devices[0].handle(), corvane_sim_device_handle(0));
  EXPECT_EQ(devices[1].handle(), corvane_sim_device_handle(1));
  // One owner goes and the other remains, so the observer must still be alive.
  devices.erase(devices.begin());
  EXPECT_EQ(observers(), (Observers{1, 0, 1}));
  devices.clear();
  EXPECT_EQ(observers(), (Observers{1, 1, 0}));
}

TEST_F(Lifecycle, NoDevicesCreatesAndDestroysTheObserverInOneCall) {
  set_devices("0");
  EXPECT_TRUE(Simulated::devices().empty());
  // The observer is created before the handles are fetched, so even an empty host uses one. With
  // no device to hold it, it is gone when the call returns.
  EXPECT_EQ(observers(), (Observers{1, 1, 0}));
}

TEST_F(Lifecycle, SixtyFourHandlesInOrder) {
  craft("corvane_smi_get_device_handles", handles(64));
  const auto devices = Simulated::devices();
  ASSERT_EQ(devices.size(), 64u);
  for (std::uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(devices[i].handle(), 1000 + 3 * i);
    EXPECT_EQ(devices[i].observer().handle(), devices[0].observer().handle());
  }
  // The 64 devices are the only owners; the enumeration itself leaves no reference behind.
  EXPECT_EQ(devices[0].observer().use_count(), 64);
  EXPECT_EQ(observers(), (Observers{1, 0, 1}));
}

TEST_F(Lifecycle, CountPastCapacityIsFatalAndDestroysTheObserverOnce) {
  for (std::uint32_t count : {65u, 0xFFFFFFFFu}) {
    // Each count starts from a reset simulator, so the expected counters are 1, 1, 0 again and not
    // 2, 2, 0.
    corvane_sim_reset();
    ASSERT_TRUE(init().ok());
    craft("corvane_smi_get_device_handles", handles(count));
    // Both counts give the same message, because it names the first index past the capacity and
    // not the count.
    EXPECT_FATAL(static_cast<void>(list_devices()),
                 "index out of range: index 64 in a list of capacity 64");
    EXPECT_EQ(observers(), (Observers{1, 1, 0})) << "count " << count;
  }
}

TEST_F(Lifecycle, TwoEnumerationsHaveTwoObservers) {
  auto first = Simulated::devices();
  auto second = Simulated::devices();
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(first[0].handle(), second[0].handle());
  EXPECT_NE(first[0].observer().handle(), second[0].observer().handle());
  EXPECT_EQ(observers(), (Observers{2, 0, 2}));
  const void* survivor = second[0].observer().handle();
  first.clear();
  EXPECT_EQ(observers(), (Observers{2, 1, 1}));
  // The survivor is still the one the library knows.
  EXPECT_TRUE(second[0].core_utilization().ok());
  // The query hands its device's observer to the library, so the last one seen must belong to the
  // second enumeration.
  EXPECT_EQ(corvane_sim_last_observer(), survivor);
}

TEST_F(Lifecycle, CreateObserverFailureCreatesNothing) {
  ASSERT_EQ(corvane_sim_force_status("corvane_smi_create_observer", 5), 0);
  const auto result = list_devices();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SmiError::DeviceBusy);
  // Creation comes first, so its failure must leave both the handle query and the destroy call
  // unmade.
  EXPECT_EQ(corvane_sim_calls("corvane_smi_get_device_handles"), 0);
  EXPECT_EQ(corvane_sim_calls("corvane_smi_destroy_observer"), 0);
  EXPECT_EQ(observers(), (Observers{0, 0, 0}));
}

TEST_F(Lifecycle, HandlesFailureDestroysTheObserverBeforeReturning) {
  ASSERT_EQ(corvane_sim_force_status("corvane_smi_get_device_handles", 7), 0);
  const auto result = list_devices();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SmiError::PermissionDenied);
  // The observer already exists when the handle query fails, so it must be destroyed although no
  // device was ever returned to own it.
  EXPECT_EQ(corvane_sim_calls("corvane_smi_destroy_observer"), 1);
  EXPECT_EQ(observers(), (Observers{1, 1, 0}));
}

TEST_F(Lifecycle, BrokenHandlesStatusIsFatalAndDestroysTheObserver) {
  // 17 is past the last known status, so it ends in an exception instead of an error result, and
  // the observer must be released during unwinding as well.
  ASSERT_EQ(corvane_sim_force_status("corvane_smi_get_device_handles", 17), 0);
  EXPECT_FATAL(static_cast<void>(list_devices()), "unknown error code");
  EXPECT_EQ(observers(), (Observers{1, 1, 0}));
}

TEST_F(Lifecycle, DevicesReleasedOnManyThreadsDestroyTheObserverOnce) {
  craft("corvane_smi_get_device_handles", handles(64));
  for (int round = 0; round < 50; ++round) {
    auto devices = Simulated::devices();
    ASSERT_EQ(devices.size(), 64u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      std::vector<Device> share;
      // Thread t takes every eighth device from t on: thread 3 gets 3, 11, 19 and so on up to 59,
      // eight in all.
      for (int i = t; i < 64; i += 8)
        share.push_back(std::move(devices[static_cast<std::size_t>(i)]));
      // The lambda is mutable because clear() changes the captured vector. Clearing inside the
      // thread makes the releases of one observer overlap.
      threads.emplace_back([share = std::move(share)]() mutable { share.clear(); });
    }
    for (auto& thread : threads) thread.join();
  }
  // One observer per round, each destroyed exactly once.
  EXPECT_EQ(observers(), (Observers{50, 50, 0}));
}

TEST_F(Lifecycle, UtilizationQueriesInParallelShareTheObserver) {
  auto devices = Simulated::devices();
  ASSERT_EQ(devices.size(), 2u);
  const void* observer = devices[0].observer().handle();
  constexpr int kCalls = 20000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const Device& device : devices) {
    threads.emplace_back([&device, &failures] {
      for (int i = 0; i < kCalls; ++i) {
        const auto result = device.core_utilization();
        // The list length is checked too, so a successful status with an incomplete record still
        // counts as a failure.
        if (!result.ok() || result.value().pe_utilization().size() != 8) ++failures;
      }
    });
  }
  // The threads refer to the local devices and counter, so they must end before these are read or
  // destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Two threads of 20000 calls each must add up to 40000 uses of the one observer.
  EXPECT_EQ(corvane_sim_observer_uses(observer), 2u * kCalls);
}

}  // namespace
}  // namespace corvane_smi::testing
