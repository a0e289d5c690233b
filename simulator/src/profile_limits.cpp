// The profile reader's limits on what a profile makes it build, and the place of a syntax error.
#include <cstring>

#include "profile_reader.hpp"

namespace corvane_sim::profile {

namespace {

// Accepts every event and keeps the place and reason of the first error.
struct SyntaxLocator : nlohmann::json_sax<json> {
  // These values stand if the second pass meets no error, for example because the file changed in
  // between; npos means no known place.
  size_t offset = std::string::npos;
  std::string why = "unreadable";

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // The library counts the bytes read, starting at 1, while offsets here start at 0. The test
    // keeps 0 from wrapping around.
    offset = position > 0 ? position - 1 : 0;
    why = e.what();
    // The library's message after its own prefix ("[json.exception.parse_error.101] ...").
    if (const size_t colon = why.find("] "); colon != std::string::npos)
      why = why.substr(colon + 2);
    if (const size_t colon = why.find(": "); e.id < 400 && colon != std::string::npos)
      why = why.substr(colon + 2);
    // Stops the parser, so a later error cannot replace this one.
    return false;
  }
};

}  // namespace

// Walks the bytes with a small state machine and stores no values, so its memory use does not grow
// with the text. It does not judge syntax: mismatched brackets or unknown words pass and are left
// to the parser.
void check_limits(ProfileText& text) {
  enum { kOutside, kString, kEscape, kSlash, kLineComment, kBlockComment, kBlockStar };
  int state = kOutside;
  int depth = 0;
  size_t values = 0, token = 0, token_at = 0;
  bool in_word = false;
  size_t last_token = 0;  // where the last string or number started
  auto count = [&](size_t at) {
    if (++values > kMaxValues) {
      throw ProfileError(at, "more than " + std::to_string(kMaxValues) +
                                 " values (keys, strings, numbers, lists and objects)");
    }
  };
  auto grow = [&](const char* what) {
    if (++token > kMaxToken) {
      throw ProfileError(
          token_at, std::string(what) + " longer than " + std::to_string(kMaxToken) + " bytes");
    }
  };
  text.rewind();
  for (;;) {
    // Taken before next(), so it is the offset of c itself.
    const size_t at = text.offset();
    const int c = text.next();
    if (c < 0) break;
    // Measured from the start of the last string or number, so that token's own bytes count too.
    // Words such as true do not reset it.
    if (at - last_token > kMaxGap) {
      throw ProfileError(at, "more than " + std::to_string(kMaxGap) +
                                 " bytes of space, comments and punctuation without a string or "
                                 "number");
    }
    switch (state) {
      case kString:
        // The byte after a backslash is skipped in kEscape, so \" does not end the string.
        if (c == '\\') state = kEscape;
        if (c == '"') state = kOutside;
        grow("a string");
        continue;
      case kEscape:
        state = kString;
        grow("a string");
        continue;
      case kLineComment:
        if (c == '\n') state = kOutside;
        continue;
      case kBlockComment:
        if (c == '*') state = kBlockStar;
        continue;
      case kBlockStar:
        state = c == '/' ? kOutside : (c == '*' ? kBlockStar : kBlockComment);
        continue;
      case kSlash:
        if (c == '/' || c == '*') {
          state = c == '/' ? kLineComment : kBlockComment;
          continue;
        }
        state = kOutside;  // a lone '/': the parser refuses it
        // Leaves the switch instead of the loop step, so the byte after the slash is still
        // handled: in "/[" the bracket counts and nests.
        break;
      default:
        break;
    }
    // Everything that is not a quote, slash, bracket, comma, colon or blank: numbers, true, null
    // and stray bytes alike.
    const bool word = c != '"' && c != '/' && c != '[' && c != '{' && c != ']' && c != '}' &&
                      c != ',' && c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
    if (word) {
      if (!in_word) {
        count(at);
        in_word = true;
        token = 0;
        token_at = at;
        if (c == '-' || (c >= '0' && c <= '9')) last_token = at;
      }
      grow("a number or word");
      continue;
    }
    in_word = false;
    if (c == '"') {
      count(at);
      state = kString;
      token = 0;
      token_at = last_token = at;
    } else if (c == '/') {
      state = kSlash;
    } else if (c == '[' || c == '{') {
      count(at);
      if (++depth > kMaxDepth) {
        throw ProfileError(at, "nested more than " + std::to_string(kMaxDepth) + " levels deep");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // next() is negative both at the end and after a failed read; only error() tells them apart.
  if (text.error() != 0) {
    throw ProfileError(std::string::npos,
                       std::string("cannot be read: ") + std::strerror(text.error()));
  }
}

ProfileError syntax_error(ProfileText& text) {
  // Not every refusal is a parse_error with a place (a number too large for its type is
  // out_of_range), so a second, non-building pass finds where the reader stopped.
  SyntaxLocator locator;
  text.rewind();
  // Comments are ignored as in build_host; otherwise this pass would stop at the first comment and
  // report the wrong place.
  json::sax_parse(ProfileTextIterator(&text), ProfileTextIterator(), &locator,
                  json::input_format_t::json, true, true);
  return ProfileError(locator.offset, "syntax error: " + locator.why);
}

}  // namespace corvane_sim::profile
