/*
 * Checks how check_status turns native statuses into error kinds and messages. Statuses 1 to 16
 * are parameters of one test, which compares the kind, message() and the streamed form with texts
 * read from a separate file. Status 0 must give no error, and values past 16 must be fatal.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_smi/error.hpp"
#include "sim_fixture.hpp"

namespace corvane_smi {
namespace {

// The tests' texts of the error statuses, line N for status N, written out apart from the
// binding's own table (CORVANE_ERROR_TEXTS is set by the build).
const std::vector<std::string>& error_texts() {
  // Read once, on first use, and shared by later cases in the same process. A file that cannot be
  // opened gives an empty list, which the size check in the test reports.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> lines;
    std::ifstream file(CORVANE_ERROR_TEXTS);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }();
  return texts;
}

struct StatusCase {
  std::uint32_t status;
  SmiError kind;
};

class StatusMapping : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMapping, KindAndText) {
  const StatusCase& c = GetParam();
  // Asserted before the indexing below, which would read past the end of a shorter list.
  ASSERT_EQ(error_texts().size(), 16u) << "unreadable " CORVANE_ERROR_TEXTS;
  // Line N sits at index N - 1, so status 9 reads element 8.
  const std::string& text = error_texts()[c.status - 1];
  const auto error = check_status(c.status);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, c.kind);
  EXPECT_EQ(message(*error), text);
  std::ostringstream out;
  out << *error;
  EXPECT_EQ(out.str(), text);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, StatusMapping,
    ::testing::Values(
        StatusCase{1, SmiError::InvalidArgument}, StatusCase{2, SmiError::NullPointer},
        StatusCase{3, SmiError::MaxBufferSizeExceeded}, StatusCase{4, SmiError::DeviceNotFound},
        StatusCase{5, SmiError::DeviceBusy}, StatusCase{6, SmiError::Io},
        StatusCase{7, SmiError::PermissionDenied}, StatusCase{8, SmiError::UnknownArch},
        StatusCase{9, SmiError::IncompatibleDriver}, StatusCase{10, SmiError::UnexpectedValue},
        StatusCase{11, SmiError::Parse}, StatusCase{12, SmiError::Unknown},
        StatusCase{13, SmiError::Internal}, StatusCase{14, SmiError::Uninitialized},
        StatusCase{15, SmiError::Context}, StatusCase{16, SmiError::NotSupported}));

TEST(StatusMapping, ZeroIsSuccess) { EXPECT_FALSE(check_status(0).has_value()); }

class BrokenStatus : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BrokenStatus, IsFatal) { EXPECT_FATAL(check_status(GetParam()), "unknown error code"); }

// 17 is the first value past the known statuses. From 0x80000000 on, a signed comparison would see
// a negative number and could take it for one within range.
INSTANTIATE_TEST_SUITE_P(PastSixteen, BrokenStatus,
                         ::testing::Values(17u, 255u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu));

}  // namespace
}  // namespace corvane_smi
