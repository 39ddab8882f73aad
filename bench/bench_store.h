// A demand report over a scratch store, as the drivers that run the engine
// in their own process set one up: the report's settings (reports/ and
// temp/ below the store, ip_type 3) live as long as the report does.
#pragma once

#include <filesystem>
#include <string>

#include "src/report/fields/fields.h"
#include "src/report/model/report.h"

class BenchStore {
 public:
  // Removes dir, then makes report 1 of "bench" over it with the engine's
  // type hints. rep is null when there was no memory.
  explicit BenchStore(const std::string &dir) : dir_(dir), reports_(dir + "/reports/"), temp_(dir + "/temp/") {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    settings_.reports_directory = reports_.data();
    settings_.temp_directory = temp_.data();
    settings_.ip_type = 3;
    rep = new_report_initialize(REPORT_DEMAND, 1, "bench", "bench", 0, 0, 1, &settings_);
    if (!rep) return;
    rep->file_id = 1;
    rep->type_hints = get_type_hints();
  }
  // Frees the report (its open files are the caller's to close first) and
  // removes the store.
  ~BenchStore() {
    if (rep) {
      // The settings' folders are this object's strings, not the report's.
      settings_.reports_directory = settings_.temp_directory = nullptr;
      rep->settings = nullptr;
      free_report(rep);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  BenchStore(const BenchStore &) = delete;
  BenchStore &operator=(const BenchStore &) = delete;

  REPORT *rep = nullptr;

 private:
  std::string dir_, reports_, temp_;
  reporter_settings settings_{};
};
