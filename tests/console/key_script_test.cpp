// The key-script grammar: keys, escapes, names, polls and the errors.
#include "console/backends/key_script.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/keyboard.h"

namespace tirvanox {
namespace {

// Takes letters and control codes alike, so ord(13) is the one byte that ENTER gives.
std::string ord(char c) { return key::ordinary(c); }
std::string ext_key(std::uint8_t scan) { return key::extended(scan); }

// A key listed without a number keeps ScriptKey's default polls_before, so the tables write a
// count just where the script has a {Poll N}.
struct ScriptCase {
  std::string script;
  std::vector<ScriptKey> keys;
};

// The sizes are compared first, which keeps the index into b within range.
bool same_keys(const std::vector<ScriptKey>& a, const std::vector<ScriptKey>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].polls_before != b[i].polls_before) return false;
  }
  return true;
}

// Bytes are printed as numbers because control codes and the zero byte that starts an extended key
// would not show as text. {Poll 1}{Left} comes out as "[0 75 poll 1] ".
std::string describe(const std::vector<ScriptKey>& keys) {
  std::ostringstream out;
  for (const ScriptKey& k : keys) {
    out << '[';
    for (unsigned char c : k.key) out << static_cast<int>(c) << ' ';
    out << "poll " << k.polls_before << "] ";
  }
  return out.str();
}

// A raw line feed is ENTER and a raw carriage return gives no key, so "1\r\n\r" holds two keys.
// The escapes \r and \n each give an ENTER of their own. A poll count passes over a dropped
// carriage return to the next real key.
TEST(KeyScript, Grammar) {
  const ScriptCase cases[] = {
      {"", {}},
      {"ab", {{ord('a')}, {ord('b')}}},
      {"1\n", {{ord('1')}, {ord(13)}}},
      {"1\r\n\r", {{ord('1')}, {ord(13)}}},
      {"\\r\\n\\e\\t\\b\\\\\\{",
       {{ord(13)}, {ord(13)}, {ord(27)}, {ord(9)}, {ord(8)}, {ord('\\')}, {ord('{')}}},
      {"}", {{ord('}')}}},
      {"{Left}{Right}{Up}{Down}{Home}{End}{Ins}{Del}",
       {{ext_key(75)}, {ext_key(77)}, {ext_key(72)}, {ext_key(80)}, {ext_key(71)}, {ext_key(79)}, {ext_key(82)},
        {ext_key(83)}}},
      {"{Ctrl+Left}{Ctrl+Right}{Ctrl+End}", {{ext_key(115)}, {ext_key(116)}, {ext_key(117)}}},
      {"{F1}{F10}{F11}{F12}", {{ext_key(59)}, {ext_key(68)}, {ext_key(133)}, {ext_key(134)}}},
      {"{Ctrl+A}{Ctrl+C}{Ctrl+Z}", {{ord(1)}, {ord(3)}, {ord(26)}}},
      {"\n{Poll 200}\\e", {{ord(13)}, {ord(27), 200}}},
      {"{Poll 1}{Left}x", {{ext_key(75), 1}, {ord('x')}}},
      {"{Poll 3}\r\na", {{ord(13), 3}, {ord('a')}}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.script);
    const KeyScript parsed = parse_key_script(c.script);
    EXPECT_FALSE(parsed.error) << parsed.error->message;
    EXPECT_TRUE(same_keys(parsed.keys, c.keys)) << describe(parsed.keys);
  }
}

// The offset is that of the first byte of the faulty item, not of the place where parsing gave up:
// "x{Left" reports the brace at 1.
TEST(KeyScript, ErrorsNameTheirByteOffset) {
  struct ErrorCase {
    std::string script;
    std::size_t offset;
  };
  const ErrorCase cases[] = {
      {"ab{Foo}", 2},          // unknown name
      {"{left}", 0},           // names are exact
      {"{Ctrl+a}", 0},
      {"{Ctrl+AB}", 0},
      {"{F13}", 0},
      {"x{Left", 1},           // missing brace
      {"\\q", 0},              // stray backslash
      {"abc\\", 3},            // backslash at the end
      {"1{Poll 5}", 1},        // no key after it
      {"{Poll 2}{Poll 3}x", 0},
      {"a{Poll 0}b", 1},       // N from 1
      {"a{Poll -2}b", 1},
      {"a{Poll 1.5}b", 1},
      {"a{Poll}b", 1},
      {"a{Poll x}b", 1},
      {"a{Poll 3", 1},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.script);
    const KeyScript parsed = parse_key_script(c.script);
    // ASSERT leaves the test here, since the lines below dereference the error.
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->offset, c.offset) << parsed.error->message;
    EXPECT_FALSE(parsed.error->message.empty());
    EXPECT_EQ(parsed.error->message.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tirvanox
