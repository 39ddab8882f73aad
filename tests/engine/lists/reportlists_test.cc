// The shared domain list, search-term list and category orders.
#include "src/report/lists/reportlists.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/lists/urllist_lookup.h"
#include "src/report/fields/fields.h"
#include "tests/engine/derive_fixture.h"

namespace {

namespace fs = std::filesystem;
using enginetest::InstallRoot;
using enginetest::LogCapture;
using enginetest::read_file;
using enginetest::write_file;

// Runs extract_domain with the run's domain definition and frees the result; a null result reads
// as "<null>".
std::string domain_of(REPORT *rep, const char *host) {
  char *d = extract_domain(host, rep->def->domain);
  std::string s = d ? d : "<null>";
  free(d);
  return s;
}

class ReportListsTest : public ::testing::Test {
 protected:
  // Frees each run not already dropped, then stops the shared lists and maps so the next test
  // loads its own.
  void TearDown() override {
    for (REPORT *r : reps_) free_report(r);
    report_definition_terminate();
  }
  // A run whose definition derives domains from the shared list only, in
  // the given language (null: the default).
  REPORT *report(const char *lang = nullptr) {
    // The report id is the count so far plus one; the definition is built by hand, with domains
    // taken only from the shared list, which is null when none is loaded.
    REPORT *r = new_report_initialize(REPORT_DEMAND, static_cast<int>(reps_.size()) + 1, "n", "o", 0, 0, 0, nullptr);
    r->def = new REPORT_DEFINITION;
    if (lang) r->def->lang = strdup(lang);
    r->def->domain = new DOMAIN_DEFINITION;
    r->def->domain->type = DOMAIN_TYPE_LISTS;
    r->def->domain->global_list = report_definition_get_domain_global_list(r);
    reps_.push_back(r);
    return r;
  }
  // Taken out of reps_ before it is freed, so TearDown does not free it a second time.
  void drop(REPORT *r) {
    std::erase(reps_, r);
    free_report(r);
  }
  std::string domains_file() const { return root_.lists() + "/reportdomains.dat"; }
  std::string terms_file() const { return root_.lists() + "/reportsearchterms.dat"; }

  InstallRoot root_;
  std::vector<REPORT *> reps_;
};

TEST_F(ReportListsTest, ListsLoadFromTheInstallRoot) {
  // The blank line is not an entry: the log expects 2.
  write_file(domains_file(), "co.uk\ncom.au\n\n");
  write_file(terms_file(), "# search engines\nwww.example.com/search U R q=([^&]*) $1\n");
  LogCapture log;
  // Initialization returns -1 when it succeeds.
  EXPECT_EQ(report_definition_initialize(), -1);
  EXPECT_EQ(log.count("1 Domain List loaded: 2 entries"), 1) << log.joined();
  EXPECT_EQ(log.count("1 Search Terms List loaded: 1 entries"), 1) << log.joined();
  REPORT *r = report();
  ASSERT_NE(r->def->domain->global_list, nullptr);
  // With co.uk listed, the domain is the label just left of the matched suffix: a.b.shop.co.uk
  // gives shop.co.uk.
  EXPECT_EQ(domain_of(r, "a.b.shop.co.uk"), "shop.co.uk");
  EXPECT_NE(report_definition_get_search_terms_list(r), nullptr);
  // The same reference on the second call.
  EXPECT_EQ(report_definition_get_domain_global_list(r), r->def->domain->global_list);
  // The loaded search-term list gives the terms of a row.
  r->searchterms = report_definition_get_search_terms_list(r);
  enginetest::WindowRow row;
  row.set("http://www.example.com/search?q=Fresh+Bread&lang=en");
  // The pattern's capture of q, "Fresh+Bread", comes back with the plus as a space and in lower
  // case.
  EXPECT_STREQ(find_search_terms(r, row.rec(), row.map()), "fresh bread");
  EXPECT_STREQ(find_domain(r, row.rec(), row.map()), "example.com");
}

TEST_F(ReportListsTest, MissingFilesGiveNoLists) {
  LogCapture log;
  report_definition_initialize();
  EXPECT_EQ(log.count("1 No Domain List loaded"), 1);
  EXPECT_EQ(log.count("1 No Search Terms List loaded"), 1);
  REPORT *r = report();
  EXPECT_EQ(r->def->domain->global_list, nullptr);
  EXPECT_EQ(report_definition_get_search_terms_list(r), nullptr);
  // Without a list the last two labels are the domain.
  EXPECT_EQ(domain_of(r, "a.b.shop.co.uk"), "co.uk");
}

TEST_F(ReportListsTest, ARefusedDomainEntryIsLoggedAndLoadingGoesOn) {
  // The refused first entry is logged at level 4 and loading goes on, so only co.uk counts.
  write_file(domains_file(), "http:///x\nco.uk\n");
  LogCapture log;
  report_definition_initialize();
  EXPECT_EQ(log.count("4 Can't add entry 'http:///x' to domain list"), 1) << log.joined();
  EXPECT_EQ(log.count("Domain List loaded: 1 entries"), 1) << log.joined();
}

TEST_F(ReportListsTest, AReloadWhileAReportHoldsTheOldList) {
  write_file(domains_file(), "co.uk\n");
  report_definition_initialize();
  REPORT *old_holder = report();
  // The run's domains_list is the shared_ptr report() took; the weak_ptr watches its lifetime
  // without holding it.
  std::weak_ptr<loaded_list> old_list = old_holder->domains_list;
  write_file(domains_file(), "b.shop.co.uk\n");
  report_definition_reload_lists();
  // The holder's list is still the old one, and still usable.
  EXPECT_FALSE(old_list.expired());
  EXPECT_EQ(domain_of(old_holder, "x.a.b.shop.co.uk"), "shop.co.uk");
  REPORT *fresh = report();
  // A run made after the reload sees b.shop.co.uk as the suffix, so the domain is a.b.shop.co.uk.
  EXPECT_EQ(domain_of(fresh, "x.a.b.shop.co.uk"), "a.b.shop.co.uk");
  // The stop path leaves what running reports hold alone.
  report_definition_terminate();
  EXPECT_EQ(domain_of(old_holder, "x.a.b.shop.co.uk"), "shop.co.uk");
  EXPECT_EQ(domain_of(fresh, "x.a.b.shop.co.uk"), "a.b.shop.co.uk");
  // The last holder frees it.
  drop(old_holder);
  EXPECT_TRUE(old_list.expired());
}

TEST_F(ReportListsTest, ADomainFileThatAppearsIsTakenAtTheReload) {
  report_definition_initialize();
  REPORT *before = report();
  EXPECT_EQ(before->def->domain->global_list, nullptr);
  write_file(domains_file(), "co.uk\n");
  report_definition_reload_lists();
  EXPECT_NE(report()->def->domain->global_list, nullptr);
  // A report that found none takes a reference when it asks again.
  EXPECT_NE(report_definition_get_domain_global_list(before), nullptr);
}

TEST_F(ReportListsTest, AFailedReloadKeepsTheCurrentList) {
  write_file(domains_file(), "co.uk\n");
  write_file(terms_file(), "www.example.com/search U R q=([^&]*) $1\n");
  report_definition_initialize();
  // With both files gone the reload fails, logs each list, and keeps serving the lists already
  // loaded.
  fs::remove(domains_file());
  fs::remove(terms_file());
  LogCapture log;
  report_definition_reload_lists();
  EXPECT_EQ(log.count("4 Can not reload domains list"), 1) << log.joined();
  EXPECT_EQ(log.count("4 Can not reload search terms list"), 1) << log.joined();
  REPORT *r = report();
  EXPECT_NE(r->def->domain->global_list, nullptr);
  EXPECT_NE(report_definition_get_search_terms_list(r), nullptr);
}

TEST_F(ReportListsTest, ReportsTakeReferencesWhileTheMainThreadReloads) {
  write_file(domains_file(), "co.uk\n");
  report_definition_initialize();
  std::vector<std::thread> workers;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&found] {
      for (int i = 0; i < 200; ++i) {
        REPORT *r = new_report_initialize(REPORT_DEMAND, i, "n", "o", 0, 0, 0, nullptr);
        // Every reload replaces the list with one of the same entry: a
        // report always holds a list, and it always finds the entry.
        URLLIST *l = report_definition_get_domain_global_list(r);
        // A writable array, since the explode call takes a char pointer.
        char host[] = "www.shop.co.uk";
        URLLIST_EXPLODED_URL *u = l ? urllist_explode_charset(host, nullptr, 0, 0, nullptr) : nullptr;
        if (u) {
          // A return of 0 is what this test counts as a found entry.
          if (urllist_lookup_data(l, u, nullptr) == 0) found++;
          urllist_free_urllist_exploded_url(u);
        }
        free_report(r);
      }
    });
  }
  for (int i = 0; i < 20; ++i) report_definition_reload_lists();
  for (auto &w : workers) w.join();
  EXPECT_EQ(found.load(), 4 * 200);
}

// --- Category groups and orders ---------------------------------------------

class CategoryTest : public ReportListsTest {
 protected:
  // The category script's directory is the install's bin directory; output() writes
  // categories.<lang> there, the text the tests expect back as that language's groups and order.
  std::string script_dir() const { return root_.bin(); }
  void output(const std::string &lang, const std::string &text) {
    write_file(script_dir() + "/categories." + lang, text);
  }
  int calls(const std::string &lang) const {
    std::string log = read_file(script_dir() + "/calls.log");
    int n = 0;
    size_t pos = 0;
    // Counts only whole lines: a match must start the file or follow a newline and end at one, so
    // "en_US" does not count "en_US.UTF-8" or "xen_US".
    while ((pos = log.find(lang + "\n", pos)) != std::string::npos) {
      if (pos == 0 || log[pos - 1] == '\n') ++n;
      pos += lang.size() + 1;
    }
    return n;
  }
};

TEST_F(CategoryTest, GroupsAndTheDefaultOrderFromTheScript) {
  LogCapture log;
  report_definition_initialize();
  // Five category-to-group entries are loaded by default.
  EXPECT_EQ(log.count("1 Category Group mapping loaded: 5 entries"), 1) << log.joined();
  REPORT *r = report();
  report_definition_get_category_groups(r);
  ASSERT_NE(r->category_groups, nullptr);
  struct Case {
    uint32_t cat;
    std::vector<uint32_t> groups;  // with the final 0; empty: not in the map
  } cases[] = {{1, {1000, 0}}, {2, {1000, 1001, 0}}, {3, {}}, {4, {1001, 0}}, {6, {1002, 0}}, {10, {}}};
  for (const Case &c : cases) {
    auto it = r->category_groups->find(c.cat);
    if (c.groups.empty()) {
      EXPECT_EQ(it, r->category_groups->end()) << c.cat;
    } else {
      ASSERT_NE(it, r->category_groups->end()) << c.cat;
      EXPECT_EQ(it->second, c.groups) << c.cat;
    }
  }
  report_definition_get_category_ordering(r);
  ASSERT_NE(r->cats, nullptr);
  // The default en_US order ranks each category 1 to 10 as itself.
  for (uint32_t cat = 1; cat <= 10; ++cat) EXPECT_EQ(r->cats->at(cat), cat);
}

TEST_F(CategoryTest, SeventeenGroupsKeepSixteen) {
  std::string line = "3";
  // The line reads "3 1 2 … 17": seventeen groups for category 3, of which the first sixteen are
  // kept, plus the closing 0, with one warning.
  for (int g = 1; g <= 17; ++g) (line += ' ') += std::to_string(g);
  output("en_US", line + "\n4 1\n");
  LogCapture log;
  report_definition_initialize();
  EXPECT_EQ(log.count("Too many groups for the category 3"), 1) << log.joined();
  REPORT *r = report();
  report_definition_get_category_groups(r);
  std::vector<uint32_t> want;
  for (uint32_t g = 1; g <= 16; ++g) want.push_back(g);
  want.push_back(0);
  EXPECT_EQ(r->category_groups->at(3), want);
  EXPECT_EQ(r->category_groups->at(4), (std::vector<uint32_t>{1, 0}));
  // Sixteen exactly is no excess.
  line = "3";
  for (int g = 1; g <= 16; ++g) (line += ' ') += std::to_string(g);
  output("en_US", line + "\n");
  report_definition_terminate();
  LogCapture again;
  report_definition_initialize();
  EXPECT_EQ(again.count("Too many groups"), 0) << again.joined();
}

TEST_F(CategoryTest, LongLinesAreReadWhole) {
  // Read in short pieces, the zeros would make a line of their own.
  output("en_US", std::string(70, '0') + "20 7\n21\n");
  output("de_DE", std::string(200, '0') + "21\n20\n");
  report_definition_initialize();
  REPORT *r = report();
  report_definition_get_category_ordering(r);
  report_definition_get_category_groups(r);
  EXPECT_EQ(*r->cats, (category_order_map{{20, 1}, {21, 2}}));
  EXPECT_EQ(r->category_groups->at(20), (std::vector<uint32_t>{7, 0}));
  REPORT *d = report("de_DE");
  report_definition_get_category_ordering(d);
  ASSERT_NE(d->cats, nullptr);
  EXPECT_EQ(*d->cats, (category_order_map{{21, 1}, {20, 2}}));
}

TEST_F(CategoryTest, ANewLanguageRunsTheScriptOnce) {
  write_file(script_dir() + "/calls.log", "");
  report_definition_initialize();
  REPORT *a = report("fr_FR");
  REPORT *b = report("fr_FR");
  report_definition_get_category_ordering(a);
  report_definition_get_category_ordering(b);
  ASSERT_NE(a->cats, nullptr);
  // Two runs of one language share the same order map, and the script runs once for fr_FR and
  // once, at start, for en_US.
  EXPECT_EQ(a->cats, b->cats);
  EXPECT_EQ(calls("fr_FR"), 1);
  EXPECT_EQ(calls("en_US"), 1);
  // The built-in other-language order is the reverse.
  EXPECT_EQ(a->cats->at(10), 1u);
  EXPECT_EQ(a->cats->at(1), 10u);
}

TEST_F(CategoryTest, LanguagesReachTheScriptAsOneArgumentOrNotAtAll) {
  write_file(script_dir() + "/calls.log", "");
  output("sr_RS@latin", "5\n6\n");
  output("en_US.UTF-8", "6\n5\n");
  report_definition_initialize();
  struct Case {
    const char *lang;
    bool ordered;
  } cases[] = {
      {"sr_RS@latin", true},
      {"en_US.UTF-8", true},
      {"x'; touch pwned; '", false},
      {"$(touch pwned)", false},
      {"de DE", false},
      {"../../bin/sh", false},
      {"", false},
  };
  for (const Case &c : cases) {
    LogCapture log;
    REPORT *r = report(c.lang);
    report_definition_get_category_ordering(r);
    // Languages with "@", "." and "_" are ordered; those with quotes, "$(", spaces, slashes or
    // nothing at all are refused, logged, and left without an order.
    EXPECT_EQ(r->cats != nullptr, c.ordered) << c.lang;
    if (!c.ordered) {
      EXPECT_EQ(log.count("Refused the language"), 1) << c.lang << log.joined();
    }
  }
  EXPECT_EQ(calls("sr_RS@latin"), 1);
  EXPECT_EQ(calls("en_US.UTF-8"), 1);
  std::string all = read_file(script_dir() + "/calls.log");
  // Only en_US from the start and the two accepted languages reached the script, in that order.
  EXPECT_EQ(all, "en_US\nsr_RS@latin\nen_US.UTF-8\n");
  // No file named pwned appears in the working, script or root directory.
  for (const std::string &dir : std::vector<std::string>{".", script_dir(), root_.path()})
    EXPECT_FALSE(fs::exists(dir + "/pwned")) << dir;
  REPORT *sr = report("sr_RS@latin");
  report_definition_get_category_ordering(sr);
  EXPECT_EQ(*sr->cats, (category_order_map{{5, 1}, {6, 2}}));
}

TEST_F(CategoryTest, NoScriptNoGroupsNoOrders) {
  // Without the script, start logs level 4 and every run has null groups and null order.
  fs::remove(script_dir() + "/kxreporter_get_categories.php");
  LogCapture log;
  report_definition_initialize();
  EXPECT_EQ(log.count("4 Can not run '" + root_.bin() + "/kxreporter_get_categories.php' for category mapping"), 1)
      << log.joined();
  REPORT *r = report();
  report_definition_get_category_groups(r);
  report_definition_get_category_ordering(r);
  EXPECT_EQ(r->category_groups, nullptr);
  EXPECT_EQ(r->cats, nullptr);
}

TEST_F(CategoryTest, RunningReportsKeepTheirMapsAtTheStop) {
  report_definition_initialize();
  REPORT *r = report("it_IT");
  report_definition_get_category_ordering(r);
  report_definition_get_category_groups(r);
  // The stop leaves the run's maps alone: it_IT still has the reversed order, and category 2 still
  // holds 1000, 1001 and the closing 0.
  report_definition_terminate();
  ASSERT_NE(r->cats, nullptr);
  EXPECT_EQ(r->cats->at(1), 10u);
  EXPECT_EQ(r->category_groups->at(2).size(), 3u);
}

TEST(CategoryCmp, NumericOrder) {
  // Every pair of numbers around the edges of the 32-bit range, where a
  // difference taken as a signed int turns its sign.
  const uint32_t nums[] = {0, 1, 2, 7, 106, 0x7FFFFFFEu, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 4000000000u,
                           0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint32_t a : nums)
    for (uint32_t b : nums) {
      const int c = report_definition_cat_cmp(a, b);
      // Only the sign of the result is compared, so any magnitude is accepted.
      EXPECT_EQ((c > 0) - (c < 0), (a > b) - (a < b)) << a << " " << b;
    }
}

}  // namespace
