// Report table files: writer and reader.
#include "src/table/table_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <memory>
#include <new>

#include "lib/base/kxendian.h"
#include "lib/base/kxfile.h"
#include "lib/base/kxraii.h"
#include "lib/base/kxstring.h"

static_assert(std::endian::native == std::endian::little,
              "rows are decoded in place: integers in the file are little-endian");

namespace {

// How a field travels (table_field_plan::kind). Each fixed size is a kind of
// its own so that the writer copies it with a size known at compile time.
enum : uint8_t {
  PLAN_1 = 1,  // one byte: storage 1, and storage 0 or a nibble with bit 3
  PLAN_2,      // `size` bytes (2, 4, 8, 16)
  PLAN_4,
  PLAN_8,
  PLAN_16,
  PLAN_STR,    // text and its NUL
  PLAN_IP4,    // 4 bytes, the IPv4 value in host order
  PLAN_IP6,    // 16 bytes, network order
  PLAN_IPFAM,  // family byte, then 4 or 16 bytes
};

// For the loops that set a row's few field pointers: vectorised, their
// set-up costs more than the few stores they do.
#if defined(__GNUC__) && !defined(__clang__)
#define TABLE_SCALAR_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define TABLE_SCALAR_LOOPS
#endif

// A reader's step over a run of fixed-size fields (table_read_step::kind);
// its other steps are a text or an address field, by their plan kind.
constexpr uint8_t STEP_FIXED = 0;

constexpr uint8_t kIpHeaderType[4] = {0x53, 0x53, 0x55, 0x57};

// What a null entry of a fixed-size field writes.
constexpr unsigned char kZeros[16] = {};

table_field_plan fixed_or_byte(unsigned datatype) {
  switch (record_fixed_size(datatype)) {
    case 2: return {PLAN_2, 2, -1};
    case 4: return {PLAN_4, 4, -1};
    case 8: return {PLAN_8, 8, -1};
    case 16: return {PLAN_16, 16, -1};
  }
  if (StorageType(datatype) == STORT_STR) return {PLAN_STR, 0, -1};
  return {PLAN_1, 1, -1};
}

// The address a writer stores for an entry: the entry's own, or the default
// address when it has none.
kx_ipaddr ip_of(const void *data) {
  kx_ipaddr ip;
  if (data) {
    memcpy(&ip, data, sizeof ip);
  } else {
    memset(&ip, 0, sizeof ip);
    kxnet_defaultip(&ip);
  }
  return ip;
}

// The IPv4 value written for an address: its own, or 255.255.255.255 for any
// other family.
uint32_t ipv4_or_default(const kx_ipaddr &ip) { return ip.family == AF_INET ? ip.addr.ip : 0xFFFFFFFFu; }

#if defined(__SSE2__)
// Bit i set when the byte at p + i is NUL; p is 16-byte aligned.
inline unsigned nul_bits(const char *p) { return byte_bits(text_block(p), '\0'); }
#endif

// strlen without a call, an aligned block at a step (see text_block).
inline size_t text_length(const char *s) {
#if defined(__SSE2__)
  const uintptr_t skip = reinterpret_cast<uintptr_t>(s) & 15;
  const char *p = s - skip;
  unsigned m = nul_bits(p) >> skip;
  if (m) return static_cast<size_t>(__builtin_ctz(m));
  do p += 16;
  while (!(m = nul_bits(p)));
  return static_cast<size_t>(p - s) + static_cast<size_t>(__builtin_ctz(m));
#else
  return strlen(s);
#endif
}

template <size_t N>
unsigned char *put_fixed(const void *data, unsigned char *out) {
  memcpy(out, data ? data : kZeros, N);
  return out + N;
}

// Encodes one field at out and returns the end of what it wrote; *len is the
// text's length (without its NUL), read for a text only. out has room for
// the field (at most 17 bytes when it is not a text).
[[gnu::always_inline]] inline unsigned char *encode_field(const table_field_plan &p, const void *data, const size_t *len,
                                                          unsigned char *out) {
  switch (p.kind) {
    case PLAN_1:
      *out = data ? *static_cast<const unsigned char *>(data) : 0;
      return out + 1;
    case PLAN_2: return put_fixed<2>(data, out);
    case PLAN_4: return put_fixed<4>(data, out);
    case PLAN_8: return put_fixed<8>(data, out);
    case PLAN_16: return put_fixed<16>(data, out);
    case PLAN_STR:
      memcpy(out, data ? data : "", *len + 1);
      return out + *len + 1;
    case PLAN_IP4:
      kx_put_le32(out, ipv4_or_default(ip_of(data)));
      return out + 4;
    case PLAN_IP6: {
      const kx_ipaddr ip = ip_of(data);
      if (ip.family == AF_INET6) {
        memcpy(out, &ip.addr.ip6, 16);
      } else {
        // IPv4 (and any other family, as the default address) goes in mapped.
        const uint32_t v = ipv4_or_default(ip);
        memset(out, 0, 10);
        out[10] = out[11] = 0xFF;
        out[12] = static_cast<unsigned char>(v >> 24);
        out[13] = static_cast<unsigned char>(v >> 16);
        out[14] = static_cast<unsigned char>(v >> 8);
        out[15] = static_cast<unsigned char>(v);
      }
      return out + 16;
    }
    case PLAN_IPFAM: {
      const kx_ipaddr ip = ip_of(data);
      if (ip.family == AF_INET6) {
        out[0] = AF_INET6;
        memcpy(out + 1, &ip.addr.ip6, 16);
        return out + 17;
      }
      out[0] = AF_INET;
      kx_put_le32(out + 1, ipv4_or_default(ip));
      return out + 5;
    }
  }
  return out;
}

// Logs a failed write to the table open at fd with the system's reason,
// the path as the system names the open file.
void log_write_failure(int fd, int err) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  file_log_failure("write", n > 0 ? path : link, err);
}

bool flush(WRITE_TBL *t) {
  int n = t->buff_next;
  t->buff_next = 0;
  if (n == 0 || file_write_all(t->table_fd, t->buff.data(), static_cast<size_t>(n))) return true;
  log_write_failure(t->table_fd, errno);
  return false;
}

// Frees what a caller left owned in the spare entry after the row's fields.
void free_spare(READ_TBL *t) {
  RECORD &spare = t->records[t->field_count];
  if ((spare.flags & RECORD_FLAG_OWNED) && spare.data) {
    free(spare.data);
    spare.data = nullptr;
  }
}

// Ends the table after its last row or a failure: no data stays reachable.
void end_table(READ_TBL *t) {
  t->ended = true;
  t->entries_stale = false;
  std::vector<unsigned char>().swap(t->buffer);
  t->buffer_size = 0;
  t->current = t->next = 0;
  for (int i = 0; i < t->field_count; i++) t->records[i].data = nullptr;
}

// Offset in b of the first NUL in b[pos, end), or -1 when there is none.
// Scans 16-byte blocks in place of a call to memchr, the texts of a row
// being short: the first 32 bytes unaligned when they lie within the valid
// bytes, then aligned blocks, which never reach a page that the valid bytes
// do not touch.
inline int find_nul(const unsigned char *b, int pos, int end) {
#if defined(__SSE2__)
  if (pos >= end) return -1;
  const char *base = reinterpret_cast<const char *>(b);
  const char *s = base + pos, *e = base + end;
  if (e - s >= 32) {
    // The first 32 bytes in two unaligned loads within the valid bytes: most
    // texts end there, and which aligned block holds the NUL would follow
    // each row's alignment, a branch mispredicted often.
    const __m128i zero = _mm_setzero_si128();
    const unsigned m2 =
        byte_bits(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)), zero) |
        byte_bits(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16)), zero) << 16;
    if (m2) return pos + __builtin_ctz(m2);
    s += 32;
  }
  const char *p = reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(s) & ~uintptr_t{15});
  unsigned m = nul_bits(p) & (p < s ? ~0u << (s - p) : ~0u);
  while (!m) {
    p += 16;
    if (p >= e) return -1;
    m = nul_bits(p);
  }
  const char *nul = p + __builtin_ctz(m);
  return nul < e ? static_cast<int>(nul - base) : -1;
#else
  const void *nul = memchr(b + pos, 0, static_cast<size_t>(end - pos));
  return nul ? static_cast<int>(static_cast<const unsigned char *>(nul) - b) : -1;
#endif
}

// Decodes the address field of step s at pos; returns the offset after it,
// or -1 when the valid bytes end before it does.
[[gnu::noinline]] int decode_address(READ_TBL *t, const table_read_step &s, int pos) {
  const unsigned char *b = t->buffer.data();
  const int end = t->buffer_size;
  kx_ipaddr &ip = t->ips[t->plan[s.first].ip];
  bool v4 = s.kind == PLAN_IP4;
  if (s.kind == PLAN_IPFAM) {
    if (end - pos < 1) return -1;
    v4 = b[pos] == AF_INET;
    pos++;
  }
  if (end - pos < (v4 ? 4 : 16)) return -1;
  memset(&ip, 0, sizeof ip);
  if (v4) {
    ip.family = AF_INET;
    ip.addr.ip = kx_le32(b + pos);
    pos += 4;
  } else {
    record_ip_from_ipv6(&ip, b + pos);
    pos += 16;
  }
  t->records[s.first].data = &ip;
  return pos;
}

// decode_row for a row of fixed-size fields around at most one text
// (READ_TBL::text_field), the shape of most report tables.
TABLE_SCALAR_LOOPS inline int decode_simple(READ_TBL *t) {
  const unsigned char *b = t->buffer.data();
  const int end = t->buffer_size;
  const int pos = t->next;
  RECORD *rec = t->records.data();
  const uint32_t *off = t->offsets.data();
  const int x = t->text_field;
  const int n = t->field_count;
  if (x < 0) {
    if (end - pos < static_cast<int>(t->fixed_before)) return -1;
    for (int i = 0; i < n; i++) rec[i].data = const_cast<unsigned char *>(b + pos + off[i]);
    return pos + static_cast<int>(t->fixed_before);
  }
  const int start = pos + static_cast<int>(t->fixed_before);
  if (start >= end) return -1;
  const int nul = find_nul(b, start, end);
  if (nul < 0 || end - (nul + 1) < static_cast<int>(t->fixed_after)) return -1;
  for (int i = 0; i < x; i++) rec[i].data = const_cast<unsigned char *>(b + pos + off[i]);
  rec[x].data = const_cast<unsigned char *>(b + start);
  for (int i = x + 1; i < n; i++) rec[i].data = const_cast<unsigned char *>(b + nul + 1 + off[i]);
  t->text_tail = nul + 1 - pos;
  return nul + 1 + static_cast<int>(t->fixed_after);
}

// decode_simple without setting the entries: the offset after the row at
// t->next (its text's tail in t->text_tail), or -1.
inline int scan_simple(READ_TBL *t) {
  const unsigned char *b = t->buffer.data();
  const int end = t->buffer_size;
  const int pos = t->next;
  if (t->text_field < 0)
    return end - pos < static_cast<int>(t->fixed_before) ? -1 : pos + static_cast<int>(t->fixed_before);
  const int start = pos + static_cast<int>(t->fixed_before);
  if (start >= end) return -1;
  const int nul = find_nul(b, start, end);
  if (nul < 0 || end - (nul + 1) < static_cast<int>(t->fixed_after)) return -1;
  t->text_tail = nul + 1 - pos;
  return nul + 1 + static_cast<int>(t->fixed_after);
}

// Decodes the row at t->next; returns the offset after it, or -1 when the
// valid bytes end before it does. Fixed-size fields come a run at a time
// (read_steps): one bound check and their offsets known at open.
TABLE_SCALAR_LOOPS inline int decode_row(READ_TBL *t) {
  if (t->simple) return decode_simple(t);
  const unsigned char *b = t->buffer.data();
  const int end = t->buffer_size;
  int pos = t->next;
  RECORD *rec = t->records.data();
  const uint32_t *offsets = t->offsets.data();
  for (const table_read_step &s : t->steps) {
    if (s.kind == STEP_FIXED) {
      if (end - pos < static_cast<int>(s.bytes)) return -1;
      const unsigned char *at = b + pos;
      RECORD *r = rec + s.first;
      const uint32_t *off = offsets + s.first;
      for (const uint32_t *stop = off + s.count; off < stop; off++, r++) r->data = const_cast<unsigned char *>(at + *off);
      pos += static_cast<int>(s.bytes);
    } else if (s.kind == PLAN_STR) {
      const int nul = find_nul(b, pos, end);
      if (nul < 0) return -1;
      rec[s.first].data = const_cast<unsigned char *>(b + pos);
      pos = nul + 1;
    } else {
      pos = decode_address(t, s, pos);
      if (pos < 0) return -1;
    }
  }
  return pos;
}

// The decoding steps of a reader's plan: each text and address field is a
// step, and so is each run of fixed-size fields between them.
void read_steps(READ_TBL *t) {
  t->steps.clear();
  t->offsets.assign(t->plan.size(), 0);
  for (size_t i = 0; i < t->plan.size(); i++) {
    const table_field_plan &p = t->plan[i];
    const bool fixed = p.kind >= PLAN_1 && p.kind <= PLAN_16;
    if (!fixed) {
      t->steps.push_back({p.kind, static_cast<uint16_t>(i), 1, 0});
      continue;
    }
    if (t->steps.empty() || t->steps.back().kind != STEP_FIXED)
      t->steps.push_back({STEP_FIXED, static_cast<uint16_t>(i), 0, 0});
    table_read_step &s = t->steps.back();
    t->offsets[i] = s.bytes;
    s.count++;
    s.bytes += p.size;
  }
  // Fixed-size fields around at most one text: the text's place and the
  // bytes before and after it (each fixed run's offsets are already from
  // the row's start or from after the text's NUL).
  t->simple = false;
  t->text_field = -1;
  t->fixed_before = t->fixed_after = 0;
  int texts = 0;
  for (const table_read_step &s : t->steps) {
    if (s.kind == PLAN_STR) {
      texts++;
      t->text_field = s.first;
    } else if (s.kind == STEP_FIXED) {
      (texts ? t->fixed_after : t->fixed_before) += s.bytes;
    } else {
      return;  // an address
    }
  }
  t->simple = texts <= 1;
}

}  // namespace

// --- Hooks into the report run ------------------------------------------------

namespace {
// Installed by the report engine when it is linked in; this library never
// names the engine's symbols (reportpeek links only this one).
std::atomic<const report_table_hooks *> table_hooks{nullptr};
}  // namespace

void report_table_set_hooks(const report_table_hooks *hooks) {
  table_hooks.store(hooks, std::memory_order_release);
}

int report_table_ip_type(const REPORT *rep) {
  const report_table_hooks *h = table_hooks.load(std::memory_order_acquire);
  if (!rep || !h || !h->ip_type) return TABLE_IP_FAMILY;
  return h->ip_type(rep);
}

int report_table_charge_header(REPORT *rep, const char *name, int64_t bytes) {
  const report_table_hooks *h = table_hooks.load(std::memory_order_acquire);
  if (!rep || !h || !h->charge_header) return -1;
  return h->charge_header(rep, name, bytes);
}

// --- Writing ---------------------------------------------------------------

WRITE_TBL *write_new_rec(REPORT *rep, const char *name, RECORD *rec, int buff_size) {
  return write_new_rec_ip(rep, name, rec, buff_size, report_table_ip_type(rep));
}

WRITE_TBL *write_new_rec_ip(REPORT *rep, const char *name, RECORD *rec, int buff_size, int ip_type) {
  if (!name || !rec) return nullptr;
  int count = 0;
  for (; rec[count].type != 0; count++) {
    if (count >= 255) return nullptr;
    // An address declared with a storage the reader cannot decode would make
    // the whole table unreadable: refuse it before any file exists.
    const uint8_t type = rec[count].datatype;
    if (PrintType(type) == PTYPE_IP && StorageType(type) != STORT_INT32 && StorageType(type) != STORT_INT128 &&
        StorageType(type) != STORT_IPADDR)
      return nullptr;
  }
  if (count == 0) return nullptr;
  if (ip_type != TABLE_IP_V6 && ip_type != TABLE_IP_FAMILY) ip_type = TABLE_IP_V4;
  if (buff_size < 0) buff_size = 0;

  // O_NOFOLLOW: a link planted at the name must not take the table elsewhere.
  kx_fd fd(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    file_log_failure("create", name, errno);
    return nullptr;
  }
  std::unique_ptr<WRITE_TBL> t;
  bool made = false;
  try {
    t.reset(new WRITE_TBL);
    t->buff.resize(static_cast<size_t>(buff_size));
    t->plan.reserve(static_cast<size_t>(count));
    std::vector<unsigned char> header;
    header.reserve(2 * static_cast<size_t>(count) + 2);
    header.push_back(2);
    for (int i = 0; i < count; i++) {
      uint8_t type = rec[i].datatype;
      if (StorageType(type) == STORT_IPADDR) {
        type = kIpHeaderType[ip_type];
        t->plan.push_back({static_cast<uint8_t>(ip_type == TABLE_IP_V4   ? PLAN_IP4
                                                : ip_type == TABLE_IP_V6 ? PLAN_IP6
                                                                         : PLAN_IPFAM),
                           0, -1});
      } else {
        t->plan.push_back(fixed_or_byte(type));
      }
      // What each row's size needs from its values, resolved here once.
      switch (t->plan.back().kind) {
        case PLAN_STR: t->texts.push_back(static_cast<uint8_t>(i)); break;
        case PLAN_IPFAM: t->families.push_back(static_cast<uint8_t>(i)); break;
        case PLAN_IP4: t->fixed_bytes += 4; break;
        case PLAN_IP6: t->fixed_bytes += 16; break;
        default: t->fixed_bytes += t->plan.back().size; break;
      }
      header.push_back(rec[i].type);
      header.push_back(type);
    }
    header.push_back(0);
    made = file_write_all(fd.get(), header.data(), header.size());
    if (!made) file_log_failure("write", name, errno);
    made = made && report_table_charge_header(rep, name, static_cast<int64_t>(header.size()));
  } catch (const std::bad_alloc &) {
  }
  if (!made) {
    // No table is left behind half made.
    fd.reset();
    ::unlink(name);
    return nullptr;
  }
  t->type = TABLE_WRITE;
  t->rec = rec;
  t->map = nullptr;
  t->table_fd = fd.release();
  t->field_count = count;
  t->ip_type = ip_type;
  t->buff_size = buff_size;
  t->buff_next = 0;
  return t.release();
}

int write_next(WRITE_TBL *t, RECORD *rec, int64_t *written) {
  if (!t || !rec) return 0;
  // Only texts and family-byte addresses vary in size; a text's length, taken
  // once, both sizes the row and bounds its copy. At most 255 fields.
  size_t lens[255];
  size_t size = t->fixed_bytes;
  for (uint8_t i : t->texts) {
    const char *text = static_cast<const char *>(rec[i].data);
    lens[i] = text ? text_length(text) : 0;
    size += lens[i] + 1;
  }
  for (uint8_t i : t->families) size += ip_of(rec[i].data).family == AF_INET6 ? 17 : 5;

  const size_t cap = static_cast<size_t>(t->buff_size);
  if (t->buff_next > 0 && static_cast<size_t>(t->buff_next) + size > cap) {
    if (!flush(t)) return 0;
  }
  const table_field_plan *plan = t->plan.data();
  const int count = t->field_count;
  if (size > cap) {
    // Too large for the buffer: texts go straight from the row, the other
    // fields (at most 17 bytes) through a small buffer.
    unsigned char small[17];
    for (int i = 0; i < count; i++) {
      const void *data = rec[i].data;
      bool ok = plan[i].kind == PLAN_STR && data
                    ? file_write_all(t->table_fd, data, lens[i] + 1)
                    : file_write_all(t->table_fd, small,
                                     static_cast<size_t>(encode_field(plan[i], data, &lens[i], small) - small));
      if (!ok) return 0;
    }
  } else {
    unsigned char *out = t->buff.data() + t->buff_next;
    for (int i = 0; i < count; i++) out = encode_field(plan[i], rec[i].data, &lens[i], out);
    t->buff_next += static_cast<int>(size);
  }
  if (written) *written = static_cast<int64_t>(size);
  return -1;
}

unsigned char *write_room(WRITE_TBL *t, size_t size, bool *failed) {
  *failed = false;
  const size_t cap = static_cast<size_t>(t->buff_size);
  if (size > cap) return nullptr;
  if (t->buff_next > 0 && static_cast<size_t>(t->buff_next) + size > cap && !flush(t)) {
    *failed = true;
    return nullptr;
  }
  return t->buff.data() + t->buff_next;
}

int write_close(WRITE_TBL *t) {
  if (!t) return 0;
  bool ok = flush(t);
  if (::close(t->table_fd) != 0) ok = false;
  delete t;
  return ok ? -1 : 0;
}

// --- Reading ---------------------------------------------------------------

READ_TBL *read_open(const char *name) {
  if (!name) return nullptr;
  kx_fd fd(::open(name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  std::unique_ptr<READ_TBL> t;
  try {
    unsigned char head[1 + TABLE_HEADER_MAX];
    ssize_t n = file_read_full(fd.get(), head, sizeof head);
    if (n < 2 || (head[0] != 1 && head[0] != 2)) throw 0;
    const int version = head[0];
    const int avail = static_cast<int>(n);

    std::vector<std::pair<uint8_t, uint8_t>> fields;
    int end = -1;  // offset of the header's 0 byte
    for (int i = 1; i < avail;) {
      if (head[i] == 0) {
        end = i;
        break;
      }
      if (version == 1) {
        fields.emplace_back(head[i], record_v1_type(head[i]));
        i += 1;
      } else {
        if (i + 1 >= avail) break;  // the type byte lies beyond the header's room
        fields.emplace_back(head[i], head[i + 1]);
        i += 2;
      }
    }
    if (end < 0 || fields.empty() || fields.size() > 255) throw 0;

    t.reset(new READ_TBL);
    t->version = version;
    t->field_count = static_cast<int>(fields.size());
    t->records.assign(fields.size() + 1, RECORD{0, 0, 0, nullptr});
    t->plan.reserve(fields.size());
    int ip_count = 0;
    for (size_t i = 0; i < fields.size(); i++) {
      auto [id, type] = fields[i];
      table_field_plan p;
      if (version == 2 && PrintType(type) == PTYPE_IP) {
        // Each address is decoded by its own declared storage.
        switch (StorageType(type)) {
          case 3: p = {PLAN_IP4, 0, 0}; t->ip_type = TABLE_IP_V4; break;
          case 5: p = {PLAN_IP6, 0, 0}; t->ip_type = TABLE_IP_V6; break;
          case 7: p = {PLAN_IPFAM, 0, 0}; t->ip_type = TABLE_IP_FAMILY; break;
          default: throw 0;
        }
        p.ip = static_cast<int16_t>(ip_count++);
        type = 0x57;
      } else if (StorageType(type) == STORT_IPADDR) {
        throw 0;  // an address declared as something else has no decoding
      } else {
        p = fixed_or_byte(type);
      }
      t->plan.push_back(p);
      t->records[i].type = id;
      t->records[i].datatype = type;
    }
    t->ips.assign(static_cast<size_t>(ip_count), kx_ipaddr{});
    read_steps(t.get());
    t->field_map.fill(static_cast<unsigned char>(t->field_count));
    for (int i = 0; i < t->field_count; i++) t->field_map[t->records[i].type] = static_cast<unsigned char>(i);

    if (::lseek(fd.get(), end + 1, SEEK_SET) != end + 1) throw 0;
    t->buffer.resize(TABLE_READ_CHUNK);
    ssize_t got = file_read_full(fd.get(), t->buffer.data(), t->buffer.size());
    if (got < 0) throw 0;
    t->buffer_size = static_cast<int>(got);
  } catch (...) {
    return nullptr;
  }
  t->type = TABLE_READ;
  t->table_fd = fd.release();
  t->rec = t->records.data();
  t->map = t->field_map.data();
  return t.release();
}

namespace {

// The row at t->next did not fit in the valid bytes: refills the buffer
// (or grows it) and decodes the row; read_next's result.
[[gnu::noinline]] TABLE_SCALAR_LOOPS int read_next_refill(READ_TBL *t) {
  try {
    for (;;) {
      ssize_t got;
      if (t->next == 0) {
        // The row fills the whole buffer: grow it, within the row limit.
        if (t->buffer.size() + TABLE_READ_CHUNK > TABLE_READ_MAX) break;
        t->buffer.resize(t->buffer.size() + TABLE_READ_CHUNK);
        got = file_read_full(t->table_fd, t->buffer.data() + t->buffer_size, TABLE_READ_CHUNK);
      } else {
        int tail = t->buffer_size - t->next;
        memmove(t->buffer.data(), t->buffer.data() + t->next, static_cast<size_t>(tail));
        t->buffer_size = tail;
        t->current = t->next = 0;
        got = file_read_full(t->table_fd, t->buffer.data() + tail, t->buffer.size() - static_cast<size_t>(tail));
      }
      if (got <= 0) break;
      t->buffer_size += static_cast<int>(got);
      const int after = decode_row(t);
      if (after >= 0) {
        t->current = t->next;
        t->next = after;
        free_spare(t);
        return -1;
      }
    }
  } catch (const std::bad_alloc &) {
  }
  end_table(t);
  return 0;
}

}  // namespace

TABLE_SCALAR_LOOPS int read_next(READ_TBL *t) {
  if (!t || t->ended) return 0;
  t->entries_stale = false;
  const int after = decode_row(t);
  if (after < 0) return read_next_refill(t);
  t->current = t->next;
  t->next = after;
  free_spare(t);
  return -1;
}

RECORD *read_next_separate(READ_TBL *t) {
  if (!read_next(t)) return nullptr;
  const size_t entries = static_cast<size_t>(t->field_count) + 1;
  const size_t head = entries * sizeof(RECORD);
  const size_t len = static_cast<size_t>(t->next - t->current);
  const size_t ip_at = (head + len + alignof(kx_ipaddr) - 1) / alignof(kx_ipaddr) * alignof(kx_ipaddr);
  const size_t total = ip_at + t->ips.size() * sizeof(kx_ipaddr);
  unsigned char *block = static_cast<unsigned char *>(malloc(total));
  if (!block) return nullptr;
  RECORD *out = reinterpret_cast<RECORD *>(block);
  unsigned char *bytes = block + head;
  kx_ipaddr *ips = reinterpret_cast<kx_ipaddr *>(block + ip_at);
  const unsigned char *row = t->buffer.data() + t->current;
  memcpy(bytes, row, len);
  if (!t->ips.empty()) memcpy(ips, t->ips.data(), t->ips.size() * sizeof(kx_ipaddr));
  for (int i = 0; i < t->field_count; i++) {
    const RECORD &r = t->records[i];
    out[i].type = r.type;
    out[i].datatype = r.datatype;
    out[i].flags = 0;
    if (t->plan[i].ip >= 0)
      out[i].data = &ips[t->plan[i].ip];
    else
      out[i].data = bytes + (static_cast<const unsigned char *>(r.data) - row);
  }
  out[t->field_count] = RECORD{0, 0, 0, nullptr};
  return out;
}

int read_record_length(READ_TBL *t) { return t ? t->next - t->current : 0; }

void read_close(READ_TBL *t) {
  if (!t) return;
  free_spare(t);
  ::close(t->table_fd);
  delete t;
}

// --- Rows as bytes -----------------------------------------------------------

void read_row_encoded(const READ_TBL *t, int ip_type, std::vector<unsigned char> *out) {
  size_t len;
  const unsigned char *row = read_row_bytes(t, &len);
  if (t->ips.empty()) {
    out->insert(out->end(), row, row + len);
    return;
  }
  // A writer normalises addresses (mapped IPv4, unknown families, the
  // table's one IP storage): the row is rebuilt as it would write it.
  const uint8_t ip_kind = ip_type == TABLE_IP_V6 ? PLAN_IP6 : ip_type == TABLE_IP_FAMILY ? PLAN_IPFAM : PLAN_IP4;
  for (int i = 0; i < t->field_count; i++) {
    table_field_plan p = t->plan[i];
    const void *data = read_row_field(t, i);
    if (p.ip >= 0) p = {ip_kind, 0, -1};
    const size_t len = p.kind == PLAN_STR && data ? text_length(static_cast<const char *>(data)) : 0;
    // Room for the text and its NUL, or for any other field (at most 17).
    const size_t at = out->size();
    out->resize(at + len + 17);
    const unsigned char *end = encode_field(p, data, &len, out->data() + at);
    out->resize(static_cast<size_t>(end - out->data()));
  }
}

namespace {

// memcpy for the short rows a sort moves one by one: two overlapping copies
// of a size known at compile time in place of a call.
inline void copy_row(unsigned char *to, const unsigned char *from, size_t n) {
  if (n > 64) {
    memcpy(to, from, n);
  } else if (n > 32) {
    memcpy(to, from, 32);
    memcpy(to + n - 32, from + n - 32, 32);
  } else if (n > 16) {
    memcpy(to, from, 16);
    memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; i++) to[i] = from[i];
  }
}

// write_row_bytes when the row does not fit after the bytes waiting.
[[gnu::noinline]] int write_row_bytes_flush(WRITE_TBL *t, const unsigned char *row, size_t len) {
  if (!t || (!row && len)) return 0;
  const size_t cap = static_cast<size_t>(t->buff_size);
  if (t->buff_next > 0 && static_cast<size_t>(t->buff_next) + len > cap) {
    if (!flush(t)) return 0;
  }
  if (len > cap) return file_write_all(t->table_fd, row, len) ? -1 : 0;
  copy_row(t->buff.data() + t->buff_next, row, len);
  t->buff_next += static_cast<int>(len);
  return -1;
}

}  // namespace

const unsigned char *read_next_bytes(READ_TBL *t, size_t *len) {
  const int after = t && !t->ended && t->simple ? scan_simple(t) : -1;
  if (after < 0) {
    // Not a simple table, or the row needs more bytes: read_next.
    if (!read_next(t)) {
      *len = 0;
      return nullptr;
    }
    return read_row_bytes(t, len);
  }
  t->current = t->next;
  t->next = after;
  t->entries_stale = true;
  free_spare(t);
  *len = static_cast<size_t>(after - t->current);
  return t->buffer.data() + t->current;
}

TABLE_SCALAR_LOOPS void read_row_entries(READ_TBL *t) {
  if (!t || !t->entries_stale) return;
  for (int i = 0; i < t->field_count; i++) t->records[i].data = const_cast<void *>(read_row_field(t, i));
  t->entries_stale = false;
}

int write_row_bytes(WRITE_TBL *t, const unsigned char *row, size_t len) {
  if (t && row && static_cast<size_t>(t->buff_next) + len <= static_cast<size_t>(t->buff_size)) {
    copy_row(t->buff.data() + t->buff_next, row, len);
    t->buff_next += static_cast<int>(len);
    return -1;
  }
  return write_row_bytes_flush(t, row, len);
}
