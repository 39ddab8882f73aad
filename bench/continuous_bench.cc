// Speed of a continuous report's database output: PERIODS periods of 1000
// groups (the most a continuous period holds: a user name of 12 to 20
// characters and three counters) written with group_write_db into a result
// table of the private MariaDB server, as a run of the daemon writes them.
// Prints rows per second over all periods, and the machine.
//
//   source scripts/testdb.sh; testdb_start     (MYSQL_UNIX_PORT, report*)
//   continuous_bench [PERIODS]                 (default 200)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "lib/record/record.h"
#include "lib/runtime/db.h"
#include "src/report/definition/definition.h"
#include "src/report/group/group.h"
#include "src/report/model/report.h"
#include "src/support/settings.h"

namespace {

constexpr int kGroups = 1000;

const char *env(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

// One period's tree of kGroups users, each met once allowed and, for every
// third, once denied.
GROUP_TREE *period_tree(REPORT *rep) {
  std::deque<std::string> users;
  std::deque<uint64_t> flags;
  GROUP_TREE *gl = nullptr;
  for (int i = 0; i < kGroups; ++i) {
    users.push_back("user" + std::to_string((i * 7919) % 100003) + std::string(static_cast<size_t>(i % 9), 'x'));
    for (int denied = 0; denied < (i % 3 ? 1 : 2); ++denied) {
      flags.push_back(static_cast<uint64_t>(denied));
      RECORD row[3] = {{FIELD_USER, 0x16, 0, const_cast<char *>(users.back().c_str())},
                       {FIELD_DENIED_FLAG, 0x71, 0, &flags.back()},
                       {0, 0, 0, nullptr}};
      unsigned char map[RECORD_MAP_SIZE]{};
      record_build_map(map, row);
      if (!gl) gl = rep->groups = group_initialize(rep, 0, GROUP_MAX_GROUPS_CONTINUOUS, row, map);
      if (!gl || group_add_record(gl, row, map, -1, nullptr, rep, nullptr) != 0) {
        fprintf(stderr, "grouping failed\n");
        exit(1);
      }
    }
  }
  return gl;
}

}  // namespace

int main(int argc, char **argv) {
  const int periods = argc > 1 ? atoi(argv[1]) : 200;
  if (periods < 1 || !getenv("MYSQL_UNIX_PORT")) {
    fprintf(stderr, "usage: continuous_bench [PERIODS] (with the test database's variables set)\n");
    return 2;
  }
  db_initialize();
  const int db = db_open(env("reportdb", "kxreport"), env("reportip", "localhost"), env("reportlogin", "root"),
                         env("reportpassword", ""));
  if (!db) return 1;
  const std::string table = "bench_cont_" + std::to_string(getpid());
  reporter_settings settings{};
  settings.ip_type = 3;
  double seconds = 0;
  long rows = 0;
  for (int p = 0; p < periods; ++p) {
    REPORT *rep = new_report_initialize(REPORT_CONTINUOUS, 1, "n", "o", 0, 0, db, &settings);
    if (!rep || report_definition_interpret_definition(rep, "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9,10,11\n") !=
                    -1) {
      fprintf(stderr, "definition refused\n");
      return 1;
    }
    rep->table = strdup(table.c_str());
    rep->start = 1700000000 + 3600L * p;
    GROUP_TREE *gl = period_tree(rep);
    const auto t0 = std::chrono::steady_clock::now();
    if (group_write_db(gl, rep, db) != -1) {
      fprintf(stderr, "write failed: %s\n", rep->error ? rep->error : "");
      return 1;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rows += kGroups;
    group_terminate(gl);
    rep->groups = nullptr;
    free_report(rep);
  }
  db_result_ptr count{db_execute2(db, "select count(*) from `%s`", table.c_str())};
  const long stored = count && count->fields[0] ? atol(count->fields[0]) : -1;
  db_query(db, "drop table if exists `%s`, `%s_di`", table.c_str(), table.c_str());
  db_close(db);
  db_terminate();
  if (stored != rows) {
    fprintf(stderr, "stored %ld rows of %ld\n", stored, rows);
    return 1;
  }
  utsname u{};
  uname(&u);
  printf("machine: %s %s, %ld CPUs\n", u.sysname, u.release, sysconf(_SC_NPROCESSORS_ONLN));
  printf("continuous write: %d periods x %d groups: %ld rows in %.3f s, %.0f rows/s\n", periods, kGroups, rows, seconds,
         rows / seconds);
  return 0;
}
