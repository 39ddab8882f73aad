// Opens and reads a request log of each format made from arbitrary bytes.
//
// Input: one byte choosing the format (standard, extended, text), two bytes
// (little-endian) giving the length of the index, the index, then the .log.
// Every value of a decoded row is read as the programs read it, by its
// storage (record_value_*), and every type byte must be a pair of the
// record model. The date cache (.rep) stays from one input to the next, so
// its reader meets caches of other logs too.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/base/kxlog.h"
#include "lib/logfiles/logfile.h"
#include "tests/fixtures/reqlog_writer.h"
#include "tests/fixtures/tmpdir.h"

namespace {

// The logs folder, made once; the process keeps its working folder (the
// corpus may be given by relative paths).
TempDir *dir = nullptr;
std::string *logs = nullptr;

int quiet(int, const char *, va_list) { return 1; }

void cleanup() {
  delete logs;
  logs = nullptr;
  delete dir;
  dir = nullptr;
}

// Reads the value of an entry as the programs do: by its storage, every
// byte it holds. A type byte the record model does not pair traps.
size_t read_value(const Record &e) {
  if (!record_type_pairs(e.datatype)) __builtin_trap();
  size_t sum = record_value_uint(e);
  kx_ipaddr ip;
  if (record_value_address(e, &ip)) sum += static_cast<size_t>(ip.family) + ip.addr.ip;
  if (!e.data) return sum;
  if (const char *text = record_value_text(e)) return sum + strlen(text);
  const unsigned char *p = static_cast<const unsigned char *>(e.data);
  size_t n = StorageType(e.datatype) == STORT_IPADDR ? sizeof(kx_ipaddr) : record_value_size(e.datatype);
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

void exercise(LogFileReaderPtr r) {
  const LogFileReaderMethods *m = r->methods;
  m->GetTimeBounds(r);
  m->GetFileSize(r);
  m->GetFileType(r);
  int n = m->GetFieldsNumber(r);
  unsigned char *ids = m->GetFieldsList(r);
  unsigned char *types = m->GetFieldsPrintTypes(r);
  char **names = m->GetFieldsNames(r);
  size_t sum = 0;
  for (int i = 0; i < n && ids && types; ++i) {
    if (!record_type_pairs(types[i])) __builtin_trap();
    sum += ids[i] + types[i];
  }
  for (int i = 0; names && names[i]; ++i) sum += strlen(names[i]);
  RecordPtr row = m->AllocateRecords(r, 4);
  if (row) {
    int count = 0;
    for (int rc = m->GetFirstRec(r, row); rc == 0 && count < 100000; rc = m->GetNextRec(r, row), ++count) {
      sum += static_cast<size_t>(m->RecordTime(r, row)) + static_cast<size_t>(m->RecordOffset(r));
      for (int i = 0; row[i].type; ++i) sum += read_value(row[i]);
    }
    for (off_t k : {off_t{0}, off_t{-1}, off_t{2}, off_t{-3}}) {
      if (m->GetRecByNumber(r, row, k) == 0) {
        sum += static_cast<size_t>(m->RecordTime(r, row));
        for (int i = 0; row[i].type; ++i) sum += read_value(row[i]);
        if (m->GetNextRec(r, row) == 0)
          for (int i = 0; row[i].type; ++i) sum += read_value(row[i]);
      }
    }
    for (time_t t : {time_t{0}, time_t{1000000005}, time_t{1700000002}, time_t{2000000000}})
      if (m->GetRecByTime(r, row, t) == 0) {
        sum += static_cast<size_t>(m->RecordTime(r, row));
        for (int i = 0; row[i].type; ++i) sum += read_value(row[i]);
      }
  }
  off_t c;
  m->GetRecordsNumber(r, &c);
  m->GetReportRecordsNumber(r, 1000000000, 1700000005, &c);
  m->FreeRecords(r, row);
  if (sum == 1) fputc(0, stderr);  // keeps the reads from being optimised away
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!logs) {
    dir = new TempDir("kxreqlog_fuzz");
    if (dir->path().empty()) abort();
    logs = new std::string(dir->file("logs"));
    if (mkdir(logs->c_str(), 0755) != 0) abort();
    kxlog_set_sink(quiet);  // damaged logs are named in the message log
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    atexit(cleanup);
  }
  if (size < 3) return 0;
  static const char *names[] = {"kxlogger_requests_bin_f", "kxlogger_requests_ext_f", "kxlogger_requests_txt_f"};
  std::string base = *logs + "/" + names[data[0] % 3];
  size_t ndx_len = static_cast<size_t>(data[1] | data[2] << 8);
  if (ndx_len > size - 3) ndx_len = size - 3;
  std::string ndx(reinterpret_cast<const char *>(data + 3), ndx_len);
  std::string log(reinterpret_cast<const char *>(data + 3 + ndx_len), size - 3 - ndx_len);
  reqlog::write_file(base + ".ndx", ndx);
  reqlog::write_file(base + ".log", log);
  if (LogFileReaderPtr r = LogFileTest((base + ".log").c_str(), 1, nullptr, nullptr)) {
    exercise(r);
    r->methods->FreeReader(r);
  }
  return 0;
}
