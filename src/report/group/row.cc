#include "src/report/group/row.h"

#include <cstring>

#include "src/report/fields/fields.h"
#include "src/report/group/record.h"
#include "src/report/definition/report_load.h"
#include "src/report/model/status.h"

namespace {

// The entry of id, or null: record_find inlined for the per-row path.
inline const Record *entry(const RECORD *rec, const unsigned char *map, int id) {
  const Record *e = rec + map[id];
  return e->type == id ? e : nullptr;
}

// A small integer value (storage 1 to 4) read in place, else the general
// reader.
inline uint64_t small_value(const Record &r) {
  switch (StorageType(r.datatype)) {
    case STORT_INT8: return *static_cast<const uint8_t *>(r.data);
    case STORT_INT16: { uint16_t v; memcpy(&v, r.data, 2); return v; }
    case STORT_INT32: { uint32_t v; memcpy(&v, r.data, 4); return v; }
    default: return record_value_uint(r);
  }
}

}  // namespace

// --- The analysis of a row ---------------------------------------------------

int group_classify_url(REPORT *rep, const char *url) {
  if (!url) return 0;
  size_t n = strcspn(url, "?#");
  if (n == 0) return 0;
  if (url[n - 1] == '/') return 1;
  // The last "/" before the end: the second slash after "scheme:" means a
  // URL without a path (a page).
  const char *slash = nullptr;
  for (size_t i = n; i-- > 0;)
    if (url[i] == '/') {
      slash = url + i;
      break;
    }
  if (slash && slash - url >= 2 && slash[-1] == '/' && slash[-2] == ':') return 1;
  const char *dot = nullptr;
  for (size_t i = n; i-- > 0;) {
    if (url[i] == '/') break;
    if (url[i] == '.') {
      dot = url + i;
      break;
    }
  }
  if (!dot) return 1;
  size_t len = static_cast<size_t>(url + n - (dot + 1));
  char ext[128];
  if (len >= sizeof ext) return 2;  // longer than any page extension
  memcpy(ext, dot + 1, len);
  ext[len] = '\0';
  return report_is_html_extension(rep, ext) ? 1 : 2;
}

namespace {

// group_analyze_record, inlined into group_read_row.
[[gnu::always_inline]] inline void analyze_row(RECORD *rec, unsigned char *map, GROUP_ANALYZE *out, REPORT *rep,
                                               int mask) {
  *out = GROUP_ANALYZE{};
  out->request_count = 1;
  if (mask & GROUP_ANALYZE_BROWSE) {
    const Record *e = entry(rec, map, FIELD_DATE);
    if (e && e->data) {
      out->browse_start = static_cast<int64_t>(small_value(*e));
      int btime = rep && rep->def ? rep->def->btime : 0;
      out->browse_end = out->browse_start + btime;
    }
  }
  if (mask & GROUP_ANALYZE_BANDWIDTH) {
    const Record *t = entry(rec, map, FIELD_TYPE);
    const Record *d = entry(rec, map, FIELD_DATA);
    if (t && t->data && d && d->data && small_value(*t) == 1)
      get_bandwidth_stats(record_value_text(*d), &out->bandwidth);
  }
  if (!(mask & (GROUP_ANALYZE_ALLOWED | GROUP_ANALYZE_PAGES))) return;
  const Record *props = entry(rec, map, FIELD_REQUEST_PROPS);
  if (props && props->data) {
    unsigned bits = static_cast<unsigned>(small_value(*props));
    bool denied = bits & GROUP_PROP_DENIED;
    out->request_allowed = !denied;
    out->request_denied = denied;
    if (bits & GROUP_PROP_PAGE) {
      out->pages_count = 1;
      out->pages_allowed = !denied;
      out->pages_denied = denied;
    }
    if (bits & GROUP_PROP_FILE) {
      out->files_count = 1;
      out->files_allowed = !denied;
      out->files_denied = denied;
    }
    return;
  }
  if (mask & GROUP_ANALYZE_ALLOWED) {
    const Record *e = entry(rec, map, FIELD_DENIED_FLAG);
    if (e && e->data) {
      bool denied = small_value(*e) != 0;
      out->request_denied = denied;
      out->request_allowed = !denied;
    }
  }
  if (mask & GROUP_ANALYZE_PAGES) {
    const Record *e = entry(rec, map, FIELD_URI);
    int kind = e && e->data ? group_classify_url(rep, record_value_text(*e)) : 0;
    if (kind == 1) {
      out->pages_count = 1;
      out->pages_allowed = out->request_allowed;
      out->pages_denied = out->request_denied;
    } else if (kind == 2) {
      out->files_count = 1;
      out->files_allowed = out->request_allowed;
      out->files_denied = out->request_denied;
    }
  }
}

}  // namespace

void group_analyze_record(RECORD *rec, unsigned char *map, GROUP_ANALYZE *out, GROUP_TREE *, REPORT *rep,
                          int mask) {
  analyze_row(rec, map, out, rep, mask);
}

// --- Reading a row once -------------------------------------------------------

namespace {

// The key of a row in the level's storage form. Values from rows sit at
// any offset and a window may mix file formats, so integers are copied
// into the group_row and an address held as a 32-bit value becomes a
// kx_ipaddr; a value of another storage counts as no data.
const void *default_key(int datatype, group_row *s) {
  switch (StorageType(datatype)) {
    case STORT_STR: return FIELDS_NONE;
    case STORT_IPADDR: kxnet_defaultip(&s->ip); return &s->ip;
    default: s->num[0] = s->num[1] = 0; return s->num;
  }
}

const void *key_from_entry(const Record *e, int datatype, group_row *s) {
  unsigned want = StorageType(datatype), have = StorageType(e->datatype);
  switch (want) {
    case STORT_STR:
      return have == STORT_STR ? e->data : nullptr;
    case STORT_IPADDR:
      if (have == STORT_IPADDR) return e->data;
      if (record_value_address(*e, &s->ip)) return &s->ip;
      return nullptr;
    case STORT_INT128:
      if (have != STORT_INT128) return nullptr;
      memcpy(s->num, e->data, 16);
      return s->num;
    case STORT_INT8: case STORT_INT16: case STORT_INT32: case STORT_INT64: {
      if (have == STORT_STR || have == STORT_IPADDR || have == STORT_INT128) return nullptr;
      uint64_t v = small_value(*e);
      s->num[0] = 0;
      memcpy(s->num, &v, record_fixed_size(want));
      return s->num;
    }
    default:
      return nullptr;
  }
}

// The request property bits of an analysis.
inline uint8_t prop_bits(const GROUP_ANALYZE &a) {
  uint8_t bits = 0;
  if (a.request_denied) bits |= GROUP_PROP_DENIED;
  if (a.pages_count) bits |= GROUP_PROP_PAGE;
  if (a.files_count) bits |= GROUP_PROP_FILE;
  return bits;
}

// The key of a plain level (neither categories nor time buckets), or null
// when the row is not counted there.
[[gnu::always_inline]] inline const void *read_key(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep,
                                                   group_row *out) {
  const int code = gl->output_code;
  const Record *e = entry(rec, map, code);
  bool key_is_code = e && e->data;
  if (!key_is_code) {
    e = entry(rec, map, gl->source_type);
    if (e && !e->data) e = nullptr;
  }
  const void *key = nullptr;
  if (!e) {
    if (code == FIELD_SEARCHTERM || code == FIELD_DATAWORDS) return nullptr;
    key = default_key(gl->group_datatype, out);
  } else {
    switch (code) {
      case FIELD_URIHOST: key = find_host(rec, map); break;
      case FIELD_URIDOMAIN: key = find_domain(rep, rec, map); break;
      case FIELD_PROTOCOL:
        if (key_is_code) {
          key = record_value_text(*e);
        } else {
          key = find_derived(rep, rec, map, FIELD_PROTOCOL);
        }
        break;
      case FIELD_SEARCHTERM:
      case FIELD_DATAWORDS: {
        const char *v = code == FIELD_SEARCHTERM ? find_search_terms(rep, rec, map) : find_data_words(rep, rec, map);
        if (!v || !*v || strcmp(v, FIELDS_NONE) == 0) return nullptr;
        key = v;
        break;
      }
      default: key = key_from_entry(e, gl->group_datatype, out); break;
    }
    if (!key) key = default_key(gl->group_datatype, out);
  }

  // A category outside the run's display order is counted under the
  // default: it is looked up there, as its group is made there.
  if (StorageType(gl->group_datatype) == STORT_INT32 && (code == FIELD_CAT || code == FIELD_CATNUM)) {
    memcpy(&out->shown, key, 4);
    out->shown = group_display_category(rep, out->shown);
    key = &out->shown;
  }
  return key;
}

// The detail values of a layout of integers and texts (sized_by_writer):
// each value found once and its size taken once.
[[gnu::always_inline]] inline void read_detail(group_layout *layout, RECORD *rec, unsigned char *map, REPORT *rep,
                                               const GROUP_ANALYZE *known, group_row *out) {
  if (!layout->sized_by_writer) {
    out->detail = GROUP_DETAIL_GENERAL;
    return;
  }
  const group_layout::step *steps = layout->steps.data();
  const size_t count = layout->steps.size();
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    const group_layout::step &st = steps[i];
    const void *v;
    if (st.from == GROUP_FROM_PROPS) {
      if (known) {
        layout->props = prop_bits(*known);
      } else {
        GROUP_ANALYZE a;
        analyze_row(rec, map, &a, rep, layout->analyze_mask);
        layout->props = prop_bits(a);
      }
      v = &layout->props;
    } else {
      const Record &e = rec[map[st.id]];
      if (e.type == st.id && e.data) {
        v = st.cattext && PrintType(e.datatype) == PTYPE_CATS
                ? group_category_text(static_cast<const unsigned char *>(e.data), st.cattext, GROUP_CATTEXT_SIZE)
                : e.data;
      } else {
        const Record &s = rec[map[st.src]];
        if (st.from == GROUP_FROM_NONE || s.type != st.src || !s.data) {
          // The constant of a missing value, measured when the layout was made.
          out->vals[i] = st.none;
          out->lens[i] = st.none_size;
          size += st.none_size;
          continue;
        } else if (st.from == GROUP_FROM_DERIVED) {
          v = find_derived(rep, rec, map, st.id);
          if (!v) v = FIELDS_NONE;
        } else if (st.from == GROUP_FROM_CATS) {
          if (PrintType(s.datatype) == PTYPE_CATS)
            v = group_category_text(static_cast<const unsigned char *>(s.data), st.cattext, GROUP_CATTEXT_SIZE);
          else if (StorageType(s.datatype) == STORT_STR)
            v = s.data;
          else
            v = FIELDS_NONE;
        } else {
          out->detail = GROUP_DETAIL_REFUSED;
          return;
        }
      }
    }
    out->vals[i] = v;
    out->lens[i] = st.width ? st.width : static_cast<uint32_t>(strlen(static_cast<const char *>(v)) + 1);
    size += out->lens[i];
  }
  out->detail_size = size;
  out->detail_count = static_cast<uint32_t>(count);
  out->detail = GROUP_DETAIL_READY;
}

}  // namespace

const void *group_read_key(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep, group_row *out) {
  out->detail = GROUP_DETAIL_UNREAD;
  out->key = read_key(gl, rec, map, rep, out);
  return out->key;
}

void group_read_taken(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep, int what, group_row *out) {
  // One analysis serves the counters and the detail row's request bits.
  analyze_row(rec, map, &out->analysis, rep, gl->row_mask);
  if (what == GROUP_READ_DETAIL && gl->save_details && gl->datarec)
    read_detail(gl->datarec.get(), rec, map, rep, &out->analysis, out);
}

void group_read_row(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep, int what, group_row *out) {
  // Not counted: nothing more to read.
  if (group_read_key(gl, rec, map, rep, out)) group_read_taken(gl, rec, map, rep, what, out);
}

void group_read_detail(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep, const GROUP_ANALYZE *known,
                       group_row *out, group_layout *layout) {
  out->detail = GROUP_DETAIL_UNREAD;
  if (!layout) layout = gl->datarec.get();
  if (layout) read_detail(layout, rec, map, rep, known, out);
}
