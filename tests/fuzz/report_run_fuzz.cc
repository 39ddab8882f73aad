// Runs a report definition end to end over a few small request logs (one
// of each format): the definition is parsed, and when it parses the report
// runs over the logs (window, filter, derived fields, grouping, sort,
// truncation, the deeper levels) into a temporary store, as the report
// worker runs it but without the daemon and the database.
//
// Input: one byte choosing the period (its value modulo 4: the logs' whole
// span, a part of it, a period before every log, every time), then the
// definition text. Whatever the text, the run ends with a result or a
// recorded error, and frees all it made.
//
// The logs lie in a folder made once; each input runs in its "work" folder
// (the reader finds the logs at "../logs/"), so a crash input is written
// there unless -artifact_prefix says otherwise (the folder is named at the
// start).
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "lib/base/kxlog.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_writer.h"
#include "tests/fixtures/tmpdir.h"

namespace {

constexpr int32_t T = 1200000000;  // 2008-01-10

TempDir *dir = nullptr;

int quiet(int, const char *, va_list) { return 1; }

void cleanup() {
  delete dir;
  dir = nullptr;
}

// The logs: standard binary records with varied fields, the extended
// sample layout (addresses of every form, numbers, constants) and a text
// log with a header of its own, 30 records each over 60 seconds.
void write_logs(const std::string &logs) {
  reqlog::write_log(logs, "kxlogger_requests_bin_f", reqlog::sb_image(reqlog::sb_sample(30, T, 2)));
  reqlog::write_log(logs, "kxlogger_requests_ext_f", reqlog::eb_sample(30, T + 1, 2));
  std::vector<std::string> lines;
  std::vector<int64_t> times;
  for (int i = 0; i < 30; ++i) {
    times.push_back(T + 2 * i);
    lines.push_back(std::to_string(T + 2 * i) + " http://www.site" + std::to_string(i % 7) + ".example.org/a?q=w" +
                    std::to_string(i % 3) + " 10.1.0." + std::to_string(i % 9) + " user" + std::to_string(i % 4) +
                    " group" + std::to_string(i % 2) + " " + std::to_string(i % 2) + " " + std::to_string(i % 5 + 1) +
                    "," + std::to_string(i % 11 + 1) + " " + std::to_string(i * 100) + " " + std::to_string(i % 3 + 1));
  }
  reqlog::write_log(logs, "kxlogger_requests_txt_f",
                    reqlog::txt_image(reqlog::txt_header({{7, 0x43}, {1, 0x16}, {2, 0x57}, {3, 0x16}, {4, 0x16},
                                                          {6, 0x71}, {5, 0x16}, {65, 0x04}, {63, 0x03}},
                                                         {"DATE", "URI", "IP", "USER", "GROUP", "DENIEDFLAG", "CATS",
                                                          "INPUTBYTES", "TYPE"}),
                                      lines, times));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!dir) {
    kxlog_set_sink(quiet);
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    dir = new TempDir("kxreport_run_fuzz");
    if (dir->path().empty() || mkdir(dir->file("logs").c_str(), 0755) != 0 ||
        mkdir(dir->file("work").c_str(), 0755) != 0)
      abort();
    write_logs(dir->file("logs"));
    fprintf(stderr, "report_run_fuzz: logs in %s/logs, runs in %s/work\n", dir->path().c_str(), dir->path().c_str());
    atexit(cleanup);
  }
  if (size == 0) return 0;
  static const time_t periods[4][2] = {{T, T + 61}, {T + 20, T + 40}, {T - 1000, T - 1}, {0, 2147483647}};
  const time_t *p = periods[data[0] % 4];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  CurrentDir work(dir->file("work"));
  if (!work.ok()) abort();
  reportdrv::ReportDriver d(text, p[0], p[1], "CET-1CEST,M3.5.0,M10.5.0/3");
  if (d.parsed()) (void)d.run();
  return 0;
}
