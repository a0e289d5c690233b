// What the parts of the profile reader share: its limits, the native enumerations as profiles
// name them, and a JSON value with its place, whose checks throw ProfileError.
#pragma once

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host.hpp"
#include "profile_text.hpp"

namespace corvane_sim::profile {

using nlohmann::json;

// Format 2 added the end of a fault (until_s) and the host's time scale (time_scale).
inline constexpr int kFormat = 2;
inline constexpr uint32_t kDefaultCores = 8;
inline constexpr int kDefaultCards = 2;
inline constexpr double kMaxSeconds = 1e7;

// What a profile may make the reader build, at most: refusing any profile then takes less than
// 64 MiB in all (without these limits, 16 MiB of "[[[[" took 1.5 GB). The largest profile of any
// use (64 cards with 64 device files each, a topology of every pair) has about 60,000 values; a
// tree of 2^17 values, each of the costliest kind, takes about 20 MiB. The parser keeps what it
// read since the last string or number, hence the gap.
inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxValues = size_t{1} << 17;
inline constexpr size_t kMaxToken = size_t{1} << 16;  // bytes of one string, number or word
inline constexpr size_t kMaxGap = size_t{1} << 20;    // bytes between two strings or numbers
// How much of a value a message shows.
inline constexpr size_t kShown = 80;

// `text` cut to kShown bytes.
inline std::string shown(std::string text) {
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}
// A list or an object is named, not written out: it may hold most of the profile.
inline std::string shown(const json& value) {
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
inline constexpr Member kArches[] = {CORVANE_SMI_ARCHES(CORVANE_SIM_MEMBER)};
inline constexpr Member kLinks[] = {CORVANE_SMI_LINK_TYPES(CORVANE_SIM_MEMBER)};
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

inline std::string_view name_of(const char* name) { return name; }
inline std::string_view name_of(const Member& member) { return member.name; }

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

inline constexpr const char* kModelNames[] = {"idle", "busy", "burst", "ramp", "constant"};
inline constexpr const char* kFaultNames[] = {"status", "liveness_lost", "fall_off"};
inline constexpr const char* kFnNames[] = {
#define CORVANE_SIM_NAME(name, subject, method, output, parameters, arguments) #name,
    CORVANE_SMI_FUNCTIONS(CORVANE_SIM_NAME)
#undef CORVANE_SIM_NAME
};

// Utilization range each model has unless the profile gives one.
inline constexpr double kModelRanges[][2] = {
    {0.0, 0.1}, {0.4, 0.9}, {0.05, 0.95}, {0.0, 1.0}, {0.5, 0.5}};

void set_version(corvane_smi_version_info_t* v, uint32_t major, uint32_t minor, uint32_t patch,
                 const char* metadata);
void read_version(const Node& node, corvane_smi_version_info_t* v);

// The identity a card has before any profile value, and its default device files.
void default_card(Card* card, uint32_t i, int cards);
void default_files(Card* card);

// One entry of "cards", or "defaults", read over what `card` holds; each flag is set when the
// entry gives that part.
void read_card(const Node& node, int format, Card* card, bool* files_given, bool* model_given,
               bool* range_given);

// Refuses, in one pass over the bytes, a profile that would make the reader build more than the
// limits allow: values nested too deep, too many values, a string or a number too long. The scan
// knows strings and comments, not the grammar: the parser checks that after.
void check_limits(ProfileText& text);

// Where and why the parser refused `text`.
ProfileError syntax_error(ProfileText& text);

}  // namespace corvane_sim::profile
