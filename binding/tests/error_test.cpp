#include <gtest/gtest.h>

#include <sstream>

#include "corvane_smi/error.hpp"
#include "sim_fixture.hpp"

namespace corvane_smi {
namespace {

struct StatusCase {
  std::uint32_t status;
  SmiError kind;
  const char* text;
};

class StatusMapping : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMapping, KindAndText) {
  const StatusCase& c = GetParam();
  const auto error = check_status(c.status);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, c.kind);
  EXPECT_EQ(message(*error), c.text);
  std::ostringstream out;
  out << *error;
  EXPECT_EQ(out.str(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, StatusMapping,
    ::testing::Values(StatusCase{1, SmiError::InvalidArgument, "Invalid argument error"},
                      StatusCase{2, SmiError::NullPointer, "Null pointer error"},
                      StatusCase{3, SmiError::MaxBufferSizeExceeded,
                                 "Max buffer size exceeded error"},
                      StatusCase{4, SmiError::DeviceNotFound, "Device not found error"},
                      StatusCase{5, SmiError::DeviceBusy, "Device busy error"},
                      StatusCase{6, SmiError::Io, "Io error"},
                      StatusCase{7, SmiError::PermissionDenied, "Permission denied error"},
                      StatusCase{8, SmiError::UnknownArch, "Unknown arch error"},
                      StatusCase{9, SmiError::IncompatibleDriver, "Incompatible driver error"},
                      StatusCase{10, SmiError::UnexpectedValue, "Unexpected value error"},
                      StatusCase{11, SmiError::Parse, "Parse error"},
                      StatusCase{12, SmiError::Unknown, "Unknown error"},
                      StatusCase{13, SmiError::Internal, "Internal error"},
                      StatusCase{14, SmiError::Uninitialized, "Uninitialized error"},
                      StatusCase{15, SmiError::Context, "Context error"},
                      StatusCase{16, SmiError::NotSupported, "Not supported error"}));

TEST(StatusMapping, ZeroIsSuccess) { EXPECT_FALSE(check_status(0).has_value()); }

class BrokenStatus : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BrokenStatus, IsFatal) { EXPECT_FATAL(check_status(GetParam()), "unknown error code"); }

INSTANTIATE_TEST_SUITE_P(PastSixteen, BrokenStatus,
                         ::testing::Values(17u, 255u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu));

}  // namespace
}  // namespace corvane_smi
