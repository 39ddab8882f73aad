// The demand job's two stages as the report worker runs them, in this
// process, over a work folder of report_loggen_bench (its logs and
// definition.txt): level 0 over the request-log window (users, with their
// detail tables), then the second stage (each user's table grouped by
// domain, written, sorted) on a pool of each given size, in turn.
//
//   stage2_bench DIR [ROUNDS] [THREADS...]     (default: 3 rounds of 0, 1
//                                               and the machine's cores)
//
// 0 threads: the queue taken as before the pool, each table in turn on the
// report's own run in this thread.
// Prints per pool size the best and median of the rounds for level 0, the
// second stage and both, and the peak memory. The sizes alternate within
// each round, so a change of the machine's load falls on all of them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "src/report/definition/definition.h"
#include "src/report/fields/fields.h"
#include "src/report/window/logfile_window.h"
#include "src/report/run/pool.h"
#include "src/report/model/report.h"
#include "src/report/run/subreport.h"
#include "src/report/model/tfile.h"
#include "src/table/table.h"

namespace {

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "stage2_bench: %s\n", what.c_str());
  exit(1);
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

long long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return atoll(line.c_str() + 6);
  return 0;
}

// The second stage as it ran before the pool: every queued table on this
// thread, one after the other, on the report's own run.
bool queue_one_by_one(REPORT *rep) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t got = read(rep->index_fd_read, buf, sizeof buf);
    if (got < 0) return false;
    if (got > 0) {
      bytes.append(buf, static_cast<size_t>(got));
      continue;
    }
    // The end for now; the tables taken append deeper entries.
    size_t i = 0;
    while (i < bytes.size()) {
      const size_t z = bytes.find('\0', i);
      if (z == std::string::npos || z + 5 > bytes.size()) break;
      const std::string path = bytes.substr(i, z - i);
      int32_t level;
      memcpy(&level, bytes.data() + z + 1, 4);
      i = z + 5;
      if (access(path.c_str(), R_OK) == 0 && !process_sub_report(rep, path.c_str(), level)) return false;
    }
    bytes.erase(0, i);
    const ssize_t more = read(rep->index_fd_read, buf, sizeof buf);
    if (more <= 0) return more == 0 && bytes.empty();
    bytes.append(buf, static_cast<size_t>(more));
  }
}

struct times {
  double level0 = 0, stage2 = 0;
};

// One run of the job's engine steps into a fresh store below dir; without a
// pool the queue is taken one table after the other.
times run_once(const std::string &dir, const std::string &definition, report_pool *pool) {
  const std::string store = dir + "/stage2-store";
  BenchStore bs(store);
  REPORT *rep = bs.rep;
  if (!rep) die("no memory");
  if (report_definition_interpret_definition(rep, definition.c_str()) != -1 || rep->error)
    die(std::string("the definition: ") + (rep->error ? rep->error : "?"));
  rep->root_path = tfile_create_root_path(rep, 1);
  rep->temp_path = tfile_create_temp_path(rep, 1);
  // The period is the definition's date filter: every record of the logs.
  rep->start = 0;
  rep->end = 0x7FFFFFFF;
  const std::string queue = store + "/process";
  rep->index_fd = open(queue.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  rep->index_fd_read = open(queue.c_str(), O_RDONLY);
  if (rep->index_fd < 0 || rep->index_fd_read < 0) die("cannot create " + queue);
  unlink(queue.c_str());

  times t;
  auto t0 = std::chrono::steady_clock::now();
  TABLE *w = table_open(TABLE_LOGFILE, rep, nullptr, nullptr, 1, 0);
  if (!w) die("the window");
  if (!process_sub_report_start(rep, nullptr, 0, w)) die(std::string("level 0: ") + (rep->error ? rep->error : "?"));
  static report_pool one(1);
  if (!process_first_level(rep, w, pool ? *pool : one)) die(rep->error ? rep->error : "a record");
  rep->input = nullptr;
  table_close(w);
  t.level0 = since(t0);
  t0 = std::chrono::steady_clock::now();
  {
    tfile_temp_folders_kept folders(rep);
    bool ok = !rep->spill || process_sub_report_process_spill(rep, 0);
    ok = ok && process_sub_report_finalize(rep);
    process_sub_report_terminate(rep);
    if (!ok || !(pool ? process_report_queue(rep, *pool) : queue_one_by_one(rep)) || rep->error)
      die(std::string("the second stage: ") + (rep->error ? rep->error : "?"));
  }
  t.stage2 = since(t0);
  close(rep->index_fd);
  close(rep->index_fd_read);
  rep->index_fd = rep->index_fd_read = -1;
  return t;
}

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    fputs("usage: stage2_bench DIR [ROUNDS] [THREADS...]\n", stderr);
    return 2;
  }
  const std::string dir = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  std::vector<unsigned> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(static_cast<unsigned>(std::max(0, atoi(argv[i]))));
  if (sizes.empty()) sizes = {0, 1, report_pool::process_size()};
  std::ifstream def(dir + "/definition.txt");
  std::stringstream ss;
  ss << def.rdbuf();
  const std::string definition = ss.str();
  if (definition.empty()) die("no " + dir + "/definition.txt");
  fs::create_directories(dir + "/work");
  if (chdir((dir + "/work").c_str()) != 0) die("cannot enter " + dir + "/work");
  logfile_window_install();

  std::map<unsigned, std::vector<times>> runs;
  for (int r = 0; r < rounds; ++r)
    for (unsigned n : sizes) {
      std::unique_ptr<report_pool> pool;
      if (n) pool = std::make_unique<report_pool>(n);
      runs[n].push_back(run_once(dir, definition, pool.get()));
    }
  printf("the job's stages over %s (%d rounds, pool sizes alternated; best (median) in seconds)\n", dir.c_str(),
         rounds);
  printf("  %-10s %-18s %-18s %-18s\n", "threads", "level 0", "second stage", "both");
  for (unsigned n : sizes) {
    std::vector<double> a, b, c;
    for (const times &t : runs[n]) {
      a.push_back(t.level0);
      b.push_back(t.stage2);
      c.push_back(t.level0 + t.stage2);
    }
    const std::string label = n ? std::to_string(n) : "0 (before)";
    printf("  %-10s %7.3f (%7.3f)  %7.3f (%7.3f)  %7.3f (%7.3f)\n", label.c_str(), best(a), median(a), best(b), median(b), best(c),
           median(c));
  }
  printf("  peak memory %lld KiB\n", peak_kib());
  return 0;
}
