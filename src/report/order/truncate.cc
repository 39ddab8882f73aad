// Truncation of a sorted report table file to its first N rows.
#include "src/report/order/truncate.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "lib/base/kxcounter.h"
#include "lib/base/kxendian.h"
#include "lib/base/kxfile.h"
#include "lib/base/kxraii.h"
#include "src/report/model/report.h"
#include "src/report/order/sort.h"
#include "src/report/model/status.h"
#include "src/report/model/tfile.h"
#include "src/table/table_file.h"

namespace {

// Lets unique_ptr close a table reader when it leaves scope, so every early return in steps closes
// the input file.
struct read_closer {
  void operator()(READ_TBL *t) const { read_close(t); }
};
// The writer's deleter closes it; run resets out_ before unlinking the temporary file, so the file
// is closed before it is removed.
struct write_closer {
  void operator()(WRITE_TBL *t) const { write_close(t); }
};
using reader_ptr = std::unique_ptr<READ_TBL, read_closer>;
using writer_ptr = std::unique_ptr<WRITE_TBL, write_closer>;

// True when all n bytes are 0; for n == 0 it is true.
bool bytes_zero(const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// A missing data pointer counts as zero. Text is zero when empty. An IPv4 address is zero when its
// 32-bit word is 0, any other family when all 16 bytes of the IPv6 part are 0. Every other type is
// zero when all bytes of its value size are 0.
bool entry_is_zero(const Record &r) {
  if (!r.data) return true;
  switch (StorageType(r.datatype)) {
    case STORT_STR:
      return *static_cast<const char *>(r.data) == 0;
    case STORT_IPADDR: {
      kx_ipaddr ip;
      memcpy(&ip, r.data, sizeof ip);
      return ip.family == AF_INET ? ip.addr.ip == 0 : bytes_zero(&ip.addr.ip6, 16);
    }
    default:
      return bytes_zero(r.data, record_value_size(r.datatype));
  }
}

// The value a summed entry adds: counters (signed 64-bit) and unsigned
// numbers of up to 32 bits; everything else adds nothing.
int64_t summand(const Record &r) {
  // The value is read little-endian whatever the host order: for an INT16 entry, the bytes 0x34
  // 0x12 give 0x1234 = 4660.
  if (!r.data) return 0;
  const auto *p = static_cast<const unsigned char *>(r.data);
  switch (StorageType(r.datatype)) {
    case STORT_INT8: return p[0];
    case STORT_INT16: return kx_le16(p);
    case STORT_INT32: return kx_le32(p);
    case STORT_INT64: return static_cast<int64_t>(kx_le64(p));
  }
  return 0;
}

// Room for any one value of the 'other' and 'items' rows.
union cell {
  kx_ipaddr ip;
  // raw takes the little-endian integers written by fill; text takes the 3-byte "__" key with its
  // NUL.
  unsigned char raw[20];
  char text[4];
};

// The 'other' and 'items' rows: the input's layout over cells of their own.
class fold_rows {
 public:
  // Copies the input layout with its id-0 terminator (count_ + 1 entries) and points each entry at
  // its own cell. cells_ is sized once here and never resized, so those data pointers stay valid
  // for the object's life.
  explicit fold_rows(const READ_TBL *t) : count_(t->field_count) {
    row_.assign(t->rec, t->rec + count_ + 1);
    cells_.assign(static_cast<size_t>(count_), cell{});
    sums_.assign(static_cast<size_t>(count_), 0);
    for (int i = 0; i < count_; i++) {
      row_[i].flags = 0;
      row_[i].data = &cells_[i];
    }
    row_[count_].data = nullptr;
  }

  void add(const RECORD *rec) {
    // Starts at 1: the key (entry 0) is never summed. Every row past the limit is added here,
    // empty or not.
    for (int i = 1; i < count_; i++) sums_[i] = counter_add(sums_[i], summand(rec[i]));
  }

  // The 'other' row: the key's neutral value, every other entry its sum.
  RECORD *other() {
    fill([this](int i) { return sums_[i]; });
    return row_.data();
  }

  // The 'items' row: the key's neutral value and the count of folded rows
  // in the first counter (the entry after the key, or after the link).
  RECORD *items(uint64_t folded) {
    // With a layout of key, sub-report link, counter, at is 2; with key, counter it is 1. A fold
    // count above INT64_MAX is written as INT64_MAX.
    const int at = count_ > 1 && row_[1].type == FIELD_SUBREPORTFILENAME ? 2 : 1;
    const int64_t n = folded > INT64_MAX ? INT64_MAX : static_cast<int64_t>(folded);
    fill([at, n](int i) { return i == at ? n : 0; });
    return row_.data();
  }

 private:
  template <typename Value>
  void fill(Value value) {
    // Each cell is zeroed first, so text entries other than the key stay empty. Sums are clamped
    // to their column: 300 in an INT8 column is written as 255, a negative sum as 0. INT64 is
    // written unclamped.
    for (int i = 0; i < count_; i++) {
      cell &c = cells_[i];
      memset(&c, 0, sizeof c);
      const unsigned storage = StorageType(row_[i].datatype);
      if (storage == STORT_IPADDR) {
        c.ip.family = AF_INET;  // 0.0.0.0
      } else if (storage == STORT_STR) {
        if (i == 0) memcpy(c.text, "__", 3);
      } else if (i > 0) {
        // A sum stays at the top of its column rather than wrapping.
        const int64_t v = value(i);
        switch (storage) {
          case STORT_INT8: c.raw[0] = static_cast<unsigned char>(std::clamp<int64_t>(v, 0, UINT8_MAX)); break;
          case STORT_INT16: kx_put_le16(c.raw, static_cast<uint16_t>(std::clamp<int64_t>(v, 0, UINT16_MAX))); break;
          case STORT_INT32: kx_put_le32(c.raw, static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX))); break;
          case STORT_INT64: kx_put_le64(c.raw, static_cast<uint64_t>(v)); break;
        }
      }
    }
  }

  int count_;
  std::vector<RECORD> row_;
  std::vector<cell> cells_;
  std::vector<int64_t> sums_;
};

class truncator {
 public:
  // env_ is held by reference: the truncate_env must outlive the truncator, as it does inside
  // truncate_table_file.
  truncator(const truncate_env &env, const char *path) : env_(env), path_(path) {}

  // A bad_alloc thrown anywhere in steps ends as error 10708. *removed is set only on success, and
  // the temporary directory is cleared on both paths.
  int run(int max_records, int others, long long *removed) {
    bool ok;
    try {
      ok = steps(max_records, others != 0);
    } catch (const std::bad_alloc &) {
      ok = fail("Error 10708: (truncate) Memory allocation error");
    }
    if (!ok) {
      out_.reset();
      if (!temp_.empty()) ::unlink(temp_.c_str());
      if (env_.clear_temp) env_.clear_temp();
      return 0;
    }
    if (removed) *removed = bytes_;
    if (env_.clear_temp) env_.clear_temp();
    return -1;
  }

 private:
  bool fail(const char *text) {
    if (env_.error) env_.error(text);
    return false;
  }

  bool steps(int max_records, bool fold) {
    reader_ptr in(read_open(path_.c_str()));
    if (!in) return fail("Error 10701: (truncate) Unable to open input file");
    std::unique_ptr<fold_rows> acc;
    if (fold) {
      // The nothrow new reports a failed allocation of the object as 10707; a throw from the
      // constructor's vectors still reaches run's 10708.
      acc.reset(new (std::nothrow) fold_rows(in.get()));
      if (!acc) return fail("Error 10707: (truncate) Memory allocation error");
    }
    // The writer only needs the field ids and types, so the copy's data pointers are nulled.
    std::vector<RECORD> layout(in->rec, in->rec + in->field_count + 1);
    for (RECORD &r : layout) r.data = nullptr;

    // Without a temporary name temp_ stays empty, no writer is made and the truncation fails with
    // 10702.
    if (env_.next_temp_file) temp_ = env_.next_temp_file();
    const int ip_type = in->ip_type ? in->ip_type : report_table_ip_type(env_.rep);
    if (!temp_.empty())
      out_.reset(write_new_rec_ip(env_.rep, temp_.c_str(), layout.data(), TABLE_WRITE_BUFFER_SIZE, ip_type));
    if (!out_) return fail("Error 10702: (truncate) Unable to create new report file");

    // The map gives the entry index of field 18; has_link holds only when that entry really is
    // field 18 stored as text.
    const int link = in->map[FIELD_SUBREPORTFILENAME];
    const bool has_link =
        in->rec[link].type == FIELD_SUBREPORTFILENAME && StorageType(in->rec[link].datatype) == STORT_STR;
    long long kept = 0;
    uint64_t folded = 0;
    while (read_next(in.get())) {
      const RECORD *rec = in->rec;
      // The first max_records rows are copied unchanged; a max_records of 0 or less keeps none.
      if (kept < max_records) {
        if (!write_next(out_.get(), in->rec, nullptr))
          return fail("Error 10703: (truncate) Unable to write report record to disk");
        kept++;
        continue;
      }
      if (acc) acc->add(rec);
      // Only non-empty dropped rows count toward folded and the removed bytes.
      if (!truncate_row_is_empty(rec)) {
        bytes_ += read_record_length(in.get());
        folded++;
      }
      // The linked detail table goes with every dropped row, empty or not.
      if (has_link) remove_linked(static_cast<const char *>(rec[link].data));
    }

    // The written rows' bytes come off the total: 3 dropped rows of 40 bytes (120) less an 'other'
    // and an 'items' row of 30 bytes each leaves 60 in *removed.
    if (acc && folded > 0) {
      int64_t n = 0;
      if (!write_next(out_.get(), acc->other(), &n))
        return fail("Error 10704: (truncate) Unable to write 'other' record to disk");
      bytes_ -= n;
      if (!write_next(out_.get(), acc->items(folded), &n))
        return fail("Error 10705: (truncate) Unable to write 'items' record to disk");
      bytes_ -= n;
    }
    // The input is closed before the new file replaces it.
    in.reset();
    // release hands the writer to write_close, so out_'s deleter cannot close it a second time.
    if (!write_close(out_.release())) return fail("Error 10703: (truncate) Unable to write report record to disk");
    // The new file replaces the input in one step: until it does, the
    // input stays whole.
    if (!file_move(temp_.c_str(), path_.c_str())) return fail("Error 10706: (truncate) Unable to rename a file");
    // Emptied so that nothing later takes the moved file for a temporary one.
    temp_.clear();
    return true;
  }

  void remove_linked(const char *link) {
    if (!link || !*link || env_.root_path.empty()) return;
    // A link that leads out of the report directory is never followed.
    if (!truncate_link_inside(env_.root_path, link)) return;
    ::unlink((env_.root_path + link).c_str());
  }

  const truncate_env &env_;
  std::string path_;
  std::string temp_;  // the new file while it is made
  writer_ptr out_;
  long long bytes_ = 0;
};

}  // namespace

// A null row, or one whose key entry is already the terminator, is empty. Entry 0 is never
// inspected.
bool truncate_row_is_empty(const RECORD *row) {
  if (!row || row[0].type == 0) return true;
  for (const RECORD *r = row + 1; r->type != 0; r++)
    if (r->type != FIELD_SUBREPORTFILENAME && !entry_is_zero(*r)) return false;
  return true;
}

bool truncate_link_inside(const std::string &root, const char *link) {
  // The lexical check comes first: "sub/x.tbl" passes, while "/x", "a//b", "a/" and "sub/../x"
  // fail at an absolute start, an empty part or a "..".
  if (root.empty() || root.back() != '/' || !link || !*link || link[0] == '/') return false;
  std::string_view rest(link);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Directories inside the store could still be links leading out of it.
  kx_malloc_ptr<char> real_root(realpath(root.c_str(), nullptr));
  if (!real_root) return false;
  std::string full = root + link;
  // Only the directory is resolved: with root "/r/" and link "d/x.tbl", dir is "/r/d".
  std::string dir = full.substr(0, full.rfind('/'));
  kx_malloc_ptr<char> real_dir(realpath(dir.c_str(), nullptr));
  if (!real_dir) return false;
  std::string_view r(real_root.get()), d(real_dir.get());
  if (r == "/") return true;
  // The match must end at a '/', so "/data/rep2" does not lie inside "/data/rep".
  return d == r || (d.size() > r.size() && d.substr(0, r.size()) == r && d[r.size()] == '/');
}

int truncate_table_file(const truncate_env &env, const char *path, int max_records, int others, long long *removed) {
  // A null path fails with 10701 before any truncator is made.
  if (!path) {
    if (env.error) env.error("Error 10701: (truncate) Unable to open input file");
    return 0;
  }
  truncator t(env, path);
  return t.run(max_records, others, removed);
}

int truncate_report(REPORT *rep, const char *path, int max_records, int others, long long *removed) {
  truncate_env env;
  env.rep = rep;
  if (rep) {
    // The path returned is owned by kx_malloc_ptr; a null result becomes an empty string, which
    // makes the truncation fail.
    env.next_temp_file = [rep]() -> std::string {
      kx_malloc_ptr<char> p(tfile_next_temp_file(rep));
      return p ? std::string(p.get()) : std::string();
    };
    env.clear_temp = [rep] { tfile_clear_temp(rep); };
    env.error = [rep](const std::string &text) { status_add_error(rep, "%s", text.c_str()); };
    if (rep->root_path) env.root_path = rep->root_path;
  }
  return truncate_table_file(env, path, max_records, others, removed);
}
