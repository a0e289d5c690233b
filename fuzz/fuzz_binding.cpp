// Fuzzes the binding layer through the fuzzing double: every operation, every accessor of every
// result, each checked against the bytes the double wrote. An operation may give a value, an
// SmiError or a FatalError, and only where the record calls for it; anything else aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_smi/lib.hpp"
#include "fuzz_double.hpp"

namespace {

namespace smi = corvane_smi;
using fuzz_double::Fn;
using Bytes = std::span<const std::byte>;

// The codes of the native header's enumerations that the binding decodes strictly.
#define FUZZ_CODE(name, code) code,
constexpr std::uint32_t kArches[] = {CORVANE_SMI_ARCHES(FUZZ_CODE)};
constexpr std::uint32_t kLinkCodes[] = {CORVANE_SMI_LINK_TYPES(FUZZ_CODE)};
constexpr std::uint32_t kCoreStates[] = {CORVANE_SMI_CORE_STATES(FUZZ_CODE)};
#undef FUZZ_CODE

// Peers queried for link type and P2P access, from the first devices of the enumeration.
constexpr std::size_t kPairedDevices = 4;

// Reports the failed condition and aborts rather than throwing, so that no catch block of the
// harness can swallow it.
[[noreturn]] void wrong(const char* what, int line) {
  fuzz_double::restore_stderr();
  std::fprintf(stderr, "fuzz_binding: line %d: expected %s\n", line, what);
  std::fflush(stderr);
  std::abort();
}
// Evaluates its condition exactly once in every build, unlike assert. The do/while makes it a
// single statement, usable after an unbraced if or for.
#define EXPECT(cond)                     \
  do {                                   \
    if (!(cond)) wrong(#cond, __LINE__); \
  } while (0)

// Reads a field in the machine's byte order. It copies because `raw + offset` need not be aligned
// for T, and stops the run rather than read past the record.
template <class T>
T load(Bytes raw, std::size_t offset) {
  T value;
  EXPECT(offset + sizeof value <= raw.size());
  std::memcpy(&value, raw.data() + offset, sizeof value);
  return value;
}

// Runs `body`; it must throw FatalError exactly when `fatal` holds. Returns whether it ran through.
template <class Body>
bool expect_fatal(bool fatal, Body&& body) {
  // Only FatalError is caught; any other exception leaves the harness. A failed EXPECT inside
  // `body` aborts, so it cannot pass for the expected throw.
  try {
    body();
  } catch (const smi::FatalError& error) {
    EXPECT(fatal);
    EXPECT(error.what() != nullptr && *error.what() != '\0');
    return false;
  }
  EXPECT(!fatal);
  return true;
}

// The reference, and any Bytes made from its output, hold only until the same native function is
// called again. Take what is needed before the next such call.
const fuzz_double::LastCall& called(Fn fn) {
  const auto& call = fuzz_double::last(fn);
  EXPECT(call.called);
  return call;
}

// Status 0 is success and 1 to kSmiErrorKinds are ordinary errors. With sixteen kinds, 16 is still
// an SmiError and 17 is fatal.
bool status_is_fatal(std::uint32_t status) { return status > smi::kSmiErrorKinds; }

// A result agrees with the status of the native call behind it. True when it holds a value.
template <class Result>
bool agrees(const Result& result, std::uint32_t status) {
  if (status == 0) {
    EXPECT(result.ok());
    return true;
  }
  EXPECT(!result.ok());
  // The error enumeration starts at 0 while native error statuses start at 1, so status 1 must
  // arrive as the enumerator with value 0.
  EXPECT(static_cast<std::uint32_t>(result.error()) + 1 == status);
  EXPECT(!smi::message(result.error()).empty());
  std::ostringstream text;
  text << result.error();
  EXPECT(text.str() == smi::message(result.error()));
  return false;
}

// The record must be the native buffer unchanged, in size and in content, padding included.
template <class Record>
void same_bytes(const Record& record, Bytes raw) {
  EXPECT(raw.size() == Record::kSize);
  EXPECT(std::memcmp(record.bytes().data(), raw.data(), Record::kSize) == 0);
}

// Text is valid when its valid prefix is all of it, which also holds for the empty string.
bool valid_utf8(std::string_view s) { return smi::valid_utf8_prefix(s) == s.size(); }

// A decoded text field: the bytes before the first NUL, repaired only where they are not UTF-8.
void check_text(const smi::Text& text, Bytes field) {
  const char* begin = reinterpret_cast<const char*>(field.data());
  // Without a NUL, std::find returns the end and the whole field is the text.
  const std::size_t length = std::find(begin, begin + field.size(), '\0') - begin;
  const std::string_view raw(begin, length);
  const std::string_view view = text.view();
  EXPECT(valid_utf8(view));
  EXPECT(text.str() == view);
  EXPECT(text == view);
  if (valid_utf8(raw)) {
    EXPECT(view == raw);
  } else {
    // Each invalid byte becomes at most one three-byte U+FFFD.
    EXPECT(view.size() <= 3 * raw.size());
    // Invalid input has to leave a visible replacement character, so bytes cannot be dropped
    // silently, and the outcome must match repair_utf8() called directly.
    EXPECT(view.find("\xEF\xBF\xBD") != std::string_view::npos);
    EXPECT(smi::repair_utf8(raw) == view);
  }
}

// The record is three 32-bit numbers at 0, 4 and 8, then 96 bytes of metadata at 12: 108 bytes in
// all.
void check_version(const smi::VersionInfo& version, Bytes raw) {
  same_bytes(version, raw);
  EXPECT(version.major() == load<std::uint32_t>(raw, 0));
  EXPECT(version.minor() == load<std::uint32_t>(raw, 4));
  EXPECT(version.patch() == load<std::uint32_t>(raw, 8));
  const smi::Text metadata = version.metadata();
  check_text(metadata, raw.subspan(12, 96));
  // Numbers 1, 2, 3 with metadata "abc" give "1.2.3+abc". The plus sign stays when the metadata is
  // empty: "1.2.3+".
  const std::string expected = std::to_string(version.major()) + "." +
                               std::to_string(version.minor()) + "." +
                               std::to_string(version.patch()) + "+" + metadata.str();
  EXPECT(version.to_string() == expected);
  std::ostringstream out;
  out << version;
  EXPECT(out.str() == expected);
}

// Four 32-bit fields end at 16, four 96-byte texts at 400, two 16-bit numbers at 404, and the two
// 108-byte versions at 512 and 620.
void check_device_info(const smi::DeviceInfo& info, Bytes raw) {
  same_bytes(info, raw);
  EXPECT(info.index() == load<std::uint32_t>(raw, 0));
  const auto arch = load<std::uint32_t>(raw, 4);
  // The architecture is decoded when asked for, so an unknown code makes arch() alone throw; every
  // other field must still be readable.
  expect_fatal(std::ranges::count(kArches, arch) == 0,
               [&] { EXPECT(static_cast<std::uint32_t>(info.arch()) == arch); });
  EXPECT(info.core_num() == load<std::uint32_t>(raw, 8));
  EXPECT(info.numa_node() == load<std::uint32_t>(raw, 12));
  check_text(info.name(), raw.subspan(16, 96));
  check_text(info.serial(), raw.subspan(112, 96));
  check_text(info.uuid(), raw.subspan(208, 96));
  check_text(info.bdf(), raw.subspan(304, 96));
  EXPECT(info.major() == load<std::uint16_t>(raw, 400));
  EXPECT(info.minor() == load<std::uint16_t>(raw, 402));
  check_version(info.firmware_version(), raw.subspan(404, 108));
  check_version(info.tolm_version(), raw.subspan(512, 108));
}

// The entries of a list record, reached by index and by iteration; `check(entry, raw)` for each.
template <class Entries, class Check>
void check_entries(const Entries& entries, Bytes raw, std::size_t first, std::size_t entry_size,
                   Check&& check) {
  // The caller must already have ruled out a count past the capacity, because subspan() does not
  // check its bounds and the offsets below grow with the count.
  const auto count = load<std::uint32_t>(raw, 0);
  EXPECT(entries.size() == count);
  EXPECT(entries.empty() == (count == 0));
  std::size_t i = 0;
  for (const auto& entry : entries) {
    // Checked before the entry is touched, so an iterator that runs too far is caught before it
    // leads outside the record.
    EXPECT(i < count);
    check(entry, raw.subspan(first + i * entry_size, entry_size));
    ++i;
  }
  EXPECT(i == count);
  for (i = 0; i < entries.size(); ++i) {
    same_bytes(entries[i], raw.subspan(first + i * entry_size, entry_size));
  }
}

// `last` is inclusive: 4 and 7 make the four cores 4, 5, 6, 7. A `last` below `first` means no
// cores rather than an error.
void check_core_range(const smi::CoreRange& cores, std::uint32_t first, std::uint32_t last) {
  EXPECT(cores.first() == first);
  if (last < first) {
    EXPECT(cores.size() == 0);
    return;
  }
  // Computed in 64 bits, since the full 32-bit range from 0 holds 2^32 cores and would wrap to 0.
  EXPECT(cores.size() == std::uint64_t{last} - first + 1);
  for (std::size_t i = 0; i < cores.size(); ++i) EXPECT(cores[i] == first + i);
}

void check_device_files(const smi::DeviceFiles& files, Bytes raw) {
  same_bytes(files, raw);
  // The query already refused a count past the capacity.
  EXPECT(load<std::uint32_t>(raw, 0) <= smi::DeviceFiles::kCapacity);
  // Entries follow the 4-byte count directly. Each has two 32-bit core numbers and a 256-byte
  // path, so entry i starts at 4 + 264 * i.
  check_entries(files.files(), raw, 4, 264, [](const smi::DeviceFile& file, Bytes entry) {
    same_bytes(file, entry);
    const auto first = load<std::uint32_t>(entry, 0);
    const auto end = load<std::uint32_t>(entry, 4);
    // The longest range accepted has 65536 cores: 0 to 65535 passes and 0 to 65536 is fatal. The
    // path is checked in either case, as it does not depend on the range.
    const bool too_long = end >= first && std::uint64_t{end} - first + 1 > 65536;
    expect_fatal(too_long, [&] { check_core_range(file.cores(), first, end); });
    check_text(file.path(), entry.subspan(8, 256));
  });
}

// For lists whose count is judged by the accessor and not by the query. The raw bytes must be
// available whatever the count; past the capacity, `body` has to throw when it asks for the
// entries, before any of them is compared.
template <class Record, class Body>
void check_list(const Record& record, Bytes raw, Body&& body) {
  same_bytes(record, raw);
  const auto count = load<std::uint32_t>(raw, 0);
  expect_fatal(count > Record::kCapacity, body);
}

void check_core_status(const smi::CoreStatuses& statuses, Bytes raw) {
  check_list(statuses, raw, [&] {
    check_entries(statuses.pe_status(), raw, 4, 8, [](const smi::PeStatus& pe, Bytes entry) {
      EXPECT(pe.core() == load<std::uint32_t>(entry, 0));
      const auto code = load<std::uint32_t>(entry, 4);
      // A bad state code spoils only its own entry's status(); the core number next to it, and the
      // other entries, must stay readable.
      expect_fatal(std::ranges::count(kCoreStates, code) == 0,
                   [&] { EXPECT(static_cast<std::uint32_t>(pe.status()) == code); });
    });
  });
}

void check_core_frequency(const smi::CoreFrequency& frequency, Bytes raw) {
  check_list(frequency, raw, [&] {
    check_entries(frequency.pe_frequency(), raw, 4, 8, [](const smi::PeFrequency& pe, Bytes entry) {
      EXPECT(pe.core() == load<std::uint32_t>(entry, 0));
      EXPECT(pe.frequency() == load<std::uint32_t>(entry, 4));
    });
  });
}

// Compares bit patterns, because == would reject a NaN that was passed on correctly and would
// accept 0.0 in place of -0.0.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_core_utilization(const smi::CoreUtilization& utilization, Bytes raw) {
  check_list(utilization, raw, [&] {
    // Entries that contain 8-byte values start at 8, not 4, leaving a gap after the count that
    // only same_bytes() covers.
    check_entries(utilization.pe_utilization(), raw, 8, 16,
                  [](const smi::PeUtilization& pe, Bytes entry) {
                    EXPECT(pe.core() == load<std::uint32_t>(entry, 0));
                    EXPECT(pe.time_window_mill() == load<std::uint32_t>(entry, 4));
                    EXPECT(same_double(pe.pe_usage_percentage(), load<double>(entry, 8)));
                  });
  });
}

void check_performance_counter(const smi::DevicePerformanceCounter& counter, Bytes raw) {
  check_list(counter, raw, [&] {
    check_entries(
        counter.pe_performance_counters(), raw, 8, 32,
        [](const smi::PePerformanceCounter& pe, Bytes entry) {
          const auto seconds = load<std::uint64_t>(entry, 0);
          const bool overflow =
              seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          expect_fatal(overflow, [&] {
            EXPECT(static_cast<std::uint64_t>(pe.timestamp().time_since_epoch().count()) ==
                   seconds);
          });
          EXPECT(pe.core() == load<std::uint32_t>(entry, 8));
          EXPECT(pe.cycle_count() == load<std::uint64_t>(entry, 16));
          EXPECT(pe.task_execution_cycle() == load<std::uint64_t>(entry, 24));
        });
  });
}

// Runs one query; a FatalError is allowed only for a broken status or when `fatal_value(raw)`
// says the record itself is broken. Returns the result when it holds a value.
template <class Query, class FatalValue>
auto query(Fn fn, Query&& run, FatalValue&& fatal_value)
    -> std::optional<std::remove_cvref_t<decltype(run().value())>> {
  try {
    auto result = run();
    const auto& call = called(fn);
    // The binding returned normally, so the status may not be a fatal one, and a value may not
    // come from a record that should have been refused.
    EXPECT(!status_is_fatal(call.status));
    if (!agrees(result, call.status)) return std::nullopt;
    EXPECT(!fatal_value(Bytes(call.output)));
    return std::move(result).value();
  } catch (const smi::FatalError&) {
    const auto& call = called(fn);
    // The record is consulted only for status 0; after a failure the buffer holds scribble, which
    // says nothing about what the binding should do.
    EXPECT(status_is_fatal(call.status) || (call.status == 0 && fatal_value(Bytes(call.output))));
    return std::nullopt;
  }
}

// For records the query itself never refuses. A bad field inside one, such as an unknown
// architecture, may surface only later, in its accessor.
template <class Query>
auto query(Fn fn, Query&& run) {
  return query(fn, std::forward<Query>(run), [](Bytes) { return false; });
}

template <class Run>
void query_void(Fn fn, Run&& run) {
  try {
    const smi::Result<void> result = run();
    const auto& call = called(fn);
    EXPECT(!status_is_fatal(call.status));
    agrees(result, call.status);
  } catch (const smi::FatalError&) {
    EXPECT(status_is_fatal(called(fn).status));
  }
}

bool link_code_known(std::uint32_t code) { return std::ranges::count(kLinkCodes, code) != 0; }

// Runs the device operations in a fixed order, which also fixes which input bytes answer which
// call. After a successful query the value is compared with the buffer recorded for that same
// call, so the comparison has to come before the function is called again.
void drive_device(const smi::Device& device, const std::vector<smi::Device>& peers) {
  if (auto info = query(Fn::get_device_info, [&] { return device.device_info(); })) {
    check_device_info(*info, Bytes(called(Fn::get_device_info).output));
  }
  // Here the query itself has to refuse a count above 64, unlike the lists handled by
  // check_list().
  auto files = query(
      Fn::get_device_files, [&] { return device.device_files(); },
      [](Bytes raw) { return load<std::uint32_t>(raw, 0) > 64; });
  if (files) check_device_files(*files, Bytes(called(Fn::get_device_files).output));
  if (auto status = query(Fn::get_device_core_status, [&] { return device.core_status(); })) {
    check_core_status(*status, Bytes(called(Fn::get_device_core_status).output));
  }
  if (auto alive = query(Fn::get_device_liveness, [&] { return device.liveness(); })) {
    // Any nonzero byte counts as alive, so an answer of 2 must read as true.
    EXPECT(*alive == (called(Fn::get_device_liveness).output[0] != std::byte{0}));
  }
  // The peers are the full device list, so a device among the first four is also paired with
  // itself.
  for (std::size_t p = 0; p < std::min(peers.size(), kPairedDevices); ++p) {
    const smi::Device& peer = peers[p];
    // An unknown link code is fatal in the query, because the result is the decoded value itself
    // and no accessor comes later.
    auto link = query(
        Fn::get_device_to_device_link_type, [&] { return device.device_to_device_link_type(peer); },
        [](Bytes raw) { return !link_code_known(load<std::uint32_t>(raw, 0)); });
    if (link) {
      EXPECT(static_cast<std::uint32_t>(*link) ==
             load<std::uint32_t>(called(Fn::get_device_to_device_link_type).output, 0));
    }
    if (auto p2p = query(Fn::get_p2p_accessible, [&] { return device.p2p_accessible(peer); })) {
      EXPECT(*p2p == (called(Fn::get_p2p_accessible).output[0] != std::byte{0}));
    }
  }
  if (auto profile = query(Fn::get_governor_profile, [&] { return device.governor_profile(); })) {
    const auto code = load<std::uint32_t>(called(Fn::get_governor_profile).output, 0);
    // This code is decoded leniently: everything except the power-save code, unknown values
    // included, must read as Performance.
    EXPECT(*profile == (code == CORVANE_SMI_GOVERNOR_POWER_SAVE
                            ? smi::GovernorProfile::PowerSave
                            : smi::GovernorProfile::Performance));
  }
  for (auto profile : {smi::GovernorProfile::Performance, smi::GovernorProfile::PowerSave}) {
    query_void(Fn::set_governor_profile, [&] { return device.set_governor_profile(profile); });
  }
  if (auto frequency = query(Fn::get_core_frequency, [&] { return device.core_frequency(); })) {
    check_core_frequency(*frequency, Bytes(called(Fn::get_core_frequency).output));
  }
  if (auto memory = query(Fn::get_memory_frequency, [&] { return device.memory_frequency(); })) {
    const Bytes raw(called(Fn::get_memory_frequency).output);
    same_bytes(*memory, raw);
    EXPECT(memory->frequency() == load<std::uint32_t>(raw, 0));
  }
  // The observer is supplied by the device, and the double aborts if it is no longer alive at this
  // point.
  if (auto utilization =
          query(Fn::get_core_utilization, [&] { return device.core_utilization(); })) {
    check_core_utilization(*utilization, Bytes(called(Fn::get_core_utilization).output));
  }
  if (auto counter = query(Fn::get_device_performance_counter,
                           [&] { return device.device_performance_counter(); })) {
    check_performance_counter(*counter, Bytes(called(Fn::get_device_performance_counter).output));
  }
  if (auto power =
          query(Fn::get_device_power_consumption, [&] { return device.power_consumption(); })) {
    EXPECT(same_double(*power, load<double>(called(Fn::get_device_power_consumption).output, 0)));
  }
  if (auto temperature =
          query(Fn::get_device_temperature, [&] { return device.device_temperature(); })) {
    const Bytes raw(called(Fn::get_device_temperature).output);
    same_bytes(*temperature, raw);
    EXPECT(same_double(temperature->soc_peak(), load<double>(raw, 0)));
    EXPECT(same_double(temperature->ambient(), load<double>(raw, 8)));
  }
}

void drive() {
  // A failed init does not end the run; the calls after it are exercised all the same.
  query_void(Fn::init, [] { return smi::init(); });
  if (auto driver = query(Fn::get_driver_info, [] { return smi::driver_info(); })) {
    check_version(*driver, Bytes(called(Fn::get_driver_info).output));
  }

  std::optional<std::vector<smi::Device>> devices;
  // Written out rather than passed to query(), because listing devices makes several native calls
  // and the outcome may come from either the observer's creation or the enumeration.
  try {
    auto result = smi::list_devices();
    const auto& created = called(Fn::create_observer);
    EXPECT(!status_is_fatal(created.status));
    if (created.status != 0) {
      agrees(result, created.status);
      EXPECT(fuzz_double::observers_alive() == 0);
      return;
    }
    const auto& handles = called(Fn::get_device_handles);
    EXPECT(!status_is_fatal(handles.status));
    if (!agrees(result, handles.status)) {
      // The enumeration's observer went with the failed enumeration.
      EXPECT(fuzz_double::observers_alive() == 0);
      return;
    }
    devices = std::move(result).value();
  } catch (const smi::FatalError&) {
    const auto& created = called(Fn::create_observer);
    // Read through last() and not called(), because a fatal status from the observer's creation
    // leaves the enumeration uncalled.
    const auto& handles = fuzz_double::last(Fn::get_device_handles);
    EXPECT(
        status_is_fatal(created.status) ||
        (handles.called && (status_is_fatal(handles.status) ||
                            (handles.status == 0 && load<std::uint32_t>(handles.output, 0) > 64))));
    EXPECT(fuzz_double::observers_alive() == 0);
    return;
  }

  const Bytes raw(called(Fn::get_device_handles).output);
  EXPECT(devices->size() == load<std::uint32_t>(raw, 0));
  // No device is left to hold the observer, so it must be gone already.
  if (devices->empty()) {
    EXPECT(fuzz_double::observers_alive() == 0);
    return;
  }
  EXPECT(fuzz_double::observers_alive() == 1);
  const smi::ObserverHandle observer = (*devices)[0].observer().handle();
  // Copied out of the recorded output, to confirm that the binding kept the observer value it was
  // given.
  std::uintptr_t created;
  std::memcpy(&created, called(Fn::create_observer).output.data(), sizeof created);
  EXPECT(reinterpret_cast<std::uintptr_t>(observer) == created);
  for (std::size_t i = 0; i < devices->size(); ++i) {
    const smi::Device& device = (*devices)[i];
    // The handles follow the 4-byte count, so device 2 is read at offset 12.
    EXPECT(device.handle() == load<std::uint32_t>(raw, 4 + 4 * i));
    EXPECT(device.observer().handle() == observer);
    // The enumeration's own reference is gone: only the devices hold the observer.
    EXPECT(device.observer().use_count() == static_cast<long>(devices->size()));
  }
  for (const smi::Device& device : *devices) drive_device(device, *devices);
  // Destroys the last owners of the observer. This has to happen before fuzz_double::end(), which
  // aborts on an observer still alive.
  devices.reset();
  EXPECT(fuzz_double::observers_alive() == 0);
}

}  // namespace

// Runs one input from begin() to end(). An empty input is valid too: the first call, and all after
// it, then answer kExhausted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_double::begin(std::span<const std::uint8_t>(data, size));
  drive();
  fuzz_double::end();
  return 0;
}
