// The bundled libcorvane_smi: forwards the nineteen native calls to the library that serves this
// process, the vendor's or, only when CORVANE_SMI_SIMULATOR=1 asks for it, the simulator.
//
// The module is linked against libcorvane_smi.so, and its RUNPATH finds this library before the
// loader cache would find the vendor's, which has the same soname. So this library looks for the
// vendor's itself, in the loader's own order after LD_LIBRARY_PATH: the path CORVANE_SMI_LIBRARY
// names, then the loader cache, then the system's default directories. It loads the file by its
// path, which gives a second object; a search by the soname would find this library again.
// LD_PRELOAD and LD_LIBRARY_PATH act before this library is loaded at all.
//
// The first corvane_smi_init that finds a library binds it for the life of the process: handles
// and observers of one library must never reach another, so later inits that would choose
// another one fail instead.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backends.hpp"
#include "corvane_dispatch.h"

#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kLibraryName[] = "libcorvane_smi.so";
constexpr char kSimulatorVariable[] = "CORVANE_SMI_SIMULATOR";
constexpr char kLibraryVariable[] = "CORVANE_SMI_LIBRARY";
constexpr char kLoaderCache[] = "/etc/ld.so.cache";
constexpr char kSimulatorHint[] = "set CORVANE_SMI_SIMULATOR=1 to use the bundled simulator";

// Until an init binds a library, every call answers Uninitialized, as the library would.
template <class Function>
struct Refuse;
template <class... Args>
struct Refuse<corvane_smi_status_t (*)(Args...)> {
  static corvane_smi_status_t call(Args...) { return CORVANE_SMI_STATUS_UNINITIALIZED; }
};
constexpr corvane_smi_functions_t kUnbound = {
#define CORVANE_REFUSE(name, subject, method, output, parameters, arguments) \
  &Refuse<decltype(corvane_smi_functions_t::name)>::call,
    CORVANE_SMI_FUNCTIONS(CORVANE_REFUSE)
#undef CORVANE_REFUSE
};

// What calls go to. Written under g_bind_mutex, once; read by every call.
std::atomic<const corvane_smi_functions_t*> g_serving{&kUnbound};
std::mutex g_bind_mutex;
// The bound library, published by g_kind: the path is written before and never changes after.
std::atomic<uint32_t> g_kind{CORVANE_DISPATCH_NONE};
std::string g_path;
corvane_smi_functions_t g_vendor;

struct Choice {
  uint32_t kind = CORVANE_DISPATCH_NONE;
  std::string path;
  corvane_smi_functions_t functions{};
};

std::string real_path(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string(path);
}

// This library's own file.
const std::string& own_path() {
  static const std::string path = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&corvane_dispatch_serving), &info) == 0 ||
        info.dli_fname == nullptr) {
      return std::string();
    }
    return real_path(info.dli_fname);
  }();
  return path;
}

// A directory without its final slashes.
std::string trimmed(std::string_view directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
  return std::string(directory);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_own_file(const struct stat& file) {
  struct stat own;
  return stat(own_path().c_str(), &own) == 0 && same_file(own, file);
}

// ---- Where the loader would look ----

#if defined(__x86_64__)
constexpr int32_t kCacheFlags = 0x0303;  // an ELF library for glibc, x86-64
#elif defined(__aarch64__)
constexpr int32_t kCacheFlags = 0x0a03;  // an ELF library for glibc, AArch64
#else
constexpr int32_t kCacheFlags = 0x0003;  // an ELF library for glibc
#endif
constexpr int32_t kCacheFlagsChecked = kCacheFlags > 0xff ? 0xffff : 0xff;

uint32_t read_u32(const unsigned char* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The paths the loader cache gives for `name`, in its order. The cache is glibc's format
// "glibc-ld.so.cache1.1", alone or after the entries of the old format "ld.so-1.7.0".
std::vector<std::string> loader_cache_paths(const char* file, std::string_view name) {
  std::vector<std::string> paths;
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return paths;
  struct stat st;
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) return paths;
  const auto* data = static_cast<const unsigned char*>(map);
  const auto size = static_cast<size_t>(st.st_size);

  constexpr std::string_view kOldMagic = "ld.so-1.7.0";
  constexpr std::string_view kNewMagic = "glibc-ld.so.cache1.1";
  constexpr size_t kOldHeader = 16, kOldEntry = 12, kNewHeader = 48, kNewEntry = 24;
  size_t start = 0;
  if (size >= kOldHeader && std::memcmp(data, kOldMagic.data(), kOldMagic.size()) == 0) {
    const uint64_t entries = read_u32(data + 12);
    start = (kOldHeader + entries * kOldEntry + 7) & ~size_t{7};
  }
  if (start <= size && size - start >= kNewHeader &&
      std::memcmp(data + start, kNewMagic.data(), kNewMagic.size()) == 0) {
    // Offsets of the strings count from the start of this header.
    const unsigned char* header = data + start;
    const size_t available = size - start;
    const uint64_t entries = read_u32(header + 20);
    const auto text_at = [&](uint32_t offset) -> std::string_view {
      if (offset >= available) return {};
      const auto* begin = reinterpret_cast<const char*>(header + offset);
      const void* end = std::memchr(begin, '\0', available - offset);
      return end == nullptr ? std::string_view()
                            : std::string_view(begin, static_cast<const char*>(end) - begin);
    };
    if (kNewHeader + entries * kNewEntry <= available) {
      for (uint64_t i = 0; i < entries; ++i) {
        const unsigned char* entry = header + kNewHeader + i * kNewEntry;
        const auto flags = static_cast<int32_t>(read_u32(entry));
        if ((flags & kCacheFlagsChecked) != kCacheFlags) continue;
        if (text_at(read_u32(entry + 4)) != name) continue;
        const std::string_view path = text_at(read_u32(entry + 8));
        if (!path.empty()) paths.emplace_back(path);
      }
    }
  }
  munmap(map, size);
  return paths;
}

// The system's default library directories, as the loader reports them for this library. glibc
// lists them after the directories of LD_LIBRARY_PATH (and of RPATHs, which neither this library
// nor the module has) and does not flag which is which, so those of LD_LIBRARY_PATH are dropped.
std::vector<std::string> default_directories() {
  std::vector<std::string> directories;
  void* self = dlopen(own_path().c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (self == nullptr) return directories;
  Dl_serinfo sizes;
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &sizes) == 0) {
    std::vector<std::max_align_t> buffer(sizes.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    *info = sizes;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) {
        directories.push_back(trimmed(info->dls_serpath[i].dls_name));
      }
    }
  }
  dlclose(self);
  if (const char* variable = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view rest = variable;
    while (!rest.empty()) {
      const size_t end = rest.find_first_of(":;");
      const std::string entry = trimmed(rest.substr(0, end));
      std::erase(directories, entry);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return directories;
}

// ---- Loading a vendor library ----

enum class Load { Ok, Ours, Failed };

// Loads the library at `path` and takes its nineteen functions. A copy of this bundled library
// (another installation's, say) is no vendor library: Ours. Otherwise a failure writes its line.
Load load_vendor(const std::string& path, const std::string& origin, Choice* choice) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    corvane_report::line(origin + " cannot be loaded: " + (error != nullptr ? error : "unknown"));
    return Load::Failed;
  }
  if (dlsym(handle, "corvane_dispatch_serving") != nullptr) {
    dlclose(handle);
    return Load::Ours;
  }
  corvane_smi_functions_t functions;
#define CORVANE_TAKE(name, subject, method, output, parameters, arguments)             \
  functions.name =                                                                     \
      reinterpret_cast<decltype(functions.name)>(dlsym(handle, "corvane_smi_" #name)); \
  if (functions.name == nullptr) {                                                     \
    corvane_report::line(origin + " lacks the function corvane_smi_" #name);           \
    dlclose(handle);                                                                   \
    return Load::Failed;                                                               \
  }
  CORVANE_SMI_FUNCTIONS(CORVANE_TAKE)
#undef CORVANE_TAKE
  choice->kind = CORVANE_DISPATCH_VENDOR;
  choice->path = real_path(path.c_str());
  choice->functions = functions;
  return Load::Ok;
}

// The library that CORVANE_SMI_LIBRARY names, which must be a vendor library.
corvane_smi_status_t named_library(const char* value, Choice* choice) {
  const std::string setting = std::string(kLibraryVariable) + "=" + corvane_report::quoted(value);
  const auto bad = [&](const std::string& why) {
    corvane_report::line(setting + " " + why);
    return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  };
  if (std::strchr(value, '/') == nullptr) {
    return bad(
        "is not a path; it names the vendor's libcorvane_smi.so by its path, for example "
        "/opt/corvane/lib/libcorvane_smi.so");
  }
  struct stat file;
  if (stat(value, &file) != 0) return bad(std::string("names no file: ") + std::strerror(errno));
  if (!S_ISREG(file.st_mode)) return bad("does not name a file");
  if (is_own_file(file)) return bad("names the bundled library itself, not the vendor's");
  switch (load_vendor(value, setting, choice)) {
    case Load::Ok:
      return CORVANE_SMI_STATUS_SUCCESS;
    case Load::Ours:
      return bad("names a bundled library of corvane_smi_py, not the vendor's");
    case Load::Failed:
      break;
  }
  return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
}

// A vendor library where the system's loader finds libraries: the cache, then the default
// directories.
corvane_smi_status_t system_library(Choice* choice) {
  std::vector<std::string> candidates = loader_cache_paths(kLoaderCache, kLibraryName);
  const std::vector<std::string> directories = default_directories();
  for (const std::string& directory : directories) {
    candidates.push_back(directory + "/" + kLibraryName);
  }
  for (const std::string& candidate : candidates) {
    struct stat file;
    if (stat(candidate.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || is_own_file(file)) {
      continue;
    }
    switch (load_vendor(candidate, candidate, choice)) {
      case Load::Ok:
        return CORVANE_SMI_STATUS_SUCCESS;
      case Load::Ours:
        continue;
      case Load::Failed:
        return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
    }
  }
  std::string searched =
      std::string(kLibraryVariable) + " (not set), the loader cache " + kLoaderCache;
  for (const std::string& directory : directories) searched += ", " + directory;
  corvane_report::line(std::string("no vendor ") + kLibraryName + " found (searched " + searched +
                       "); " + kSimulatorHint);
  return CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
}

// Reads the settings and finds the library they choose; a failure has written its line.
corvane_smi_status_t choose(Choice* choice) {
  const char* simulator = std::getenv(kSimulatorVariable);
  if (simulator != nullptr && *simulator != '\0' && std::strcmp(simulator, "0") != 0) {
    if (std::strcmp(simulator, "1") != 0) {
      corvane_report::line(std::string(kSimulatorVariable) + "=" +
                           corvane_report::quoted(simulator) + " is not 0 or 1");
      return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
    }
    choice->kind = CORVANE_DISPATCH_SIMULATOR;
    choice->path = own_path();
    choice->functions = simulator_functions;
    return CORVANE_SMI_STATUS_SUCCESS;
  }
  const char* named = std::getenv(kLibraryVariable);
  if (named != nullptr && *named != '\0') return named_library(named, choice);
  return system_library(choice);
}

std::string describe(uint32_t kind, const std::string& path) {
  return kind == CORVANE_DISPATCH_SIMULATOR ? "the bundled simulator" : path;
}

corvane_smi_status_t bind_and_init() {
  std::unique_lock<std::mutex> lock(g_bind_mutex);
  Choice choice;
  if (const corvane_smi_status_t status = choose(&choice)) return status;
  const uint32_t bound = g_kind.load(std::memory_order_relaxed);
  if (bound == CORVANE_DISPATCH_NONE) {
    g_path = choice.path;
    const corvane_smi_functions_t* serving = &simulator_functions;
    if (choice.kind == CORVANE_DISPATCH_VENDOR) {
      g_vendor = choice.functions;
      serving = &g_vendor;
    }
    g_kind.store(choice.kind, std::memory_order_release);
    g_serving.store(serving, std::memory_order_release);
  } else if (bound != choice.kind || g_path != choice.path) {
    corvane_report::line("this process already uses " + describe(bound, g_path) + "; " +
                         describe(choice.kind, choice.path) +
                         " cannot take over before the process ends");
    return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  }
  const corvane_smi_functions_t* serving = g_serving.load(std::memory_order_relaxed);
  lock.unlock();
  return serving->init();
}

// Each exported function forwards to the table that serves; init binds one first.
template <auto Member>
struct Forward {
  template <class... Args>
  static corvane_smi_status_t call(Args... args) {
    return (g_serving.load(std::memory_order_acquire)->*Member)(args...);
  }
};
template <>
struct Forward<&corvane_smi_functions_t::init> {
  static corvane_smi_status_t call() { return bind_and_init(); }
};

}  // namespace

#define CORVANE_FORWARD(name, subject, method, output, parameters, arguments) \
  CORVANE_EXPORT corvane_smi_status_t corvane_smi_##name parameters {         \
    return Forward<&corvane_smi_functions_t::name>::call arguments;           \
  }
CORVANE_SMI_FUNCTIONS(CORVANE_FORWARD)
#undef CORVANE_FORWARD

CORVANE_EXPORT uint32_t corvane_dispatch_serving(char* path, size_t size) {
  const uint32_t kind = g_kind.load(std::memory_order_acquire);
  if (path != nullptr && size > 0) {
    std::snprintf(path, size, "%s", kind == CORVANE_DISPATCH_NONE ? "" : g_path.c_str());
  }
  return kind;
}
