/*
 * Keeps the registry of running reports and the daemon's counters, and serves them read-only over
 * SNMP. Running reports form a singly linked list through next_report with head and tail pointers.
 * Reads and changes of that list, and of a registered report's root_path, happen under
 * processed_reports_lock. The root-path list and the SNMP snapshot copy their data while holding
 * that lock. The per-kind running counters and the statistics are atomics shared with the main
 * loop and the workers. init_snmp_support registers seventeen scalars and a table of running
 * reports (indexed by kind and id, seven columns) beneath one base OID, and terminate_snmp_support
 * undoes the registrations it recorded.
 */
#include "src/daemon/registry.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/kxraii.h"
#include "lib/runtime/kxsnmp.h"
#include "src/report/model/report.h"
#include "src/report/model/tfile.h"

// Ends of the running-report list; both are read and changed only under processed_reports_lock.
REPORT *processed_reports_head = nullptr;
REPORT *processed_reports_tail = nullptr;
pthread_mutex_t processed_reports_lock = PTHREAD_MUTEX_INITIALIZER;

// Workers running per kind; the main loop claims a kind only while its count is below the
// configured maximum.
std::atomic<int> demand_count{0};
std::atomic<int> scheduled_count{0};
std::atomic<int> continuous_count{0};

pthread_mutex_t stats_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> stats_num_dem_processed{0};
std::atomic<int> stats_num_sched_processed{0};
std::atomic<int> stats_num_cont_processed{0};
std::atomic<int> stats_num_mail_sent{0};
std::atomic<int> stats_num_rep_errors{0};
std::atomic<int> stats_num_dem_waiting{0};
std::atomic<int> stats_num_sched_waiting{0};
std::atomic<int> stats_num_cont_waiting{0};
std::atomic<int> stats_num_waiting{0};
std::atomic<time_t> stats_last_report_started{0};
std::atomic<time_t> stats_last_report_finished{0};
// Plain integers, not atomics; the SNMP handler serves them as scalars 14 to 17.
int64_t logfiles_start = 0, logfiles_end = 0, logfiles_size = 0, logfiles_records = 0;

// Carries the compile date and time; served as scalar 10.
const char *version = "Tallowmere Reporter 6.3.3 64-bit Build: " __DATE__ " " __TIME__;

namespace {

// 1.3.6.1.4.1.E.1.6
const oid kBase[] = {1, 3, 6, 1, 4, 1, kReporterEnterpriseNumber, 1, 6};
// Nine arcs in the base; each registered name adds one more.
constexpr size_t kBaseLen = sizeof kBase / sizeof kBase[0];

// Holds only registrations that succeeded; terminate_snmp_support unregisters each one.
std::vector<netsnmp_handler_registration *> registrations;
// The table's index description: the agent does not free it with the table.
netsnmp_table_registration_info *table_info = nullptr;

}  // namespace

// --- Registry ----------------------------------------------------------------------

int processed_reports_add(REPORT *rep) {
  // Appends at the tail, so the list keeps start order; a null report gives -1.
  if (!rep) return -1;
  // The root path of a registered report is read by other threads (the
  // store clean-up): it is set under this lock from now on.
  tfile_set_root_path_setter(processed_reports_set_root_path);
  kx_mutex_guard guard(&processed_reports_lock);
  // The new tail must end the list.
  rep->next_report = nullptr;
  if (processed_reports_tail)
    processed_reports_tail->next_report = rep;
  else
    processed_reports_head = rep;
  processed_reports_tail = rep;
  return 0;
}

// Unlinks the first entry that is rep and moves the tail back when it was last. A report not in
// the list leaves it unchanged, nothing is freed, and the result is always 0.
int processed_reports_del(REPORT *rep) {
  if (!rep) return 0;
  kx_mutex_guard guard(&processed_reports_lock);
  REPORT *prev = nullptr;
  for (REPORT *r = processed_reports_head; r; prev = r, r = r->next_report) {
    if (r != rep) continue;
    if (prev)
      prev->next_report = r->next_report;
    else
      processed_reports_head = r->next_report;
    if (processed_reports_tail == r) processed_reports_tail = prev;
    r->next_report = nullptr;
    break;
  }
  return 0;
}

// -1 means some running report has exactly this root path; 0 means none does, or dir is null.
int processed_reports_dir_lookup(const char *dir) {
  if (!dir) return 0;
  kx_mutex_guard guard(&processed_reports_lock);
  for (REPORT *r = processed_reports_head; r; r = r->next_report)
    if (r->root_path && strcmp(r->root_path, dir) == 0) return -1;
  return 0;
}

// Compares only the first len characters, so len 0 matches any running report that has a root
// path.
int processed_reports_dir_lookup_len(const char *dir, int len) {
  if (!dir || len < 0) return 0;
  kx_mutex_guard guard(&processed_reports_lock);
  for (REPORT *r = processed_reports_head; r; r = r->next_report)
    if (r->root_path && strncmp(r->root_path, dir, static_cast<size_t>(len)) == 0) return -1;
  return 0;
}

// Copies the paths under the lock, so the caller can use them after the lock is released.
std::vector<std::string> processed_reports_root_paths() {
  std::vector<std::string> out;
  kx_mutex_guard guard(&processed_reports_lock);
  for (REPORT *r = processed_reports_head; r; r = r->next_report)
    if (r->root_path) out.emplace_back(r->root_path);
  return out;
}

// Sets the cancel flag on the first report matching both id and kind and returns -1; returns 0
// when none matches.
int processed_reports_cancel(int id, int type) {
  kx_mutex_guard guard(&processed_reports_lock);
  for (REPORT *r = processed_reports_head; r; r = r->next_report) {
    if (r->report_id == id && r->report_type == type) {
      r->cancel = 1;
      return -1;
    }
  }
  return 0;
}

namespace {

// The caller must hold processed_reports_lock.
REPORT *find_locked(int id, int type) {
  for (REPORT *r = processed_reports_head; r; r = r->next_report)
    if (r->report_id == id && r->report_type == type) return r;
  return nullptr;
}

// Picks the smallest id above the given one for the kind, whatever the list order; for example,
// ids 4, 9 and 7 after id 4 give 7. The caller must hold the lock.
REPORT *find_next_locked(int id, int type) {
  REPORT *best = nullptr;
  for (REPORT *r = processed_reports_head; r; r = r->next_report)
    if (r->report_type == type && r->report_id > id && (!best || r->report_id < best->report_id)) best = r;
  return best;
}

}  // namespace

REPORT *processed_reports_get_report(int id, int type) {
  kx_mutex_guard guard(&processed_reports_lock);
  return find_locked(id, type);
}

REPORT *processed_reports_get_next_report(int id, int type) {
  kx_mutex_guard guard(&processed_reports_lock);
  return find_next_locked(id, type);
}

// Takes ownership of path; with a null report the path is freed at once. The old path is freed
// after the lock is released.
void processed_reports_set_root_path(REPORT *rep, char *path) {
  if (!rep) {
    free(path);
    return;
  }
  char *old;
  {
    kx_mutex_guard guard(&processed_reports_lock);
    old = rep->root_path;
    rep->root_path = path;
  }
  free(old);
}

// Rounds to the nearest percent: 1 of 3 gives 33, 2 of 3 gives 67, and nothing to do gives 0.
int report_percent_done(long long done, long long todo) {
  if (todo == 0) return 0;
  return static_cast<int>(static_cast<double>(done) / static_cast<double>(todo) * 100.0 + 0.5);
}

// Hours do not wrap: 3725 seconds gives "01:02:05", 90000 gives "25:00:00", and a start after now
// gives "00:00:00".
void report_elapsed_text(time_t start, time_t now, char *out, size_t size) {
  unsigned long s = now > start ? static_cast<unsigned long>(now - start) : 0;
  snprintf(out, size, "%02lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
}

// Copies the fields under the lock so the caller never reads a report after the lock is released.
// A sorting report shows sort progress, and any other shows record progress.
bool processed_reports_snapshot(int id, int type, bool next, report_process_row *row) {
  kx_mutex_guard guard(&processed_reports_lock);
  REPORT *r = next ? find_next_locked(id, type) : find_locked(id, type);
  if (!r) return false;
  row->type = r->report_type;
  row->id = r->report_id;
  row->sort = r->sort;
  long long done = r->sort ? static_cast<long long>(r->sort_done) : static_cast<long long>(r->recs_done);
  long long todo = r->sort ? static_cast<long long>(r->sort_todo) : static_cast<long long>(r->recs_todo);
  row->percent = report_percent_done(done, todo);
  row->process_start = r->process_start;
  row->size_report = r->size_report;
  row->size_temp = r->size_temp;
  return true;
}

// --- Counters and statistics -----------------------------------------------------------

void demand_count_add(int n) { demand_count.fetch_add(n); }
void scheduled_count_add(int n) { scheduled_count.fetch_add(n); }
void continuous_count_add(int n) { continuous_count.fetch_add(n); }

void stats_count(std::atomic<int> *counter) { counter->fetch_add(1); }

// --- SNMP --------------------------------------------------------------------------

namespace {

void set_string(netsnmp_request_info *req, const std::string &s) {
  snmp_set_var_typed_value(req->requestvb, ASN_OCTET_STR, s.data(), s.size());
}

void set_integer(netsnmp_request_info *req, long v) {
  snmp_set_var_typed_value(req->requestvb, ASN_INTEGER, &v, sizeof v);
}

// Splits into two 32-bit halves; for example, 2^32+5 gives high 1 and low 5. A negative value
// wraps to a large unsigned one.
void set_counter64(netsnmp_request_info *req, long long v) {
  counter64 c;
  auto u = static_cast<unsigned long long>(v);
  c.high = static_cast<u_long>(u >> 32);
  c.low = static_cast<u_long>(u & 0xFFFFFFFFu);
  snmp_set_var_typed_value(req->requestvb, ASN_COUNTER64, &c, sizeof c);
}

// The nine integer statistics, .1 to .9.
const struct {
  // Object name used when the scalar is registered.
  const char *name;
  // Counter served; entry k answers sub-identifier k+1.
  std::atomic<int> *var;
} statistics[] = {
    {"numDemandProcessed", &stats_num_dem_processed},   {"numScheduledProcessed", &stats_num_sched_processed},
    {"numContinuousProcessed", &stats_num_cont_processed}, {"numMailSent", &stats_num_mail_sent},
    {"numReportError", &stats_num_rep_errors},          {"numDemandWaiting", &stats_num_dem_waiting},
    {"numScheduledWaiting", &stats_num_sched_waiting},  {"numContinuousWaiting", &stats_num_cont_waiting},
    {"numWaiting", &stats_num_waiting},
};

// "-" stands in when the time cannot be converted or the text does not fit the buffer.
std::string time_text(time_t t, const char *format) {
  struct tm tm;
  char buf[128];
  if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, format, &tm) == 0) return "-";
  return buf;
}

// Zero means the event has not happened yet.
std::string last_time_text(time_t t) { return t == 0 ? "-" : time_text(t, "%a, %d %b %Y %H:%M:%S"); }

int snmp_request_handler(netsnmp_mib_handler *, netsnmp_handler_registration *reginfo,
                         netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  // Modes other than GET and GETNEXT are answered without touching a value.
  if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT) return SNMP_ERR_NOERROR;
  // The last arc of the registered name tells which scalar, 1 to 17, was asked for.
  oid which = reginfo->rootoid[reginfo->rootoid_len - 1];
  for (netsnmp_request_info *req = requests; req; req = req->next) {
    if (which >= 1 && which <= 9) {
      set_integer(req, statistics[which - 1].var->load());
      continue;
    }
    switch (which) {
      case 10: set_string(req, version ? version : ""); break;
      case 11: set_string(req, time_text(time(nullptr), "%a, %d %b %Y %H:%M:%S %z")); break;
      case 12: set_string(req, last_time_text(stats_last_report_started.load())); break;
      case 13: set_string(req, last_time_text(stats_last_report_finished.load())); break;
      // The 64-bit totals are narrowed to long for the INTEGER type.
      case 14: set_integer(req, static_cast<long>(logfiles_start)); break;
      case 15: set_integer(req, static_cast<long>(logfiles_end)); break;
      case 16: set_integer(req, static_cast<long>(logfiles_size)); break;
      case 17: set_integer(req, static_cast<long>(logfiles_records)); break;
      default: break;
    }
  }
  return SNMP_ERR_NOERROR;
}

void fill_column(netsnmp_request_info *req, int column, const report_process_row &row) {
  // Columns 1 to 7 are kind, id, percent done, elapsed time, report size, temporary size and the
  // sort flag.
  switch (column) {
    case 1: set_integer(req, row.type); break;
    case 2: set_integer(req, row.id); break;
    case 3: set_integer(req, row.percent); break;
    case 4: {
      char text[64];
      // A report without a start time shows zero elapsed time.
      if (row.process_start)
        report_elapsed_text(row.process_start, time(nullptr), text, sizeof text);
      else
        snprintf(text, sizeof text, "00:00:00");
      set_string(req, text);
      break;
    }
    case 5: set_counter64(req, row.size_report); break;
    case 6: set_counter64(req, row.size_temp); break;
    case 7: set_integer(req, row.sort); break;
    default: break;
  }
}

// Finds the entry after (column, kind, id) in the table's column-major order.
bool next_entry(int *column, int *kind, int *id, report_process_row *row) {
  // A column below 1 starts the walk at column 1, kind 0 and id 0.
  int c = *column < 1 ? 1 : *column;
  int k = *column < 1 ? 0 : *kind;
  int i = *column < 1 ? 0 : *id;
  // Within a column, kinds go upward and ids go upward within a kind. After the first kind tried,
  // ids restart above 0. For example, from (3, 2, 7) the walk tries kind 2 above id 7, then kind
  // 3, then column 4 from kind 1.
  for (; c <= 7; c++, k = 1, i = 0) {
    for (; k <= 3; k++, i = 0) {
      if (processed_reports_snapshot(i, k, true, row)) {
        *column = c;
        *kind = k;
        *id = row->id;
        return true;
      }
    }
  }
  return false;
}

int snmp_report_table_handler(netsnmp_mib_handler *, netsnmp_handler_registration *reginfo,
                              netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  for (netsnmp_request_info *req = requests; req; req = req->next) {
    netsnmp_table_request_info *ti = netsnmp_extract_table_info(req);
    if (!ti) continue;
    int column = static_cast<int>(ti->colnum);
    int kind = 0, id = 0;
    netsnmp_variable_list *ix = ti->indexes;
    // The first index is the kind and the second the id; a missing index stays 0.
    if (ix && ti->number_indexes >= 1 && ix->val.integer) kind = static_cast<int>(*ix->val.integer);
    if (ix && ix->next_variable && ti->number_indexes >= 2 && ix->next_variable->val.integer)
      id = static_cast<int>(*ix->next_variable->val.integer);
    report_process_row row;
    if (reqinfo->mode == MODE_GET) {
      // A report that is not running has no row: a finished one must not
      // look as if it still ran.
      if (!processed_reports_snapshot(id, kind, false, &row)) {
        netsnmp_set_request_error(reqinfo, req, SNMP_NOSUCHINSTANCE);
        continue;
      }
      fill_column(req, column, row);
    } else if (reqinfo->mode == MODE_GETNEXT) {
      // An incomplete index continues from the start of the missing part.
      if (ti->number_indexes < 2) id = 0;
      if (ti->number_indexes < 1) kind = 0;
      // Past the last entry the request is left unfilled.
      if (!next_entry(&column, &kind, &id, &row)) return SNMP_ERR_NOERROR;
      // The answer's name is the table OID, the entry arc 1, then column, kind and id.
      std::vector<oid> name(reginfo->rootoid, reginfo->rootoid + reginfo->rootoid_len);
      name.push_back(1);
      name.push_back(static_cast<oid>(column));
      name.push_back(static_cast<oid>(kind));
      name.push_back(static_cast<oid>(id));
      snmp_set_var_objid(req->requestvb, name.data(), name.size());
      fill_column(req, column, row);
    }
  }
  return SNMP_ERR_NOERROR;
}

}  // namespace

void init_snmp_support() {
  // Without a running agent (SNMP disabled) there is nothing to register with.
  if (!snmp_lib_running()) return;
  // The guard is held for every registration below.
  snmp_lib_guard guard;
  static const struct {
    const char *name;
    oid sub;
  } scalars[] = {
      {statistics[0].name, 1},      {statistics[1].name, 2},    {statistics[2].name, 3},
      {statistics[3].name, 4},      {statistics[4].name, 5},    {statistics[5].name, 6},
      {statistics[6].name, 7},      {statistics[7].name, 8},    {statistics[8].name, 9},
      {"reporterVersion", 10},      {"reporterCurrenTime", 11}, {"lastReportStartTime", 12},
      {"lastReportFinishTime", 13}, {"logFilesStart", 14},      {"logFilesEnd", 15},
      {"logFilesSize", 16},         {"logFilesRecords", 17},
  };
  for (const auto &s : scalars) {
    oid name[kBaseLen + 1];
    memcpy(name, kBase, sizeof kBase);
    name[kBaseLen] = s.sub;
    netsnmp_handler_registration *reg =
        netsnmp_create_handler_registration(s.name, snmp_request_handler, name, kBaseLen + 1, HANDLER_CAN_RONLY);
    // A registration that fails is dropped, so terminate_snmp_support never unregisters it.
    if (reg && netsnmp_register_instance(reg) == MIB_REGISTERED_OK) registrations.push_back(reg);
  }

  oid table[kBaseLen + 1];
  memcpy(table, kBase, sizeof kBase);
  // The running-report table sits at arc 20 beneath the base.
  table[kBaseLen] = 20;
  netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
      "reportProcess", snmp_report_table_handler, table, kBaseLen + 1, HANDLER_CAN_RONLY);
  netsnmp_table_registration_info *info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
  if (reg && info) {
    // Two integer indexes, kind first, then id.
    netsnmp_table_helper_add_indexes(info, ASN_INTEGER, ASN_INTEGER, 0);
    info->min_column = 1;
    info->max_column = 7;
    if (netsnmp_register_table(reg, info) == MIB_REGISTERED_OK) {
      registrations.push_back(reg);
      table_info = info;
    }
  }
}

// Unregisters everything recorded and clears the list, so a second call finds nothing more to
// undo, then frees the table's index description.
void terminate_snmp_support() {
  snmp_lib_guard guard;
  for (netsnmp_handler_registration *reg : registrations) netsnmp_unregister_handler(reg);
  registrations.clear();
  if (table_info) netsnmp_table_registration_info_free(table_info);
  table_info = nullptr;
}
