// Reads a profile (JSON with comments) into a Host. Every value is checked before the host is
// used; a mistake throws ProfileError with the place of the offending value.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "host.hpp"
#include "profile_text.hpp"

namespace corvane_sim {

namespace {

using nlohmann::json;

// Format 2 added the end of a fault (until_s) and the host's time scale (time_scale).
constexpr int kFormat = 2;
constexpr uint32_t kDefaultCores = 8;
constexpr int kDefaultCards = 2;
constexpr double kMaxSeconds = 1e7;

// What a profile may make the reader build, at most: refusing any profile then takes less than
// 64 MiB in all (without these limits, 16 MiB of "[[[[" took 1.5 GB). The largest profile of any
// use (64 cards with 64 device files each, a topology of every pair) has about 60,000 values; a
// tree of 2^17 values, each of the costliest kind, takes about 20 MiB. The parser keeps what it
// read since the last string or number, hence the gap.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxValues = size_t{1} << 17;
constexpr size_t kMaxToken = size_t{1} << 16;  // bytes of one string, number or word
constexpr size_t kMaxGap = size_t{1} << 20;    // bytes between two strings or numbers
// How much of a value a message shows.
constexpr size_t kShown = 80;

// `text` cut to kShown bytes.
std::string shown(std::string text) {
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}
// A list or an object is named, not written out: it may hold most of the profile.
std::string shown(const json& value) {
  if (value.is_array()) return "a list of " + std::to_string(value.size()) + " entries";
  if (value.is_object()) return "an object";
  return shown(value.dump());
}

// A member of a native enumeration as profiles name it: the native name in lower case
// (KIVO_MAX: "kivo_max").
struct Member {
  char name[24]{};
  uint32_t code;
  constexpr Member(std::string_view native, uint32_t member_code) : code(member_code) {
    if (native.size() >= sizeof name) throw "a native name too long for Member";
    for (size_t i = 0; i < native.size(); ++i) {
      const char c = native[i];
      name[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
};
#define CORVANE_SIM_MEMBER(name, code) Member(#name, code),
constexpr Member kArches[] = {CORVANE_SMI_ARCHES(CORVANE_SIM_MEMBER)};
constexpr Member kLinks[] = {CORVANE_SMI_LINK_TYPES(CORVANE_SIM_MEMBER)};
#undef CORVANE_SIM_MEMBER

// A profile may give an architecture by its code, which is its position in the list.
constexpr bool arch_codes_are_positions() {
  for (size_t i = 0; i < std::size(kArches); ++i) {
    if (kArches[i].code != i) return false;
  }
  return true;
}
static_assert(arch_codes_are_positions());

// The largest error status the native contract allows.
constexpr uint32_t kLastStatus = [] {
  uint32_t largest = 0;
#define CORVANE_SIM_CODE(name, code) code,
  for (uint32_t code : {CORVANE_SMI_STATUSES(CORVANE_SIM_CODE)}) largest = std::max(largest, code);
#undef CORVANE_SIM_CODE
  return largest;
}();

std::string_view name_of(const char* name) { return name; }
std::string_view name_of(const Member& member) { return member.name; }

// A JSON value and its place in the profile, for messages.
struct Node {
  const json& value;
  std::string path;

  size_t offset() const { return value.start_pos(); }
  [[noreturn]] void fail(const std::string& why) const {
    throw ProfileError(offset(), (path.empty() ? std::string("/") : shown(path)) + ": " + why);
  }
  Node at(const std::string& key) const { return {value.at(key), path + "/" + key}; }
  Node at(size_t i) const { return {value.at(i), path + "/" + std::to_string(i)}; }
  bool has(const char* key) const { return value.contains(key); }

  // A key that came with format `since`, in a profile of format `format`.
  void needs(int format, int since) const {
    if (format < since) fail("needs \"format\": " + std::to_string(since));
  }

  const json::object_t& object(std::initializer_list<std::string_view> keys) const {
    if (!value.is_object()) fail("expected an object");
    for (const auto& [key, item] : value.items()) {
      bool known = false;
      for (std::string_view k : keys) known = known || key == k;
      if (!known) {
        std::string list;
        for (std::string_view k : keys) list += (list.empty() ? "" : ", ") + std::string(k);
        Node{item, path + "/" + key}.fail("unknown key " + shown("\"" + key + "\"") +
                                          " (known: " + list + ")");
      }
    }
    return value.get_ref<const json::object_t&>();
  }

  const json::array_t& array(size_t max) const {
    if (!value.is_array()) fail("expected a list");
    if (value.size() > max) fail("more than " + std::to_string(max) + " entries");
    return value.get_ref<const json::array_t&>();
  }

  int64_t integer(int64_t low, int64_t high) const {
    const std::string range =
        "an integer from " + std::to_string(low) + " to " + std::to_string(high);
    if (!value.is_number_integer()) fail("expected " + range);
    const bool outside = value.is_number_unsigned()
                             ? value.get<uint64_t>() > static_cast<uint64_t>(high) ||
                                   (low > 0 && value.get<uint64_t>() < static_cast<uint64_t>(low))
                             : value.get<int64_t>() < low || value.get<int64_t>() > high;
    if (outside) {
      fail(shown(value) + " is out of range: expected " + range);
    }
    return value.get<int64_t>();
  }

  double number(double low, double high) const {
    char range[96];
    std::snprintf(range, sizeof range, "a number from %g to %g", low, high);
    if (!value.is_number()) fail(std::string("expected ") + range);
    const double x = value.get<double>();
    if (!(x >= low && x <= high)) fail(shown(value) + " is out of range: expected " + range);
    return x;
  }

  bool boolean() const {
    if (!value.is_boolean()) fail("expected true or false");
    return value.get<bool>();
  }

  // Text of at most `capacity - 1` bytes, without NUL; "{index}" becomes the card's index.
  std::string text(size_t capacity, int index = -1) const {
    if (!value.is_string()) fail("expected a string");
    std::string s = value.get<std::string>();
    if (s.find('\0') != std::string::npos) fail("a string may not contain NUL");
    if (index >= 0) {
      for (size_t at; (at = s.find("{index}")) != std::string::npos;) {
        s.replace(at, 7, std::to_string(index));
      }
    }
    if (s.size() >= capacity) {
      fail(shown("\"" + s + "\"") + " is longer than " + std::to_string(capacity - 1) + " bytes");
    }
    return s;
  }

  // One of `items`, given by name; returns its position.
  template <class Item, size_t N>
  size_t choice(const Item (&items)[N], const char* what) const {
    if (value.is_string()) {
      for (size_t i = 0; i < N; ++i) {
        if (value.get<std::string>() == name_of(items[i])) return i;
      }
    }
    std::string list;
    for (const Item& item : items) list += (list.empty() ? "" : ", ") + std::string(name_of(item));
    fail(shown(value) + " is not " + what + " (" + list + ")");
  }
};

void copy_text(char* to, size_t capacity, const std::string& text) {
  std::snprintf(to, capacity, "%s", text.c_str());
}

void set_version(corvane_smi_version_info_t* v, uint32_t major, uint32_t minor, uint32_t patch,
                 const char* metadata) {
  v->major = major;
  v->minor = minor;
  v->patch = patch;
  std::snprintf(v->metadata, sizeof v->metadata, "%s", metadata);
}

void read_version(const Node& node, corvane_smi_version_info_t* v) {
  node.object({"major", "minor", "patch", "metadata"});
  if (node.has("major")) v->major = static_cast<uint32_t>(node.at("major").integer(0, UINT32_MAX));
  if (node.has("minor")) v->minor = static_cast<uint32_t>(node.at("minor").integer(0, UINT32_MAX));
  if (node.has("patch")) v->patch = static_cast<uint32_t>(node.at("patch").integer(0, UINT32_MAX));
  if (node.has("metadata"))
    copy_text(v->metadata, sizeof v->metadata, node.at("metadata").text(96));
}

constexpr const char* kModelNames[] = {"idle", "busy", "burst", "ramp", "constant"};
constexpr const char* kFaultNames[] = {"status", "liveness_lost", "fall_off"};
constexpr const char* kFnNames[] = {
#define CORVANE_SIM_NAME(name, subject, method, output, parameters, arguments) #name,
    CORVANE_SMI_FUNCTIONS(CORVANE_SIM_NAME)
#undef CORVANE_SIM_NAME
};

// Utilization range each model has unless the profile gives one.
constexpr double kModelRanges[][2] = {{0.0, 0.1}, {0.4, 0.9}, {0.05, 0.95}, {0.0, 1.0}, {0.5, 0.5}};

// The identity a card has before any profile value: distinct, plausible and stable per index.
void default_card(Card* card, uint32_t i, int cards) {
  static constexpr uint32_t kArchOrder[] = {CORVANE_SMI_ARCH_KIVO_MAX, CORVANE_SMI_ARCH_TAVRIN,
                                            CORVANE_SMI_ARCH_KIVO_S, CORVANE_SMI_ARCH_KIVO};
  corvane_smi_device_info_t& info = card->info;
  info.index = i;
  info.arch = kArchOrder[i % 4];
  info.core_num = kDefaultCores;
  info.numa_node = static_cast<int>(i) < (cards + 1) / 2 ? 0 : 1;
  std::snprintf(info.name, sizeof info.name, "npu%u", i);
  std::snprintf(info.serial, sizeof info.serial, "CVN24%02u-%05u", 10 + i % 40, 3117 + 131 * i);
  const uint64_t hi = mix(0xc0a7a4e000ull + i);
  const uint64_t lo = mix(hi);
  std::snprintf(info.uuid, sizeof info.uuid, "%08x-%04x-4%03x-%04x-%012llx",
                static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xffff),
                static_cast<unsigned>(hi & 0xfff),
                static_cast<unsigned>(0x8000 | ((lo >> 48) & 0x3fff)),
                static_cast<unsigned long long>(lo & 0xffffffffffffull));
  std::snprintf(info.bdf, sizeof info.bdf, "0000:%02x:00.0", (0x3b + 3 * i) & 0xff);
  info.major = 239;
  info.minor = static_cast<uint16_t>(128 + i);
  char build[32];
  std::snprintf(build, sizeof build, "build.%07llx",
                static_cast<unsigned long long>(mix(i) & 0xfffffff));
  set_version(&info.firmware_version, 4, 2, 7 + i % 2, build);
  set_version(&info.tolm_version, 1, 9, 3, "tolm-2406.1");
}

// Device files over `cores` cores: two halves and the whole card.
void default_files(Card* card) {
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
  if (half > 0) {
    add(0, half - 1);
    add(half, cores - 1);
  }
  add(0, cores - 1);
}

void read_telemetry(const Node& node, Telemetry* m, bool* model_given, bool* range_given) {
  node.object({"model", "utilization", "period_s", "phase_s", "duty", "power_w", "ambient_c",
               "peak_c", "throttle_c", "lag_s", "core_mhz", "powersave_core_mhz", "memory_mhz",
               "powersave_memory_mhz"});
  if (node.has("model")) {
    m->model = static_cast<Model>(node.at("model").choice(kModelNames, "a telemetry model"));
    *model_given = true;
  }
  if (node.has("utilization")) {
    const Node u = node.at("utilization");
    if (u.value.is_array()) {
      if (u.array(2).size() != 2) u.fail("expected [low, high] in percent");
      m->low = u.at(size_t{0}).number(0, 100) / 100;
      m->high = u.at(1).number(0, 100) / 100;
      if (m->low > m->high) u.fail("low is above high");
    } else {
      m->low = m->high = u.number(0, 100) / 100;
    }
    *range_given = true;
  }
  auto seconds = [&](const char* key, double low) {
    return static_cast<int64_t>(node.at(key).number(low, kMaxSeconds) * kSecond);
  };
  if (node.has("period_s")) m->period_ns = seconds("period_s", 0.001);
  if (node.has("phase_s")) m->phase_ns = seconds("phase_s", 0);
  if (node.has("lag_s")) m->lag_ns = seconds("lag_s", 0);
  if (node.has("duty")) m->duty = node.at("duty").number(0, 1);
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
    fault.kind = static_cast<FaultKind>(node.at("kind").choice(kFaultNames, "a fault kind"));
  }
  if (node.has("query")) {
    const Node q = node.at("query");
    auto bit = [&](const Node& name) {
      const size_t fn = name.choice(kFnNames, "a native function");
      const uint32_t b = 1u << fn;
      if ((b & kCardQueries) == 0) name.fail(shown(name.value) + " is not a query about a card");
      return b;
    };
    if (q.value.is_array()) {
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
  if (triggers > 1) node.fail("give at most one of after_calls, from_s and probability");
  if (node.has("until_s")) {
    const Node until = node.at("until_s");
    until.needs(format, 2);
    fault.until_ns = static_cast<int64_t>(until.number(0, kMaxSeconds) * kSecond);
    if (fault.until_ns <= fault.from_ns) {
      char from[32];
      std::snprintf(from, sizeof from, "%g", static_cast<double>(fault.from_ns) / kSecond);
      until.fail(shown(until.value) + " is not after from_s (" + from + ")");
    }
  }
  return fault;
}

// The keys a card entry and "defaults" may give.
#define CORVANE_SIM_CARD_KEYS                                                           \
  "arch", "name", "serial", "uuid", "bdf", "numa_node", "firmware", "tolm", "pe_count", \
      "device_files", "device_major", "device_minor", "telemetry", "faults"

void read_card(const Node& node, int format, Card* card, bool* files_given, bool* model_given,
               bool* range_given) {
  node.object({CORVANE_SIM_CARD_KEYS});
  corvane_smi_device_info_t& info = card->info;
  const int index = static_cast<int>(info.index);
  if (node.has("arch")) {
    const Node a = node.at("arch");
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
    info.core_num = static_cast<uint32_t>(node.at("pe_count").integer(1, CORVANE_SMI_MAX_PE));
  }
  if (node.has("device_files")) {
    const Node list = node.at("device_files");
    card->files.clear();
    for (size_t i = 0; i < list.array(CORVANE_SMI_MAX_DEVICE_FILES).size(); ++i) {
      const Node f = list.at(i);
      f.object({"path", "cores"});
      if (!f.has("path") || !f.has("cores")) f.fail("a device file needs \"path\" and \"cores\"");
      corvane_smi_device_file_t file{};
      copy_text(file.path, sizeof file.path, f.at("path").text(CORVANE_SMI_PATH_LEN, index));
      const Node cores = f.at("cores");
      if (cores.array(2).size() != 2) cores.fail("expected [first, last]");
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
    const Node list = node.at("faults");
    for (size_t i = 0; i < list.array(64).size(); ++i)
      card->faults.push_back(read_fault(list.at(i), format));
  }
}

// A list of card indices, each below `cards`; with `cut` (the card-count shorthand dropped cards
// of the profile), indices of dropped cards are let through and left out.
uint64_t read_cards(const Node& node, int cards, bool cut) {
  uint64_t set = 0;
  for (size_t i = 0; i < node.array(kMaxCards).size(); ++i) {
    const int64_t card = node.at(i).integer(0, (cut ? kMaxCards : cards) - 1);
    if (card < cards) set |= uint64_t{1} << card;
  }
  return set;
}

// Link types and P2P access between every pair: the built-in rule, then the profile's.
void read_topology(const json& root, Host* host, bool cut) {
  const int n = static_cast<int>(host->cards.size());
  auto numa = [&](int i) { return host->cards[i].info.numa_node; };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      uint8_t link = CORVANE_SMI_LINK_CPU;
      if (i == j) {
        link = CORVANE_SMI_LINK_NOC;
      } else if ((i ^ j) == 1) {
        link = CORVANE_SMI_LINK_INTERCONNECT;
      } else if (numa(i) == numa(j)) {
        link = CORVANE_SMI_LINK_BRIDGE;
      }
      host->link[i][j] = link;
    }
  }
  bool p2p_groups = false;
  if (root.contains("topology")) {
    const Node t{root.at("topology"), "/topology"};
    t.object({"default_link", "groups", "links", "p2p_groups"});
    auto link_code = [&](const Node& name) {
      return static_cast<uint8_t>(kLinks[name.choice(kLinks, "a link type")].code);
    };
    auto set_pairs = [&](uint64_t a, uint64_t b, uint8_t code) {
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          if (i != j && ((a >> i) & 1) && ((b >> j) & 1)) {
            host->link[i][j] = host->link[j][i] = code;
          }
        }
      }
    };
    const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    if (t.has("default_link")) set_pairs(all, all, link_code(t.at("default_link")));
    if (t.has("groups")) {
      const Node groups = t.at("groups");
      for (size_t g = 0; g < groups.array(kMaxCards * kMaxCards).size(); ++g) {
        const Node group = groups.at(g);
        group.object({"cards", "link"});
        if (!group.has("cards") || !group.has("link"))
          group.fail("a group needs \"cards\" and \"link\"");
        const uint64_t set = read_cards(group.at("cards"), n, cut);
        set_pairs(set, set, link_code(group.at("link")));
      }
    }
    if (t.has("links")) {
      const Node links = t.at("links");
      for (size_t l = 0; l < links.array(kMaxCards * kMaxCards).size(); ++l) {
        const Node link = links.at(l);
        link.object({"cards", "link"});
        if (!link.has("cards") || !link.has("link"))
          link.fail("a link needs \"cards\" and \"link\"");
        const Node pair = link.at("cards");
        if (pair.array(2).size() != 2) pair.fail("expected [card, card]");
        const int last = (cut ? kMaxCards : n) - 1;
        const int a = static_cast<int>(pair.at(size_t{0}).integer(0, last));
        const int b = static_cast<int>(pair.at(1).integer(0, last));
        if (a == b) pair.fail("a card's link to itself is always noc");
        const uint8_t code = link_code(link.at("link"));
        if (a < n && b < n) host->link[a][b] = host->link[b][a] = code;
      }
    }
    if (t.has("p2p_groups")) {
      const Node groups = t.at("p2p_groups");
      for (size_t g = 0; g < groups.array(kMaxCards).size(); ++g) {
        const uint64_t set = read_cards(groups.at(g), n, cut);
        for (int i = 0; i < n; ++i) {
          if ((set >> i) & 1) host->p2p[i] |= set;
        }
      }
      p2p_groups = true;
    }
  }
  for (int i = 0; i < n; ++i) {
    host->p2p[i] |= uint64_t{1} << i;
    if (p2p_groups) continue;
    // Without groups, peer access needs a path that stays off the host CPU.
    for (int j = 0; j < n; ++j) {
      if (host->link[i][j] != CORVANE_SMI_LINK_CPU) host->p2p[i] |= uint64_t{1} << j;
    }
  }
}

// Accepts every event and keeps the place and reason of the first error.
struct SyntaxLocator : nlohmann::json_sax<json> {
  size_t offset = std::string::npos;
  std::string why = "unreadable";

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    offset = position > 0 ? position - 1 : 0;
    why = e.what();
    // The library's message after its own prefix ("[json.exception.parse_error.101] ...").
    if (const size_t colon = why.find("] "); colon != std::string::npos)
      why = why.substr(colon + 2);
    if (const size_t colon = why.find(": "); e.id < 400 && colon != std::string::npos)
      why = why.substr(colon + 2);
    return false;
  }
};

// Refuses, in one pass over the bytes, a profile that would make the reader build more than the
// limits allow: values nested too deep, too many values, a string or a number too long. The scan
// knows strings and comments, not the grammar: the parser checks that after.
void check_limits(ProfileText& text) {
  enum { kOutside, kString, kEscape, kSlash, kLineComment, kBlockComment, kBlockStar };
  int state = kOutside;
  int depth = 0;
  size_t values = 0, token = 0, token_at = 0;
  bool in_word = false;
  size_t last_token = 0;  // where the last string or number started
  auto count = [&](size_t at) {
    if (++values > kMaxValues) {
      throw ProfileError(at, "more than " + std::to_string(kMaxValues) +
                                 " values (keys, strings, numbers, lists and objects)");
    }
  };
  auto grow = [&](const char* what) {
    if (++token > kMaxToken) {
      throw ProfileError(
          token_at, std::string(what) + " longer than " + std::to_string(kMaxToken) + " bytes");
    }
  };
  text.rewind();
  for (;;) {
    const size_t at = text.offset();
    const int c = text.next();
    if (c < 0) break;
    if (at - last_token > kMaxGap) {
      throw ProfileError(at, "more than " + std::to_string(kMaxGap) +
                                 " bytes of space, comments and punctuation without a string or "
                                 "number");
    }
    switch (state) {
      case kString:
        if (c == '\\') state = kEscape;
        if (c == '"') state = kOutside;
        grow("a string");
        continue;
      case kEscape:
        state = kString;
        grow("a string");
        continue;
      case kLineComment:
        if (c == '\n') state = kOutside;
        continue;
      case kBlockComment:
        if (c == '*') state = kBlockStar;
        continue;
      case kBlockStar:
        state = c == '/' ? kOutside : (c == '*' ? kBlockStar : kBlockComment);
        continue;
      case kSlash:
        if (c == '/' || c == '*') {
          state = c == '/' ? kLineComment : kBlockComment;
          continue;
        }
        state = kOutside;  // a lone '/': the parser refuses it
        break;
      default:
        break;
    }
    const bool word = c != '"' && c != '/' && c != '[' && c != '{' && c != ']' && c != '}' &&
                      c != ',' && c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
    if (word) {
      if (!in_word) {
        count(at);
        in_word = true;
        token = 0;
        token_at = at;
        if (c == '-' || (c >= '0' && c <= '9')) last_token = at;
      }
      grow("a number or word");
      continue;
    }
    in_word = false;
    if (c == '"') {
      count(at);
      state = kString;
      token = 0;
      token_at = last_token = at;
    } else if (c == '/') {
      state = kSlash;
    } else if (c == '[' || c == '{') {
      count(at);
      if (++depth > kMaxDepth) {
        throw ProfileError(at, "nested more than " + std::to_string(kMaxDepth) + " levels deep");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (text.error() != 0) {
    throw ProfileError(std::string::npos,
                       std::string("cannot be read: ") + std::strerror(text.error()));
  }
}

}  // namespace

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

std::unique_ptr<Host> build_host(const std::string& text, int card_count) {
  ProfileText source(text);
  return build_host(source, card_count);
}

std::unique_ptr<Host> build_host(ProfileText& text, int card_count) {
  check_limits(text);
  json root;
  // The same limits, for a file that changed since it was checked.
  size_t events = 0;
  const json::parser_callback_t within = [&](int depth, json::parse_event_t, json&) {
    if (depth > kMaxDepth + 1 || ++events > 4 * kMaxValues) {
      throw ProfileError(std::string::npos, "the profile changed while it was read");
    }
    return true;
  };
  text.rewind();
  try {
    root = json::parse(ProfileTextIterator(&text), ProfileTextIterator(), within, true, true);
  } catch (const json::exception&) {
    if (text.error() != 0) {
      throw ProfileError(std::string::npos,
                         std::string("cannot be read: ") + std::strerror(text.error()));
    }
    // Not every refusal is a parse_error with a place (a number too large for its type is
    // out_of_range), so a second, non-building pass finds where the reader stopped.
    SyntaxLocator locator;
    text.rewind();
    json::sax_parse(ProfileTextIterator(&text), ProfileTextIterator(), &locator,
                    json::input_format_t::json, true, true);
    throw ProfileError(locator.offset, "syntax error: " + locator.why);
  }
  const Node top{root, ""};
  top.object({"format", "description", "seed", "time_scale", "driver", "cards", "defaults",
              "topology", "captured"});
  if (!top.has("format")) top.fail("the format version is missing (\"format\": 1)");
  const int64_t given = top.at("format").integer(1, INT32_MAX);
  if (given > kFormat) {
    top.at("format").fail("format " + std::to_string(given) +
                          " is newer than this simulator reads (" + std::to_string(kFormat) + ")");
  }
  const int format = static_cast<int>(given);
  if (top.has("description")) top.at("description").text(4096);
  if (top.has("captured")) top.at("captured").object({"from", "at", "anonymized", "simulated"});

  auto host = std::make_unique<Host>();
  if (top.has("seed")) host->seed = static_cast<uint64_t>(top.at("seed").integer(0, INT64_MAX));
  if (top.has("time_scale")) {
    const Node scale = top.at("time_scale");
    scale.needs(format, 2);
    host->time_scale = scale.number(0.001, 1000);
  }
  set_version(&host->driver, 2, 6, 1, "rel.2406+g3f9ac12");
  if (top.has("driver")) read_version(top.at("driver"), &host->driver);

  // The card list: a count or entries; the shorthand's count wins over both.
  int count = kDefaultCards;
  std::vector<Node> entries;
  if (top.has("cards")) {
    const Node cards = top.at("cards");
    if (cards.value.is_array()) {
      if (cards.value.size() > kMaxCards) {
        cards.fail(std::to_string(cards.value.size()) + " cards: at most " +
                   std::to_string(kMaxCards));
      }
      for (size_t i = 0; i < cards.value.size(); ++i) entries.push_back(cards.at(i));
      count = static_cast<int>(entries.size());
    } else {
      count = static_cast<int>(cards.integer(0, kMaxCards));
    }
  }
  if (card_count >= 0) count = card_count;

  host->cards.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Card& card = host->cards[static_cast<size_t>(i)];
    default_card(&card, static_cast<uint32_t>(i), count);
    bool files_given = false, model_given = false, range_given = false;
    if (top.has("defaults"))
      read_card(top.at("defaults"), format, &card, &files_given, &model_given, &range_given);
    if (static_cast<size_t>(i) < entries.size()) {
      read_card(entries[static_cast<size_t>(i)], format, &card, &files_given, &model_given,
                &range_given);
    }
    Telemetry& m = card.telemetry;
    if (model_given && !range_given) {
      m.low = kModelRanges[static_cast<int>(m.model)][0];
      m.high = kModelRanges[static_cast<int>(m.model)][1];
    }
    if (!files_given) default_files(&card);
    for (const corvane_smi_device_file_t& file : card.files) {
      if (file.core_end >= card.info.core_num) {
        const Node where = static_cast<size_t>(i) < entries.size() ? entries[static_cast<size_t>(i)]
                                                                   : top.at("defaults");
        where.fail(std::string("device file ") + file.path + " reaches core " +
                   std::to_string(file.core_end) + " of a card with " +
                   std::to_string(card.info.core_num) + " cores");
      }
    }
    card.seed = mix(host->seed ^ mix(static_cast<uint64_t>(i)));
    card.phase_ns = m.phase_ns >= 0
                        ? m.phase_ns
                        : static_cast<int64_t>(card.seed % static_cast<uint64_t>(m.period_ns));
    card.per_ns = 1.0 / static_cast<double>(m.period_ns);
    const double x0 = static_cast<double>(card.phase_ns) * card.per_ns;
    card.integral_at_zero =
        m.model == Model::burst ? square_integral(x0, m.duty) : triangle_integral(x0);
    // The peak temperature stays below the larger of peak_c and the idle peak (ambient at full
    // heat plus 12).
    card.can_throttle = std::max(m.peak_c, m.ambient_c + 1.5 + 12.0) > m.throttle_c;
    host->any_faults = host->any_faults || !card.faults.empty();
  }
  read_topology(root, host.get(), card_count >= 0);
  return host;
}

const ShippedProfile* find_shipped(const char* name) {
  for (const ShippedProfile* p = kShippedProfiles; p->name != nullptr; ++p) {
    if (std::strcmp(p->name, name) == 0) return p;
  }
  return nullptr;
}

std::string shipped_description(const ShippedProfile& profile) {
  try {
    const json root = json::parse(profile.text, nullptr, true, true);
    return root.value("description", "");
  } catch (const json::exception&) {
    return "";
  }
}

}  // namespace corvane_sim
