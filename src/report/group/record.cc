/*
 * Builds the group records of a summary level and the rows of its next-level detail tables and its
 * spill table. group_make_summary lays out each record in one block from group_record_block: the
 * record, then its key, counters, output row and link text. For a level that saves details it also
 * opens the group's detail table and, outside top-k, writes the group's queue entry.
 * group_init_spill_record builds a row layout from the definition's levels onward. For each input
 * row, group_prep_temp_data points the layout's entries at the row's values, derived values or
 * none values. The save functions then write that row to a group's table or to the run's spill
 * table, charging its bytes to the temporary size, and clear the pointers again.
 * group_destroy_item gives a dropped group's charges back and removes its table.
 */
#include "src/report/group/record.h"

#include <arpa/inet.h>
#include <libintl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/base/kxendian.h"
#include "lib/base/kxfile.h"
#include "lib/base/kxstring.h"
#include "src/report/group/row.h"
#include "src/report/model/status.h"
#include "src/report/model/tfile.h"
#include "src/table/table.h"
#include "src/table/table_file.h"

namespace {

// Sixteen zero bytes: the none value of every non-text, non-address entry, wide enough for the
// widest integer of 16 bytes.
const uint64_t kZero[2] = {0, 0};

// Filled by kxnet_defaultip once, on first use, and shared from then on as the none value of
// address entries.
const kx_ipaddr *default_ip() {
  static const kx_ipaddr ip = [] {
    kx_ipaddr v{};
    kxnet_defaultip(&v);
    return v;
  }();
  return &ip;
}

// The run's own hint list wins over the global type_hints. The list ends at the entry whose type
// is 0, and an id absent from it gives type 0.
uint8_t hint_of(const REPORT *rep, int id) {
  const Record *hints = rep && rep->type_hints ? rep->type_hints : type_hints;
  for (const Record *h = hints; h->type; ++h)
    if (h->type == id) return h->datatype;
  return 0;
}

// Rounds up to a multiple of eight: 13 gives 16 and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// How an entry of id is made from its source field.
uint8_t source_step(int id) {
  // Field 49 is tested first because its value comes from the row's analysis, not from a source
  // field. Otherwise a field that is its own source needs no derivation.
  if (id == FIELD_REQUEST_PROPS) return GROUP_FROM_PROPS;
  if (group_get_source_type(id) == id) return GROUP_FROM_NONE;
  switch (id) {
    case FIELD_URIHOST:
    case FIELD_URIDOMAIN:
    case FIELD_SEARCHTERM:
    case FIELD_DATAWORDS:
    case FIELD_PROTOCOL: return GROUP_FROM_DERIVED;
    case FIELD_CATSNUM:
    case FIELD_ALLCATSNUM: return GROUP_FROM_CATS;
    default: return GROUP_FROM_REFUSED;
  }
}

// The value an entry of the type byte takes for a row without its field.
const void *value_of_none(uint8_t type) {
  // Texts get FIELDS_NONE, addresses the default address, and every other storage kind a pointer
  // to kZero.
  switch (StorageType(type)) {
    case STORT_STR: return FIELDS_NONE;
    case STORT_IPADDR: return default_ip();
    default: return kZero;
  }
}

}  // namespace

// Category 0 and a run without a category set pass unchanged. A category the set does not hold is
// shown as rep->default_cat.
uint32_t group_display_category(const REPORT *rep, uint32_t cat) {
  if (!rep || !rep->cats || cat == 0) return cat;
  return rep->cats->count(cat) ? cat : rep->default_cat;
}

// Joins the byte values, up to the first zero byte, as decimal numbers with commas. For example
// bytes 3, 17, 0 give "3,17". With size 5, "3" takes 1 byte and ",17" takes 3, and 1+3+1 = 5 still
// fits. num holds the longest piece, ",255" and its NUL.
char *group_category_text(const unsigned char *bytes, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  size_t len = 0;
  buf[0] = '\0';
  for (const unsigned char *b = bytes; b && *b; ++b) {
    char num[8];
    int n = snprintf(num, sizeof num, "%s%u", len ? "," : "", static_cast<unsigned>(*b));
    // A number that does not fit whole ends the text at the last boundary.
    if (n < 0 || len + static_cast<size_t>(n) + 1 > size) break;
    // Copying the piece's NUL keeps buf terminated after every number, so a break leaves a
    // complete text.
    memcpy(buf + len, num, static_cast<size_t>(n) + 1);
    len += static_cast<size_t>(n);
  }
  return buf;
}

// --- Group records -------------------------------------------------------------------

GROUP_INDEX *group_make_summary(GROUP_TREE *gl, TABLE *, int buff_size, REPORT *rep, const void *data,
                                int index_fd) {
  // Null on each failure. Every earlier step (the file name, the size charge, the opened table) is
  // undone before returning.
  if (!gl || !rep || !data) return nullptr;
  const size_t value_size = group_value_size(gl->group_datatype, data);
  if (value_size == 0) return nullptr;  // a key of this type cannot be grouped

  // With details saved, the link text is the detail file's path with the run's root_path prefix
  // stripped when the path begins with it. Otherwise the link is empty.
  char *file = nullptr;
  const char *link = "";
  if (gl->save_details) {
    file = tfile_next_rep_file(rep);
    if (!file) return nullptr;
    link = file;
    size_t root = rep->root_path ? strlen(rep->root_path) : 0;
    if (root && strncmp(file, rep->root_path, root) == 0) link = file + root;
  }
  // The entries of the output row, not counting the terminating 0 of fields.
  const size_t fields = gl->fields.size() - 1;
  const size_t link_size = strlen(link) + 1;
  const size_t head = GROUP_KEY_OFFSET;
  const size_t counter_bytes = sizeof(int64_t) * static_cast<size_t>(gl->counter_count);
  // Block size: the 64-byte-aligned head holding GROUP_INDEX, the key padded to eight, the
  // counters, the RECORD row with its terminator padded to eight, then the link text. For a 5-byte
  // key the counters start 8 bytes after the head.
  const size_t rows = align8(sizeof(RECORD) * (fields + 1));
  bool pooled = false;
  char *mem = static_cast<char *>(
      group_record_block(gl, head + counter_bytes + rows + align8(value_size) + link_size, &pooled));
  if (!mem) {
    free(file);
    return nullptr;
  }
  // The record is constructed in place in raw memory, so it is released through group_free_item,
  // never by delete.
  auto *item = new (mem) GROUP_INDEX;
  item->pooled = pooled;
  // The key and the counters first, beside the record: they are what a
  // lookup and a count touch.
  char *key = mem + head;
  auto *counters = reinterpret_cast<int64_t *>(key + align8(value_size));
  memset(counters, 0, counter_bytes);
  char *block = reinterpret_cast<char *>(counters) + counter_bytes;
  item->tree = gl;
  item->rep = rep;
  item->rec = reinterpret_cast<RECORD *>(block);
  item->counters = counters;
  item->detail_file = file;
  // The size charged for the group: key bytes, eight per counter and the link text. Each later
  // failure gives this charge back before freeing.
  item->writesize = static_cast<int>(value_size + 8 * static_cast<size_t>(gl->counter_count) + link_size);
  if (!status_add_report_size(rep, item->writesize)) {
    group_free_item(item);
    return nullptr;
  }

  char *link_text = block + rows;
  // The key is copied whole, then padded with zeros up to the counters.
  memcpy(key, data, value_size);
  // Zero to the counters: the index compares a short text key by words.
  memset(key + value_size, 0, align8(value_size) - value_size);
  // Category keys are stored as displayed: a category missing from rep->cats is kept as
  // rep->default_cat.
  if (StorageType(gl->group_datatype) == STORT_INT32 &&
      (gl->output_code == FIELD_CAT || gl->output_code == FIELD_CATNUM)) {
    uint32_t cat;
    memcpy(&cat, key, 4);
    cat = group_display_category(rep, cat);
    memcpy(key, &cat, 4);
  }
  memcpy(link_text, link, link_size);
  item->key = key;
  RECORD *rec = item->rec;
  // Entry 0 is the key. k advances only on counter fields, so the k-th counter field points at
  // counters[k] in field order. The link entry points at the block's link text, and every other
  // entry has no data.
  rec[0] = RECORD{static_cast<uint8_t>(gl->output_code), static_cast<uint8_t>(gl->group_datatype), 0, key};
  int k = 0;
  for (size_t i = 1; i < fields; ++i) {
    int f = gl->fields[i];
    if (group_is_counter(f)) rec[i] = RECORD{static_cast<uint8_t>(f), 0x04, 0, &counters[k++]};
    else if (f == FIELD_SUBREPORTFILENAME) rec[i] = RECORD{static_cast<uint8_t>(f), 0x16, 0, link_text};
    else rec[i] = RECORD{static_cast<uint8_t>(f), 0, 0, nullptr};
  }
  rec[fields] = RECORD{0, 0, 0, nullptr};

  if (gl->save_details) {
    // The smaller of buff_size and a positive rep->detail_buffer_size. For example 8096 and 4096
    // give 4096.
    const int size = rep->detail_buffer_size > 0 ? std::min(buff_size, rep->detail_buffer_size) : buff_size;
    // The detail table takes datarec's layout, so a level that saves details needs datarec built.
    item->tbl = table_open(TABLE_WRITE, rep, file, gl->datarec->rec.data(), 0, size);
    if (!item->tbl) {
      status_add_error(rep, "%s", "Error 10315: (group) Unable to open file for next level grouping data");
      status_add_report_size(rep, -item->writesize);
      group_free_item(item);
      return nullptr;
    }
    // A top-k level queues its survivors when it writes: a group it turns
    // down or evicts later leaves no entry behind.
    if (!gl->topk && !group_write_queue_entry(rep, gl, item, index_fd)) {
      // The queue entry failed: the report charge is given back and the just-opened detail file is
      // closed and removed.
      status_add_report_size(rep, -item->writesize);
      table_close(item->tbl);
      item->tbl = nullptr;
      unlink(file);
      group_free_item(item);
      return nullptr;
    }
  }
  return item;
}

namespace {

// A thread's spare chunks: the second stage makes a tree per detail table,
// and fresh chunks would be faulted in anew each time. Kept up to this many.
constexpr size_t kSpareChunksMax = 64;
// Frees the thread's remaining spare chunks when the thread ends.
struct chunk_spares {
  std::vector<char *> chunks;
  ~chunk_spares() {
    for (char *c : chunks) free(c);
  }
};
thread_local chunk_spares spares;

// Whether gl frees its records only with the tree.
bool frees_as_whole(const GROUP_TREE *gl) {
  // Top-k and time-bucket levels free records one at a time, so their blocks cannot be carved from
  // shared chunks.
  return !gl->topk && !(gl->group_type >= FIELD_TIMEBUCKET_FIRST && gl->group_type <= FIELD_TIMEBUCKET_LAST);
}

}  // namespace

void *group_record_block(GROUP_TREE *gl, size_t size, bool *pooled) {
  // Rounded up to the 64-byte alignment: for example 200 becomes 256.
  size = (size + GROUP_BLOCK_ALIGN - 1) & ~static_cast<size_t>(GROUP_BLOCK_ALIGN - 1);
  *pooled = false;
  // A block over a quarter of a chunk (16384 bytes) gets its own allocation, so a chunk loses at
  // most that much to its unused tail.
  if (!frees_as_whole(gl) || size > GROUP_CHUNK_SIZE / 4) return aligned_alloc(GROUP_BLOCK_ALIGN, size);
  // A new chunk starts when there is none or the last one's rest is too small. That rest is left
  // unused.
  if (gl->chunks.empty() || gl->chunk_used + size > GROUP_CHUNK_SIZE) {
    char *chunk = nullptr;
    try {
      // Reserving first means the push_back below cannot throw after a chunk has been taken, so a
      // taken chunk is never lost.
      gl->chunks.reserve(gl->chunks.size() + 1);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    if (!spares.chunks.empty()) {
      chunk = spares.chunks.back();
      spares.chunks.pop_back();
    } else {
      chunk = static_cast<char *>(aligned_alloc(GROUP_BLOCK_ALIGN, GROUP_CHUNK_SIZE));
      if (!chunk) return nullptr;
    }
    gl->chunks.push_back(chunk);
    gl->chunk_used = 0;
  }
  char *block = gl->chunks.back() + gl->chunk_used;
  gl->chunk_used += size;
  *pooled = true;
  return block;
}

// Pooled records are not freed one by one: their chunks go back to the thread's spares, up to 64,
// and the rest are freed.
void group_release_chunks(GROUP_TREE *gl) {
  for (char *chunk : gl->chunks) {
    if (spares.chunks.size() < kSpareChunksMax) {
      // If the spares vector cannot grow, the chunk is freed instead.
      try {
        spares.chunks.push_back(chunk);
        continue;
      } catch (const std::bad_alloc &) {
      }
    }
    free(chunk);
  }
  gl->chunks.clear();
  gl->chunk_used = 0;
}

// Writes the detail file's path with its NUL, then the next level's number (group_level + 1) as
// four little-endian bytes. Without a detail file or a queue file it writes nothing and returns
// -1.
int group_write_queue_entry(REPORT *rep, GROUP_TREE *gl, GROUP_INDEX *item, int index_fd) {
  if (!item->detail_file || index_fd < 0) return -1;
  size_t n = strlen(item->detail_file) + 1;
  // The entry's n + 4 bytes are charged to the temporary size and added to detail_temp, so
  // destroying the group gives them back.
  if (!status_add_temp_size(rep, static_cast<long long>(n) + 4)) return 0;
  item->detail_temp += static_cast<long long>(n) + 4;
  std::string entry;
  try {
    entry.assign(item->detail_file, n);
    unsigned char level[4];
    kx_put_le32(level, static_cast<uint32_t>(gl->group_level + 1));
    entry.append(reinterpret_cast<const char *>(level), 4);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  // -1 when file_write_all reports success, else 0.
  return file_write_all(index_fd, entry.data(), entry.size()) ? -1 : 0;
}

void group_destroy_item(void *data) {
  auto *item = static_cast<GROUP_INDEX *>(data);
  if (!item) return;
  // During group_terminate the detail table and its file are kept, since the written queue entries
  // refer to them.
  GROUP_TREE *gl = item->tree;
  if (!gl || !gl->terminating) {
    // Turned down or evicted: nothing will link to its detail table.
    if (item->tbl) table_close(item->tbl);
    item->tbl = nullptr;
    if (item->detail_file) unlink(item->detail_file);
    if (item->rep) {
      status_add_report_size(item->rep, -item->writesize);
      if (item->detail_temp) status_add_temp_size(item->rep, -item->detail_temp);
    }
  }
  // A record whose table failed to close marks the tree, and group_terminate reports it.
  if (!group_free_item(item) && gl) gl->close_failed = true;
}

// --- Layouts -------------------------------------------------------------------------

std::unique_ptr<group_layout> group_init_spill_record(REPORT *rep, int grp_pos, RECORD *rec, unsigned char *map,
                                                      int *mask) {
  // Collects, in first-seen order and without duplicates, the fields the levels from grp_pos
  // onward need: detail fields, each summary level's input field, and what its counters need. Null
  // when an earlier level is missing, a type is unknown (error recorded), there are over 255
  // fields, or memory runs out.
  if (mask) *mask = 0;
  if (!rep || !rep->def || !rep->def->group) return nullptr;
  std::unique_ptr<group_layout> layout;
  try {
    layout = std::make_unique<group_layout>();
    std::vector<uint8_t> ids;
    auto has = [&ids](int id) {
      for (uint8_t x : ids)
        if (x == id) return true;
      return false;
    };
    auto add = [&ids, &has](int id) {
      if (id > 0 && id < 256 && !has(id)) ids.push_back(static_cast<uint8_t>(id));
    };
    int m = 0;
    REPORT_GROUP **groups = rep->def->group;
    for (int i = 0; i < grp_pos; ++i)
      if (!groups[i]) return nullptr;
    for (int i = grp_pos; groups[i]; ++i) {
      const REPORT_GROUP *g = groups[i];
      if (g->type == GROUP_TYPE_DETAIL) {
        for (const unsigned char *d = g->details; d && *d; ++d) {
          int src = group_get_source_type(*d);
          // A detail field is left out when its source is already collected, since its value can
          // be derived from that source.
          if (has(*d) || (src != *d && has(src))) continue;
          add(*d);
        }
      } else if (g->type == GROUP_TYPE_SUMMARY) {
        int in = group_get_input_type(g->groupby), src = group_get_source_type(g->groupby);
        if (!has(in) && !has(src)) add(in);
        for (const unsigned char *s = g->summary; s && *s; ++s) {
          m |= group_get_analyze_mask(*s);
          // Counters 9 and 33 need no field. Browse time (52) needs the date, bandwidth (65, 66)
          // needs type and data, and every other counter needs the field-49 request bits.
          switch (*s) {
            case 9: case 33: break;
            case 52: add(FIELD_DATE); break;
            case 65: case 66: add(FIELD_TYPE); add(FIELD_DATA); break;
            default: add(FIELD_REQUEST_PROPS); break;
          }
        }
      } else {
        status_add_error(rep, "Error 10301: (group) Unknown group type %d", g->type);
        return nullptr;
      }
    }
    if (ids.size() > 255) return nullptr;
    // Only the allowed and page bits are kept: they are what field 49's denied, page and file bits
    // are made from.
    layout->analyze_mask = m & (GROUP_ANALYZE_ALLOWED | GROUP_ANALYZE_PAGES);
    layout->rec.assign(ids.size() + 1, RECORD{0, 0, 0, nullptr});
    layout->src.assign(ids.size() + 1, 0);
    layout->cattext.resize(ids.size());
    layout->from.assign(ids.size(), GROUP_FROM_NONE);
    layout->none.assign(ids.size(), nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
      int id = ids[i];
      // The input row's own type byte wins over the hint. Field 49 takes a fixed type whatever the
      // input, and a category byte list is written as text.
      uint8_t type = hint_of(rep, id);
      const Record *e = rec && map ? record_find(rec, map, id) : nullptr;
      if (e && e->datatype) type = e->datatype;
      if (id == FIELD_REQUEST_PROPS) type = 0x01;
      // A category byte list travels as decimal text (the field's text form).
      if (PrintType(type) == PTYPE_CATS) type = 0x16;
      layout->rec[i] = RECORD{static_cast<uint8_t>(id), type, 0, nullptr};
      layout->src[i] = static_cast<uint8_t>(group_get_source_type(id));
      // Category fields get a GROUP_CATTEXT_SIZE buffer for their decimal text.
      if (id == FIELD_CATS || id == FIELD_CATSNUM || id == FIELD_ALLCATSNUM) layout->cattext[i].assign(GROUP_CATTEXT_SIZE, '\0');
      layout->from[i] = source_step(id);
      layout->none[i] = value_of_none(type);
    }
    // Cleared when any entry is byte-flagged or is neither a text nor an integer of one to sixteen
    // bytes. Only then does the writer's byte count equal the charged length.
    layout->sized_by_writer = true;
    for (size_t i = 0; i < ids.size(); ++i) {
      const unsigned st = StorageType(layout->rec[i].datatype);
      if (st & STORT_BYTE_FLAG || !(st == STORT_STR || (st >= STORT_INT8 && st <= STORT_INT128)))
        layout->sized_by_writer = false;
      const uint8_t width = st == STORT_STR ? 0 : static_cast<uint8_t>(record_fixed_size(layout->rec[i].datatype));
      const void *none = layout->none[i];
      // A text entry's none size is its length plus the NUL. For example a 4-character none text
      // gives 5.
      const size_t none_size = width ? width : none ? strlen(static_cast<const char *>(none)) + 1 : 0;
      layout->steps.push_back({layout->rec[i].type, layout->src[i], layout->from[i], width,
                               layout->cattext[i].empty() ? nullptr : layout->cattext[i].data(), none,
                               static_cast<uint32_t>(none_size)});
    }
    if (mask) *mask = layout->analyze_mask;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return layout;
}

namespace {

// The text of a category list field (5 or 54) as it stands: its own text,
// or null for a byte list or no value.
const char *list_text(RECORD *rec, unsigned char *map, int id) {
  // Only a text-stored value is returned. A byte list or a missing field gives null.
  const Record *s = record_find(rec, map, id);
  return s && s->data && StorageType(s->datatype) == STORT_STR ? static_cast<const char *>(s->data) : nullptr;
}

}  // namespace

// Derived fields come from find_derived and category numbers from their list field's text.
// FIELDS_NONE stands in when nothing is found, and other fields give null.
const char *get_temp_data_from_source(REPORT *rep, int id, RECORD *rec, unsigned char *map) {
  const char *v = nullptr;
  switch (source_step(id)) {
    case GROUP_FROM_DERIVED: v = find_derived(rep, rec, map, id); break;
    case GROUP_FROM_CATS: v = list_text(rec, map, group_get_source_type(id)); break;
    default: return nullptr;
  }
  return v ? v : FIELDS_NONE;
}

namespace {

// For example a denied page request gives 1 | 2 = 3.
uint8_t prop_bits(const GROUP_ANALYZE &a) {
  uint8_t bits = 0;
  if (a.request_denied) bits |= GROUP_PROP_DENIED;
  if (a.pages_count) bits |= GROUP_PROP_PAGE;
  if (a.files_count) bits |= GROUP_PROP_FILE;
  return bits;
}

uint8_t props_of(REPORT *rep, GROUP_TREE *gl, RECORD *rec, unsigned char *map, int mask) {
  GROUP_ANALYZE a;
  group_analyze_record(rec, map, &a, gl, rep, mask);
  return prop_bits(a);
}

}  // namespace

// Uses the spill mask, which is the mask of the spill layout's field 49.
uint8_t make_request_prop_data(REPORT *rep, GROUP_TREE *gl, RECORD *rec, unsigned char *map) {
  return props_of(rep, gl, rec, map, gl ? gl->spill_analyze_mask : 0);
}

// What a counted row's analysis must cover: the level's counters and, with details, the next
// levels' field-49 bits.
int group_record_mask(const GROUP_TREE *gl) {
  return gl->analyze_mask | (gl->datarec ? gl->datarec->analyze_mask : 0);
}

// Points each entry at its value, in layout order. Field 49 comes from the analysis (known when
// given). The row's own field is used when present, category bytes turned into text. Otherwise the
// value is derived from the source, or the none value is used. The pointers refer into the row and
// the layout's buffers, valid only until the next row. -1 on success; 0 when a field cannot be
// derived, with the error recorded and the pointers cleared.
int group_prep_temp_data(RECORD *rec, unsigned char *map, group_layout *layout, REPORT *rep, GROUP_TREE *gl,
                         const GROUP_ANALYZE *known) {
  RECORD *out = layout->rec.data();
  for (size_t i = 0; out[i].type; ++i) {
    const int id = out[i].type;
    const uint8_t from = layout->from[i];
    if (from == GROUP_FROM_PROPS) {
      layout->props = known ? prop_bits(*known) : props_of(rep, gl, rec, map, layout->analyze_mask);
      out[i].data = &layout->props;
      continue;
    }
    // map gives an id's position in rec. A field is present only when the entry there carries that
    // id and data.
    const Record &e = rec[map[id]];
    if (e.type == id && e.data) {
      if (PrintType(e.datatype) == PTYPE_CATS && !layout->cattext[i].empty())
        out[i].data = group_category_text(static_cast<const unsigned char *>(e.data), layout->cattext[i].data(),
                                          GROUP_CATTEXT_SIZE);
      else
        out[i].data = e.data;
      continue;
    }
    const int src = layout->src[i];
    const Record &s = rec[map[src]];
    // A field that is its own source, or whose source is absent, takes the none value.
    if (from == GROUP_FROM_NONE || s.type != src || !s.data) {
      out[i].data = const_cast<void *>(layout->none[i]);
      continue;
    }
    const char *v = nullptr;
    switch (from) {
      case GROUP_FROM_DERIVED:
        v = find_derived(rep, rec, map, id);
        break;
      case GROUP_FROM_CATS:
        if (PrintType(s.datatype) == PTYPE_CATS) {
          v = group_category_text(static_cast<const unsigned char *>(s.data), layout->cattext[i].data(),
                                  GROUP_CATTEXT_SIZE);
          out[i].data = const_cast<char *>(v);
          continue;
        }
        // A source list already held as text is used as it stands. Any other storage gives
        // FIELDS_NONE below.
        v = StorageType(s.datatype) == STORT_STR ? static_cast<const char *>(s.data) : nullptr;
        break;
      // Reached for an entry that cannot be derived, only when its source is present.
      default:
        status_add_error(rep, "%s", "Error 10304: (group) Error preparing next group data from source field");
        group_reset_temp_data(layout);
        return 0;
    }
    out[i].data = const_cast<char *>(v ? v : FIELDS_NONE);
  }
  return -1;
}

void group_reset_temp_data(group_layout *layout) {
  if (!layout) return;
  for (RECORD &r : layout->rec) r.data = nullptr;
}

// The copy's vectors get buffers of their own, but its steps still point at the original's
// category texts.
std::unique_ptr<group_layout> group_layout_copy(const group_layout &layout) {
  std::unique_ptr<group_layout> copy;
  try {
    copy = std::make_unique<group_layout>(layout);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  // The copy's values are its own: its category texts are written per row.
  group_reset_temp_data(copy.get());
  // Each step pointer is moved to the copy's buffer of the same index, matched by address.
  for (group_layout::step &st : copy->steps)
    for (size_t i = 0; i < layout.cattext.size(); ++i)
      if (st.cattext && st.cattext == layout.cattext[i].data()) st.cattext = copy->cattext[i].data();
  return copy;
}

namespace {

// Writes the prepared row and charges its length: the writer's own byte count when sized_by_writer
// is set, else record_length. -1, or 0 on failure.
int save_prepared_into(REPORT *rep, group_layout *layout, TABLE *tbl, long long *charged) {
  if (!layout || !tbl) return -1;
  int64_t written = 0;
  if (!table_write_record(tbl, layout->rec.data(), &written)) {
    status_add_error(rep, "%s", "Error 10307: (group) Error when writing a next group level record");
    return 0;
  }
  // The writer measured the row's texts: its size is the charge when the
  // layout has no kinds the two count apart. A row past the size limit
  // fails the run, whose tables go with it.
  const long long len =
      layout->sized_by_writer ? written : record_length(layout->rec.data(), report_table_ip_type(rep));
  if (!status_add_temp_size(rep, len)) return 0;
  *charged += len;
  return -1;
}

}  // namespace

int save_prepared_temp_data(REPORT *rep, GROUP_TREE *gl, GROUP_INDEX *item) {
  return save_prepared_into(rep, gl->datarec.get(), item->tbl, &item->detail_temp);
}

namespace {

// Copies n (> 0) bytes: up to sixteen as two overlapping loads and stores.
inline void put_bytes(unsigned char *out, const void *from, size_t n) {
  // The two copies overlap when n is less than twice the width. For n = 12, bytes 0 to 7 and 4 to
  // 11 are stored, the overlap receiving the same bytes twice. For n = 3 the three single bytes
  // cover 0, 1 and 2.
  const unsigned char *s = static_cast<const unsigned char *>(from);
  if (n >= 8 && n <= 16) {
    const uint64_t a = load_word8(s), b = load_word8(s + n - 8);
    memcpy(out, &a, 8);
    memcpy(out + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    const uint32_t a = load_word4(s), b = load_word4(s + n - 4);
    memcpy(out, &a, 4);
    memcpy(out + n - 4, &b, 4);
  } else if (n < 4) {
    const unsigned char a = s[0], b = s[n / 2], c = s[n - 1];
    out[0] = a;
    out[n / 2] = b;
    out[n - 1] = c;
  } else {
    memcpy(out, s, n);
  }
}

// The detail row of a row read for a layout of integers and texts
// (sized_by_writer), encoded straight into the table's buffer, its bytes
// copied as the writer would write them. 1 written, 0 failed (error
// recorded), -1 the row is for the general road (larger than the table's
// buffer; nothing done).
[[gnu::always_inline]] inline int write_detail_row(const group_row &row, REPORT *rep, TABLE *tbl,
                                                   long long *charged) {
  // lens[i] is each value's encoded length, and together they make detail_size.
  const size_t count = row.detail_count;
  const size_t size = row.detail_size;
  const void *const *vals = row.vals;
  const uint32_t *lens = row.lens;
  WRITE_TBL *t = static_cast<WRITE_TBL *>(tbl);
  bool failed = false;
  // A null without failed means the row does not fit the buffer: -1 sends it down the general road
  // with nothing written.
  unsigned char *at = write_room(t, size, &failed);
  if (!at) {
    if (!failed) return -1;
    status_add_error(rep, "%s", "Error 10307: (group) Error when writing a next group level record");
    return 0;
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t n = lens[i];
    if (n == 1) {
      *at++ = *static_cast<const unsigned char *>(vals[i]);
    } else {
      put_bytes(at, vals[i], n);
      at += n;
    }
  }
  // The row counts as written only once committed, after every value is in place.
  write_commit(t, size);
  // A row past the size limit fails the run, whose tables go with it.
  if (!status_add_temp_size(rep, static_cast<long long>(size))) return 0;
  *charged += static_cast<long long>(size);
  return 1;
}

}  // namespace

namespace {

// save_temp_data through the layout's entries and the writer's row.
[[gnu::noinline]] int save_through_layout(RECORD *rec, unsigned char *map, REPORT *rep, GROUP_TREE *gl,
                                          group_layout *layout, TABLE *tbl, long long *charged,
                                          const GROUP_ANALYZE *known) {
  // Prepared before the record is read (its table is always open).
  if (!group_prep_temp_data(rec, map, layout, rep, gl, known)) return 0;
  // The pointers are cleared whatever the write gives, so no entry keeps pointing into this row.
  int ok = save_prepared_into(rep, layout, tbl, charged);
  group_reset_temp_data(layout);
  return ok;
}

}  // namespace

namespace {

// The detail row of a row read (its analysis `known`, or null) into tbl.
int write_read_row(REPORT *rep, GROUP_TREE *gl, group_layout *layout, const group_row &row, RECORD *rec,
                   unsigned char *map, TABLE *tbl, long long *charged, const GROUP_ANALYZE *known) {
  // An unread detail writes nothing (-1). A refused one fails with the error recorded.
  if (row.detail == GROUP_DETAIL_UNREAD) return -1;
  if (row.detail == GROUP_DETAIL_REFUSED) {
    status_add_error(rep, "%s", "Error 10304: (group) Error preparing next group data from source field");
    return 0;
  }
  // The direct encoding applies only to a ready row and a plain table writer. Its 1 becomes -1,
  // its 0 stays 0, and its -1 falls through to the layout road.
  if (row.detail == GROUP_DETAIL_READY && tbl && tbl->type == TABLE_WRITE) {
    const int r = write_detail_row(row, rep, tbl, charged);
    if (r >= 0) return r ? -1 : 0;
  }
  return save_through_layout(rec, map, rep, gl, layout, tbl, charged, known);
}

}  // namespace

int group_write_detail_row(REPORT *rep, GROUP_TREE *gl, const group_row &row, RECORD *rec, unsigned char *map,
                           TABLE *tbl, long long *charged) {
  // The row's own analysis supplies the field-49 bits.
  return write_read_row(rep, gl, gl->datarec.get(), row, rec, map, tbl, charged, &row.analysis);
}

int save_temp_data_into(RECORD *rec, unsigned char *map, REPORT *rep, GROUP_TREE *gl, TABLE *tbl,
                        long long *charged, const GROUP_ANALYZE *known, group_layout *layout) {
  // datarec is the default layout. A level without one writes no detail row.
  if (!layout) layout = gl->datarec.get();
  if (!layout) return -1;
  group_row row;
  group_read_detail(gl, rec, map, rep, known, &row, layout);
  return write_read_row(rep, gl, layout, row, rec, map, tbl, charged, known);
}

// Writes into the group's own detail table and charges its detail_temp, which is given back if the
// group is dropped.
int save_temp_data(RECORD *rec, unsigned char *map, REPORT *rep, GROUP_TREE *gl, GROUP_INDEX *item,
                   const GROUP_ANALYZE *known) {
  return save_temp_data_into(rec, map, rep, gl, item->tbl, &item->detail_temp, known);
}

int group_save_spill_record(REPORT *rep, GROUP_TREE *gl, RECORD *rec, unsigned char *map) {
  // Prepares the row with the spill layout, whose fields serve this level onward.
  if (!rep || !gl || !gl->spill) return 0;
  group_layout *layout = gl->spill.get();
  if (!group_prep_temp_data(rec, map, layout, rep, gl)) return 0;
  int ok = -1;
  // The spill table is opened on the first spilled row under a fresh temp name, which replaces any
  // earlier name.
  if (!rep->spill) {
    char *name = tfile_next_temp_file(rep);
    if (!name) {
      status_add_error(rep, "%s", dgettext("Tallowmere", "Error 10409: (process) Unable to create report temp filename"));
      group_reset_temp_data(layout);
      return 0;
    }
    free(rep->spill_file_name);
    rep->spill_file_name = name;
    // The writer charges the header it writes (two bytes a field and two).
    rep->spill = table_open(TABLE_WRITE, rep, name, layout->rec.data(), 0, TABLE_WRITE_BUFFER_SIZE);
    if (!rep->spill) {
      // An error text already recorded is kept in place of this general one.
      if (!rep->error) status_add_error(rep, "%s", dgettext("Tallowmere", "Error 10410: (process) Unable to open a report file"));
      ok = 0;
    }
  }
  if (ok) {
    // The row's length is charged before it is written. A charge over the limit fails without
    // writing.
    long long len = record_length(layout->rec.data(), report_table_ip_type(rep));
    ok = status_add_temp_size(rep, len);
    if (ok && !table_write_record(rep->spill, layout->rec.data(), nullptr)) {
      status_add_error(rep, "%s", dgettext("Tallowmere", "Error 10439: (process) Unable to write to a temporary report file"));
      ok = 0;
    }
  }
  // The pointers are cleared on every outcome past preparation.
  group_reset_temp_data(layout);
  return ok ? -1 : 0;
}
