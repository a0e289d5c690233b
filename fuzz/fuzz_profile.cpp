// libFuzzer target for the simulator's profile reader: any bytes make a host or a ProfileError,
// never a crash, another exception or a host that breaks the limits the queries rely on. The text
// is read from memory, as a shipped profile is, or from a file, in blocks, as a profile file is.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "host.hpp"
#include "profile_text.hpp"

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
  check(host.time_scale >= 0.001 && host.time_scale <= 1000, "time scale");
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
      check(f.from_ns >= 0 && f.until_ns > f.from_ns, "a fault's window");
      check((f.functions & ~corvane_sim::kCardQueries) == 0, "fault on a query of no card");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the reader (bit 7: a file) and the card-count shorthand (the other
  // bits: none, or 0 to 64); the rest is the profile.
  int cards = -1;
  bool from_file = false;
  if (size > 0) {
    from_file = (data[0] & 0x80) != 0;
    cards = (data[0] & 0x7f) < 65 ? data[0] & 0x7f : -1;
    ++data;
    --size;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  int fd = -1;
  if (from_file) {
    fd = memfd_create("profile", MFD_CLOEXEC);
    check(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
          "a file of the profile");
  }
  corvane_sim::ProfileText source =
      from_file ? corvane_sim::ProfileText(fd, text.size()) : corvane_sim::ProfileText(text);
  try {
    check_host(*corvane_sim::build_host(source, cards));
  } catch (const corvane_sim::ProfileError& error) {
    check(error.what()[0] != '\0', "a profile error without a reason");
    // The place of any error can be told.
    source.place(error.offset);
  } catch (const std::bad_alloc&) {
  }
  if (fd >= 0) close(fd);
  return 0;
}
