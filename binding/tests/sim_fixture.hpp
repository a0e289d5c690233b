// Drives the simulated library: every test starts from its defaults, initialised.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "corvane_sim.h"
#include "corvane_smi.h"
#include "corvane_smi/error.hpp"
#include "corvane_smi/lib.hpp"

namespace corvane_smi::testing {

// A derived fixture with its own SetUp must call this one before it uses the library, and must
// release its devices before calling this TearDown.
class Simulated : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_SMI_SIMULATOR", "1", 1);
    // Test processes run in parallel: none shares governor state with another.
    setenv("CORVANE_SMI_SIM_STATE", "off", 1);
    corvane_sim_reset();
    // Removed before init(), so that a count from the surrounding environment cannot change the
    // default host.
    unsetenv("CORVANE_SMI_SIM_DEVICES");
    ASSERT_TRUE(init().ok());
  }
  void TearDown() override { corvane_sim_reset(); }

  // Initialises again with another number of devices. The count is read during init(), so the
  // variable can go right afterwards.
  static void set_devices(const char* count) {
    setenv("CORVANE_SMI_SIM_DEVICES", count, 1);
    ASSERT_TRUE(init().ok());
    unsetenv("CORVANE_SMI_SIM_DEVICES");
  }

  // Makes the named function return exactly these bytes. A failed assertion in here returns only
  // from this helper, so the test is marked as failed but goes on.
  template <class Record>
  static void craft(const char* function, const Record& record) {
    ASSERT_EQ(corvane_sim_set_output(function, &record, sizeof record), 0) << function;
  }

  // A failed enumeration is reported and gives an empty list, so callers should check the size
  // before they index it.
  static std::vector<Device> devices() {
    auto result = list_devices();
    EXPECT_TRUE(result.ok());
    return result.ok() ? std::move(result).value() : std::vector<Device>{};
  }
};

// A fatal error with exactly this message.
#define EXPECT_FATAL(statement, expected)                          \
  do {                                                             \
    try {                                                          \
      statement;                                                   \
      ADD_FAILURE() << "no fatal error from " #statement;          \
    } catch (const ::corvane_smi::FatalError& error) {             \
      EXPECT_EQ(std::string(error.what()), std::string(expected)); \
    }                                                              \
  } while (0)

}  // namespace corvane_smi::testing
