// The cards of a profile: their identities, telemetry models and faults.
#include <cstring>

#include "profile_reader.hpp"

namespace corvane_sim::profile {

namespace {

// Longer text is cut to capacity - 1 bytes and always terminated. The "%s" keeps a percent sign in
// the profile's text from being read as a format.
void copy_text(char* to, size_t capacity, const std::string& text) {
  std::snprintf(to, capacity, "%s", text.c_str());
}

}  // namespace

void set_version(corvane_smi_version_info_t* v, uint32_t major, uint32_t minor, uint32_t patch,
                 const char* metadata) {
  v->major = major;
  v->minor = minor;
  v->patch = patch;
  std::snprintf(v->metadata, sizeof v->metadata, "%s", metadata);
}

// Keys that are not given keep what v already holds, so callers fill in a default version first:
// {"minor": 7} changes the minor number alone.
void read_version(const Node& node, corvane_smi_version_info_t* v) {
  node.object({"major", "minor", "patch", "metadata"});
  if (node.has("major")) v->major = static_cast<uint32_t>(node.at("major").integer(0, UINT32_MAX));
  if (node.has("minor")) v->minor = static_cast<uint32_t>(node.at("minor").integer(0, UINT32_MAX));
  if (node.has("patch")) v->patch = static_cast<uint32_t>(node.at("patch").integer(0, UINT32_MAX));
  if (node.has("metadata"))
    copy_text(v->metadata, sizeof v->metadata, node.at("metadata").text(96));
}

// Distinct, plausible and stable per index.
void default_card(Card* card, uint32_t i, int cards) {
  static constexpr uint32_t kArchOrder[] = {CORVANE_SMI_ARCH_KIVO_MAX, CORVANE_SMI_ARCH_TAVRIN,
                                            CORVANE_SMI_ARCH_KIVO_S, CORVANE_SMI_ARCH_KIVO};
  corvane_smi_device_info_t& info = card->info;
  info.index = i;
  // The four architectures repeat in this order: card 5 has 5 % 4 = 1 and gets the second.
  info.arch = kArchOrder[i % 4];
  info.core_num = kDefaultCores;
  // The first half, rounded up, sits on node 0: of 5 cards, 0 to 2 are on node 0 and 3 and 4 on
  // node 1. A card's node can therefore change with the card count.
  info.numa_node = static_cast<int>(i) < (cards + 1) / 2 ? 0 : 1;
  std::snprintf(info.name, sizeof info.name, "npu%u", i);
  // Card 2 gets CVN2412-03379. The first number repeats after 40 cards; the second keeps growing
  // and keeps serials distinct.
  std::snprintf(info.serial, sizeof info.serial, "CVN24%02u-%05u", 10 + i % 40, 3117 + 131 * i);
  // Two mixed words fill the digits. The fixed 4 and the 0x8000 over a 14-bit mask set the version
  // and variant bits of a random UUID, so the id has a valid form yet is the same on every run.
  const uint64_t hi = mix(0xc0a7a4e000ull + i);
  const uint64_t lo = mix(hi);
  std::snprintf(info.uuid, sizeof info.uuid, "%08x-%04x-4%03x-%04x-%012llx",
                static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xffff),
                static_cast<unsigned>(hi & 0xfff),
                static_cast<unsigned>(0x8000 | ((lo >> 48) & 0x3fff)),
                static_cast<unsigned long long>(lo & 0xffffffffffffull));
  // Buses go up in steps of 3: 3b, 3e, 41. The mask keeps the field at two digits.
  std::snprintf(info.bdf, sizeof info.bdf, "0000:%02x:00.0", (0x3b + 3 * i) & 0xff);
  info.major = 239;
  info.minor = static_cast<uint16_t>(128 + i);
  char build[32];
  // The mask keeps 28 bits, exactly the seven hex digits of the format.
  std::snprintf(build, sizeof build, "build.%07llx",
                static_cast<unsigned long long>(mix(i) & 0xfffffff));
  // The patch number alternates between 7 and 8, so a host with two or more default cards shows
  // mixed firmware.
  set_version(&info.firmware_version, 4, 2, 7 + i % 2, build);
  set_version(&info.tolm_version, 1, 9, 3, "tolm-2406.1");
}

// Over `cores` cores: two halves and the whole card.
void default_files(Card* card) {
  // 8 cores give 0-3, 4-7 and 0-7; 5 cores give 0-1, 2-4 and 0-4, the odd core going to the upper
  // half. The index and core count must be final before this runs.
  const uint32_t cores = card->info.core_num;
  const uint32_t half = cores / 2;
  card->files.clear();
  auto add = [&](uint32_t first, uint32_t last) {
    corvane_smi_device_file_t file{};
    file.core_start = first;
    file.core_end = last;
    std::snprintf(file.path, sizeof file.path, "/dev/corvane/npu%u/cores%u-%u", card->info.index,
                  first, last);
    card->files.push_back(file);
  };
  // A single core has no halves and gets just 0-0. Without this test, half - 1 would wrap around
  // to the largest uint32_t.
  if (half > 0) {
    add(0, half - 1);
    add(half, cores - 1);
  }
  add(0, cores - 1);
}

namespace {

// Runs once for "defaults" and once for the card's entry on the same Telemetry, so it touches only
// the keys given. The flags are set but never cleared, and build_host sees whether either layer
// gave them.
void read_telemetry(const Node& node, Telemetry* m, bool* model_given, bool* range_given) {
  node.object({"model", "utilization", "period_s", "phase_s", "duty", "power_w", "ambient_c",
               "peak_c", "throttle_c", "lag_s", "core_mhz", "powersave_core_mhz", "memory_mhz",
               "powersave_memory_mhz"});
  if (node.has("model")) {
    // The position in kModelNames becomes the enum value, so the two must keep the same order.
    m->model = static_cast<Model>(node.at("model").choice(kModelNames, "a telemetry model"));
    *model_given = true;
  }
  if (node.has("utilization")) {
    const Node u = node.at("utilization");
    if (u.value.is_array()) {
      if (u.array(2).size() != 2) u.fail("expected [low, high] in percent");
      // Percent in the profile, fractions in the model: [20, 80] becomes 0.2 and 0.8. A single
      // number sets both ends, which leaves no swing.
      m->low = u.at(size_t{0}).number(0, 100) / 100;
      m->high = u.at(1).number(0, 100) / 100;
      if (m->low > m->high) u.fail("low is above high");
    } else {
      m->low = m->high = u.number(0, 100) / 100;
    }
    *range_given = true;
  }
  // Whole nanoseconds, with the rest cut off: 1.5 s is 1500000000.
  auto seconds = [&](const char* key, double low) {
    return static_cast<int64_t>(node.at(key).number(low, kMaxSeconds) * kSecond);
  };
  // The lower bound keeps the period above zero; build_host divides by it and takes a remainder
  // with it. A phase of 0 below is a given phase, as only negative ones count as missing.
  if (node.has("period_s")) m->period_ns = seconds("period_s", 0.001);
  if (node.has("phase_s")) m->phase_ns = seconds("phase_s", 0);
  if (node.has("lag_s")) m->lag_ns = seconds("lag_s", 0);
  if (node.has("duty")) m->duty = node.at("duty").number(0, 1);
  // Idle and max come as a pair, so their order can be checked here without regard to the other
  // layer.
  if (node.has("power_w")) {
    const Node p = node.at("power_w");
    if (p.array(2).size() != 2) p.fail("expected [idle, max] in watts");
    m->idle_w = p.at(size_t{0}).number(0, 5000);
    m->max_w = p.at(1).number(0, 5000);
    if (m->idle_w > m->max_w) p.fail("idle is above max");
  }
  if (node.has("ambient_c")) m->ambient_c = node.at("ambient_c").number(-40, 100);
  if (node.has("peak_c")) m->peak_c = node.at("peak_c").number(-40, 200);
  if (node.has("throttle_c")) m->throttle_c = node.at("throttle_c").number(-40, 200);
  auto mhz = [&](const char* key, uint32_t* to) {
    // The cast loses nothing, since the upper bound fits in 32 bits.
    if (node.has(key)) *to = static_cast<uint32_t>(node.at(key).integer(100, 100000));
  };
  mhz("core_mhz", &m->core_mhz);
  mhz("powersave_core_mhz", &m->powersave_core_mhz);
  mhz("memory_mhz", &m->memory_mhz);
  mhz("powersave_memory_mhz", &m->powersave_memory_mhz);
}

Fault read_fault(const Node& node, int format) {
  node.object({"kind", "query", "status", "after_calls", "from_s", "until_s", "probability",
               "break_contract"});
  Fault fault;
  if (node.has("kind")) {
    // As with the models, kFaultNames and FaultKind must keep the same order.
    fault.kind = static_cast<FaultKind>(node.at("kind").choice(kFaultNames, "a fault kind"));
  }
  if (node.has("query")) {
    const Node q = node.at("query");
    // The position in kFnNames is the bit number in the mask, so positions must stay below 32.
    // Functions outside kCardQueries are refused by name.
    auto bit = [&](const Node& name) {
      const size_t fn = name.choice(kFnNames, "a native function");
      const uint32_t b = 1u << fn;
      if ((b & kCardQueries) == 0) name.fail(shown(name.value) + " is not a query about a card");
      return b;
    };
    if (q.value.is_array()) {
      // A list replaces the fault's initial set instead of adding to it; an empty list leaves no
      // function at all.
      fault.functions = 0;
      for (size_t i = 0; i < q.array(kFnCount).size(); ++i) fault.functions |= bit(q.at(i));
    } else {
      fault.functions = bit(q);
    }
  }
  const bool break_contract = node.has("break_contract") && node.at("break_contract").boolean();
  if (fault.kind == FaultKind::status) {
    if (!node.has("status")) node.fail("a status fault needs \"status\"");
    // A status outside 1..16 breaks the native contract: only when the profile says so.
    fault.status =
        static_cast<uint32_t>(break_contract ? node.at("status").integer(1, UINT32_MAX)
                                             : node.at("status").integer(1, kLastStatus));
  } else if (node.has("status")) {
    // Refused because it would otherwise be dropped without notice: fault.status is filled for
    // status faults alone.
    node.at("status").fail("only a status fault has a status");
  }
  int triggers = 0;
  if (node.has("after_calls")) {
    fault.after_calls = node.at("after_calls").integer(1, INT64_MAX / 2);
    ++triggers;
  }
  if (node.has("from_s")) {
    fault.from_ns = static_cast<int64_t>(node.at("from_s").number(0, kMaxSeconds) * kSecond);
    ++triggers;
  }
  if (node.has("probability")) {
    fault.probability = node.at("probability").number(0, 1);
    ++triggers;
  }
  // Having no trigger is allowed. until_s is not counted, so it can go with any one of the three.
  if (triggers > 1) node.fail("give at most one of after_calls, from_s and probability");
  if (node.has("until_s")) {
    const Node until = node.at("until_s");
    until.needs(format, 2);
    fault.until_ns = static_cast<int64_t>(until.number(0, kMaxSeconds) * kSecond);
    // Compared in nanoseconds after rounding down, so until_s 5.0000000001 with from_s 5 is
    // refused as an empty window. Without from_s, the fault's initial from_ns is the bound.
    if (fault.until_ns <= fault.from_ns) {
      char from[32];
      std::snprintf(from, sizeof from, "%g", static_cast<double>(fault.from_ns) / kSecond);
      until.fail(shown(until.value) + " is not after from_s (" + from + ")");
    }
  }
  return fault;
}

}  // namespace

// The keys a card entry and "defaults" may give.
#define CORVANE_SIM_CARD_KEYS                                                           \
  "arch", "name", "serial", "uuid", "bdf", "numa_node", "firmware", "tolm", "pe_count", \
      "device_files", "device_major", "device_minor", "telemetry", "faults"

// Changes only what the node gives, so the same card can be passed for "defaults" and then for its
// own entry. info.index must be set before, as the text fields and device paths are read with it.
void read_card(const Node& node, int format, Card* card, bool* files_given, bool* model_given,
               bool* range_given) {
  node.object({CORVANE_SIM_CARD_KEYS});
  corvane_smi_device_info_t& info = card->info;
  const int index = static_cast<int>(info.index);
  if (node.has("arch")) {
    const Node a = node.at("arch");
    // A number is taken as the architecture code itself; a name goes through kArches to its code.
    info.arch = a.value.is_number() ? static_cast<uint32_t>(a.integer(0, std::size(kArches) - 1))
                                    : kArches[a.choice(kArches, "an architecture")].code;
  }
  if (node.has("name")) copy_text(info.name, sizeof info.name, node.at("name").text(96, index));
  if (node.has("serial")) {
    copy_text(info.serial, sizeof info.serial, node.at("serial").text(96, index));
  }
  if (node.has("uuid")) copy_text(info.uuid, sizeof info.uuid, node.at("uuid").text(96, index));
  if (node.has("bdf")) copy_text(info.bdf, sizeof info.bdf, node.at("bdf").text(96, index));
  if (node.has("numa_node"))
    info.numa_node = static_cast<uint32_t>(node.at("numa_node").integer(0, 1023));
  if (node.has("device_major")) {
    info.major = static_cast<uint16_t>(node.at("device_major").integer(0, UINT16_MAX));
  }
  if (node.has("device_minor")) {
    info.minor = static_cast<uint16_t>(node.at("device_minor").integer(0, UINT16_MAX));
  }
  if (node.has("firmware")) read_version(node.at("firmware"), &info.firmware_version);
  if (node.has("tolm")) read_version(node.at("tolm"), &info.tolm_version);
  if (node.has("pe_count")) {
    // At least 1, which default_files relies on when it computes cores - 1.
    info.core_num = static_cast<uint32_t>(node.at("pe_count").integer(1, CORVANE_SMI_MAX_PE));
  }
  if (node.has("device_files")) {
    const Node list = node.at("device_files");
    // The card's list replaces one from "defaults"; the two are not joined.
    card->files.clear();
    for (size_t i = 0; i < list.array(CORVANE_SMI_MAX_DEVICE_FILES).size(); ++i) {
      const Node f = list.at(i);
      f.object({"path", "cores"});
      if (!f.has("path") || !f.has("cores")) f.fail("a device file needs \"path\" and \"cores\"");
      corvane_smi_device_file_t file{};
      copy_text(file.path, sizeof file.path, f.at("path").text(CORVANE_SMI_PATH_LEN, index));
      const Node cores = f.at("cores");
      if (cores.array(2).size() != 2) cores.fail("expected [first, last]");
      // Only the general core limit is checked here; build_host compares with the card's own count
      // once both layers are read. Equal first and last make a file of one core.
      file.core_start =
          static_cast<uint32_t>(cores.at(size_t{0}).integer(0, CORVANE_SMI_MAX_PE - 1));
      file.core_end = static_cast<uint32_t>(cores.at(1).integer(0, CORVANE_SMI_MAX_PE - 1));
      if (file.core_start > file.core_end) cores.fail("first is above last");
      card->files.push_back(file);
    }
    *files_given = true;
  }
  if (node.has("telemetry"))
    read_telemetry(node.at("telemetry"), &card->telemetry, model_given, range_given);
  if (node.has("faults")) {
    // Unlike device files, faults pile up: those from "defaults" stay, ahead of the card's own.
    // The limit of 64 holds for each list, not for the sum.
    const Node list = node.at("faults");
    for (size_t i = 0; i < list.array(64).size(); ++i)
      card->faults.push_back(read_fault(list.at(i), format));
  }
}

}  // namespace corvane_sim::profile
