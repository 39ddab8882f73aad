// The type bytes a log's layout declares, in the three formats: a print type
// and a storage that the record model does not pair (record_type_pairs:
// those a reader or a consumer would read past the value by) are refused
// when the file is opened, so every row holds what its type byte says; a
// listing skips such a log and names it. Every other type byte is read.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "lib/logfiles/logfile.h"
#include "lib/logfiles/logfile_sb.h"
#include "lib/logfiles/logfileload.h"
#include "tests/fixtures/message_capture.h"
#include "tests/fixtures/reqlog_writer.h"

using reqlog::EbField;

namespace {

constexpr int32_t T = 1700000000;

std::string hex(unsigned t) {
  char b[8];
  snprintf(b, sizeof b, "%02x", t);
  return b;
}

// Whether the reader of path has a layout and reads its first record with
// every entry's type byte a pair; false when no reader, layout or record.
bool opens(const std::string &path) {
  LogFileReaderPtr r = LogFileTest(path.c_str(), 0, nullptr, nullptr);
  if (!r) return false;
  const LogFileReaderMethods *m = r->methods;
  RecordPtr row = m->GetFieldsNumber(r) > 0 ? m->AllocateRecords(r, 0) : nullptr;
  bool ok = row && m->GetFirstRec(r, row) == 0;
  for (int i = 0; ok && row[i].type; ++i) {
    EXPECT_TRUE(record_type_pairs(row[i].datatype)) << hex(row[i].datatype);
    EXPECT_TRUE(record_type_pairs(m->GetFieldsPrintTypes(r)[i])) << hex(m->GetFieldsPrintTypes(r)[i]);
  }
  m->FreeRecords(r, row);
  m->FreeReader(r);
  return ok;
}

// A text log whose USER field (and, apart, whose DATE field) is declared of
// each type byte: read when it is a pair (and, for DATE, a time), refused
// otherwise.
TEST(LogHeader, TextLayoutTypesAreThoseOfTheRecordModel) {
  reqlog::WorkDir wd;
  const std::string path = "../logs/kxlogger_requests_txt_h.log";
  for (unsigned t = 0; t < 256; ++t) {
    SCOPED_TRACE(hex(t));
    reqlog::write_log(wd.logs(), "kxlogger_requests_txt_h",
                      reqlog::txt_image(reqlog::txt_header({{7, 0x43}, {3, static_cast<int>(t)}}, {"DATE", "USER"}),
                                        {std::to_string(T) + " 12"}, {T}));
    EXPECT_EQ(opens(path), record_type_pairs(t));
    EXPECT_EQ(LogFileHeaderRefused(path.c_str()), !record_type_pairs(t));
    reqlog::write_log(wd.logs(), "kxlogger_requests_txt_h",
                      reqlog::txt_image(reqlog::txt_header({{7, static_cast<int>(t)}}, {"DATE"}),
                                        {std::to_string(T)}, {T}));
    EXPECT_EQ(opens(path), record_type_pairs(t) && PrintType(t) == PTYPE_TIMESTAMP);
  }
}

// An extended log with a per-record field of each type byte, of an id that
// is not an address and of one that is, and a constant field of each type:
// read when the type is a pair (address storage only for address ids).
TEST(LogHeader, ExtendedLayoutTypesAreThoseOfTheRecordModel) {
  reqlog::WorkDir wd;
  const std::string path = "../logs/kxlogger_requests_ext_h.log";
  const EbField date{7, 0x43, "DATE"};
  // Record bytes enough for any field of the layout (16 bytes, a NUL).
  const std::string rest = reqlog::le32(T) + std::string(16, '\1') + std::string(1, '\0');
  for (unsigned t = 0; t < 256; ++t) {
    SCOPED_TRACE(hex(t));
    const uint8_t type = static_cast<uint8_t>(t);
    auto write = [&](const std::vector<EbField> &per, const std::vector<EbField> &cons) {
      reqlog::write_log(wd.logs(), "kxlogger_requests_ext_h",
                        reqlog::eb_image(reqlog::eb_header(per, cons), {rest}, {T}));
    };
    write({date, {3, type, "USER"}}, {});
    EXPECT_EQ(opens(path), record_type_pairs(t) && StorageType(t) != STORT_IPADDR);
    EXPECT_EQ(LogFileHeaderRefused(path.c_str()), !record_type_pairs(t) || StorageType(t) == STORT_IPADDR);
    write({date, {2, type, "IP"}}, {});
    EXPECT_EQ(opens(path), record_type_pairs(t));
    // A constant holds 8 bytes: every pair but text and address storage.
    write({date}, {{63, type, "TYPE", EbField::Long, 1}});
    EXPECT_EQ(opens(path), record_type_pairs(t) && StorageType(t) != STORT_STR && StorageType(t) != STORT_IPADDR &&
                               StorageType(t) != STORT_INT128);
    write({date}, {{64, type, "DATA", EbField::Text, 0, "x"}});
    EXPECT_EQ(opens(path), record_type_pairs(t) && record_value_size(t) <= 2 && StorageType(t) != STORT_IPADDR);
  }
}

// The standard format has no header: its fixed layout and the two forms of
// its category field are pairs.
TEST(LogHeader, StandardLayoutTypesArePairs) {
  for (int i = 0; SBFields[i]; ++i) EXPECT_TRUE(record_type_pairs(SBFTypes[i])) << i;
  reqlog::WorkDir wd;
  auto recs = reqlog::sb_sample(2, T);
  recs[1].cats_text = true;
  reqlog::write_log(wd.logs(), "kxlogger_requests_bin_h", reqlog::sb_image(recs));
  EXPECT_TRUE(opens("../logs/kxlogger_requests_bin_h.log"));
  EXPECT_FALSE(LogFileHeaderRefused("../logs/kxlogger_requests_bin_h.log"));
}

// USER declared as text print and 8-byte storage (the 53-byte log that made
// the readers read past a token) in a text and an extended log: the
// listing skips both and names each once; a sound log beside them stays.
TEST(LogHeader, ListingSkipsAndNamesALogWithARefusedHeader) {
  reqlog::WorkDir wd;
  reqlog::write_log(wd.logs(), "kxlogger_requests_txt_bad",
                    reqlog::txt_image("1000000001 7:43 3:14\n1000000002 DATE USER\n", {std::to_string(T) + " u"}, {T}));
  reqlog::write_log(wd.logs(), "kxlogger_requests_ext_bad",
                    reqlog::eb_image(reqlog::eb_header({{7, 0x43, "DATE"}, {3, 0x14, "USER"}}, {}),
                                     {reqlog::le32(T) + reqlog::le64(7)}, {T}));
  reqlog::write_times(wd.logs(), reqlog::Format::TXT, "good", {T, T + 1});
  MessageCapture capture;
  const std::string &g_messages = MessageCapture::messages();
  ReqLogFiles *list = logfileload_init(0, T + 10, 0, REQFILEUTILS_REQUEST_TYPE_ALL, nullptr, nullptr);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count, 1);
  EXPECT_STREQ(list->head->filename, "../logs/kxlogger_requests_txt_good.log");
  EXPECT_EQ(list->records, 2);
  logfileload_free(list);
  for (const char *name : {"txt_bad", "ext_bad"}) {
    std::string line = std::string("Request log ../logs/kxlogger_requests_") + name +
                       ".log is damaged: its header cannot be read, the log is skipped\n";
    size_t at = g_messages.find(line);
    EXPECT_NE(at, std::string::npos) << g_messages;
    EXPECT_EQ(g_messages.find(line, at + 1), std::string::npos) << g_messages;
  }
  EXPECT_EQ(g_messages.find("good"), std::string::npos) << g_messages;
}

// Named type bytes of the DATA field (id 64), in a text and an extended
// log: those a reader reads by their storage are taken (no print type with
// text storage, print types no reader names), those that would have a
// reader or a consumer read past the value stay refused (text print with a
// number storage, the 53-byte log's 0x14; a time of one byte; an address
// storage outside an address field).
TEST(LogHeader, TypeBytesReadByStorageAreTakenOutOfBoundsOnesRefused) {
  reqlog::WorkDir wd;
  struct Case {
    unsigned type;
    bool taken;
  } cases[] = {{0x06, true},  {0x96, true},  {0xF6, true},  {0xA3, true},  {0xB4, true}, {0x91, true},
               {0x14, false}, {0x34, false}, {0x41, false}, {0x47, false}, {0x97, false}, {0x07, false}};
  const std::string rest = reqlog::le32(T) + std::string(8, '\1') + std::string(1, '\0');
  for (const Case &c : cases) {
    SCOPED_TRACE(hex(c.type));
    reqlog::write_log(wd.logs(), "kxlogger_requests_txt_h",
                      reqlog::txt_image(reqlog::txt_header({{7, 0x43}, {64, static_cast<int>(c.type)}}, {"DATE", "DATA"}),
                                        {std::to_string(T) + " 12"}, {T}));
    EXPECT_EQ(opens("../logs/kxlogger_requests_txt_h.log"), c.taken);
    EXPECT_EQ(LogFileHeaderRefused("../logs/kxlogger_requests_txt_h.log"), !c.taken);
    reqlog::write_log(wd.logs(), "kxlogger_requests_ext_h",
                      reqlog::eb_image(reqlog::eb_header({{7, 0x43, "DATE"}, {64, static_cast<uint8_t>(c.type), "DATA"}}, {}),
                                       {rest}, {T}));
    EXPECT_EQ(opens("../logs/kxlogger_requests_ext_h.log"), c.taken);
    EXPECT_EQ(LogFileHeaderRefused("../logs/kxlogger_requests_ext_h.log"), !c.taken);
  }
}

}  // namespace
