/*
 * Reads extended binary request logs: a 4-byte leading word below THRESHOLD_DATE, a BER-encoded
 * header that describes the fields, then records laid out by that header. A small BER decoder
 * turns the header into a tree of _node values. EBParseHeader turns the tree into the reader's
 * layout: ids, type bytes, names, constant values and one decode step per per-record field.
 * eb_walk follows those steps over a record's bytes. The shared engine drives reading through
 * kEBHooks, and most of the operations in EBMethods forward to it. The tester reads the layout, or
 * eb_layout reads it on first use for a reader made without it.
 */
#include "lib/logfiles/logfile_eb.h"
#include "lib/base/kxfile.h"

#include "lib/base/kxendian.h"
#include "lib/logfiles/logfile_format.h"
#include "lib/logfiles/logfile_scan.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

static ExtBinLogReaderData *data_of(LogFileReaderPtr r) { return static_cast<ExtBinLogReaderData *>(r->prop); }

// --- The BER decoder ------------------------------------------------------------------

void asn1NodeFree(ASNNodePtr node) {
  if (!node) return;
  for (int i = 0; i < node->chnum; ++i) asn1NodeFree(node->children[i]);
  free(node->children);
  // Only leaves that hold copied bytes own a buffer; numeric leaves keep their value in u itself,
  // and constructed nodes own only their children.
  if (!node->constructed && (node->data_type_ == DATA_TYPE_COMP || node->data_type_ == DATA_TYPE_PTR))
    free(node->u.tstring);
  delete node;
}

static int add_child(ASNNodePtr parent, ASNNodePtr child) {
  // Capacity starts at INIT_EXTENT and grows by EXTENT. On failure the child stays the caller's,
  // which decode's loop relies on.
  if (parent->chnum == parent->challoc) {
    int n = parent->challoc ? parent->challoc + EXTENT : INIT_EXTENT;
    auto **c = static_cast<ASNNodePtr *>(realloc(parent->children, static_cast<size_t>(n) * sizeof(ASNNodePtr)));
    if (!c) return ERR_ALLOC;
    parent->children = c;
    parent->challoc = n;
  }
  parent->children[parent->chnum++] = child;
  return SUCCESS;
}

// Identifier and length at [p, lim): the tag, constructed flag, content
// length and header size. SUCCESS, ERR_READ (cut short) or ERR_LENGTH.
static int read_head(const unsigned char *p, const unsigned char *lim, int *tag, int *constructed, size_t *len,
                     size_t *head) {
  const unsigned char *s = p;
  if (p >= lim) return ERR_READ;
  unsigned char id = *p++;
  *constructed = (id & 0x20) != 0;
  *tag = id & 0x1F;
  // The tag is the low five bits; 0x1F means the next single byte holds it, so a tag takes at most
  // two bytes.
  if (*tag == 0x1F) {
    if (p >= lim) return ERR_READ;
    *tag = *p++;
  }
  if (p >= lim) return ERR_READ;
  unsigned char b = *p++;
  // Short form below 0x80; otherwise the low bits count 1 to 4 big-endian length bytes. Example:
  // 30 82 01 2C gives a constructed element with tag 0x10, length 0x012C = 300 and a head of 4.
  if (b < 0x80) {
    *len = b;
  } else {
    int n = b - 0x80;
    if (n < 1 || n > 4) return ERR_LENGTH;  // indefinite or oversized lengths
    size_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (p >= lim) return ERR_READ;
      v = v << 8 | *p++;
    }
    *len = v;
  }
  *head = static_cast<size_t>(p - s);
  return SUCCESS;
}

static size_t fixed_size(data_type t) {
  switch (t) {
    case DATA_TYPE_I8:
      return 1;
    case DATA_TYPE_I16:
      return 2;
    case DATA_TYPE_I32:
      return 4;
    case DATA_TYPE_I64:
      return 8;
    default:
      return 0;
  }
}

// Bytes a whole element at [p, lim) takes; SUCCESS or an error.
static int element_size(const unsigned char *p, const unsigned char *lim, asn1GetTypeFunc getType, size_t *size) {
  int tag, constructed;
  size_t len, head;
  int rc = read_head(p, lim, &tag, &constructed, &len, &head);
  if (rc != SUCCESS) return rc;
  // Example: an I32 leaf with a 2-byte head and length byte 1 takes 6 bytes.
  size_t fs = constructed ? 0 : fixed_size(getType(tag));
  // A number is read at its type's size whatever its length says.
  *size = head + (fs ? fs : len);
  return SUCCESS;
}

static int decode(const unsigned char *p, const unsigned char *lim, int depth, asn1GetTypeFunc getType,
                  ASNNodePtr *out, size_t *used) {
  int tag, constructed;
  size_t len, head;
  // Bytes missing where the data ends are a short read; inside a parent, the
  // element overruns it.
  const int short_rc = depth > 0 ? ERR_LENGTH : ERR_READ;
  int rc = read_head(p, lim, &tag, &constructed, &len, &head);
  if (rc == ERR_READ) rc = short_rc;
  if (rc != SUCCESS) return rc;
  p += head;
  size_t room = static_cast<size_t>(lim - p);
  auto *node = new (std::nothrow) _node;
  if (!node) return ERR_ALLOC;
  node->type = tag;
  node->constructed = constructed;
  if (constructed) {
    // ASN1_MAX_DEPTH bounds the recursion through nested constructed elements.
    if (len > room || depth >= ASN1_MAX_DEPTH) {
      delete node;
      return len > room ? short_rc : ERR_LENGTH;
    }
    // Children are decoded within [p, p + len), so no child consumes bytes past its parent's end;
    // q reaches e exactly, or an error stops the loop.
    const unsigned char *q = p, *e = p + len;
    while (q < e) {
      ASNNodePtr child;
      size_t n;
      // A child that add_child cannot store is freed here; the partial tree then goes with node.
      if ((rc = decode(q, e, depth + 1, getType, &child, &n)) == SUCCESS && (rc = add_child(node, child)) != SUCCESS)
        asn1NodeFree(child);
      if (rc != SUCCESS) {
        asn1NodeFree(node);
        return rc;
      }
      q += n;
    }
    *used = head + len;
  } else {
    data_type dt = getType(tag);
    node->data_type_ = dt;
    size_t fs = fixed_size(dt);
    size_t n = fs ? fs : len;
    if (n > room) {
      delete node;
      return short_rc;
    }
    unsigned long long v = 0;
    // Bytes are gathered big-endian and then cast to the signed width. Example: I16 bytes FF FE
    // give 0xFFFE, then -2; an I8 stays unsigned.
    for (size_t i = 0; i < fs; ++i) v = v << 8 | p[i];  // most significant first
    switch (dt) {
      case DATA_TYPE_I8:
        node->u.tbyte = static_cast<unsigned char>(v);
        break;
      case DATA_TYPE_I16:
        node->u.tint = static_cast<int16_t>(v);
        break;
      case DATA_TYPE_I32:
        node->u.tint = static_cast<int32_t>(v);
        break;
      case DATA_TYPE_I64:
        node->u.tlonglong = static_cast<long long>(v);
        break;
      default:
        // A non-empty text is copied with a NUL appended, so parse_field can use it as a C string.
        if (len > 0) {
          node->u.tstring = static_cast<char *>(malloc(len + 1));
          if (!node->u.tstring) {
            delete node;
            return ERR_ALLOC;
          }
          memcpy(node->u.tstring, p, len);
          node->u.tstring[len] = 0;
        }
        break;
    }
    *used = head + n;
  }
  *out = node;
  return SUCCESS;
}

int asn1ReadMemory(ASNNodePtr *result, const unsigned char *p, size_t len, asn1GetTypeFunc getType, size_t *used) {
  // On failure *result stays null, because decode sets it only after the whole element has parsed;
  // *used is then left alone.
  if (!result || !p || !getType) return ERR_READ;
  *result = nullptr;
  size_t n = 0;
  int rc = decode(p, p + len, 0, getType, result, &n);
  if (rc == SUCCESS && used) *used = n;
  return rc;
}

int asn1ReadData(ASNNodePtr *result, int fd, asn1GetTypeFunc getType) {
  if (!result || !getType) return ERR_READ;
  *result = nullptr;
  off_t pos = lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (pos < 0 || fstat(fd, &st) != 0) return ERR_READ;
  // Eight bytes cover the longest head that read_head accepts: two identifier bytes, one length
  // byte and four length bytes.
  unsigned char head[8];
  ssize_t got = file_pread_full(fd, head, sizeof head, pos);
  if (got <= 0) return ERR_READ;
  size_t size;
  // A head cut short by the end of the file gives ERR_READ from read_head.
  int rc = element_size(head, head + got, getType, &size);
  if (rc != SUCCESS) return rc;
  // The element must lie inside the file (else its last bytes cannot be
  // read) and within the size a header may have.
  if (static_cast<off_t>(size) > st.st_size - pos) return ERR_READ;
  if (size > ASN1_MAX_ELEMENT) return ERR_LENGTH;
  auto *buf = static_cast<unsigned char *>(malloc(size));
  if (!buf) return ERR_ALLOC;
  ssize_t have = file_pread_full(fd, buf, size, pos);
  size_t used = 0;
  rc = have == static_cast<ssize_t>(size) ? asn1ReadMemory(result, buf, size, getType, &used) : ERR_READ;
  free(buf);
  // Only a successful decode moves the offset, to just past the element; read_header takes the
  // start of the records from there.
  if (rc == SUCCESS) lseek(fd, pos + static_cast<off_t>(used), SEEK_SET);
  return rc;
}

// Maps header tags to value types. Unknown tags fall to DATA_TYPE_COMP, so their primitive bodies
// are kept as copied bytes.
data_type EBHeaderGetType(int tag) {
  switch (tag) {
    case CODE_TAG:
    case TYPE_TAG:
      return DATA_TYPE_I8;
    case NAME_TAG:
    case STRVALUE_TAG:
      return DATA_TYPE_PTR;
    case INTVALUE_TAG:
      return DATA_TYPE_I32;
    case LNGVALUE_TAG:
      return DATA_TYPE_I64;
    default:
      return DATA_TYPE_COMP;
  }
}

// --- Header ----------------------------------------------------------------------------

static bool is_ip_id(unsigned id) { return id == FIELD_IP || id == FIELD_DST_IP || id == FIELD_PEER_IP; }

// Bytes a value of this type byte occupies in memory for a reader of the
// row; 0 for types no constant can fill (addresses).
static size_t need_bytes(unsigned type) {
  // Storage with the byte flag, and anything up to INT8, reads one byte; text needs at least its
  // NUL.
  unsigned st = StorageType(type);
  if (st & STORT_BYTE_FLAG || st <= STORT_INT8) return 1;
  switch (st) {
    case STORT_INT16:
      return 2;
    case STORT_INT32:
      return 4;
    case STORT_INT64:
      return 8;
    case STORT_INT128:
      return 16;
    case STORT_STR:
      return 1;
    default:
      return 0;
  }
}

ExtBinLogReaderData::ExtBinLogReaderData(const char *name, off_t begin)
    : CommonReaderData(name, REQFILEUTILS_REQUEST_TYPE_BINARY_EXT), data_begin(begin) {}

ExtBinLogReaderData::~ExtBinLogReaderData() { EBFreeHeaderInfo(this); }

void EBFreeHeaderInfo(ExtBinLogReaderData *d) {
  // field_count 0 is the mark that eb_layout tests, so a cleared reader reads its header again on
  // next use. The pointers are nulled before the stores they point into are emptied.
  d->field_count = 0;
  d->stat_fields_offset = 0;
  d->date_field = -1;
  d->fields = d->ftypes = nullptr;
  d->field_names = nullptr;
  d->field_values = nullptr;
  d->own_fields.clear();
  d->own_ftypes.clear();
  d->names_store.clear();
  d->names_ptrs.clear();
  d->values_store.clear();
  d->values_ptrs.clear();
  d->steps.clear();
}

// The step reading a per-record field of this id and type.
static EbStep step_of(unsigned id, unsigned type) {
  unsigned st = StorageType(type);
  EbStep s;
  // Address fields are chosen by id rather than by type: INT128 storage reads 16 bytes, IPADDR
  // storage reads a family byte and then 4 or 16 bytes, and anything else reads 4.
  if (is_ip_id(id)) {
    s.kind = st == STORT_INT128 ? EbStep::kIp16 : st == STORT_IPADDR ? EbStep::kIpFamily : EbStep::kIp4;
  } else if (st & STORT_BYTE_FLAG || st <= STORT_INT8) {
    s.size = 1;
  } else if (st == STORT_STR) {
    s.kind = EbStep::kText;
  } else {
    // Storage 2 to 5: the header admits no other (storage 7 only for
    // addresses).
    s.size = static_cast<unsigned char>(record_fixed_size(type));
  }
  return s;
}

namespace {
// id and type stay -1 until the field names them, and parse_field takes -1 as absent.
struct FieldDef {
  int id = -1, type = -1;
  const char *name = nullptr;
  std::vector<unsigned char> value;
  bool has_value = false, value_is_text = false;
};
}  // namespace

static bool parse_field(ASNNodePtr f, bool constant, FieldDef *out) {
  if (f->type != FIELD_TAG || !f->constructed) return false;
  // Children may come in any order, and a repeated tag overwrites the earlier one.
  for (int i = 0; i < f->chnum; ++i) {
    ASNNodePtr c = f->children[i];
    bool leaf = !c->constructed;
    switch (c->type) {
      case CODE_TAG:
        if (!leaf) return false;
        out->id = c->u.tbyte;
        break;
      case TYPE_TAG:
        if (!leaf) return false;
        out->type = c->u.tbyte;
        break;
      case NAME_TAG:
        if (!leaf || !c->u.tstring) return false;
        out->name = c->u.tstring;
        break;
      case INTVALUE_TAG:
      case LNGVALUE_TAG:
      case STRVALUE_TAG:
        // A per-record field's value tag is skipped unchecked, even when it is constructed.
        if (!constant) break;
        if (!leaf) return false;
        out->has_value = true;
        out->value_is_text = c->type == STRVALUE_TAG;
        if (c->type == INTVALUE_TAG) {
          // Numbers are kept in host byte order, the layout in which a reader of the row takes
          // them by their type.
          int32_t v = c->u.tint;
          out->value.assign(reinterpret_cast<unsigned char *>(&v), reinterpret_cast<unsigned char *>(&v) + 4);
        } else if (c->type == LNGVALUE_TAG) {
          int64_t v = c->u.tlonglong;
          out->value.assign(reinterpret_cast<unsigned char *>(&v), reinterpret_cast<unsigned char *>(&v) + 8);
        } else {
          const char *s = c->u.tstring ? c->u.tstring : "";
          // Text values keep their NUL, so a text constant is at least one byte long.
          out->value.assign(s, s + strlen(s) + 1);
        }
        break;
      default:
        break;
    }
  }
  // Every field names its id (never 0, the row terminator), type and name.
  if (out->id <= 0 || out->type < 0 || !out->name) return false;
  // Every row holds what its type byte says (addresses are decoded by id).
  if (!record_type_pairs(static_cast<unsigned>(out->type))) return false;
  // A per-record field with IPADDR storage is accepted only for an address id, which step_of
  // decodes with its family byte.
  if (!constant) return StorageType(out->type) != STORT_IPADDR || is_ip_id(static_cast<unsigned>(out->id));
  if (!out->has_value) return false;
  // Example: a constant with INT64 storage given an INTVALUE holds 4 bytes, fewer than the 8 it
  // needs, so the header is refused.
  size_t need = need_bytes(static_cast<unsigned>(out->type));
  if (need == 0 || out->value.size() < need) return false;
  return StorageType(out->type) != STORT_STR || out->value_is_text;
}

int EBParseHeader(ExtBinLogReaderData *d, ASNNodePtr root) {
  // Every refusal below comes before the stores are filled, so a failed parse leaves d without a
  // layout (field_count 0).
  EBFreeHeaderInfo(d);
  if (!root || root->type != HEADER_TAG || !root->constructed) return -1;
  ASNNodePtr per = nullptr, stat = nullptr;
  for (int i = 0; i < root->chnum; ++i) {
    ASNNodePtr c = root->children[i];
    // A repeated FIELDS_TAG or STAT_FIELDS_TAG child replaces the earlier one.
    if (c->type == FIELDS_TAG) per = c;
    if (c->type == STAT_FIELDS_TAG) stat = c;
  }
  if (!per || !stat || !per->constructed || !stat->constructed) return -1;
  // Records of no bytes cannot be read; a row must fit the field map.
  if (per->chnum < 1 || per->chnum + stat->chnum > LOGFILE_MAX_FIELDS) return -1;
  // Per-record fields come first, then the constants. An index below stat_fields_offset is read
  // from each record; an index at or above it comes from field_values.
  std::vector<FieldDef> defs(static_cast<size_t>(per->chnum + stat->chnum));
  for (int i = 0; i < per->chnum; ++i)
    if (!parse_field(per->children[i], false, &defs[static_cast<size_t>(i)])) return -1;
  for (int i = 0; i < stat->chnum; ++i)
    if (!parse_field(stat->children[i], true, &defs[static_cast<size_t>(per->chnum + i)])) return -1;
  int date = -1;
  // The first FIELD_DATE wins. It may be a constant, and then every record carries the same time.
  for (size_t i = 0; i < defs.size() && date < 0; ++i)
    if (defs[i].id == FIELD_DATE) date = static_cast<int>(i);
  if (date < 0) return -1;
  unsigned dst = StorageType(static_cast<unsigned>(defs[static_cast<size_t>(date)].type));
  if (dst != STORT_INT32 && dst != STORT_INT64) return -1;

  for (const FieldDef &f : defs) {
    d->own_fields.push_back(static_cast<unsigned char>(f.id));
    d->own_ftypes.push_back(static_cast<unsigned char>(f.type));
    // Names are copied because they point into the node tree, which read_header frees right after
    // this parse.
    d->names_store.emplace_back(f.name);
    if (&f - defs.data() >= per->chnum) {
      // Zero-padded, so a reader taking the value by its type never reads
      // past it.
      std::vector<unsigned char> v = f.value;
      if (v.size() < sizeof(kx_ipaddr) + 4) v.resize(sizeof(kx_ipaddr) + 4, 0);
      d->values_store.push_back(std::move(v));
    }
  }
  d->own_fields.push_back(0);
  d->own_ftypes.push_back(0);
  // The pointer arrays are built only once the stores stop growing; a reallocation of names_store
  // would move the characters of short strings and leave stale pointers.
  for (std::string &s : d->names_store) d->names_ptrs.push_back(s.data());
  d->names_ptrs.push_back(nullptr);
  for (auto &v : d->values_store) d->values_ptrs.push_back(v.data());
  d->values_ptrs.push_back(nullptr);
  d->fields = d->own_fields.data();
  d->ftypes = d->own_ftypes.data();
  d->field_names = d->names_ptrs.data();
  d->field_values = d->values_ptrs.data();
  // Steps exist only for per-record fields; constants are never read from a record.
  for (int i = 0; i < per->chnum; ++i) d->steps.push_back(step_of(d->fields[i], d->ftypes[i]));
  d->stat_fields_offset = per->chnum;
  d->date_field = date;
  d->field_count = static_cast<int>(defs.size());
  return 0;
}

// Reads and parses the header at offset 4 of an open descriptor; the
// offset after it into *begin. 0 or -1.
static int read_header(ExtBinLogReaderData *d, int fd, off_t *begin) {
  // The first 4 bytes are the leading word, so the header element begins at offset 4; after
  // asn1ReadData the offset lies just past it.
  if (lseek(fd, 4, SEEK_SET) != 4) return -1;
  ASNNodePtr root = nullptr;
  if (asn1ReadData(&root, fd, EBHeaderGetType) != SUCCESS) return -1;
  int rc = EBParseHeader(d, root);
  asn1NodeFree(root);
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (rc != 0 || pos < 0) {
    EBFreeHeaderInfo(d);
    return -1;
  }
  *begin = pos;
  return 0;
}

int EBGetHeader(ExtBinLogReaderData *d) {
  int fd = open(d->filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char b[4];
  off_t begin = 0;
  int rc = -1;
  // Read as signed, a leading word with the high bit set is negative and passes this test.
  if (file_pread_full(fd, b, 4, 0) == 4 && static_cast<int32_t>(kx_le32(b)) < THRESHOLD_DATE)
    rc = read_header(d, fd, &begin);
  close(fd);
  // A log that was empty when its reader was made learns where its records
  // start here.
  if (rc == 0) d->data_begin = begin;
  return rc;
}

static int eb_layout(CommonReaderData *cd) {
  auto *d = static_cast<ExtBinLogReaderData *>(cd);
  // The layout is read once. A failed read leaves field_count 0, so it is tried again on the next
  // call.
  if (d->field_count) return 0;
  return EBGetHeader(d);
}

// --- Records -------------------------------------------------------------------------------

static time_t date_value(unsigned type, const unsigned char *p) {
  if (StorageType(type) == STORT_INT64) return static_cast<time_t>(kx_le64(p));
  // Stored times of 32 bits are unsigned: valid to 2106.
  return static_cast<time_t>(kx_le32(p));
}

// Walks the per-record fields at p; with a row, decodes them into it. The
// record's time into *t when t is given.
static long eb_walk(ExtBinLogReaderData *d, RecordPtr row, unsigned char *p, unsigned char *end, time_t *t) {
  // Returns the bytes the record takes, LOGFILE_NEED_MORE when the record runs past end, or
  // LOGFILE_CORRUPT.
  unsigned char *s = p;
  const EbStep *steps = d->steps.data();
  const int count = d->stat_fields_offset;
  LogfileNuls nuls(end);
  // Example: a 32-bit date, the text "ab" and a 4-byte address take 4 + 3 + 4 = 11 bytes.
  for (int i = 0; i < count; ++i) {
    long avail = end - p;
    long n;
    switch (steps[i].kind) {
      case EbStep::kFixed:
        n = steps[i].size;
        break;
      case EbStep::kText: {
        // n counts the text's NUL, which must lie before end.
        const unsigned char *z = nuls.find(p);
        if (!z) return LOGFILE_NEED_MORE;
        n = z - p + 1;
        break;
      }
      default: {
        kx_ipaddr tmp;
        // Addresses are decoded into the kx_ipaddr slot that EBAllocateRecords gave the entry. A
        // probe without a row decodes into tmp and drops the result.
        kx_ipaddr *ip = row ? static_cast<kx_ipaddr *>(row[i].data) : &tmp;
        if (!ip) return LOGFILE_CORRUPT;
        if (steps[i].kind == EbStep::kIp16) {
          if (avail < 16) return LOGFILE_NEED_MORE;
          record_ip_from_ipv6(ip, p);
          p += 16;
        } else if (steps[i].kind == EbStep::kIpFamily) {
          if (avail < 1) return LOGFILE_NEED_MORE;
          // Any family byte other than AF_INET is taken as 16 IPv6 bytes.
          if (p[0] == AF_INET) {
            if (avail < 5) return LOGFILE_NEED_MORE;
            ip->family = AF_INET;
            ip->addr.ip = kx_le32(p + 1);
            p += 5;
          } else {
            if (avail < 17) return LOGFILE_NEED_MORE;
            record_ip_from_ipv6(ip, p + 1);
            p += 17;
          }
        } else {
          if (avail < 4) return LOGFILE_NEED_MORE;
          ip->family = AF_INET;
          ip->addr.ip = kx_le32(p);
          p += 4;
        }
        // Each address branch has checked its own length, so the general check below is skipped.
        continue;
      }
    }
    if (avail < n) return LOGFILE_NEED_MORE;
    if (row) row[i].data = p;
    if (i == d->date_field) {
      // Bytes dated before THRESHOLD_DATE (a run of NULs that a crash
      // left) are no request.
      time_t when = date_value(d->ftypes[i], p);
      if (when < THRESHOLD_DATE) return LOGFILE_CORRUPT;
      if (t) *t = when;
    }
    p += n;
  }
  // A constant date is not in the record, so the time comes from the header's value instead.
  if (t && d->date_field >= d->stat_fields_offset)
    *t = date_value(d->ftypes[d->date_field],
                    static_cast<const unsigned char *>(d->field_values[d->date_field - d->stat_fields_offset]));
  return p - s;
}

LOGFILE_DECODER static long eb_decode(CommonReaderData *cd, RecordPtr row, unsigned char *p, unsigned char *end) {
  return eb_walk(static_cast<ExtBinLogReaderData *>(cd), row, p, end, nullptr);
}

struct EbProbe {
  ExtBinLogReaderData *d;
  time_t *t;
};

// Adapter for logfile_walk_at: walks without a row to learn the record's length and time.
static long eb_probe(void *ctx, unsigned char *p, unsigned char *end) {
  auto *pr = static_cast<EbProbe *>(ctx);
  return eb_walk(pr->d, nullptr, p, end, pr->t);
}

// Time of the record at offset, read with a buffer of its own so the
// reader's position is left alone. The record is walked whole, so this is
// also the format's test of a whole record.
static int eb_time_at(CommonReaderData *cd, int fd, off_t offset, time_t *t) {
  auto *d = static_cast<ExtBinLogReaderData *>(cd);
  // Without a layout there are no steps to walk, so the time cannot be known.
  if (!d->field_count) return -1;
  EbProbe pr{d, t};
  return logfile_walk_at(fd, offset, eb_probe, &pr);
}

static int eb_first_time(CommonReaderData *d, int logfd, int ndxfd, time_t *t) {
  return logfile_first_indexed_time(d, logfd, ndxfd, eb_time_at, t);
}

// data_begin is the offset just after the header, where the first record starts.
static off_t eb_first_offset(CommonReaderData *d) { return static_cast<ExtBinLogReaderData *>(d)->data_begin; }

// The entries follow the order of LogFormatHooks' members; eb_time_at fills two of the slots.
static const LogFormatHooks kEBHooks = {eb_layout,     eb_first_offset, eb_decode, eb_time_at, eb_first_time,
                                        eb_time_at, logfile_resync_indexed};

// --- The operations -----------------------------------------------------------------------------

static LogFileTimeBounds *EBGetTimeBounds(LogFileReaderPtr r) { return logfile_time_bounds(data_of(r), &kEBHooks); }
static off_t EBGetFileSize(LogFileReaderPtr r) { return data_of(r)->filesize; }
static int EBGetFirstRec(LogFileReaderPtr r, RecordPtr row) { return logfile_first_rec(data_of(r), &kEBHooks, row); }
static int EBGetNextRec(LogFileReaderPtr r, RecordPtr row) {
  return logfile_next_rec_as<eb_decode>(data_of(r), &kEBHooks, row);
}
static int EBGetRecByTime(LogFileReaderPtr r, RecordPtr row, time_t t) {
  return logfile_rec_by_time(data_of(r), &kEBHooks, row, t);
}
static int EBGetRecByNumber(LogFileReaderPtr r, RecordPtr row, off_t n) {
  return logfile_rec_by_number(data_of(r), &kEBHooks, row, n);
}
static time_t EBRecordTime(LogFileReaderPtr r, RecordPtr row) {
  ExtBinLogReaderData *d = data_of(r);
  // Returns -1 when there is no decoded date. A constant date's entry points at the header's
  // value, so it is read the same way.
  if (!row || d->date_field < 0 || !row[d->date_field].data) return -1;
  return date_value(d->ftypes[d->date_field], static_cast<const unsigned char *>(row[d->date_field].data));
}
static off_t EBRecordOffset(LogFileReaderPtr r) { return logfile_record_offset(data_of(r)); }
static int EBGetFieldsNumber(LogFileReaderPtr r) {
  // Each layout query reads the header first, so a reader made for an empty log, or without its
  // header, gets the header on first use; on failure the count stays 0.
  eb_layout(data_of(r));
  return data_of(r)->field_count;
}
static unsigned char *EBGetFieldsList(LogFileReaderPtr r) {
  eb_layout(data_of(r));
  return data_of(r)->fields;
}
static char **EBGetFieldsNames(LogFileReaderPtr r) {
  eb_layout(data_of(r));
  return data_of(r)->field_names;
}
static unsigned char *EBGetFieldsPrintTypes(LogFileReaderPtr r) {
  eb_layout(data_of(r));
  return data_of(r)->ftypes;
}

static void EBFreeReader(LogFileReaderPtr r) {
  if (!r) return;
  // The data's destructor clears the layout; rows made by this reader are to be freed before it.
  delete data_of(r);
  delete r;
}

// One block: the entries, then one kx_ipaddr per per-record address field.
static RecordPtr EBAllocateRecords(LogFileReaderPtr r, int extra) {
  ExtBinLogReaderData *d = data_of(r);
  // A row needs the layout, so a reader whose header cannot be read gives null; an extra outside 0
  // to 255 is refused.
  if (eb_layout(d) != 0 || extra < 0 || extra > 255) return nullptr;
  size_t entries = static_cast<size_t>(d->field_count + extra + 1);
  size_t ips = 0;
  for (int i = 0; i < d->stat_fields_offset; ++i) ips += is_ip_id(d->fields[i]);
  // One calloc holds the entries and then one address slot per per-record address field, so a
  // single free in FreeRecords releases all of it. Extra entries and the terminator stay zero.
  auto *row = static_cast<RecordPtr>(calloc(1, entries * sizeof(Record) + ips * sizeof(kx_ipaddr)));
  if (!row) return nullptr;
  auto *ip = reinterpret_cast<kx_ipaddr *>(row + entries);
  for (int i = 0; i < d->field_count; ++i) {
    row[i].type = d->fields[i];
    row[i].datatype = d->ftypes[i];
    if (i >= d->stat_fields_offset) {
      // Constants point at the header's zero-padded values, which last as long as the reader's
      // layout.
      row[i].data = d->field_values[i - d->stat_fields_offset];
    } else if (is_ip_id(d->fields[i])) {
      // Address entries get their own type byte and a slot preset by kxnet_defaultip, into which
      // eb_walk decodes.
      row[i].datatype = 0x57;
      kxnet_defaultip(ip);
      row[i].data = ip++;
    }
  }
  return row;
}

static void EBFreeRecords(LogFileReaderPtr, RecordPtr row) { free(row); }
static int EBGetRecordsNumber(LogFileReaderPtr r, off_t *n) { return logfile_records_number(data_of(r), n); }
static int EBGetFileType(LogFileReaderPtr r) { return data_of(r)->file_type; }
static int EBGetReportRecordsNumber(LogFileReaderPtr r, time_t start, time_t end, off_t *n) {
  return logfile_report_records(data_of(r), &kEBHooks, start, end, n);
}

// The order follows the 18 members of LogFileReaderMethods.
const LogFileReaderMethods EBMethods = {
    EBGetTimeBounds,    EBGetFileSize,         EBGetFirstRec,  EBGetNextRec,      EBGetRecByTime,
    EBGetRecByNumber,   EBRecordTime,          EBRecordOffset, EBGetFieldsNumber, EBGetFieldsList,
    EBGetFieldsNames,   EBGetFieldsPrintTypes, EBFreeReader,   EBAllocateRecords, EBFreeRecords,
    EBGetRecordsNumber, EBGetFileType,         EBGetReportRecordsNumber,
};

LogFileReaderPtr CreateExtBinaryReader(const char *filename, off_t data_begin) {
  if (!filename) return nullptr;
  auto *d = new (std::nothrow) ExtBinLogReaderData(filename, data_begin);
  if (!d) return nullptr;
  // A data object that holds no file name is refused.
  if (!d->filename) {
    delete d;
    return nullptr;
  }
  // The hooks are stored in the data so that LogFileReadable can reach them through prop.
  d->hooks = &kEBHooks;
  auto *r = new (std::nothrow) LogFileReader{&EBMethods, d};
  if (!r) delete d;
  return r;
}

LogFileReaderPtr KXExtBinaryFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func,
                                     void *filter) {
  if (!filename || !CheckFileName(filename, REQFILEUTILS_REQUEST_TYPE_BINARY_EXT_PREFIX)) return nullptr;
  if (filter_func && !filter_func(filename, filter)) return nullptr;
  int fd = logfile_open_candidate(filename);
  if (fd < 0) return nullptr;
  unsigned char b[4];
  ssize_t n = file_pread_full(fd, b, sizeof b, 0);
  LogFileReaderPtr r = nullptr;
  // An empty log is taken only with loadZeroSize; its header is read later by eb_layout, which
  // also sets data_begin. A read of 1 to 3 bytes, or a failed read, matches neither branch and
  // gives null.
  if (n == 0) {
    if (loadZeroSize) r = CreateExtBinaryReader(filename, 0);
  } else if (n == 4 && static_cast<int32_t>(kx_le32(b)) < THRESHOLD_DATE) {
    // The header is parsed here and kept: a file whose header cannot be read
    // is not taken as an extended log.
    off_t begin;
    r = CreateExtBinaryReader(filename, 0);
    // read_header goes on from offset 4 on this same descriptor. It does not set data_begin, so
    // the value is copied here.
    if (r && read_header(data_of(r), fd, &begin) == 0) {
      data_of(r)->data_begin = begin;
    } else if (r) {
      EBFreeReader(r);
      r = nullptr;
    }
  }
  close(fd);
  return r;
}
