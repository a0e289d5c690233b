// Device queries against crafted records: what is decoded, when, and what is fatal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "sim_fixture.hpp"

namespace corvane_smi::testing {
namespace {

// Keeps the first enumerated device for the tests. It is held by pointer because it can exist only
// after the library is initialised and must go before the simulator is reset.
class Queries : public Simulated {
 protected:
  void SetUp() override {
    Simulated::SetUp();
    auto all = Simulated::devices();
    // Stops the setup before all[0] is read from an empty list.
    ASSERT_FALSE(all.empty());
    // The other devices go with the local vector when SetUp ends, which leaves this one to keep
    // the shared observer alive.
    device_ = std::make_unique<Device>(std::move(all[0]));
  }
  void TearDown() override {
    // Released before the base class resets the simulator, so that the observer is destroyed while
    // the simulator still knows it.
    device_.reset();
    Simulated::TearDown();
  }
  const Device& device() const { return *device_; }

 private:
  std::unique_ptr<Device> device_;
};

TEST_F(Queries, DeviceInfoFieldsAsWritten) {
  corvane_smi_device_info_t record{};
  record.index = 7;
  record.arch = 2;
  record.core_num = 8;
  record.numa_node = 0xFFFFFFFF;
  std::memcpy(record.name, "NPU", 3);
  std::memset(record.serial, 'S', sizeof record.serial);  // no NUL: all 96 bytes
  // The byte FF never occurs in UTF-8, so it must come out as the replacement character, EF BF BD,
  // with the letters on both sides kept.
  std::memcpy(record.uuid, "u\xFFu", 3);
  record.major = 0xFFFF;
  record.minor = 3;
  // The last member is the metadata. It is empty here, which leaves a bare plus sign in the text,
  // and holds one letter in the next record.
  record.firmware_version = {1, 2, 3, {}};
  record.tolm_version = {4, 5, 6, {'t'}};
  craft("corvane_smi_get_device_info", record);

  const auto result = device().device_info();
  ASSERT_TRUE(result.ok());
  const DeviceInfo& info = result.value();
  EXPECT_EQ(info.index(), 7u);
  EXPECT_EQ(info.arch(), Arch::KivoMax);
  EXPECT_EQ(info.numa_node(), 4294967295u);
  EXPECT_EQ(info.name().view(), "NPU");
  EXPECT_EQ(info.serial().view(), std::string(96, 'S'));
  EXPECT_EQ(info.uuid().view(), "u\xEF\xBF\xBDu");
  EXPECT_EQ(info.bdf().view(), "");
  EXPECT_EQ(info.major(), 65535);
  EXPECT_EQ(info.minor(), 3);
  EXPECT_EQ(info.firmware_version().to_string(), "1.2.3+");
  EXPECT_EQ(info.tolm_version().to_string(), "4.5.6+t");
}

TEST_F(Queries, UnknownArchFailsOnlyInItsAccessor) {
  corvane_smi_device_info_t record{};
  // 4 is no arch code, yet the query must succeed: the code is decoded in arch(), so the other
  // fields of the record stay readable.
  record.arch = 4;
  record.index = 1;
  craft("corvane_smi_get_device_info", record);
  const auto result = device().device_info();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().index(), 1u);
  EXPECT_FATAL(result.value().arch(), "unknown arch");
}

TEST_F(Queries, DeviceFilesCountsAndRanges) {
  corvane_smi_device_files_t record{};
  record.count = 3;
  // An entry is a first core, a last core and a path, with the last core included. So 4 to 7 is
  // four cores, 5 to 5 is one, and 6 to 2 is none because it ends before it starts.
  record.entries[0] = {4, 7, "/dev/a"};
  record.entries[1] = {5, 5, "/dev/b"};
  record.entries[2] = {6, 2, "/dev/c"};
  craft("corvane_smi_get_device_files", record);
  const auto result = device().device_files();
  ASSERT_TRUE(result.ok());
  const auto files = result.value().files();
  ASSERT_EQ(files.size(), 3u);
  // Walks the range by size() and operator[], so the expected lists check both.
  const auto cores = [](const DeviceFile& f) {
    std::vector<std::uint32_t> out;
    const CoreRange range = f.cores();
    for (std::size_t i = 0; i < range.size(); ++i) out.push_back(range[i]);
    return out;
  };
  EXPECT_EQ(cores(files[0]), (std::vector<std::uint32_t>{4, 5, 6, 7}));
  EXPECT_EQ(cores(files[1]), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(cores(files[2]), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(files[1].path().view(), "/dev/b");
}

TEST_F(Queries, DeviceFilesCapacity) {
  corvane_smi_device_files_t record{};
  // Zero and 64 are the two ends of the accepted counts. The entries can stay zeroed, since only
  // the length of the list is compared.
  for (std::uint32_t count : {0u, 64u}) {
    record.count = count;
    craft("corvane_smi_get_device_files", record);
    const auto result = device().device_files();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().files().size(), count);
  }
  record.count = 65;
  craft("corvane_smi_get_device_files", record);
  // Here the query itself is fatal, unlike core status and telemetry, where a count past the
  // capacity shows only when the list is asked for.
  EXPECT_FATAL(static_cast<void>(device().device_files()),
               "index out of range: index 64 in a list of capacity 64");
}

TEST_F(Queries, HugeCoreRangeIsFatalNotAnAllocation) {
  corvane_smi_device_files_t record{};
  record.count = 1;
  // Cores 0 to 4294967295 are 2^32 cores, and in 32 bits last - first + 1 would wrap to 0. The
  // query succeeds and cores() refuses the range.
  record.entries[0] = {0, 0xFFFFFFFF, "/dev/all"};
  craft("corvane_smi_get_device_files", record);
  const auto result = device().device_files();
  ASSERT_TRUE(result.ok());
  EXPECT_FATAL(result.value().files()[0].cores(), "core range too long: cores 0 to 4294967295");
}

TEST_F(Queries, PeStatusDecodedOnlyWhenAsked) {
  corvane_smi_core_status_t record{};
  record.count = 2;
  // An entry is a core and a status code. Code 1 is known and 2 is not, so the second entry must
  // still be counted and give its core before its status is asked for.
  record.entries[0] = {3, 1};
  record.entries[1] = {9, 2};
  craft("corvane_smi_get_device_core_status", record);
  const auto result = device().core_status();
  ASSERT_TRUE(result.ok());
  const auto entries = result.value().pe_status();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status(), CoreStatus::Occupied);
  EXPECT_EQ(entries[1].core(), 9u);
  EXPECT_FATAL(entries[1].status(), "unknown core status");

  // 128 entries fill the list exactly. With 129 the query still succeeds, and pe_status() is fatal
  // at index 128.
  record.count = 128;
  craft("corvane_smi_get_device_core_status", record);
  EXPECT_EQ(device().core_status().value().pe_status().size(), 128u);
  record.count = 129;
  craft("corvane_smi_get_device_core_status", record);
  const auto too_many = device().core_status();
  ASSERT_TRUE(too_many.ok());
  EXPECT_FATAL(too_many.value().pe_status(),
               "index out of range: index 128 in a list of capacity 128");
}

TEST_F(Queries, LinkTypeDecodedAtOnce) {
  // The known codes have gaps, so a range check would not be enough: 40, tried further down, lies
  // between valid codes and must be refused.
  const std::pair<std::uint32_t, LinkType> known[] = {{0, LinkType::Unknown},
                                                      {10, LinkType::Interconnect},
                                                      {20, LinkType::Cpu},
                                                      {30, LinkType::Bridge},
                                                      {70, LinkType::Noc}};
  for (const auto& [code, type] : known) {
    craft("corvane_smi_get_device_to_device_link_type", code);
    const auto result = device().device_to_device_link_type(device());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), type);
  }
  // The device was passed as its own peer, so both recorded handles are its own.
  EXPECT_EQ(corvane_sim_last_handle(), device().handle());
  EXPECT_EQ(corvane_sim_last_peer_handle(), device().handle());
  craft("corvane_smi_get_device_to_device_link_type", std::uint32_t{40});
  EXPECT_FATAL(static_cast<void>(device().device_to_device_link_type(device())),
               "unknown linktype");
  // A failing status never reaches the decoder.
  ASSERT_EQ(corvane_sim_force_status("corvane_smi_get_device_to_device_link_type", 4), 0);
  // The crafted 40 is still in place and would be fatal if decoded, so getting an error back shows
  // that the status is checked first.
  EXPECT_EQ(device().device_to_device_link_type(device()).error(), SmiError::DeviceNotFound);
}

TEST_F(Queries, GovernorProfile) {
  // 2 and 0xFFFFFFFF are no profile codes. They read as Performance, where an unknown arch, link
  // type or core status would be fatal.
  for (const auto& [code, profile] :
       {std::pair{0u, GovernorProfile::Performance}, std::pair{1u, GovernorProfile::PowerSave},
        std::pair{2u, GovernorProfile::Performance},
        std::pair{0xFFFFFFFFu, GovernorProfile::Performance}}) {
    craft("corvane_smi_get_governor_profile", code);
    EXPECT_EQ(device().governor_profile().value(), profile) << code;
  }
  // Removes the crafted output. Otherwise the last read would return the crafted code again and
  // not the profile that was just set.
  corvane_sim_set_output("corvane_smi_get_governor_profile", nullptr, 0);
  ASSERT_TRUE(device().set_governor_profile(GovernorProfile::PowerSave).ok());
  EXPECT_EQ(corvane_sim_last_profile(), 1u);
  EXPECT_EQ(device().governor_profile().value(), GovernorProfile::PowerSave);
}

TEST_F(Queries, BooleansAreAnyNonZeroByte) {
  // 2 and 0xFF would fail a comparison with 1, so the byte must be tested against zero. The loop
  // variable is one byte wide, which makes the crafted record one byte long.
  for (std::uint8_t byte : {0, 1, 2, 0xFF}) {
    craft("corvane_smi_get_device_liveness", byte);
    craft("corvane_smi_get_p2p_accessible", byte);
    EXPECT_EQ(device().liveness().value(), byte != 0);
    EXPECT_EQ(device().p2p_accessible(device()).value(), byte != 0);
  }
}

TEST_F(Queries, TelemetryCountsAndValues) {
  corvane_smi_core_utilization_t utilization{};
  utilization.count = 64;
  // Fills the last slot of a full list, so a reader that stops early is noticed. The NaN must pass
  // through unchanged.
  utilization.entries[63] = {63, 250, std::nan("")};
  utilization.entries[0] = {0, 1000, 12.345};
  craft("corvane_smi_get_core_utilization", utilization);
  const auto result = device().core_utilization();
  ASSERT_TRUE(result.ok());
  const auto entries = result.value().pe_utilization();
  ASSERT_EQ(entries.size(), 64u);
  EXPECT_EQ(entries[0].pe_usage_percentage(), 12.345);
  // NaN is not equal to itself, so EXPECT_EQ could not check this value.
  EXPECT_TRUE(std::isnan(entries[63].pe_usage_percentage()));
  EXPECT_EQ(entries[63].time_window_mill(), 250u);
  EXPECT_EQ(corvane_sim_last_observer(), device().observer().handle());

  // One entry too many: the query succeeds and the list accessor is fatal. The core frequency
  // below follows the same rule.
  utilization.count = 65;
  craft("corvane_smi_get_core_utilization", utilization);
  const auto too_many = device().core_utilization();
  ASSERT_TRUE(too_many.ok());
  EXPECT_FATAL(too_many.value().pe_utilization(),
               "index out of range: index 64 in a list of capacity 64");

  corvane_smi_core_frequency_t frequency{};
  frequency.count = 65;
  craft("corvane_smi_get_core_frequency", frequency);
  EXPECT_FATAL(device().core_frequency().value().pe_frequency(),
               "index out of range: index 64 in a list of capacity 64");
}

TEST_F(Queries, PerformanceCounterTimestamps) {
  corvane_smi_device_performance_counter_t record{};
  record.count = 3;
  // An entry starts with a timestamp in seconds, a core and a cycle count. The greatest unsigned
  // 64-bit value must survive as a cycle count, although it could not be a timestamp.
  record.entries[0] = {60, 1, std::numeric_limits<std::uint64_t>::max(), 5};
  // 2^63 - 1 seconds is the most a signed 64-bit count can hold, so it decodes. The next entry has
  // one second more, which is fatal, but only in timestamp().
  record.entries[1] = {(1ull << 63) - 1, 2, 0, 0};
  record.entries[2] = {1ull << 63, 3, 0, 0};
  craft("corvane_smi_get_device_performance_counter", record);
  const auto result = device().device_performance_counter();
  ASSERT_TRUE(result.ok());
  const auto counters = result.value().pe_performance_counters();
  EXPECT_EQ(counters[0].timestamp().time_since_epoch().count(), 60);
  EXPECT_EQ(counters[0].cycle_count(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(counters[1].timestamp().time_since_epoch().count(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_FATAL(counters[2].timestamp(),
               "timestamp overflow: 9223372036854775808 seconds since the epoch cannot be "
               "represented");
  // The same entry's core stays readable, since each field is decoded by its own accessor.
  EXPECT_EQ(counters[2].core(), 3u);
}

TEST_F(Queries, ScalarsAsWritten) {
  // The argument's type sets the size of the crafted record, so the literal has to be a double.
  craft("corvane_smi_get_device_power_consumption", 12.5);
  craft("corvane_smi_get_memory_frequency", std::uint32_t{0xFFFFFFFF});
  // Infinity and a negative temperature must come back as written, with no clamping or rejection.
  corvane_smi_device_temperature_t temperature{std::numeric_limits<double>::infinity(), -3.25};
  craft("corvane_smi_get_device_temperature", temperature);
  EXPECT_EQ(device().power_consumption().value(), 12.5);
  EXPECT_EQ(device().memory_frequency().value().frequency(), 4294967295u);
  EXPECT_EQ(device().device_temperature().value().soc_peak(),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(device().device_temperature().value().ambient(), -3.25);
}

// Every query: buffers arrive zero-filled, statuses map to kinds, broken statuses are fatal.
struct Query {
  // The full native name, which also selects the function in the simulator when a status is forced
  // or a buffer is examined.
  const char* function;
  std::function<bool(const Device&)> run;  // false when the result is an error
  std::function<SmiError(const Device&)> error;
};

// Hides the result type, which differs from query to query, behind two plain signatures so that
// all of them fit in one list. Both closures make a native call of their own, so using run and
// then error calls the library twice.
template <class F>
Query query(const char* function, F f) {
  return {function, [f](const Device& d) { return f(d).ok(); },
          [f](const Device& d) { return f(d).error(); }};
}

// A native function about a card must have an entry here, or the QueryList test fails. Queries
// that take a peer get the device itself, so one device is enough.
std::vector<Query> all_queries() {
  return {
      query("corvane_smi_get_device_info", [](const Device& d) { return d.device_info(); }),
      query("corvane_smi_get_device_files", [](const Device& d) { return d.device_files(); }),
      query("corvane_smi_get_device_core_status", [](const Device& d) { return d.core_status(); }),
      query("corvane_smi_get_device_liveness", [](const Device& d) { return d.liveness(); }),
      query("corvane_smi_get_device_to_device_link_type",
            [](const Device& d) { return d.device_to_device_link_type(d); }),
      query("corvane_smi_get_p2p_accessible", [](const Device& d) { return d.p2p_accessible(d); }),
      query("corvane_smi_get_governor_profile",
            [](const Device& d) { return d.governor_profile(); }),
      query("corvane_smi_set_governor_profile",
            [](const Device& d) { return d.set_governor_profile(GovernorProfile::Performance); }),
      query("corvane_smi_get_core_frequency", [](const Device& d) { return d.core_frequency(); }),
      query("corvane_smi_get_memory_frequency",
            [](const Device& d) { return d.memory_frequency(); }),
      query("corvane_smi_get_core_utilization",
            [](const Device& d) { return d.core_utilization(); }),
      query("corvane_smi_get_device_performance_counter",
            [](const Device& d) { return d.device_performance_counter(); }),
      query("corvane_smi_get_device_power_consumption",
            [](const Device& d) { return d.power_consumption(); }),
      query("corvane_smi_get_device_temperature",
            [](const Device& d) { return d.device_temperature(); }),
  };
}

TEST(QueryList, HasEveryFunctionAboutACard) {
  std::set<std::string> listed, queried;
// Expanded once per function in the native list, using only its name and subject. Functions with
// the subject host are left out, because the queries here all need a device.
#define CORVANE_LISTED(name, subject, method, output, parameters, arguments) \
  if (std::string_view(#subject) != "host") listed.insert("corvane_smi_" #name);
  CORVANE_SMI_FUNCTIONS(CORVANE_LISTED)
#undef CORVANE_LISTED
  for (const Query& q : all_queries()) queried.insert(q.function);
  // Comparing the sets catches a missing query as well as one the native list does not have. A
  // query listed twice would go unnoticed.
  EXPECT_EQ(queried, listed);
}

TEST_F(Queries, EveryQueryZeroFillsItsBuffer) {
  // Switched on before the first query, so that each buffer is examined as it arrives.
  corvane_sim_track_zero_fill(1);
  for (const Query& q : all_queries()) {
    EXPECT_TRUE(q.run(device())) << q.function;
    // A function without an output has no buffer to examine, but its call must still succeed.
    if (corvane_sim_output_size(q.function) > 0) {
      EXPECT_EQ(corvane_sim_output_was_zeroed(q.function), 1) << q.function;
    }
  }
}

TEST_F(Queries, EveryQueryMapsStatuses) {
  for (const Query& q : all_queries()) {
    for (std::uint32_t status : {4u, 13u, 16u}) {
      ASSERT_EQ(corvane_sim_force_status(q.function, status), 0);
      EXPECT_FALSE(q.run(device())) << q.function;
      // Kinds count from 0 and statuses from 1, so status 4 is kind 3, DeviceNotFound.
      EXPECT_EQ(q.error(device()), static_cast<SmiError>(status - 1)) << q.function;
    }
    ASSERT_EQ(corvane_sim_force_status(q.function, 17), 0);
    EXPECT_FATAL(q.run(device()), "unknown error code");
    // Ends the forced 17, so that this function is back to success once its turn is over.
    ASSERT_EQ(corvane_sim_force_status(q.function, 0), 0);
  }
}

}  // namespace
}  // namespace corvane_smi::testing
