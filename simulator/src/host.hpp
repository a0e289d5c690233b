// The simulated host a profile describes: identities, topology, telemetry models and faults. A
// host is built whole from a profile, checked, and then never changes, so queries read it without
// locks; what changes at run time (simulated time, pinned readings, fallen cards) lives beside it.
#pragma once

#include <time.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_smi_functions.h"

namespace corvane_sim {

// The native functions, numbered in the order of the list.
enum class Fn : int {
#define CORVANE_SIM_ENUMERATOR(name, subject, method, output, parameters, arguments) name,
  CORVANE_SMI_FUNCTIONS(CORVANE_SIM_ENUMERATOR)
#undef CORVANE_SIM_ENUMERATOR
      count
};
constexpr int kFnCount = static_cast<int>(Fn::count);

// The queries about a card (every function whose subject is not the host), as a bit mask over Fn.
constexpr uint32_t fn_bit(Fn fn) { return 1u << static_cast<int>(fn); }
static_assert(kFnCount <= 32, "a mask over Fn needs more bits");
constexpr uint32_t kCardQueries = 0
#define CORVANE_SIM_CARD_QUERY(name, subject, method, output, parameters, arguments) \
  | (std::string_view(#subject) != "host" ? fn_bit(Fn::name) : 0u)
    CORVANE_SMI_FUNCTIONS(CORVANE_SIM_CARD_QUERY)
#undef CORVANE_SIM_CARD_QUERY
    ;

constexpr int kMaxCards = CORVANE_SMI_MAX_DEVICES;
constexpr int64_t kSecond = 1000000000;

inline int64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

enum class Model : uint8_t { idle, busy, burst, ramp, constant };

struct Telemetry {
  Model model = Model::busy;
  double low = 0.4, high = 0.9;  // utilization as a fraction
  int64_t period_ns = 20 * kSecond;
  int64_t phase_ns = -1;  // -1: from the seed
  double duty = 0.3;      // burst: share of the period at `high`
  double idle_w = 41.0, max_w = 76.0;
  double ambient_c = 30.0, peak_c = 85.0, throttle_c = 95.0;
  int64_t lag_ns = 5 * kSecond;
  uint32_t core_mhz = 1500, powersave_core_mhz = 800;
  uint32_t memory_mhz = 3200, powersave_memory_mhz = 1600;
};

enum class FaultKind : uint8_t { status, liveness_lost, fall_off };

struct Fault {
  FaultKind kind = FaultKind::status;
  uint32_t functions = kCardQueries;  // bit mask over Fn
  uint32_t status = 0;
  int64_t after_calls = 0;       // > 0: from the N-th call of one of `functions` on
  int64_t from_ns = 0;           // from this simulated time on
  int64_t until_ns = INT64_MAX;  // and before this one
  double probability = -1;       // >= 0: each call, with this probability
};

struct Card {
  corvane_smi_device_info_t info{};
  std::vector<corvane_smi_device_file_t> files;
  Telemetry telemetry;
  std::vector<Fault> faults;
  uint64_t seed = 0;
  int64_t phase_ns = 0;  // resolved
  // Derived once, for queries: 1 / period, the model's integral at time 0 in periods, and
  // whether the card can get hot enough to throttle without a test pinning its temperature.
  double per_ns = 0;
  double integral_at_zero = 0;
  bool can_throttle = false;
};

struct Host {
  corvane_smi_version_info_t driver{};
  std::vector<Card> cards;
  uint8_t link[kMaxCards][kMaxCards]{};
  uint64_t p2p[kMaxCards]{};  // bit j of p2p[i]: i reaches j peer to peer
  uint64_t seed = 0;
  double time_scale = 1;  // simulated seconds per real second
  bool any_faults = false;
  uint64_t id = 0;  // distinct for each host a process builds
};

// Where a profile is wrong and why; `offset` is a byte offset into the text, or npos.
struct ProfileError : std::runtime_error {
  ProfileError(size_t where, const std::string& why) : std::runtime_error(why), offset(where) {}
  size_t offset;
};

class ProfileText;

// Builds a host from a profile's text and the card-count shorthand (negative when not set).
// Throws ProfileError, or std::bad_alloc. What the reader builds of a profile is bounded (see
// check_limits in profile.cpp): rejecting any profile takes a few tens of MiB at most.
std::unique_ptr<Host> build_host(ProfileText& text, int card_count);
std::unique_ptr<Host> build_host(const std::string& text, int card_count);

// The profiles shipped inside the library, by name. Ends with a null name.
struct ShippedProfile {
  const char* name;
  const char* text;
};
extern const ShippedProfile kShippedProfiles[];
const ShippedProfile* find_shipped(const char* name);
// The one line of description a shipped profile carries ("" if it cannot be read).
std::string shipped_description(const ShippedProfile& profile);

uint64_t mix(uint64_t x);

}  // namespace corvane_sim
