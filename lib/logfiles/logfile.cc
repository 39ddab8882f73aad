/*
 * Picks the reader for a request log by handing the file to each format tester in turn, and
 * answers questions that listings ask about logs no tester takes or whose header fails. Order
 * matters: text is tried first, then extended binary, which its leading word below THRESHOLD_DATE
 * sets apart, then standard binary.
 */
#include "lib/logfiles/logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/logfiles/logfile_eb.h"
#include "lib/logfiles/logfile_format.h"
#include "lib/logfiles/logfile_sb.h"
#include "lib/logfiles/logfile_txt.h"
#include "lib/base/kxendian.h"
#include "lib/base/kxfile.h"

// LogFileTest stops at the null entry, and the first tester that accepts a file wins.
const LogFileTestFunc LogFileTesters[] = {KXTextLogFileTest, KXExtBinaryFileTest, KXBinaryFileTest,
                                          nullptr};

LogFileReaderPtr LogFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func,
                             void *filter) {
  if (!filename) return nullptr;
  for (const LogFileTestFunc *t = LogFileTesters; *t; ++t) {
    if (LogFileReaderPtr r = (*t)(filename, loadZeroSize, filter_func, filter)) return r;
  }
  return nullptr;
}

int LogFileReadable(LogFileReaderPtr r, off_t *indexed, off_t *readable) {
  if (!r || !r->prop) return -1;
  return logfile_readable(r->prop, r->prop->hooks, indexed, readable);
}

bool LogFileHeaderRefused(const char *filename) {
  if (!filename) return false;
  // With loadZeroSize 0, an empty text log is not taken here; a text reader with no fields is one
  // whose header failed.
  if (LogFileReaderPtr r = KXTextLogFileTest(filename, 0, nullptr, nullptr)) {
    bool refused = r->methods->GetFieldsNumber(r) == 0;
    r->methods->FreeReader(r);
    return refused;
  }
  if (!CheckFileName(filename, REQFILEUTILS_REQUEST_TYPE_BINARY_EXT_PREFIX)) return false;
  int fd = logfile_open_candidate(filename);
  if (fd < 0) return false;
  unsigned char b[4];
  // The extended format is told by its first 4 bytes, read as a signed little-endian number below
  // THRESHOLD_DATE.
  bool extended = file_pread_full(fd, b, sizeof b, 0) == 4 && static_cast<int32_t>(kx_le32(b)) < THRESHOLD_DATE;
  close(fd);
  if (!extended) return false;
  // The reader is made without its header, so GetFieldsNumber reads the header and reports 0 when
  // it fails.
  LogFileReaderPtr r = CreateExtBinaryReader(filename, 0);
  bool refused = r && r->methods->GetFieldsNumber(r) == 0;
  if (r) r->methods->FreeReader(r);
  return refused;
}

bool LogFileStandardTooLate(const char *filename) {
  if (!filename || !CheckFileName(filename, REQFILEUTILS_OLD_REQUEST_TYPE_BINARY_PREFIX) ||
      CheckFileName(filename, REQFILEUTILS_REQUEST_TYPE_BINARY_EXT_PREFIX) ||
      CheckFileName(filename, REQFILEUTILS_REQUEST_TYPE_TEXT_PREFIX))
    return false;
  int fd = logfile_open_candidate(filename);
  if (fd < 0) return false;
  unsigned char b[4];
  // Example: bytes 00 00 00 80 read as int32 give -2147483648, which is below 0, so the file
  // counts as too late.
  bool late = file_pread_full(fd, b, sizeof b, 0) == 4 && static_cast<int32_t>(kx_le32(b)) < 0;
  close(fd);
  return late;
}
