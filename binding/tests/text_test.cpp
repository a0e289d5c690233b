/*
 * Checks how Text::decode turns raw bytes into text. The parameterized suite feeds it sound and
 * broken UTF-8 and expects U+FFFD in place of the broken parts, while the TextField tests pass
 * fixed-size character arrays to see where the text ends.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "corvane_smi/text.hpp"

namespace corvane_smi {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string decode(std::string_view bytes) {
  return Text::decode(std::as_bytes(std::span(bytes.data(), bytes.size()))).str();
}

struct Case {
  const char* what;
  std::string bytes;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class Utf8Repair : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8Repair, OneReplacementPerMaximalSubpart) {
  EXPECT_EQ(decode(GetParam().bytes), GetParam().expected) << GetParam().what;
}

// Must stay below kFFFD: globals of one file are initialized in order of definition, and this one
// copies the other.
const std::string R = kFFFD;

// In "truncated sequences", E1 80, E2, F0 91 92 and F1 BF are each a cut-off start, so nine bytes
// give four replacements and "A". The 0xFF literal is split because "c" and "d" would otherwise
// continue the hex escape.
INSTANTIATE_TEST_SUITE_P(
    UnicodeExamples, Utf8Repair,
    ::testing::Values(
        Case{"well-formed text is unchanged", "NPU \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
             "NPU \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Case{"mixed subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
             "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        Case{"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
             R + R + R + R + R + R + R + R + "A"},
        Case{"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41",
             R + R + R + R + R + R + R + R + "A"},
        Case{"other ill-formed sequences", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
             R + R + R + R + R + "A" + R + R + "B"},
        Case{"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
        Case{"byte 0xFF inside",
             "ab\xFF"
             "cd",
             "ab" + R + "cd"},
        Case{"truncated at the end", "ab\xE2\x82", "ab" + R}));

TEST(TextField, StopsAtTheFirstNul) {
  std::array<char, 96> field{};
  std::memcpy(field.data(), "NPU\0junk", 8);
  EXPECT_EQ(Text::decode(std::as_bytes(std::span(field))).view(), "NPU");
}

TEST(TextField, AllZeroIsEmpty) {
  std::array<char, 96> field{};
  EXPECT_EQ(Text::decode(std::as_bytes(std::span(field))).view(), "");
}

TEST(TextField, WithoutNulTakesTheWholeField) {
  std::array<char, 192> two_fields{};
  two_fields.fill('x');
  // The 'x' bytes behind the first 96 would show up in the result if decoding ran past its span.
  std::memset(two_fields.data(), 'N', 96);
  const auto text = Text::decode(std::as_bytes(std::span(two_fields)).first(96));
  EXPECT_EQ(text.view(), std::string(96, 'N'));
}

}  // namespace
}  // namespace corvane_smi
