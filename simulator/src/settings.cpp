#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "backends.hpp"
#include "profile_text.hpp"
#include "runtime.hpp"
#include "safe_path.hpp"
#include "settings_list.hpp"

namespace corvane_sim::settings {

namespace {

constexpr char kDefaultProfile[] = "workstation";
constexpr off_t kMaxProfileBytes = 16 << 20;

// Reads the card count shorthand `value` (null: unset); -1 when not set, -2 (after one line on
// stderr) if malformed.
int read_card_count(const char* value) {
  if (value == nullptr) return -1;
  int n = 0;
  bool ok = *value != '\0';
  for (const char* c = value; ok && *c != '\0'; ++c) {
    ok = *c >= '0' && *c <= '9';
    n = n * 10 + (*c - '0');
    ok = ok && n <= CORVANE_SMI_MAX_DEVICES;
  }
  if (ok) return n;
  corvane_report::line(std::string(variable(Setting::devices)) + "=" +
                       corvane_report::quoted(value) + " is not a card count from 0 to " +
                       std::to_string(CORVANE_SMI_MAX_DEVICES));
  return -2;
}

// Opens a profile file. Only a regular file is read, and nothing waits first: the type is looked
// at before the open (a device is never opened), the open does not block (a FIFO put there in
// between), and the descriptor is looked at again. -1 after `why` is set.
int open_profile(const char* path, struct stat* st, std::string* why) {
  auto refuse = [&](const std::string& reason) {
    *why = reason;
    return -1;
  };
  if (stat(path, st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st->st_mode)) {
    return refuse(std::string("it is ") + paths::kind(st->st_mode) + ", not a file");
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(std::strerror(errno));
  std::string reason;
  if (fstat(fd, st) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st->st_mode)) {
    reason = std::string("it is ") + paths::kind(st->st_mode) + ", not a file";
  } else if (st->st_size > kMaxProfileBytes) {
    reason = "larger than 16 MiB";
  }
  if (reason.empty()) return fd;
  close(fd);
  return refuse(reason);
}

}  // namespace

Loaded load_host(const char* profile, int cards, const std::string& known) {
  Loaded result;
  const char* value = profile != nullptr && *profile != '\0' ? profile : kDefaultProfile;
  const bool is_path = std::strchr(value, '/') != nullptr;
  const ShippedProfile* shipped = is_path ? nullptr : find_shipped(value);
  if (!is_path && shipped == nullptr) {
    std::string names;
    for (const auto* p = kShippedProfiles; p->name != nullptr; ++p) {
      names += (names.empty() ? "" : ", ") + std::string(p->name);
    }
    corvane_report::line(std::string(variable(Setting::profile)) + "=" +
                         corvane_report::quoted(value) + " names no shipped profile (" + names +
                         "); a path contains a '/'");
    return result;
  }
  const std::string file = is_path ? "profile " + corvane_report::quoted(value)
                                   : "shipped profile " + std::string(value);
  result.key = std::to_string(cards) + ':' + value;
  std::optional<ProfileText> text;
  int fd = -1;
  if (is_path) {
    struct stat st;
    std::string why;
    fd = open_profile(value, &st, &why);
    if (fd < 0) {
      corvane_report::line(file + ": cannot be read: " + why);
      return result;
    }
    result.key += ':' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                  std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                  std::to_string(st.st_mtim.tv_nsec);
    text.emplace(fd, static_cast<size_t>(st.st_size));
  } else {
    text.emplace(shipped->text);
  }
  if (result.key == known) {
    result.ok = true;
  } else {
    try {
      result.host = build_host(*text, cards);
      result.ok = true;
    } catch (const ProfileError& e) {
      corvane_report::line(file + ", " + text->place(e.offset) + e.what());
    } catch (const std::exception& e) {
      corvane_report::line(file + ": " + e.what());
    }
  }
  if (fd >= 0) close(fd);
  return result;
}

std::optional<Served> serve() {
  // The settings of the last successful init, and the host they gave: the same settings with a
  // shipped profile give it again, with no key built and no file looked at.
  constexpr const auto& kSettings = kSettingVariables;
  static std::string last[std::size(kSettings)];
  static const Host* last_host = nullptr;
  static std::string last_key;  // what last_host was built from
  static uint64_t built = 0;
  static state::Clock* last_clock = nullptr;
  // The environment's entries then: glibc gives a changed or added variable a new entry and
  // never rewrites one, so the same entries hold the same settings. A state file another
  // process cut short is looked for again.
  static std::vector<char*> last_environ;
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  const bool kept = last_host != nullptr && !state::lost();
  bool same = kept && count == last_environ.size() &&
              std::memcmp(environ, last_environ.data(), count * sizeof(char*)) == 0;
  const Host* host = last_host;
  if (!same) {
    // One pass over the environment for all of them: each getenv would make its own.
    const char* now[std::size(kSettings)] = {};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      for (size_t i = 0; i < std::size(kSettings); ++i) {
        if (**entry != kSettings[i][0] || now[i] != nullptr) continue;
        const size_t n = std::strlen(kSettings[i]);
        if (std::strncmp(*entry, kSettings[i], n) == 0 && (*entry)[n] == '=') {
          now[i] = *entry + n + 1;
          break;
        }
      }
    }
    same = kept;
    for (size_t i = 0; i < std::size(kSettings); ++i) {
      // Unset is "", set is '=' and the value.
      same = same && (now[i] == nullptr
                          ? last[i].empty()
                          : !last[i].empty() && last[i].compare(1, std::string::npos, now[i]) == 0);
    }
    // A profile file may have changed since: it is looked at again.
    const char* profile = now[static_cast<size_t>(Setting::profile)];
    const bool profile_file = profile != nullptr && std::strchr(profile, '/') != nullptr;
    if (!same || profile_file) {
      const int cards = read_card_count(now[static_cast<size_t>(Setting::devices)]);
      if (cards == -2) return std::nullopt;
      Loaded loaded = load_host(profile, cards, last_host != nullptr ? last_key : std::string());
      if (!loaded.ok) return std::nullopt;
      if (loaded.host != nullptr) {
        loaded.host->id = ++built;
        host = loaded.host.release();
      }
      std::atomic<uint32_t>* governors[kMaxCards] = {};
      last_clock = state::bind(*host, governors);
      for (size_t i = 0; i < host->cards.size(); ++i) {
        g_governors[i].store(governors[i], std::memory_order_relaxed);
      }
      for (size_t i = 0; i < std::size(kSettings); ++i) {
        last[i] = now[i] == nullptr ? std::string() : '=' + std::string(now[i]);
      }
      last_host = host;
      last_key = std::move(loaded.key);
    }
    // Settings with a profile file never take the short way.
    if (profile_file) {
      last_environ.clear();
    } else {
      last_environ.assign(environ, environ + count);
    }
  }
  return Served{host, last_clock};
}

}  // namespace corvane_sim::settings
