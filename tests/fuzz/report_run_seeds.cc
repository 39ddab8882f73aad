// Writes the seed inputs of report_run_fuzz into the directory argv[1]: a
// byte choosing the period, then a definition of each group type over the
// fields the logs carry (derived fields, category and time grouping, the
// filters of every kind, thresholds, a second level).
#include <cstdio>
#include <string>

#include "tests/fixtures/reqlog_writer.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string seeds[] = {
      std::string("\x00", 1) + "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9,10,11,12,15\norderby=9,-1\n"
                               "[group]\ntype=DETAIL\ndetails=7,1,2,32,48\norderby=7,1\n",
      std::string("\x01", 1) + "[general]\nversion=1\n[group]\ntype=SUMMARY\ngroupby=48\nsummary=9,33,65\n"
                               "orderby=9,-1,48,1\ntopk=5\nthreshold=request_count:>= 2\n"
                               "[static_filter]\nurl=% \"site\"\ndenied=FALSE\n",
      std::string("\x03", 1) + "[group]\ntype=SUMMARY\ngroupby=60\nsummary=9,10,11\ncatoption=2,5\n"
                               "[dynamic_filter]\ncats=& 1,2,3\nip=== 10.1.0.0/16\n",
      std::string("\x00", 1) + "[group]\ntype=SUMMARY\ngroupby=22\nsummary=9,52\n[group]\ntype=SUMMARY\ngroupby=3\n"
                               "summary=9\n[static_filter]\ndaytime=@ 0 86399\nweekday=!= 9\n",
      std::string("\x02", 1) + "[group]\ntype=DETAIL\ndetails=1,53,70\n[static_filter]\nsearch_terms=? \"w1\"\n",
      std::string("\x01", 1) + "[group]\ntype=SUMMARY\ngroupby=2\nsummary=9,12\norderby=2,1\n[static_filter]\n"
                               "user=~ \"^user[0-2]$\"\ngroup=!= \"group1\"\nreldate=>= -100000000\n"
                               "[fields metadata precompiled]\n48=|co.uk,example.org\n",
  };
  int n = 0;
  for (const std::string &s : seeds) reqlog::write_file(std::string(argv[1]) + "/seed" + std::to_string(n++), s);
  return 0;
}
