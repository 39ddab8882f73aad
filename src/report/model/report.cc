/*
 * Creates and frees report runs and their parsed definitions. new_report_initialize allocates a
 * run, copies its name and owner, and gives it a derive stamp from a shared counter. free_report
 * frees the run's strings, page extensions and definition; free_report_definition then frees each
 * group level, its views and its threshold tree. Page extensions are looked up by binary search,
 * so the list must be sorted in ci_less order.
 */
#include "src/report/model/report.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "src/report/model/rule.h"
#include "src/report/model/status.h"

namespace {

// 15 bits: the stamp shares the flags of a row entry with the owned bit.
uint16_t next_derive_stamp() {
  static std::atomic<unsigned> counter{0};
  unsigned n = counter.fetch_add(1, std::memory_order_relaxed);
  // The modulo and +1 map the counter onto 1..0x7FFF, so the stamp is never 0 and fits 15 bits: n
  // = 0x7FFE gives 0x7FFF, and n = 0x7FFF wraps to 1.
  return static_cast<uint16_t>(n % 0x7FFF + 1);
}

// The order of rep->html_extensions (report_load_html_extensions sorts
// them so).
bool ci_less(const char *a, const char *b) { return strcasecmp(a, b) < 0; }

void free_group(REPORT_GROUP *g) {
  if (g == nullptr) return;
  free(g->summary);
  free(g->details);
  free(g->orderby);
  report_definition_free_view_options(g->view);
  free_filter_rule(g->threshold);
  delete g;
}

}  // namespace

REPORT *new_report_initialize(int report_type, int report_id, const char *name, const char *owner,
                              time_t next_run_time, int run_interval, int db, reporter_settings *settings) {
  if (!name || !owner) return nullptr;
  status_install_table_hooks();
  REPORT *rep = new (std::nothrow) REPORT;
  if (!rep) return nullptr;
  rep->name = strdup(name);
  rep->owner = strdup(owner);
  if (!rep->name || !rep->owner) {
    // Either copy may already have succeeded; free_report frees whichever one did, and
    // free(nullptr) is harmless for the other.
    free_report(rep);
    return nullptr;
  }
  rep->report_type = report_type;
  rep->report_id = report_id;
  rep->next_run_time = next_run_time;
  rep->run_interval = run_interval;
  rep->db = db;
  rep->settings = settings;
  rep->process_start = time(nullptr);
  rep->derive_stamp = next_derive_stamp();
  return rep;
}

void free_domain_definition(DOMAIN_DEFINITION *dd) {
  if (!dd) return;
  urllist_terminate(dd->list);
  if (dd->regexp_set) regfree(&dd->regexp);
  delete dd;
}

void report_definition_free_view_options(VIEW_OPTION *view) {
  while (view != nullptr) {
    VIEW_OPTION *next = view->next;
    free(view);  // the field ids share the node's allocation
    view = next;
  }
}

void free_report_definition(REPORT_DEFINITION *def) {
  if (def == nullptr) return;
  free_filter_rule(def->filter);
  if (def->group != nullptr) {
    // The group array ends at its first null entry, so the walk stops there before the array
    // itself is freed.
    for (REPORT_GROUP **g = def->group; *g != nullptr; ++g) free_group(*g);
    free(def->group);
  }
  free(def->lang);
  free(def->tz);
  free_domain_definition(def->domain);
  cat_free(def->cat_filter);
  delete def;
}

void report_free_html_extensions(REPORT *rep) {
  if (rep == nullptr) return;
  for (int i = 0; i < rep->html_extensions_size; ++i) free(rep->html_extensions[i]);
  free(rep->html_extensions);
  rep->html_extensions = nullptr;
  rep->html_extensions_size = 0;
}

bool report_is_html_extension(const REPORT *rep, const char *ext) {
  if (rep == nullptr || ext == nullptr || rep->html_extensions == nullptr) return false;
  char **begin = rep->html_extensions;
  char **end = begin + rep->html_extensions_size;
  // lower_bound returns the first entry not less than ext under the same case-insensitive order,
  // so the equality test below is still needed.
  char **it = std::lower_bound(begin, end, ext, ci_less);
  return it != end && strcasecmp(*it, ext) == 0;
}

void free_report(REPORT *rep) {
  if (!rep) return;
  free(rep->name);
  free(rep->owner);
  free(rep->root_path);
  free(rep->temp_path);
  free(rep->error);
  free(rep->table);
  report_free_html_extensions(rep);
  free_report_definition(rep->def);
  // Members release the shared references: the last holder of a list or
  // engine that a reload replaced frees it here.
  delete rep;
}
