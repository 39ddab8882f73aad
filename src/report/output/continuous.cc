#include "src/report/output/continuous.h"

#include <arpa/inet.h>
#include <mysqld_error.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/kxlog.h"
#include "lib/base/kxstring.h"
#include "lib/runtime/db.h"
#include "src/report/group/group.h"
#include "src/report/model/status.h"

bool continuous_table_name_valid(const char *name) {
  if (!name) return false;
  // What the server takes as a table name between backquotes: UTF-8 text
  // of characters from U+0001 to U+FFFF, at most 64 of them, not ending in
  // white space. A backquote would end the quoting. The date-index table
  // appends "_di", hence 61.
  constexpr size_t kMaxChars = 64 - 3;
  size_t chars = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  unsigned char last = 0;
  while (*p) {
    const unsigned char c = *p;
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else {
      return false;  // four-byte characters lie beyond U+FFFF
    }
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms and UTF-16 surrogates are not characters.
    if ((len == 2 && cp < 0x80) || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))) return false;
    if (cp == '`') return false;
    if (++chars > kMaxChars) return false;
    last = c;
    p += len;
  }
  return chars > 0 && !(last < 0x80 && isspace(last));
}

namespace {

const char *column_of(int field) {
  switch (field) {
    case 9: return ", request_count bigint not null";
    case 10: return ", request_allowed bigint not null";
    case 11: return ", request_denied bigint not null";
    case 12: return ", pages_count bigint not null";
    case 13: return ", pages_allowed bigint not null";
    case 14: return ", pages_denied bigint not null";
    case 15: return ", files_count bigint not null";
    case 16: return ", files_allowed bigint not null";
    case 17: return ", files_denied bigint not null";
    case 52: return ", online_time bigint not null";
    case 65: return ", input_bytes bigint not null";
    case 66: return ", output_bytes bigint not null";
    default: return nullptr;
  }
}

template <class T>
T load(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

void append_num(std::string *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_num(std::string *s, const char *format, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) s->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// One value of a group row as SQL text for a statement on db. False when
// memory runs out.
bool append_value(std::string *s, const Record &r, int db) {
  const unsigned pt = PrintType(r.datatype), st = StorageType(r.datatype);
  if (!r.data) return true;
  if (pt == PTYPE_CHAR) {
    append_num(s, ",'%c'", load<char>(r.data));
  } else if (pt == PTYPE_STRING && st == STORT_STR) {
    // Stored as UTF-8 whatever the log held: each stray byte as U+FFFD.
    const char *text = static_cast<const char *>(r.data);
    *s += ",'";
    *s += string_is_utf8(text) ? db_escaped(db, text) : db_escaped(db, string_valid_utf8(text).c_str());
    *s += "'";
  } else if (pt == PTYPE_IP) {
    kx_ipaddr ip;
    char text[KXNET_ADDRSTRLEN];
    if (record_value_address(r, &ip) && record_ip_ntop(&ip, text, sizeof text)) {
      *s += ",'";
      *s += text;
      *s += "'";
    }
  } else if (pt == PTYPE_BOOL) {
    bool set = record_value_uint(r) != 0;
    if (r.type == FIELD_DENIED_FLAG) *s += set ? ",'Denied'" : ",'Allowed'";
    else *s += set ? ",'T'" : ",'F'";
  } else if (pt == PTYPE_CAT) {
    append_num(s, ",'%u'", static_cast<unsigned>(record_value_uint(r)));
  } else {
    switch (st) {
      case STORT_INT8: append_num(s, ",'%d'", static_cast<int>(load<uint8_t>(r.data))); break;
      case STORT_INT16: append_num(s, ",'%d'", static_cast<int>(load<uint16_t>(r.data))); break;
      case STORT_INT32: append_num(s, ",'%u'", load<uint32_t>(r.data)); break;
      case STORT_INT64: append_num(s, ",%" PRId64, load<int64_t>(r.data)); break;
      case STORT_STR: {
        // A category byte list: its numbers.
        *s += ",'";
        bool first = true;
        for (const unsigned char *b = static_cast<const unsigned char *>(r.data); *b; ++b) {
          append_num(s, first ? "%u" : ",%u", static_cast<unsigned>(*b));
          first = false;
        }
        *s += "'";
        break;
      }
      default: break;
    }
  }
  return true;
}

// The daemon's own tables (sql/reporting.sql), in lower case.
constexpr const char *kReportingTables[] = {
    "settings",          "servers",
    "demand_reports",    "scheduled_reports",
    "continuous_reports", "run_on_servers",
    "cancel_report",     "delete_files",
    "file_reports",      "demand_report_instance",
    "scheduled_report_instance", "quota_groups",
    "quotas",            "unused_warnings",
    "global",            "html_extensions",
};

// The rows of a period, sent as multi-row INSERTs of at most
// kContinuousStatementBytes (a row longer than that goes alone).
class period_writer {
 public:
  period_writer(REPORT *rep, int db) : rep_(rep), db_(db) {}

  // Adds the row of one group record; false when a statement fails or
  // memory runs out.
  bool add(const GROUP_INDEX *node) {
    if (merged(node)) return true;
    row_.clear();
    row_ += "(";
    append_num(&row_, "%lld", static_cast<long long>(rep_->start));
    for (const RECORD *r = node->rec; r->type; ++r)
      if (!append_value(&row_, *r, db_)) return false;
    row_ += ")";
    return push_row();
  }

  // Sends the rows not yet sent, the merged ones too; false when a
  // statement fails.
  bool finish() {
    for (const auto &[text, counts] : merged_) {
      row_.clear();
      append_num(&row_, "(%lld,'", static_cast<long long>(rep_->start));
      row_ += db_escaped(db_, text.c_str());
      row_ += "'";
      for (uint64_t n : counts) append_num(&row_, ",%llu", static_cast<unsigned long long>(n));
      row_ += ")";
      if (!push_row()) return false;
    }
    merged_.clear();
    return flush();
  }

 private:
  // Takes the row of a group whose key is stored with U+FFFD in it: keys
  // that differ only in bytes that are not UTF-8 are one stored key, so
  // their counts are summed into one row (written by finish). False for
  // any other row.
  bool merged(const GROUP_INDEX *node) {
    const RECORD *key = node->rec;
    if (!key->type || !key->data || PrintType(key->datatype) != PTYPE_STRING || StorageType(key->datatype) != STORT_STR)
      return false;
    const char *text = static_cast<const char *>(key->data);
    std::string stored = string_is_utf8(text) ? std::string(text) : string_valid_utf8(text);
    if (stored.find("\xEF\xBF\xBD") == std::string::npos) return false;
    std::vector<uint64_t> counts;
    for (const RECORD *r = key + 1; r->type; ++r) {
      const unsigned st = StorageType(r->datatype);
      if (!r->data || PrintType(r->datatype) == PTYPE_STRING || st == STORT_STR) return false;
      counts.push_back(record_value_uint(*r));
    }
    auto [it, fresh] = merged_.try_emplace(std::move(stored), counts);
    if (!fresh) {
      if (it->second.size() != counts.size()) return false;
      for (size_t i = 0; i < counts.size(); ++i) it->second[i] += counts[i];
    }
    return true;
  }

  // Adds row_ to the statement, sending the statement first when row_
  // would make it too long.
  bool push_row() {
    if (rows_ > 0 && sql_.size() + 1 + row_.size() > kContinuousStatementBytes && !flush()) return false;
    if (rows_ == 0) {
      sql_ = "insert into `";
      sql_ += rep_->table;
      sql_ += "` values ";
    } else {
      sql_ += ",";
    }
    sql_ += row_;
    rows_++;
    return true;
  }

  // Sends the rows of sql_; false when the statement fails.
  bool flush() {
    if (rows_ == 0) return true;
    rows_ = 0;
    // Never sent twice: a lost session may have stored some of its rows.
    return db_query_once(db_, "%s", sql_.c_str()) != nullptr;
  }

  REPORT *rep_;
  int db_;
  std::string sql_, row_;
  size_t rows_ = 0;  // in sql_, not yet sent
  std::map<std::string, std::vector<uint64_t>> merged_;  // stored key, counts
};

// Adds the rows of one subtree: smaller keys, greater keys, then the node;
// an explicit stack (a tree of keys that arrived sorted is a list).
bool write_subtree(GROUP_INDEX *i, period_writer *w) {
  struct frame {
    GROUP_INDEX *node;
    int stage;
  };
  std::vector<frame> todo;
  if (i) todo.push_back({i, 0});
  while (!todo.empty()) {
    frame &f = todo.back();
    GROUP_INDEX *node = f.node;
    if (f.stage == 0) {
      f.stage = 1;
      if (node->low) todo.push_back({node->low, 0});
      continue;
    }
    if (f.stage == 1) {
      f.stage = 2;
      if (node->high) todo.push_back({node->high, 0});
      continue;
    }
    todo.pop_back();
    if (!w->add(node)) return false;
  }
  return true;
}

// Adds every row of the tree's groups.
bool write_groups(GROUP_TREE *gl, period_writer *w) {
  if (gl->topk) {
    int n = topk_list_num_counters(gl->topk);
    for (int i = 0; i < n; ++i) {
      int64_t count;
      auto *item = static_cast<GROUP_INDEX *>(topk_list_get_counter(gl->topk, i, &count));
      if (!item) break;
      if (!w->add(item)) return false;
    }
    return true;
  }
  // Time buckets: those finished, then the open one.
  for (GROUP_INDEX *bucket : gl->finished)
    if (!write_subtree(bucket, w)) return false;
  if (!group_link_tree(gl)) return false;
  return write_subtree(gl->trunk, w);
}

using column_list = std::vector<std::pair<std::string, std::string>>;  // name, type

// The columns of table on db (names and types in lower case, in order),
// empty when there is no such table; false when they cannot be read.
bool read_columns(int db, const std::string &table, column_list *out) {
  db_result_ptr rs{db_execute_0(db, ("select lower(column_name), lower(data_type) from information_schema.columns "
                                     "where table_schema=database() and table_name='" +
                                     db_escaped(db, table.c_str()) + "' order by ordinal_position")
                                        .c_str())};
  if (!rs) return false;
  out->clear();
  for (int eof = rs->eof; eof == 0; eof = rs->movenext(rs.get()))
    out->emplace_back(rs->fields[0] ? rs->fields[0] : "", rs->fields[1] ? rs->fields[1] : "");
  return true;
}

enum class columns { missing, ours, other, unknown };

// Whether table exists on db with exactly the columns wanted.
columns table_columns(int db, const std::string &table, const column_list &wanted) {
  column_list have;
  if (!read_columns(db, table, &have)) return columns::unknown;
  if (have.empty()) return columns::missing;
  return have == wanted ? columns::ours : columns::other;
}

// Removes the period's rows from both tables (a rerun of the period, or
// what a failed write left): its date index row first, so that a reader
// who goes by the index never finds the period listed with only some of its
// rows; the rows stay when the index row cannot go. False when a statement
// fails.
bool clear_period(int db, const REPORT *rep) {
  const long long start = static_cast<long long>(rep->start);
  if (!db_query(db, "delete from `%s_di` where date=%lld", rep->table, start)) return false;
  return db_query(db, "delete from `%s` where date=%lld", rep->table, start) != nullptr;
}

// The job whose rows table holds, as its comment names it ("continuous
// report N"); 0 for none, -1 when it cannot be read.
int table_owner(int db, const std::string &table) {
  db_result_ptr rs{db_execute2(db,
                               "select table_comment from information_schema.tables where table_schema=database() "
                               "and table_name='%s'",
                               db_escaped(db, table.c_str()).c_str())};
  if (!rs && db_last_error(db) != 0) return -1;
  int owner = 0;
  if (rs && rs->fields[0] && sscanf(rs->fields[0], "continuous report %d", &owner) != 1) owner = 0;
  return owner;
}

// Whether the continuous job id exists: 1 yes, 0 no, -1 unknown.
int job_exists(int db, int id) {
  db_result_ptr rs{db_execute2(db, "select 1 from continuous_reports where report_id=%d", id)};
  return rs ? 1 : db_last_error(db) != 0 ? -1 : 0;
}

// True when rep's job may write into table: the table names it as its
// owner, or no job that exists; then the table is marked as its. A table
// of another job that exists is refused (the run's text names both): a
// period's removal goes by date over the whole table, so two jobs in one
// table would remove each other's rows. False too when a statement fails.
bool claim_table(int db, REPORT *rep, const std::string &table) {
  // One job at a time decides, whoever runs alongside: a lock named after
  // the table, as the server may fold its name.
  const std::string lock =
      "concat('kxreporter:', md5(concat(database(), '.', lower('" + db_escaped(db, table.c_str()) + "'))))";
  db_result_ptr got{db_execute2(db, "select get_lock(%s, 60)", lock.c_str())};
  if (!got || !got->fields[0] || strcmp(got->fields[0], "1") != 0) return false;
  got.reset();
  bool ok = false;
  const int owner = table_owner(db, table);
  const int exists = owner > 0 && owner != rep->report_id ? job_exists(db, owner) : 0;
  if (owner < 0 || exists < 0) {
    ok = false;
  } else if (owner == rep->report_id) {
    ok = true;
  } else if (exists) {
    status_add_error(rep, "Error 10423: (process) The table '%s' holds the results of continuous report %d",
                     table.c_str(), owner);
    kxlog_send(KXLOG_ERROR, "Continuous report %d: the table '%s' holds the results of continuous report %d\n",
               rep->report_id, table.c_str(), owner);
  } else {
    ok = db_query(db, "alter table `%s` comment='continuous report %d'", table.c_str(), rep->report_id) != nullptr;
  }
  db_query(db, "do release_lock(%s)", lock.c_str());
  return ok;
}

}  // namespace

bool continuous_table_reserved(std::string_view name) {
  for (const char *t : kReportingTables) {
    const std::string_view table(t);
    if (name == table) return true;
    // The name's date index, or a name that is a reporting table's.
    if (name.size() == table.size() + 3 && name.substr(0, table.size()) == table && name.ends_with("_di")) return true;
    if (table.size() == name.size() + 3 && table.substr(0, name.size()) == name && table.ends_with("_di")) return true;
  }
  return false;
}

bool continuous_table_allowed(int db, const char *name) {
  if (!continuous_table_name_valid(name)) return false;
  // The server's own rule: names as given (0), or compared in lower case.
  db_result_ptr rs{db_execute2(db, "select @@lower_case_table_names, lower('%s')", db_escaped(db, name).c_str())};
  if (!rs || !rs->fields[0] || !rs->fields[1]) return false;
  const bool fold = strcmp(rs->fields[0], "0") != 0;
  return !continuous_table_reserved(fold ? rs->fields[1] : name);
}

bool continuous_tables_of_a_report(int db, const char *name, int report_id) {
  if (!continuous_table_allowed(db, name)) return false;
  // Another job's rows, that job still there: never this job's to remove.
  if (const int owner = table_owner(db, name); owner < 0 || (owner && owner != report_id && job_exists(db, owner)))
    return false;
  const std::string table = name;
  column_list have, index;
  if (!read_columns(db, table, &have) || !read_columns(db, table + "_di", &index)) return false;
  if (!index.empty() && index != column_list{{"date", "bigint"}}) return false;
  if (have.empty()) return true;
  if (have.size() < 2 || have[0] != std::pair<std::string, std::string>{"date", "bigint"} ||
      have[1] != std::pair<std::string, std::string>{"groupby", "text"})
    return false;
  for (size_t i = 2; i < have.size(); i++) {
    bool counter = false;
    for (int field = 0; field < 256 && !counter; field++) {
      const char *col = column_of(field);
      counter = col && have[i].second == "bigint" && std::string(col + 2).rfind(have[i].first + " ", 0) == 0;
    }
    if (!counter) return false;
  }
  return true;
}

int group_write_db_recursive(GROUP_INDEX *i, REPORT *rep, int db) {
  try {
    period_writer w(rep, db);
    return write_subtree(i, &w) && w.finish() ? -1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int group_write_db(GROUP_TREE *gl, REPORT *rep, int db) {
  if (!gl || !rep) return 0;
  // The name comes from the job row: one the server would not take between
  // backquotes never reaches SQL.
  if (!continuous_table_name_valid(rep->table)) {
    kxlog_send(KXLOG_ERROR, "Continuous report %d: result table name is not valid\n", rep->report_id);
    return 0;
  }
  try {
    const std::string table = rep->table, index = table + "_di";
    std::vector<std::pair<std::string, std::string>> wanted = {{"date", "bigint"}, {"groupby", "text"}};
    std::string create = "create table if not exists `" + table + "` ( date bigint not null, groupby text not null";
    const REPORT_GROUP *g = rep->def && rep->def->group ? rep->def->group[0] : nullptr;
    for (const unsigned char *s = g ? g->summary : nullptr; s && *s; ++s) {
      if (const char *col = column_of(*s)) {
        create += col;
        std::string name = col + 2;
        wanted.emplace_back(name.substr(0, name.find(' ')), "bigint");
      }
    }
    // In utf8mb4 whatever the database's default (often latin1): every key
    // the connection sends is stored as sent.
    create += ",index (date)) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COMMENT='continuous report ";
    create += std::to_string(rep->report_id) + "'";
    // A table of that name made by something else is never written into:
    // both are checked before anything is written.
    const columns main = table_columns(db, table, wanted), date_index = table_columns(db, index, {{"date", "bigint"}});
    if (main == columns::unknown || date_index == columns::unknown) return 0;
    for (const auto &[t, c] : {std::pair{&table, main}, std::pair{&index, date_index}}) {
      if (c != columns::other) continue;
      status_add_error(rep, "Error 10423: (process) The table '%s' has other columns than the report writes",
                       t->c_str());
      kxlog_send(KXLOG_ERROR, "Continuous report %d: the table '%s' has other columns than the report writes\n",
                 rep->report_id, t->c_str());
      return 0;
    }
    if (!db_query(db, "%s", create.c_str())) return 0;
    if (!db_query(db, "create table if not exists `%s` ( date bigint primary key ) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4",
                  index.c_str()))
      return 0;
    if (!claim_table(db, rep, table)) return 0;
    // The period is written whole or not at all: it leaves the date index
    // before its rows of an earlier run go, its date index row comes last,
    // and a failed write takes back what it wrote.  A session lost under an INSERT may have stored
    // some of its rows: the period is written again from its start.
    for (int attempt = 0;; ++attempt) {
      const unsigned long sessions = db_reconnect_count(db);
      if (!clear_period(db, rep)) return 0;
      period_writer w(rep, db);
      if (write_groups(gl, &w) && w.finish() &&
          db_query_once(db, "insert into `%s` values (%lld)", index.c_str(), static_cast<long long>(rep->start)))
        return -1;
      // A statement the server ended early (a shutdown, a KILL QUERY) may
      // have stored some of its rows as a lost session may have.
      if (db_reconnect_count(db) == sessions && db_last_error(db) != ER_QUERY_INTERRUPTED) break;
      if (attempt + 1 >= kContinuousRewrites) {
        status_add_error(rep, "Error 10423: (process) The database session was lost while writing to the table '%s'",
                         table.c_str());
        break;
      }
      kxlog_send(KXLOG_WARNING, "Continuous report %d: the database session was lost; period %lld is written again\n",
                 rep->report_id, static_cast<long long>(rep->start));
    }
    // A table made earlier in a narrower character set refuses a key it
    // cannot hold (the session is strict): the run says which table.
    if (db_last_error(db) == ER_TRUNCATED_WRONG_VALUE_FOR_FIELD || db_last_error(db) == ER_CANNOT_CONVERT_CHARACTER) {
      status_add_error(rep, "Error 10423: (process) The table '%s' cannot hold a group key's text in its character set",
                       table.c_str());
      kxlog_send(KXLOG_ERROR,
                 "Continuous report %d: the table '%s' cannot hold a group key's text in its character set\n",
                 rep->report_id, table.c_str());
    }
    if (!clear_period(db, rep))
      kxlog_send(KXLOG_ERROR, "Continuous report %d: the rows of period %lld could not be removed\n", rep->report_id,
                 static_cast<long long>(rep->start));
    return 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}
