/*
 * Drives each string helper through a table of inputs and expected results, one test per group of
 * helpers. Helpers that edit text in place get a std::string copy of the literal, so no literal is
 * written and each case starts fresh. Helpers that hand back heap memory are passed through take
 * or fields, which copy the result and free it. The tests pin edge behaviour: null, empty and
 * cut-short input, limits of one or zero, and malformed escapes, numbers and UTF-8.
 */
#include "lib/base/kxstring.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Deleter for unique_ptr so that returned buffers, strings and numbers are released with free.
struct Freer {
  void operator()(void *p) const { free(p); }
};
using Heap = std::unique_ptr<char, Freer>;

// Copies the text out before the unique_ptr frees it at return; a null result becomes "<null>" so
// a failed case still prints a readable value.
std::string take(char *s) {
  Heap h(s);
  return s == nullptr ? std::string("<null>") : std::string(s);
}

// Stops at the first null entry, and a null array yields an empty vector; only the array is freed,
// not the strings it lists.
std::vector<std::string> fields(char **arr) {
  std::vector<std::string> out;
  for (char **p = arr; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  free(arr);
  return out;
}

using V = std::vector<std::string>;

// A limit of 0 selects plain string_explode; any other limit caps the field count, with the last
// field keeping the rest, e.g. "a b c d" with limit 2 gives "a" and "b c d".
TEST(StringExplode, Cases) {
  struct Case {
    const char *text;
    char delim;
    int limit;
    V want;
  } cases[] = {
      {"a,,b", ',', 0, {"a", "", "b"}},
      {"", ',', 0, {""}},
      {",", ',', 0, {"", ""}},
      {"abc", ',', 0, {"abc"}},
      {"a b c d", ' ', 2, {"a", "b c d"}},
      {"a b c d", ' ', 1, {"a b c d"}},
      {"a b", ' ', 5, {"a", "b"}},
  };
  for (const auto &c : cases) {
    // The helper is handed a writable buffer, so each case copies its literal into buf and keeps
    // it alive while the fields are read.
    std::string buf = c.text;
    // Starts at -1 so a call that never writes the count fails the size check below.
    int num = -1;
    V got = c.limit == 0 ? fields(string_explode(buf.data(), c.delim))
                         : fields(string_explode_limit(buf.data(), c.delim, c.limit, &num));
    EXPECT_EQ(got, c.want) << c.text;
    if (c.limit != 0) {
      EXPECT_EQ(num, static_cast<int>(c.want.size())) << c.text;
    }
  }
  EXPECT_EQ(string_explode(nullptr, ','), nullptr);
}

// Fields split on single spaces, so two spaces give an empty field; a quoted field keeps its
// quotes, an escaped quote does not close it, and an unclosed quote runs to the end.
TEST(StringExplode, Quotes) {
  struct Case {
    const char *text;
    V want;
  } cases[] = {
      {"url \"two words\" other", {"url", "\"two words\"", "other"}},
      {"a  b", {"a", "", "b"}},
      {"\"open quote runs on", {"\"open quote runs on"}},
      {"\"a\\\" b\" c", {"\"a\\\" b\"", "c"}},
      {"\"ends in backslash\\", {"\"ends in backslash\\"}},
      {"", {""}},
  };
  for (const auto &c : cases) {
    std::string buf = c.text;
    EXPECT_EQ(fields(string_explode_quotes(buf.data())), c.want) << c.text;
  }
}

TEST(StringText, ExtractFromQuotes) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"\"hello world\"", "hello world"},
      {"\"say \\\"hi\\\"\"", "say \"hi\""},
      {"a\\tb\\\\c", "a\tb\\c"},
      {"keep\\q", "keep\\q"},
      {"end\\", "end\\"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(take(string_extract_from_quotes(c.in)), c.want) << c.in;
}

// %41 is decoded and then lowercased, giving "a"; a space and %20 both become '+', while a bad or
// cut-short escape stays as text, lowercased.
TEST(StringText, LowercaseUrl) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"HTTP://Example.COM/%41b", "http://example.com/ab"},
      {"a%20b c", "a+b+c"},
      {"bad%4Gescape", "bad%4gescape"},
      {"end%", "end%"},
      {"end%4", "end%4"},
      {"%", "%"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::string buf = c.in;
    string_lowercase_url(buf.data());
    EXPECT_STREQ(buf.c_str(), c.want) << c.in;
  }
}

// Matches are replaced left to right without overlap, so "aaaa" with "aa" gives "xx";
// string_replace changes only the first match.
TEST(StringText, ReplaceStringGlobal) {
  struct Case {
    const char *str, *find, *rep, *want;
  } cases[] = {
      {"aaa", "a", "bb", "bbbbbb"},
      {"abcabc", "bc", "", "aa"},
      {"aaaa", "aa", "x", "xx"},
      {"none", "zz", "y", "none"},
      {"text", "", "y", "text"},  // an empty search text must not loop
      {"", "a", "b", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(take(string_replace_string_global(c.str, c.find, c.rep)), c.want);
  EXPECT_EQ(string_replace_string_global(nullptr, "a", "b"), nullptr);
  EXPECT_EQ(take(string_replace_string("aXaX", "X", "-")), "a-aX");
}

// Wraps the text in single quotes and turns each inner quote into '\'' ; null is quoted as the
// empty string.
TEST(StringText, EscapeShellArg) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"it's", "'it'\\''s'"},
      {"plain", "'plain'"},
      {"", "''"},
      {nullptr, "''"},
  };
  for (const auto &c : cases) EXPECT_EQ(take(string_escapeshellarg(c.in)), c.want);
}

// rtrim's expected "  a b" still has the leading spaces, so ltrim only returns a later pointer and
// leaves the buffer as it was.
TEST(StringText, Trim) {
  struct Case {
    const char *in, *left, *right;
  } cases[] = {
      {"  a b \t\n", "a b \t\n", "  a b"},
      {"", "", ""},
      {" ", "", ""},
      {"x", "x", "x"},
  };
  for (const auto &c : cases) {
    std::string buf = c.in;
    EXPECT_STREQ(string_ltrim(buf.data()), c.left);
    EXPECT_STREQ(string_rtrim(buf.data()), c.right);
  }
  EXPECT_EQ(string_ltrim(nullptr), nullptr);
  EXPECT_EQ(string_rtrim(nullptr), nullptr);
}

// The result is always shorter than size, leaving room for the terminator; a cut keeps size-4
// characters plus "...", e.g. "exactly10!" at 10 gives 6 + 3 = 9 characters, and below 4 only dots
// remain.
TEST(StringText, TruncateWithDots) {
  struct Case {
    const char *in;
    int size;
    const char *want;
  } cases[] = {
      {"short", 10, "short"}, {"exactly10!", 10, "exactl..."}, {"abcdefghijkl", 8, "abcd..."},
      {"abcdef", 4, "..."},   {"abcdef", 2, "."},             {"abcdef", 0, ""},
      {"", 0, ""},            {"", 1, ""},
  };
  for (const auto &c : cases) {
    std::string got = take(string_truncate_withdots(c.in, c.size));
    EXPECT_EQ(got, c.want) << c.in << " " << c.size;
    if (c.size > 0) {
      EXPECT_LT(got.size(), static_cast<size_t>(c.size));
    }
  }
}

// string_append takes the first 2 bytes of "cdef", and adding null leaves "ab" plus "cd" as
// "abcd".
TEST(StringText, AppendAndAdd) {
  char *s = string_add(nullptr, "ab");
  s = string_append(s, "cdef", 2);
  s = string_add(s, nullptr);
  EXPECT_EQ(take(s), "abcd");

  // Both str_add calls return -1 here while still appending; the first grows the 1000-byte buffer
  // by its 2502 bytes plus 3000, giving 6502, and "!" then fits, for a length of 2503.
  STRING *st = str_new();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->allocated, 1000);
  std::string big(2500, 'x');
  EXPECT_EQ(str_add(st, "%s-%d", big.c_str(), 7), -1);
  EXPECT_EQ(str_add(st, "!"), -1);
  EXPECT_EQ(std::string(st->data), big + "-7!");
  EXPECT_EQ(st->length, 2503);
  EXPECT_EQ(st->allocated, 1000 + 2502 + 3000);
  str_free(st);
}

// Two digits fill one byte, high nibble first, so a final lone "1" gives 0x10; reading stops after
// size bytes, and a bad digit within reach, null text or size 0 returns 1.
TEST(StringText, HexToBin) {
  unsigned char out[4] = {0, 0, 0, 0};
  EXPECT_EQ(string_hex_to_bin("0aFf1", out, 4), 0);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(out[2], 0x10);
  EXPECT_EQ(string_hex_to_bin("12345678ab", out, 2), 0);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0x10);  // beyond size: untouched
  EXPECT_EQ(string_hex_to_bin("1z", out, 4), 1);
  EXPECT_EQ(string_hex_to_bin("abcdzz", out, 2), 0);  // text after the filled bytes is not read
  EXPECT_EQ(out[1], 0xcd);
  EXPECT_EQ(string_hex_to_bin(nullptr, out, 4), 1);
  EXPECT_EQ(string_hex_to_bin("11", out, 0), 1);
}

// The numbers come back on the heap and are released by Freer; implode puts the separator after
// every item, the last included, and nimplode joins only the first n.
TEST(StringText, NumbersCaseAndImplode) {
  std::unique_ptr<uint64_t, Freer> n(string_extract_number("18446744073709551615"));
  EXPECT_EQ(*n, UINT64_MAX);
  std::unique_ptr<int64_t, Freer> m(string_extract_number_signed("-42x"));
  EXPECT_EQ(*m, -42);
  std::string up = "MiXeD";
  EXPECT_EQ(string_tolower(up.data()), 0);
  EXPECT_EQ(up, "mixed");
  EXPECT_EQ(string_tolower(nullptr), 0);
  std::string r = "a.b.c";
  EXPECT_STREQ(string_replace(r.data(), '.', '/'), "a/b/c");
  const char *items[] = {"x", "y", "z", nullptr};
  EXPECT_EQ(take(string_implode(const_cast<char **>(items), ',')), "x,y,z,");
  EXPECT_EQ(take(string_nimplode(const_cast<char **>(items), ';', 2)), "x;y;");
  EXPECT_EQ(string_count_string_occurences("aaaa", "aa"), 2);
  EXPECT_EQ(string_count_string_occurences("aaaa", ""), 0);
}

// Each key is 20 characters from the 62-character alphabet, and all 50 keys must differ.
TEST(StringText, SecurityKey) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = take(string_security_key());
    ASSERT_EQ(key.size(), 20u);
    EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);  // no fixed or repeating sequence
}

}  // namespace

namespace {

// Octal takes at most three digits, so \1012 is 'A' then '2'; hex takes at most two, \x with no
// digit yields 'x', and \0 ends the text. string_unescape_char returns how many characters it
// used.
TEST(KxString, UnescapeStringAndChar) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"a\\tb", "a\tb"},         {"\\101\\x42c", "ABc"},   {"\\7\\08", "\a"},  // \0 ends the text
      {"\\1012", "A2"},          {"\\x4g", "\x04g"},       {"\\xz", "xz"},
      {"\\q\\\\\\\"", "q\\\""}, {"end\\", "end\\"},       {"\\b\\f\\n\\r", "\b\f\n\r"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(std::string(string_unescape_string(buf.data())), c.out) << c.in;
  }
  EXPECT_EQ(string_unescape_string(nullptr), nullptr);
  char out = 0;
  EXPECT_EQ(string_unescape_char("377x", &out), 3);
  EXPECT_EQ(static_cast<unsigned char>(out), 0xFF);
  EXPECT_EQ(string_unescape_char("x41", &out), 3);
  EXPECT_EQ(out, 'A');
  EXPECT_EQ(string_unescape_char("n", &out), 1);
  EXPECT_EQ(out, '\n');
  EXPECT_EQ(string_unescape_char("", &out), 0);
  EXPECT_EQ(string_unescape_char(nullptr, &out), 0);
}

TEST(KxString, ExtractIp) {
  struct {
    const char *text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"10.1.2.3", true, 0x0A010203u}, {"255.255.255.255", true, 0xFFFFFFFFu}, {"0.0.0.0", true, 0},
      {"1.2.3", false, 0},             {"1.2.3.4.5", false, 0},                 {"1.2.3.256", false, 0},
      {"1.2..4", false, 0},            {"1.2.3.4 ", false, 0},                  {"a.b.c.d", false, 0},
      {"1.2.3.0004", false, 0},        {"", false, 0},
  };
  for (const auto &c : cases) {
    uint32_t *v = string_extract_ip(c.text);
    EXPECT_EQ(v != nullptr, c.ok) << c.text;
    if (v != nullptr) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
    free(v);
  }
  EXPECT_EQ(string_extract_ip(nullptr), nullptr);
}

// The single bytes shown map to named entities, while 0xFF and 0x7F pass through unchanged.
TEST(KxString, HtmlEntities) {
  EXPECT_EQ(take(string_html_entities("a&b \"<c>\"")), "a&amp;b &quot;&lt;c&gt;&quot;");
  EXPECT_EQ(take(string_html_entities("\xA0\xA9\xC6\xE9\xF7\xFE\xFF\x7F")),
            "&nbsp;&copy;&AElig;&eacute;&divide;&thorn;\xFF\x7F");
  EXPECT_EQ(take(string_html_entities("")), "");
  EXPECT_EQ(string_html_entities(nullptr), nullptr);
}

// Counts non-overlapping matches within the given length, NUL bytes included; a negative length,
// null text or empty pattern gives 0.
TEST(KxString, CountOccurrencesWithLengths) {
  const char text[] = "abab\0ab";  // a NUL inside counts as any byte
  EXPECT_EQ(string_count_string_occurences_l(text, 7, "ab", 2), 3);
  EXPECT_EQ(string_count_string_occurences_l(text, 4, "ab", 2), 2);
  EXPECT_EQ(string_count_string_occurences_l(text, 3, "ab", 2), 1);
  EXPECT_EQ(string_count_string_occurences_l("aaaa", 4, "aa", 2), 2);  // not overlapping
  EXPECT_EQ(string_count_string_occurences_l("b\0a", 3, "\0a", 2), 1);
  EXPECT_EQ(string_count_string_occurences_l("abc", 3, "", 0), 0);
  EXPECT_EQ(string_count_string_occurences_l(nullptr, 3, "a", 1), 0);
  EXPECT_EQ(string_count_string_occurences_l("abc", -1, "a", 1), 0);
}

// Each byte outside a well-formed sequence becomes U+FFFD; valid text,
// four-byte characters included, is copied whole.
TEST(KxString, ValidUtf8ReplacesEachInvalidByte) {
  // U+FFFD as UTF-8; each rejected byte becomes one copy, so a four-byte character cut after three
  // bytes yields three.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + r},                                   // Latin-1
      {"caf\xE9!", "caf" + r + "!"},
      {"\xC3", r},                                              // cut short
      {"\xE2\x82", r + r},
      {"\xF0\x9F\x98", r + r + r},
      {"\xC0\xAF", r + r},                                      // overlong
      {"\xE0\x80\xAF", r + r + r},
      {"\xF0\x8F\xBF\xBF", r + r + r + r},
      {"\xED\xA0\x80", r + r + r},                              // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},                      // above U+10FFFF
      {"\xF5\xFF\xFE", r + r + r},
      {"\x80x\xBF", r + "x" + r},                               // lone continuation
      {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // string_is_utf8 holds exactly when repair changes nothing, and every repaired result passes it.
  for (const Case &c : cases) {
    EXPECT_EQ(string_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(string_is_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(string_is_utf8(string_valid_utf8(c.in))) << c.in;
  }
  // Gives the byte length of the first character: 4 here, 0 for empty text.
  EXPECT_EQ(string_utf8_sequence("\xF0\x9F\x98\x80z"), 4u);
  EXPECT_EQ(string_utf8_sequence(""), 0u);
}

}  // namespace
