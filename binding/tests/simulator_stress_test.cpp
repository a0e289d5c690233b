// The simulator frees the host an init replaced while other threads keep querying: each query
// must only ever read a whole, live host (AddressSanitizer turns a freed one into a report).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_sim.h"
#include "corvane_smi.h"

namespace {

constexpr int kChanges = 300;
constexpr int kReaders = 3;

// A profile file of `cards` cards, each with faults that read the host on every query.
void write_profile(const std::string& path, int cards, int64_t round) {
  std::ofstream out(path, std::ios::trunc);
  out << R"({"format": 1, "seed": )" << round << R"(, "cards": )" << cards
      << R"(, "defaults": {"faults": [)"
      << R"({"query": "get_device_temperature", "status": 6, "probability": 0.5},)"
      << R"({"kind": "fall_off", "from_s": 100000}]}})";
  out.close();
  // A change init() sees, however fast the rounds go.
  const timespec when[2] = {{round, 0}, {round, 0}};
  utimensat(AT_FDCWD, path.c_str(), when, 0);
}

bool terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

// Queries every card the host has now, and checks that what comes back belongs to some host.
void query_all(std::atomic<int64_t>* answers) {
  corvane_smi_device_handles_t handles{};
  if (corvane_smi_get_device_handles(&handles) != CORVANE_SMI_STATUS_SUCCESS) return;
  ASSERT_LE(handles.count, static_cast<uint32_t>(CORVANE_SMI_MAX_DEVICES));
  corvane_smi_version_info_t driver{};
  if (corvane_smi_get_driver_info(&driver) == CORVANE_SMI_STATUS_SUCCESS) {
    ASSERT_TRUE(terminated(driver.metadata, sizeof driver.metadata));
  }
  for (uint32_t i = 0; i < handles.count; ++i) {
    const corvane_smi_handle_t handle = handles.handles[i];
    corvane_smi_device_info_t info{};
    if (corvane_smi_get_device_info(handle, &info) == CORVANE_SMI_STATUS_SUCCESS) {
      ASSERT_LT(info.index, static_cast<uint32_t>(CORVANE_SMI_MAX_DEVICES));
      ASSERT_GE(info.core_num, 1u);
      ASSERT_LE(info.core_num, static_cast<uint32_t>(CORVANE_SMI_MAX_PE));
      ASSERT_TRUE(terminated(info.name, sizeof info.name));
      answers->fetch_add(1, std::memory_order_relaxed);
    }
    corvane_smi_device_files_t files{};
    if (corvane_smi_get_device_files(handle, &files) == CORVANE_SMI_STATUS_SUCCESS) {
      ASSERT_LE(files.count, static_cast<uint32_t>(CORVANE_SMI_MAX_DEVICE_FILES));
    }
    uint32_t link = 0;
    const corvane_smi_handle_t peer = handles.handles[(i + 1) % handles.count];
    if (corvane_smi_get_device_to_device_link_type(handle, peer, &link) ==
        CORVANE_SMI_STATUS_SUCCESS) {
      ASSERT_TRUE(link == CORVANE_SMI_LINK_UNKNOWN || link == CORVANE_SMI_LINK_INTERCONNECT ||
                  link == CORVANE_SMI_LINK_CPU || link == CORVANE_SMI_LINK_BRIDGE ||
                  link == CORVANE_SMI_LINK_NOC)
          << link;
    }
    corvane_smi_device_temperature_t temperature{};
    const corvane_smi_status_t status = corvane_smi_get_device_temperature(handle, &temperature);
    ASSERT_TRUE(status == CORVANE_SMI_STATUS_SUCCESS || status == CORVANE_SMI_STATUS_IO ||
                status == CORVANE_SMI_STATUS_DEVICE_NOT_FOUND)
        << status;
  }
}

TEST(SimulatorStress, HostsChangeWhileOtherThreadsQuery) {
  setenv("CORVANE_SMI_SIMULATOR", "1", 1);
  setenv("CORVANE_SMI_SIM_STATE", "off", 1);
  unsetenv("CORVANE_SMI_SIM_DEVICES");
  corvane_sim_reset();
  char directory[] = "/tmp/corvane-stress.XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string file = std::string(directory) + "/profile.json";
  setenv("CORVANE_SMI_SIM_PROFILE", "rack64", 1);
  ASSERT_EQ(corvane_smi_init(), CORVANE_SMI_STATUS_SUCCESS);

  std::atomic<bool> done{false};
  std::atomic<int64_t> answers{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed) && !::testing::Test::HasFatalFailure()) {
        query_all(&answers);
      }
    });
  }
  for (int round = 0; round < kChanges && !::testing::Test::HasFatalFailure(); ++round) {
    switch (round % 3) {
      case 0:
        setenv("CORVANE_SMI_SIM_PROFILE", round % 2 == 0 ? "rack64" : "server8", 1);
        break;
      case 1:
        write_profile(file, 1 + round % 64, round);
        setenv("CORVANE_SMI_SIM_PROFILE", file.c_str(), 1);
        break;
      default:
        setenv("CORVANE_SMI_SIM_PROFILE", "workstation", 1);
        setenv("CORVANE_SMI_SIM_DEVICES", std::to_string(round % 65).c_str(), 1);
    }
    ASSERT_EQ(corvane_smi_init(), CORVANE_SMI_STATUS_SUCCESS) << round;
    unsetenv("CORVANE_SMI_SIM_DEVICES");
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(answers.load(), 0);
  unlink(file.c_str());
  rmdir(directory);
  unsetenv("CORVANE_SMI_SIM_PROFILE");
  corvane_sim_reset();
}

// A child forked while other threads query initialises on another profile, which frees the host
// it inherited: it must not wait for queries of threads that did not come with it.
TEST(SimulatorStress, AChildForkedAmidQueriesCanChangeItsHost) {
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
  // GCC 12's AddressSanitizer takes no allocator locks around fork(): after the suite's earlier
  // tests, the child inherits one held and waits for it in its first malloc, inside the runtime.
  // glibc's malloc, which hosts run on, takes its locks around fork(); the plain build runs this.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads";
#endif
  setenv("CORVANE_SMI_SIMULATOR", "1", 1);
  setenv("CORVANE_SMI_SIM_STATE", "off", 1);
  setenv("CORVANE_SMI_SIM_PROFILE", "rack64", 1);
  unsetenv("CORVANE_SMI_SIM_DEVICES");
  corvane_sim_reset();
  ASSERT_EQ(corvane_smi_init(), CORVANE_SMI_STATUS_SUCCESS);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      corvane_smi_device_performance_counter_t counters;
      while (!done.load(std::memory_order_relaxed)) {
        for (uint32_t i = 0; i < 64; ++i) {
          corvane_smi_get_device_performance_counter(corvane_sim_device_handle(i), &counters);
        }
      }
    });
  }
  int hung = 0;
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      setenv("CORVANE_SMI_SIM_PROFILE", "server8", 1);
      _exit(static_cast<int>(corvane_smi_init()));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 1000 && ended == 0; ++wait) {
      ended = waitpid(child, &status, WNOHANG);
      if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(hung, 0) << "a child waited 10 s for queries of threads it does not have";
  unsetenv("CORVANE_SMI_SIM_PROFILE");
  corvane_sim_reset();
}

}  // namespace
