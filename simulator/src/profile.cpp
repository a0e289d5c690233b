// Reads a profile (JSON with comments) into a Host. Every value is checked before the host is
// used; a mistake throws ProfileError with the place of the offending value.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "models.hpp"
#include "profile_reader.hpp"

namespace corvane_sim {

using namespace profile;

namespace {

// A list of card indices, each below `cards`; with `cut` (the card-count shorthand dropped cards
// of the profile), indices of dropped cards are let through and left out.
uint64_t read_cards(const Node& node, int cards, bool cut) {
  // Bit i stands for card i, so a card listed twice changes nothing.
  uint64_t set = 0;
  for (size_t i = 0; i < node.array(kMaxCards).size(); ++i) {
    const int64_t card = node.at(i).integer(0, (cut ? kMaxCards : cards) - 1);
    // With cards = 2 and `cut`, [0, 1, 5] gives 0b11: index 5 passes the range check above and is
    // dropped here. Without `cut` the same list is refused.
    if (card < cards) set |= uint64_t{1} << card;
  }
  return set;
}

// Link types and P2P access between every pair: the built-in rule, then the profile's.
void read_topology(const json& root, Host* host, bool cut) {
  const int n = static_cast<int>(host->cards.size());
  auto numa = [&](int i) { return host->cards[i].info.numa_node; };
  // Every ordered pair gets a link first, so the profile's rules below only overwrite and no entry
  // stays unset.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      uint8_t link = CORVANE_SMI_LINK_CPU;
      if (i == j) {
        link = CORVANE_SMI_LINK_NOC;
      } else if ((i ^ j) == 1) {
        // True for the neighbours 2k and 2k + 1 alone: 4 ^ 5 is 1, while 1 ^ 2 is 3.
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
    // Links are symmetric, so both directions are written for each pair with one card in a and the
    // other in b. Skipping i == j keeps the diagonal at noc.
    auto set_pairs = [&](uint64_t a, uint64_t b, uint8_t code) {
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          if (i != j && ((a >> i) & 1) && ((b >> j) & 1)) {
            host->link[i][j] = host->link[j][i] = code;
          }
        }
      }
    };
    // Shifting a 64-bit value by 64 is undefined, so the full set is written out. Otherwise n = 3
    // gives 0b111.
    const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    // From broad to narrow: default_link, then groups in list order, then single links. The last
    // rule to name a pair wins, so the order of these blocks matters.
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
        // With the shorthand, a link to a dropped card still has to be in range, but is then
        // skipped when it is stored.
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
          // Groups add up per card but do not chain: [0, 1] and [1, 2] let card 1 reach 0, 1 and
          // 2, while card 0 reaches only 0 and 1.
          if ((set >> i) & 1) host->p2p[i] |= set;
        }
      }
      // Set for an empty list too, so "p2p_groups": [] leaves each card with access to itself
      // alone.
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

}  // namespace

// The splitmix64 step; the unsigned products are meant to wrap. Close inputs such as indices 0 and
// 1 give unrelated results, equal on every run. The default uuids, build names and card seeds come
// from here, so a changed constant changes them all.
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
  // Must come before the parser, which builds every value in memory as it goes.
  check_limits(text);
  json root;
  // The same limits, for a file that changed since it was checked. A key given twice in one
  // object is refused where it is given again: the parser would keep the last silently.
  size_t events = 0;
  // One set per open object, innermost last, so {"a": {"a": 1}} passes and {"a": 1, "a": 2} does
  // not.
  std::vector<std::set<std::string>> keys;  // of each object being read
  const json::parser_callback_t within = [&](int depth, json::parse_event_t event, json& parsed) {
    // Looser than check_limits on purpose: a value it counts once gives at most two events here,
    // the start and end of a list or object. Unchanged text therefore never trips this.
    if (depth > kMaxDepth + 1 || ++events > 4 * kMaxValues) {
      throw ProfileError(std::string::npos, "the profile changed while it was read");
    }
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(key).second) {
        // The reader is one byte past the key's closing quote.
        const size_t offset = text.offset();
        throw ProfileError(
            offset >= 2 ? offset - 2 : std::string::npos,
            "duplicate key " + shown("\"" + key + "\"") + " (each key may be given once)");
      }
    }
    return true;
  };
  // check_limits has read the text to its end.
  text.rewind();
  try {
    root = json::parse(ProfileTextIterator(&text), ProfileTextIterator(), within, true, true);
  } catch (const json::exception&) {
    // A failed read can cut the text short and look like a syntax error, so the read error is
    // asked for first.
    if (text.error() != 0) {
      throw ProfileError(std::string::npos,
                         std::string("cannot be read: ") + std::strerror(text.error()));
    }
    throw syntax_error(text);
  }
  const Node top{root, ""};
  top.object({"format", "description", "seed", "time_scale", "driver", "cards", "defaults",
              "topology", "captured"});
  if (!top.has("format")) top.fail("the format version is missing (\"format\": 1)");
  // Read over a wide range so that a newer format reaches its own message below, not a plain range
  // error.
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
  // Set before the profile's "driver" is read, since read_version changes only the keys given.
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
      // An empty list means no cards, unlike a missing "cards", which means kDefaultCards.
      count = static_cast<int>(entries.size());
    } else {
      count = static_cast<int>(cards.integer(0, kMaxCards));
    }
  }
  // Negative means no shorthand. With 2 entries and a count of 4, cards 2 and 3 get only the
  // built-in values and "defaults".
  if (card_count >= 0) count = card_count;

  host->cards.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Card& card = host->cards[static_cast<size_t>(i)];
    // Three layers, each overwriting the one before: built-in values, "defaults", the card's own
    // entry. The flags collect over both reads.
    default_card(&card, static_cast<uint32_t>(i), count);
    bool files_given = false, model_given = false, range_given = false;
    if (top.has("defaults"))
      read_card(top.at("defaults"), format, &card, &files_given, &model_given, &range_given);
    if (static_cast<size_t>(i) < entries.size()) {
      read_card(entries[static_cast<size_t>(i)], format, &card, &files_given, &model_given,
                &range_given);
    }
    Telemetry& m = card.telemetry;
    // A model named without a utilization brings its own range. A utilization from either layer
    // wins, even if the other layer named the model.
    if (model_given && !range_given) {
      m.low = kModelRanges[static_cast<int>(m.model)][0];
      m.high = kModelRanges[static_cast<int>(m.model)][1];
    }
    // Only now is the core count final. An explicit empty device_files counts as given and stays
    // empty.
    if (!files_given) default_files(&card);
    for (const corvane_smi_device_file_t& file : card.files) {
      // Checked after both layers, since one may give the files and the other pe_count. Cores
      // count from 0, so with 8 cores the last is 7 and a core_end of 8 is refused.
      if (file.core_end >= card.info.core_num) {
        const Node where = static_cast<size_t>(i) < entries.size() ? entries[static_cast<size_t>(i)]
                                                                   : top.at("defaults");
        where.fail(std::string("device file ") + file.path + " reaches core " +
                   std::to_string(file.core_end) + " of a card with " +
                   std::to_string(card.info.core_num) + " cores");
      }
    }
    // Depends on the host seed and the index alone, so a card keeps its seed when the card count
    // changes. Without the inner mix, seed 0 with card 1 would equal seed 1 with card 0.
    card.seed = mix(host->seed ^ mix(static_cast<uint64_t>(i)));
    // A negative phase means none was given; the card then starts at a point of its period picked
    // by its seed.
    card.phase_ns = m.phase_ns >= 0
                        ? m.phase_ns
                        : static_cast<int64_t>(card.seed % static_cast<uint64_t>(m.period_ns));
    card.per_ns = 1.0 / static_cast<double>(m.period_ns);
    // The phase in periods: 2.5 s into a 10 s period is 0.25.
    const double x0 = static_cast<double>(card.phase_ns) * card.per_ns;
    card.integral_at_zero =
        m.model == Model::burst ? square_integral(x0, m.duty) : triangle_integral(x0);
    // The peak temperature stays below the larger of peak_c and the idle peak (ambient at full
    // heat plus 12).
    card.can_throttle = std::max(m.peak_c, m.ambient_c + 1.5 + 12.0) > m.throttle_c;
    host->any_faults = host->any_faults || !card.faults.empty();
  }
  // After the card loop, because the built-in links compare NUMA nodes that the entries may have
  // changed.
  read_topology(root, host.get(), card_count >= 0);
  return host;
}

// The table ends at the entry with a null name. The match is exact, case included; null means no
// such profile.
const ShippedProfile* find_shipped(const char* name) {
  for (const ShippedProfile* p = kShippedProfiles; p->name != nullptr; ++p) {
    if (std::strcmp(p->name, name) == 0) return p;
  }
  return nullptr;
}

// Broken text, a root that is no object or a description that is no string all make the library
// throw, and give an empty description here.
std::string shipped_description(const ShippedProfile& profile) {
  try {
    const json root = json::parse(profile.text, nullptr, true, true);
    return root.value("description", "");
  } catch (const json::exception&) {
    return "";
  }
}

}  // namespace corvane_sim
