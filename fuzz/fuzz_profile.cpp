// libFuzzer target for the simulator's profile reader: any bytes make a host or a ProfileError,
// never a crash, another exception or a host that breaks the limits the queries rely on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "host.hpp"

namespace corvane_sim {
// The shipped profiles are not what is fuzzed; their texts are in the seed corpus.
const ShippedProfile kShippedProfiles[] = {{nullptr, nullptr}};
}  // namespace corvane_sim

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_profile: %s\n", what);
    std::abort();
  }
}

void check_host(const corvane_sim::Host& host) {
  const size_t n = host.cards.size();
  check(n <= corvane_sim::kMaxCards, "more than 64 cards");
  for (size_t i = 0; i < n; ++i) {
    const corvane_sim::Card& card = host.cards[i];
    check(card.info.index == i, "card index");
    check(card.info.core_num >= 1 && card.info.core_num <= CORVANE_SMI_MAX_PE, "PE count");
    check(card.files.size() <= CORVANE_SMI_MAX_DEVICE_FILES, "device file count");
    for (const corvane_smi_device_file_t& file : card.files) {
      check(file.core_start <= file.core_end && file.core_end < card.info.core_num, "core range");
    }
    const corvane_sim::Telemetry& m = card.telemetry;
    check(m.low >= 0 && m.low <= m.high && m.high <= 1, "utilization range");
    check(m.period_ns > 0 && card.phase_ns >= 0, "period");
    check(m.idle_w <= m.max_w, "power range");
    check(host.link[i][i] == CORVANE_SMI_LINK_NOC && ((host.p2p[i] >> i) & 1), "self link");
    for (size_t j = 0; j < n; ++j) {
      check(host.link[i][j] == host.link[j][i], "link symmetry");
    }
    for (const corvane_sim::Fault& f : card.faults) {
      check(f.kind != corvane_sim::FaultKind::status || f.status != 0, "status fault of 0");
      check((f.functions & ~corvane_sim::kCardQueries) == 0, "fault on a query of no card");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the card-count shorthand (none, or 0 to 64); the rest is the profile.
  int cards = -1;
  if (size > 0) {
    cards = data[0] < 65 ? data[0] : -1;
    ++data;
    --size;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    check_host(*corvane_sim::build_host(text, cards));
  } catch (const corvane_sim::ProfileError& error) {
    check(error.what()[0] != '\0', "a profile error without a reason");
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
