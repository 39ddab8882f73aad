// reportpeek run as a program on tables written by the fixture writer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/fixtures/report_table_writer.h"

using namespace fixtures;

namespace {

// Outcome of one reportpeek run: its standard output, its exit code (-1 when it could not be
// started or did not exit normally), and the standard error text read back from peek.err.
struct PeekRun {
  std::string out;
  int status;
  std::string err;
};

// Runs reportpeek with args (TZ=UTC) in the current folder; its standard
// error goes to the file peek.err there.
PeekRun peek(const std::vector<std::string> &args) {
  // The command goes through the shell, so the TZ=UTC prefix fixes how CSV renders dates. For
  // example, 1700000000 prints as 2023-11-14 22:13:20.
  std::string cmd = "TZ=UTC " KX_BIN_DIR "/reportpeek";
  for (const std::string &a : args) {
    cmd += " '";
    // Each argument is wrapped in single quotes, and each quote inside it becomes '\'' (close,
    // escaped quote, reopen). Bytes such as a"b\c or \xe9 therefore reach the program unchanged;
    // for example, it's becomes 'it'\''s'.
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "'";
  }
  // Standard error goes to a file rather than the pipe, so output and error are compared
  // separately. The shell's 2> truncates the file, so it holds only this run's messages.
  cmd += " 2>peek.err";
  // If popen fails, status stays -1 and both texts stay empty.
  PeekRun r{"", -1, ""};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the child and returns its wait status. A run killed by a signal maps to -1,
  // so it can never match an expected 0 or 1.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // The file is read only after pclose, once the child has finished writing it.
  std::vector<unsigned char> err = read_file_bytes("peek.err");
  r.err.assign(err.begin(), err.end());
  return r;
}

// Only output and status are checked here; tests about error text call peek directly.
void expect_run(const std::vector<std::string> &args, const std::string &out, int status = 0) {
  PeekRun r = peek(args);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, status);
}

// Each test gets its own TableTempDir, built before the test body and destroyed after it. Tables
// are written and passed by relative name.
class Reportpeek : public testing::Test {
 protected:
  TableTempDir dir;
};

}  // namespace

TEST_F(Reportpeek, ExampleInEveryMode) {
  ASSERT_TRUE(write_example_table("ex.tbl"));
  // Text mode prints +TOTAL, +FIELDS and +SUM, then one +REC ... +END block per row with an "id
  // value" line per field.
  expect_run({"ex.tbl"},
             "+TOTAL 3\n"
             "+FIELDS USER,SUBREPORTFILENAME,REQUESTCOUNT,REQUESTCOUNTPERCENT,REQUESTDENIED,INPUTBYTES,DATE\n"
             "+SUM 3=0,18=0,9=200,33=100,11=16,65=1638400,7=0\n"
             "+REC\n3 alice\n18 r/0000001.tbl\n9 120\n33 60.00\n11 4\n65 1048576\n7 1700000000\n+END\n"
             "+REC\n3 bob\n18 r/0000002.tbl\n9 60\n33 30.00\n11 12\n65 524288\n7 1700003600\n+END\n"
             "+REC\n3 carol \"cc\"\n18 r/0000003.tbl\n9 20\n33 10.00\n11 0\n65 65536\n7 1700007200\n+END\n");
  // CSV quotes every value, doubles embedded quotes, adds % to percents and formats dates; the
  // subreport file name column is left out. Here -c comes last and wins; on the next call -j comes
  // last and JSON wins.
  expect_run({"-j", "-c", "ex.tbl"},
             "\"alice\",\"120\",\"60.00%\",\"4\",\"1048576\",\"2023-11-14 22:13:20\"\n"
             "\"bob\",\"60\",\"30.00%\",\"12\",\"524288\",\"2023-11-14 23:13:20\"\n"
             "\"carol \"\"cc\"\"\",\"20\",\"10.00%\",\"0\",\"65536\",\"2023-11-15 00:13:20\"\n");
  // With -r 2 only two records are listed, yet total stays 3. JSON keeps raw values: 60.00 without
  // %, dates as epoch seconds.
  expect_run({"-c", "-j", "-r", "2", "ex.tbl"},
             "{ \"total\" : \"3\",\n"
             "  \"fields\" : [ \"3\", \"18\", \"9\", \"33\", \"11\", \"65\", \"7\" ],\n"
             "  \"names\" : [ \"USER\", \"SUBREPORTFILENAME\", \"REQUESTCOUNT\", \"REQUESTCOUNTPERCENT\", "
             "\"REQUESTDENIED\", \"INPUTBYTES\", \"DATE\" ],\n"
             "  \"sum\" : [  \"0\", \"0\", \"200\", \"100\", \"16\", \"1638400\", \"0\" ],\n"
             "  \"records\" : [\n"
             "    {\"3\" : \"alice\", \"18\" : \"r/0000001.tbl\", \"9\" : \"120\", \"33\" : \"60.00\", \"11\" : \"4\", "
             "\"65\" : \"1048576\", \"7\" : \"1700000000\"},\n"
             "    {\"3\" : \"bob\", \"18\" : \"r/0000002.tbl\", \"9\" : \"60\", \"33\" : \"30.00\", \"11\" : \"12\", "
             "\"65\" : \"524288\", \"7\" : \"1700003600\"}\n"
             "  ]\n}\n");
}

TEST_F(Reportpeek, TruncatedSummaryTotalsAndItemsRow) {
  ASSERT_TRUE(write_truncated_summary("sum.tbl"));
  PeekRun r = peek({"sum.tbl"});
  EXPECT_EQ(r.status, 0);
  // Taking the text up to the first +REC isolates the header lines.
  EXPECT_EQ(r.out.substr(0, r.out.find("+REC")),
            "+TOTAL 50\n+FIELDS USER,REQUESTCOUNT,REQUESTCOUNTPERCENT\n+SUM 3=0,9=80,33=100\n");
  size_t recs = 0;
  // The search advances by one after each hit, which counts correctly because "+REC\n" cannot
  // overlap itself.
  for (size_t at = 0; (at = r.out.find("+REC\n", at)) != std::string::npos; at++) recs++;
  EXPECT_EQ(recs, 11u);
  // The percents follow the summed counts: 10 of 80 is 12.50, and 25 of 80 is 31.25, even though
  // the header claims 50 rows.
  EXPECT_NE(r.out.find("+REC\n3 user0\n9 10\n33 12.50\n+END\n"), std::string::npos);
  EXPECT_NE(r.out.find("+REC\n3 __\n9 25\n33 31.25\n+END\n"), std::string::npos);
  expect_run({"-c", "-r", "1", "sum.tbl"}, "\"user0\",\"10\",\"12.50%\"\n");
}

TEST_F(Reportpeek, ValueTypesCategoriesAndEscapes) {
  // The -m list names categories by number: 1 prints as one and 3 as three. The empty name at 2
  // leaves the number 2, and 255 is beyond the list so it prints as 255. Each byte of the second
  // column is one category number.
  ASSERT_TRUE(write_table("v.tbl", {{8, 0x83}, {5, 0x36}, {6, 0x71}, {55, 0x61}, {7, 0x43}, {2, 0x57}, {3, 0x16}, {36, 0x03}},
                          {
                              {tv_num(1), tv_text("\x01\x02\x03"), tv_num(2), tv_num('G'), tv_num(86400),
                               tv_ip("10.1.2.3"), tv_text("a\tb\x01\xc3\xa9\"\\"), tv_num(3)},
                              {tv_num(255), tv_text("\xff" "abc"), tv_num(0), tv_num('"'), tv_num(0),
                               tv_ip("2001:db8::5"), tv_none(), tv_num(0)},
                          }));
  // Text mode prints control bytes, tabs, quotes and backslashes as stored. A flag prints as
  // on/off, a character field prints as the character itself, and an absent text prints as
  // nothing.
  expect_run({"-m", "zero,one,,three", "v.tbl"},
             "+TOTAL 2\n+FIELDS CAT,CATS,DENIEDFLAG,ADDITIONAL,DATE,IP,USER,ADDITIONAL\n"
             "+SUM 8=0,5=0,6=0,55=0,7=0,2=0,3=0,36=3\n"
             "+REC\n8 one\n5 one,2,three\n6 on\n55 G\n7 86400\n2 10.1.2.3\n3 a\tb\x01\xc3\xa9\"\\\n36 3\n+END\n"
             "+REC\n8 255\n5 \xff" "abc\n6 off\n55 \"\n7 0\n2 2001:db8::5\n3 \n36 0\n+END\n");
  // CSV doubles quotes, so """" is a lone quote character, but keeps tabs and control bytes raw.
  // Flags read Denied/Allowed, and 86400 becomes 1970-01-02 00:00:00.
  expect_run({"-c", "-m", "zero,one,,three", "v.tbl"},
             "\"one\",\"one,2,three\",\"Denied\",\"G\",\"1970-01-02 00:00:00\",\"10.1.2.3\","
             "\"a\tb\x01\xc3\xa9\"\"\\\",\"3\"\n"
             "\"255\",\"\xff" "abc\",\"Allowed\",\"\"\"\",\"1970-01-01 00:00:00\",\"2001:db8::5\",\"\",\"0\"\n");
  PeekRun j = peek({"-j", "v.tbl"});
  EXPECT_NE(j.out.find("    {\"8\" : \"1\", \"5\" : \"1,2,3\"\n, \"6\" : \"on\", \"55\" : \"G\", \"7\" : \"86400\", "
                       "\"2\" : \"10.1.2.3\", \"3\" : \"a\\tb\\u0001\xc3\xa9\\\"\\\\\", \"36\" : \"3\"},\n"),
            std::string::npos)
      << j.out;
  // A category list printed whole as text is valid UTF-8 in JSON too.
  EXPECT_NE(j.out.find("\"5\" : \"\xef\xbf\xbd" "abc\", \"6\" : \"off\", \"55\" : \"\\\"\""), std::string::npos)
      << j.out;
}

// JSON output is UTF-8 whatever a table's texts hold: each byte that is not
// part of a well-formed UTF-8 sequence is printed as U+FFFD; well-formed
// text, of any length, is kept. Text and CSV keep the bytes as they are.
TEST_F(Reportpeek, JsonTextsAreUtf8) {
  // The three-byte UTF-8 form of U+FFFD.
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char *what;
    std::string in, json;
  } cases[] = {
      {"latin-1", "caf\xe9", "caf" + R},
      {"latin-1 mid-text", "\xe9t\xe9 x", R + "t" + R + " x"},
      {"truncated at the end", "a\xe2\x82", "a" + R + R},
      {"truncated before ascii", "\xe2\x82" "A", R + R + "A"},
      {"truncated four-byte", "\xf0\x9f\x98!", R + R + R + "!"},
      {"lone continuation", "\x80\xbf", R + R},
      {"overlong slash", "\xc0\xaf", R + R},
      {"overlong three-byte", "\xe0\x80\xaf", R + R + R},
      {"overlong four-byte", "\xf0\x82\x82\xac", R + R + R + R},
      {"high surrogate", "\xed\xa0\x80", R + R + R},
      {"low surrogate", "\xed\xbf\xbf", R + R + R},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"never in UTF-8", "\xfe\xff\xf8", R + R + R},
      {"valid two to four bytes", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf",
       "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf"},
      {"escapes kept", "\t\x01\"\\\xe9", "\\t\\u0001\\\"\\\\" + R},
  };
  std::vector<TableRow> rows;
  // Every row pairs a case's text with the number 1, so each case is looked up as its whole JSON
  // record regardless of row order.
  for (const Case &c : cases) rows.push_back({tv_text(c.in), tv_num(1)});
  ASSERT_TRUE(write_table("u.tbl", {{3, 0x16}, {9, 0x04}}, rows));
  PeekRun j = peek({"-j", "u.tbl"});
  EXPECT_EQ(j.status, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(j.out.find("{\"3\" : \"" + c.json + "\", \"9\" : \"1\"}"), std::string::npos) << j.out;
  }
  // Category names given with -m and file names in error texts likewise.
  ASSERT_TRUE(write_table("c.tbl", {{5, 0x36}}, {{tv_text("\x01\x02")}}));
  // The -m name caf\xe9 for category 1 is repaired too; category 2 has no name and stays 2.
  EXPECT_NE(peek({"-j", "-m", "x,caf\xe9", "c.tbl"}).out.find("{\"5\" : \"caf" + R + ",2\"\n}"), std::string::npos);
  // A file that cannot be opened gives status 1, and its name in the JSON error is repaired the
  // same way.
  expect_run({"-j", "no\xe9.tbl"}, "{ \"error\" : \"Can't open the report file 'no" + R + ".tbl':\" }\n", 1);
  // Text and CSV print the bytes unchanged.
  expect_run({"-c", "-r", "1", "u.tbl"}, "\"caf\xe9\",\"1\"\n");
}

// Times and category numbers are shown as 32 bits whatever the field's width.
TEST_F(Reportpeek, WideTimesAndCategories) {
  ASSERT_TRUE(write_table("w.tbl", {{8, 0x85}, {7, 0x45}, {62, 0x84}, {36, 0x44}},
                          {{tv_num(2), tv_num(86400), tv_num(1), tv_num(0x100000005ull)}}));
  // The value 0x100000005 keeps its low 32 bits, 5. Category 2 still finds the name two.
  expect_run({"-m", "zero,one,two", "w.tbl"},
             "+TOTAL 1\n+FIELDS CAT,DATE,CAT,ADDITIONAL\n+SUM 8=0,7=0,62=0,36=0\n"
             "+REC\n8 two\n7 86400\n62 one\n36 5\n+END\n");
  // Without -m the category prints as its number, and the wide time renders from its low 32 bits,
  // 5 seconds.
  expect_run({"-c", "w.tbl"}, "\"2\",\"1970-01-02 00:00:00\",\"1\",\"1970-01-01 00:00:05\"\n");
}

// A 16-byte flag or character is read by its low bytes, as logpeek reads it.
TEST_F(Reportpeek, WideFlagsAndCharacters) {
  ASSERT_TRUE(write_table("f.tbl", {{6, 0x75}, {55, 0x65}}, {{tv_num(1), tv_num('G')}, {tv_num(0), tv_num('"')}}));
  expect_run({"f.tbl"},
             "+TOTAL 2\n+FIELDS DENIEDFLAG,ADDITIONAL\n+SUM 6=0,55=0\n"
             "+REC\n6 on\n55 G\n+END\n+REC\n6 off\n55 \"\n+END\n");
  // The flag reads Denied/Allowed and the quote character is doubled, as with the narrow fields.
  expect_run({"-c", "f.tbl"}, "\"Denied\",\"G\"\n\"Allowed\",\"\"\"\"\n");
}

TEST_F(Reportpeek, EmptyTableInJson) {
  ASSERT_TRUE(write_table("e.tbl", {{3, 0x16}, {9, 0x04}}, {}));
  // An empty table still gets the full JSON header; its records array holds only a blank line.
  expect_run({"-j", "e.tbl"},
             "{ \"total\" : \"0\",\n  \"fields\" : [ \"3\", \"9\" ],\n  \"names\" : [ \"USER\", \"REQUESTCOUNT\" ],\n"
             "  \"sum\" : [  \"0\", \"0\" ],\n  \"records\" : [\n\n  ]\n}\n");
  // CSV has no header, so an empty table prints nothing.
  expect_run({"-c", "e.tbl"}, "");
}

TEST_F(Reportpeek, OldVersionAddress) {
  ASSERT_TRUE(write_file_bytes("v1.tbl", v1_table_bytes({2, 9}, {{tv_num(0x0A010203), tv_num(4)}})));
  // In this old-version table, the 4-byte number 0x0A010203 in field 2 prints as the address
  // 10.1.2.3.
  expect_run({"-c", "v1.tbl"}, "\"10.1.2.3\",\"4\"\n");
}

TEST_F(Reportpeek, SubReportLookUps) {
  ASSERT_TRUE(write_example_table("ex.tbl"));
  ASSERT_TRUE(write_truncated_summary("sum.tbl"));
  ASSERT_TRUE(write_table("ip.tbl", {{2, 0x57}, {18, 0x16}, {9, 0x04}},
                          {{tv_ip("10.0.0.1"), tv_text("a.tbl"), tv_num(1)}, {tv_ip("::1"), tv_text("b.tbl"), tv_num(2)}}));
  ASSERT_TRUE(write_table("flag.tbl", {{6, 0x71}, {18, 0x16}},
                          {{tv_num(0), tv_text("allowed.tbl")}, {tv_num(1), tv_text("denied.tbl")}}));
  ASSERT_TRUE(write_table("date.tbl", {{7, 0x43}, {18, 0x16}},
                          {{tv_num(5), tv_text("five.tbl")}, {tv_num(1700000000), tv_text("late.tbl")}}));
  struct Case {
    std::vector<std::string> args;
    const char *out;
    int status = 0;
  } cases[] = {
      {{"-s", "0", "ex.tbl"}, "r/0000001.tbl\n"},
      {{"-j", "-s", "2", "ex.tbl"}, "r/0000003.tbl\n"},
      // A row the table does not have is an error (standard error, status 1).
      {{"-s", "3", "ex.tbl"}, "", 1},
      {{"-s", "-1", "ex.tbl"}, "", 1},
      {{"-s", "1x", "ex.tbl"}, "", 1},
      {{"-s", "0", "sum.tbl"}, ""},
      {{"-S", "bob", "ex.tbl"}, "r/0000002.tbl\n"},
      {{"-S", "nobody", "ex.tbl"}, "-\n"},
      {{"-S", "user1", "sum.tbl"}, "-\n"},
      {{"-S", "10.0.0.1", "ip.tbl"}, "a.tbl\n"},
      {{"-S", "::1", "ip.tbl"}, "b.tbl\n"},
      {{"-S", "10.0.0.9", "ip.tbl"}, "-\n"},
      {{"-S", "on", "flag.tbl"}, "denied.tbl\n"},
      {{"-S", "off", "flag.tbl"}, "allowed.tbl\n"},
      {{"-S", "1700000000", "date.tbl"}, "late.tbl\n"},
      {{"-S", "6", "date.tbl"}, "-\n"},
  };
  for (const Case &c : cases) {
    // The trace shows the -s or -S value, which is always the argument before the file name.
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    PeekRun r = peek(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    // Error text appears exactly when the status is nonzero.
    EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
  }
  EXPECT_EQ(peek({"-s", "3", "ex.tbl"}).err, "-ERROR Row 3 is not in the report file 'ex.tbl' (3 rows)\n");
  EXPECT_EQ(peek({"-s", "1x", "ex.tbl"}).err, "-ERROR Invalid row number '1x'\n");
}

TEST_F(Reportpeek, ErrorsAndUsage) {
  // A version byte followed straight away by the header's terminating 0 declares no field, and
  // such a table is refused at open.
  ASSERT_TRUE(write_file_bytes("nofield.tbl", {2, 0}));
  ASSERT_TRUE(write_example_table("ex.tbl"));
  std::vector<unsigned char> cut = read_file_bytes("ex.tbl");
  // With the last row incomplete, only whole rows are read. The percents come from their sum: 120
  // of 180 is 66.67%, and 60 of 180 is 33.33%.
  cut.resize(cut.size() - 3);  // the last row loses its end
  ASSERT_TRUE(write_file_bytes("cut.tbl", cut));
  const std::string usage =
      "Usage:\treportpeek [options] filename\n\t-h\t\tDisplay this help.\n\t-m categories\tthe category names list\n"
      "\t-c\t\tCSV format\n\t-j\t\tJSON format\t\n\t-s number\tN-th subreport file name\t\n"
      "\t-S string\tsubreport that match the string\t\n\t-r number\tlimit the number of records\t\n";
  // A missing file name is a failure, like a file that cannot be opened.
  expect_run({}, "-ERROR Report file name is missing\n", 1);
  expect_run({"-j"}, "{ \"error\" : \"Report file name is missing\" }\n", 1);
  expect_run({"missing.tbl"}, "-ERROR Can't open the report file 'missing.tbl':\n", 1);
  // In the JSON error the quote and backslash of the file name are escaped.
  expect_run({"-j", "a\"b\\c.tbl"}, "{ \"error\" : \"Can't open the report file 'a\\\"b\\\\c.tbl':\" }\n", 1);
  expect_run({"-S", "x", "nofield.tbl"}, "-ERROR Can't open the report file 'nofield.tbl':\n", 1);
  expect_run({"-h"}, usage, 0);
  // An unknown option prints the usage and exits 0, just like -h.
  expect_run({"-x", "ex.tbl"}, usage, 0);
  PeekRun r = peek({"-c", "cut.tbl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\"alice\",\"120\",\"66.67%\",\"4\",\"1048576\",\"2023-11-14 22:13:20\"\n"
            "\"bob\",\"60\",\"33.33%\",\"12\",\"524288\",\"2023-11-14 23:13:20\"\n");
}

TEST_F(Reportpeek, TotalsOfCountersAtTheTopStayAtTheTop) {
  // Column sums stop at the counters' top rather than wrapping negative.
  const uint64_t top = INT64_MAX;
  // Two rows of INT64_MAX would overflow a signed 64-bit sum.
  ASSERT_TRUE(write_table("top.tbl", {{3, 0x16}, {9, 0x04}, {33, 0x04}},
                          {{tv_text("a"), tv_num(top), tv_num(top)}, {tv_text("b"), tv_num(top), tv_num(top)}}));
  PeekRun r = peek({"top.tbl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find("+REC")),
            "+TOTAL 2\n+FIELDS USER,REQUESTCOUNT,REQUESTCOUNTPERCENT\n+SUM 3=0,9=9223372036854775807,33=100\n");
  // Each row's count equals the capped sum, so each row shows 100.00%.
  expect_run({"-c", "top.tbl"},
             "\"a\",\"9223372036854775807\",\"100.00%\"\n\"b\",\"9223372036854775807\",\"100.00%\"\n");
}
