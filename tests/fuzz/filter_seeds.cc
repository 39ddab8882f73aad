// Writes the seed inputs of the filter fuzzer into the directory argv[1]:
// lines of a field-id byte, an options byte and a rule text, and lines that
// draw rows (filter_fuzz.cc).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string line(int field, int options, const std::string &rule) {
  return std::string(1, static_cast<char>(field)) + static_cast<char>('0' + options) + rule + "\n";
}

// The bytes of a row line, newline and 0x01 escaped.
std::string escaped(const std::string &bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n' || c == '\x01') out += '\x01';
    out += c == '\n' || c == '\x01' ? static_cast<char>(c + 1) : c;
  }
  return out;
}

std::string sized(const std::string &text) { return static_cast<char>(text.size()) + text; }

// A row line: flags, URL, user, category numbers (of one byte each) or
// bytes (flags 0x04), category bytes of 54, the flag, a time `offset`
// seconds from the fuzzer's midnight `day` days on, the type.
std::string row(unsigned flags, const std::string &url, const std::string &user, const std::string &cats,
                const std::string &catbytes, int offset, int day = 0) {
  std::string b(1, static_cast<char>(flags));
  b += sized(url) + sized(user) + sized(cats) + sized(catbytes);
  b += '\x01';  // denied
  b += static_cast<char>(day);
  b += static_cast<char>(offset & 0xFF);
  b += static_cast<char>((offset >> 8) & 0xFF);
  b += '\x08';  // type
  b += std::string("\x2a\x00\x78\x1e", 4);  // table category 42, counts
  return "\xff" + escaped(b) + "\n";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  std::string many_terms;
  for (int i = 0; i < 300; ++i) many_terms += "== " + std::to_string(i) + " ";
  std::string many_cats = "& ";
  for (int i = 0; i < 300; ++i) many_cats += std::to_string(i) + ",";
  std::string many_lines;
  for (int i = 0; i < 200; ++i) many_lines += line(9, 0, ">= 1");
  std::string domains;
  for (int i = 0; i < 300; ++i) domains += (i ? "|d" : "d") + std::to_string(i) + "[.]example";
  const std::vector<std::string> seeds = {
      line(31, 0, ">= -86400") + line(7, 0, "== +100 < -1") + line(9, 0, ">= 1:2"),
      line(1, 0, "? \"a.a\" !? \"a=a\"") + line(32, 0, "~ \"^(.*[.])?(" + domains + ")$\""),
      line(1, 0, "~ \"(a*)*(a*)*x?x?x?a**\"") + line(1, 0, "~ \"((a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q)\""),
      line(7, 0, "@ 100 200") + line(3, 0, "== \"alice\""),
      line(7, 0, "!@ 100 200 > 5") + line(2, 0, "== 10.0.0.0/8"),
      line(2, 0, "== 2001:db8::/60") + line(47, 0, "!= ::1"),
      line(1, 0, "? \"search\" % \"cheap\" !% \"x\"") + line(1, 0, "~ \"^http://[a-z.]+\""),
      line(1, 0, "!~ \"(\"") + line(1, 0, "~ \"(a)\\\\1\""),
      line(5, 0, "& 5,7") + line(8, 0, "$ 41,42") + line(54, 0, "& 5"),
      line(6, 0, "TRUE") + line(63, 0, "== keyword") + line(63, 0, "@ 1 8"),
      line(43, 0, "@ 3600 7200") + line(44, 0, "== 3") + line(45, 0, "> 2"),
      line(53, 3, "== \"Cheap%20Flights\"") + line(32, 0, "== \"www.example.com:81\""),
      line(48, 0, "== \"example.com\"") + line(70, 0, "% \"words\""),
      line(9, 0, "> 50") + line(33, 0, ">= 10") + line(36, 0, "<= 3"),
      line(58, 0, "== \"default\"") + line(51, 0, "== 5") + line(57, 0, "& 5,7"),
      line(4, 0, "== \"sales_team\"") + line(59, 0, "== \"tag\""),
      line(3, 0, "== \"unterminated") + line(7, 0, "== 99999999999999999999999"),
      line(7, 0, "<100") + line(7, 0, "== yesterday") + line(3, 0, "== alice"),
      line(7, 0, many_terms),
      line(5, 0, many_cats),
      many_lines,
      // Rows drawn: times over midnight with the new day's first second,
      // texts around sixteen bytes, high bytes, category bytes of every
      // size, a short text whose first place fails.
      line(43, 0, "< 2") + line(44, 0, "!= 3") + row(0, "http://www.example.com/x", "alice", "5,7", "\x28", -2) +
          row(0, "http://www.example.com/s", "\xc3\x89mile", "", "\x40\x7f", -1) +
          row(0, "abXabc", "b", "\xff", "\xff", 0) + row(0, "abXab", "bob", "", "\x20", 1) +
          row(0x04, "www.example.com/", "\x80", "\x28\x0a", "\x01\xfe", 86399) +
          row(0, "x", "a", "", "", 0, 1),
      line(1, 0, "% \"www.example.com/s\" % \"abc\"") + line(3, 0, "< \"b\"") + line(54, 0, "& 40,64,127,255") +
          row(0, "http://www.example.comX/s", "\xc3\x89", "", "\x28", 5) +
          row(0x04, "abXabc", "a", "\x0a\x01", "\x0a", 6) + row(0, "http://www.example.com/s", "\xff", "", "\x01", 7) +
          row(0, "http://www.example.com/x", "a", "", "\x28", 8),
      line(7, 0, "@ 1772668800 1772668800") + line(5, 0, "$ 255") + line(43, 0, "@ 0 0") +
          row(0, "abc", "c", "", "", -1) + row(0, "abc", "c", "", "", 0) + row(0, "abc", "c", "", "", 1),
  };
  int n = 0;
  for (const std::string &s : seeds) {
    std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary | std::ios::trunc);
    out << s;
    if (!out) {
      std::perror(argv[1]);
      return 1;
    }
  }
  return 0;
}
