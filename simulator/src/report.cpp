// The line the bundled library (the dispatcher and the simulator) writes to standard error, once
// per process for a given text.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "backends.hpp"

namespace corvane_report {

namespace {

// A program that retries (an exporter calling init() at every scrape) would repeat the same line
// all day: each line is written once per process. The lines already written are remembered by
// a 64-bit hash, the most recent kRemembered of them.
constexpr size_t kRemembered = 256;
constexpr size_t kLastShown = 4096;

struct Said {
  std::mutex mutex;
  uint64_t hashes[kRemembered] = {};
  size_t count = 0;  // hashes held, at most kRemembered
  size_t next = 0;   // where the next one goes
  std::string last;  // the latest line, written or not
};

Said& said() {
  // Never destroyed: a host's exit handlers may still write a line.
  static auto* state = new Said();
  return *state;
}

uint64_t hash(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325u;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return h;
}

}  // namespace

std::string prefixed(std::string_view text) {
  std::string out = "corvane_smi: ";
  out += text;
  out += '\n';
  return out;
}

void line(std::string_view text) {
  Said& state = said();
  {
    const uint64_t h = hash(text);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.last.assign(text.substr(0, kLastShown));
    if (std::find(state.hashes, state.hashes + state.count, h) != state.hashes + state.count) {
      return;
    }
    state.hashes[state.next] = h;
    state.next = (state.next + 1) % kRemembered;
    state.count = std::min(state.count + 1, kRemembered);
  }
  const std::string out = prefixed(text);
  for (size_t done = 0; done < out.size();) {
    const ssize_t written = write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
}

std::string last() {
  Said& state = said();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.last;
}

void forget_last() {
  Said& state = said();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.last.clear();
}

std::string quoted(const char* value) {
  constexpr size_t kShown = 160;
  std::string out = "\"";
  size_t shown = 0;
  for (const char* c = value; *c != '\0'; ++c, ++shown) {
    if (shown == kShown) {
      out += "...";
      break;
    }
    const auto ch = static_cast<unsigned char>(*c);
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", ch);
      out += escaped;
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane_report
