/*
 * Keeps a process-wide list of modules, each with optional initialise, dump and terminate
 * callbacks, and runs a configuration load through them. kxpolicy_load allocates a policy stamped
 * with a load number and calls each module's terminate callback. It then reads the file,
 * initialises the modules in registration order, dumps their settings to the debug log and a file,
 * and records how long the load took. Terminate runs in reverse registration order.
 * kxpolicy_module_init must come first: before it, append fails and the other calls do nothing.
 */
#include "lib/runtime/kxpolicy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/runtime/config.h"
#include "lib/runtime/kxlogfile.h"

namespace {

// Null until kxpolicy_module_init and again after kxpolicy_module_terminate; it owns each module
// record and its strdup'd name.
std::vector<kxpolicy_module *> *registry = nullptr;
// Raised once per allocated policy, so each policy gets a load id different from the ones before
// it.
double load_counter = 0;

struct timeval now_tv() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

// The current time as "seconds.microseconds" (microseconds without
// leading zeros), as every stamp of the registry's messages shows it.
std::string now_text() {
  struct timeval tv = now_tv();
  return std::to_string(static_cast<long>(tv.tv_sec)) + "." + std::to_string(static_cast<long>(tv.tv_usec));
}

// Writes one dump text to the debug log, a message a line (a log message
// is one line), and to the dump file.
void dump_out(FILE *f, const char *text) {
  for (const char *line = text; *line;) {
    const char *end = strchr(line, '\n');
    // The length includes the newline, and a last line without one takes the rest of the string:
    // "a\nbc" is sent as "a\n" and then "bc".
    const int len = end ? static_cast<int>(end - line) + 1 : static_cast<int>(strlen(line));
    kxlog_send(KXLOG_DEBUG, "%.*s", len, line);
    line += len;
  }
  // The file gets the text unchanged; a null f (no program name, or fopen failed) means the text
  // goes to the log only.
  if (f != nullptr) fputs(text, f);
}

void dump_stamp(FILE *f, const char *what) {
  dump_out(f, (std::string("# Module Configuration Dump ") + what + ": " + now_text() + "\n").c_str());
}

}  // namespace

int kxpolicy_module_init() {
  // A second call returns 1 and keeps the existing entries.
  if (registry != nullptr) return 1;
  registry = new (std::nothrow) std::vector<kxpolicy_module *>;
  return registry == nullptr ? 1 : 0;
}

int kxpolicy_module_append(const char *name, kxpolicy_config_initialize_fn config_initialize,
                           kxpolicy_config_dump_fn config_dump, kxpolicy_config_terminate_fn config_terminate) {
  if (registry == nullptr || name == nullptr) return 1;
  auto *m = new (std::nothrow) kxpolicy_module;
  if (m == nullptr) return 1;
  m->name = strdup(name);
  m->config_initialize = config_initialize;
  m->config_dump = config_dump;
  m->config_terminate = config_terminate;
  // The callbacks are set before this check, but on a failed strdup the record is simply deleted.
  if (m->name == nullptr) {
    delete m;
    return 1;
  }
  // push_back may throw bad_alloc, so the name copy and the record are released here. Names are
  // not checked for duplicates, so a name appended twice gets two entries.
  try {
    registry->push_back(m);
  } catch (const std::bad_alloc &) {
    free(m->name);
    delete m;
    return 1;
  }
  return 0;
}

void kxpolicy_module_terminate() {
  if (registry == nullptr) return;
  for (kxpolicy_module *m : *registry) {
    free(m->name);
    delete m;
  }
  delete registry;
  registry = nullptr;
}

int kxpolicy_module_config_initialize(int onStartup, configuration *config, void *policy, void *db) {
  if (registry == nullptr) return 0;
  int failed = 0;
  // Every module is tried even after one fails; the result is 1 if any initialiser returned
  // non-zero.
  for (kxpolicy_module *m : *registry) {
    if (m->config_initialize == nullptr) continue;
    kxlog_send(KXLOG_DEBUG, "Module Initialize %s: %s\n", now_text().c_str(), m->name);
    if (m->config_initialize(onStartup, config, policy, db) != 0) {
      kxlog_send(KXLOG_ERROR, "Module '%s' failed to initialize see log for error\n", m->name);
      failed = 1;
    }
  }
  return failed;
}

void kxpolicy_module_config_terminate(int onShutdown, void *policy) {
  if (registry == nullptr) return;
  // Walks from the last registered module back to the first, the reverse of initialisation order.
  for (auto it = registry->rbegin(); it != registry->rend(); ++it) {
    kxpolicy_module *m = *it;
    if (m->config_terminate == nullptr) continue;
    kxlog_send(KXLOG_DEBUG, "Module Terminate %s: %s\n", now_text().c_str(), m->name);
    m->config_terminate(onShutdown, policy);
  }
}

int kxpolicy_module_config_dump(const char *filename, configuration *config, void *policy, int failed) {
  if (registry == nullptr) return 0;
  int enabled = 1;
  // enabled starts at 1, so dumping stays on unless the configuration sets the flag false.
  config_parse_boolean(config, "module_config_dump", &enabled);
  if (!enabled) return 0;
  const char *file = filename != nullptr ? filename : "";
  FILE *f = nullptr;
  char *program = nullptr;
  if (config_parse_string(config, "program_name", &program) == 0) {
    const char *slash = strrchr(file, '/');
    // For program "srv", filename "/etc/srv/main.conf" and a failed load, the path is
    // "../var/run/srv.main.conf.failed", relative to the working directory.
    std::string path = std::string("../var/run/") + program + "." + (slash != nullptr ? slash + 1 : file) +
                       (failed ? ".failed" : "");
    free(program);
    f = fopen(path.c_str(), "w");
  }
  int missing = 0;
  dump_stamp(f, "Start");
  std::string running = std::string("# running configuration file ") + file + "\n";
  dump_out(f, running.c_str());
  for (kxpolicy_module *m : *registry) {
    if (m->config_dump == nullptr) continue;
    dump_out(f, (std::string("# Module Dump ") + m->name + ": " + now_text() + "\n").c_str());
    // A returned text is heap memory freed here; a null one marks the module as missing and makes
    // the result 1.
    char *text = m->config_dump(config, policy);
    if (text != nullptr) {
      dump_out(f, text);
      free(text);
    } else {
      dump_out(f, "# no configuration\n");
      missing = 1;
    }
  }
  dump_stamp(f, "Complete");
  if (f != nullptr) fclose(f);
  return missing;
}

TallowmerePolicy *kxpolicy_init() {
  // calloc zeroes every field, so the times stay zero until kxpolicy_load sets them.
  auto *policy = static_cast<TallowmerePolicy *>(calloc(1, sizeof(TallowmerePolicy)));
  if (policy == nullptr) {
    sendMemoryMessage();
    return nullptr;
  }
  load_counter += 1;
  policy->loadid.loadid = load_counter;
  return policy;
}

void kxpolicy_free(TallowmerePolicy *policy, int onShutdown) {
  // The modules are terminated with this policy before it is freed.
  kxpolicy_module_config_terminate(onShutdown, policy);
  free(policy);
}

void kxpolicy_loadid_zero(kxpolicy_loadid *stamp) {
  if (stamp != nullptr) memset(stamp, 0, sizeof *stamp);
}

void kxpolicy_loadid_copy(kxpolicy_loadid *to, const kxpolicy_loadid *from) {
  if (to != nullptr && from != nullptr) *to = *from;
}

int kxpolicy_loadid_cmp(const kxpolicy_loadid *a, const kxpolicy_loadid *b) {
  // Only the load number is compared: 1 when the two differ, 0 when they match, with no ordering.
  return a->loadid != b->loadid ? 1 : 0;
}

TallowmerePolicy *kxpolicy_load(const char *filename, void *db, int onStartup) {
  kxlog_send(KXLOG_MESSAGE, "Configuration data loading.\n");
  TallowmerePolicy *policy = kxpolicy_init();
  if (policy == nullptr) {
    kxlog_send(KXLOG_ERROR, "Could not allocate new configuration\n");
    return nullptr;
  }
  policy->loadid.starttime = now_tv();
  kxlog_send(KXLOG_MESSAGE, "Configuration data loading from file (%s).\n", filename);
  configuration *config = config_configuration_create();
  if (config == nullptr) {
    kxlog_send(KXLOG_ERROR, "Could not allocate new configuration for file '%s'\n", filename);
    free(policy);
    return nullptr;
  }
  // The previous configuration is terminated with a null policy before the read. On a read failure
  // the modules therefore stay terminated.
  kxpolicy_module_config_terminate(0, nullptr);
  if (config_configuration_readfile(config, filename) != 0) {
    kxlog_send(KXLOG_ERROR, "Could not load configuration data for file '%s'\n", filename);
    free(policy);  // the modules were terminated above already
    config_configuration_free(config);
    return nullptr;
  }
  int failed = kxpolicy_module_config_initialize(onStartup, config, policy, db);
  kxpolicy_module_config_dump(filename, config, policy, failed);
  config_configuration_free(config);
  kxpolicy_loadid &stamp = policy->loadid;
  stamp.stoptime = now_tv();
  long sec = stamp.stoptime.tv_sec - stamp.starttime.tv_sec;
  long usec = stamp.stoptime.tv_usec - stamp.starttime.tv_usec;
  // Borrows a second when the microseconds went negative: a start of 5.900000 and a stop of
  // 7.100000 give 2 and -800000, which becomes 1.200000.
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  stamp.loadtime.tv_sec = sec;
  stamp.loadtime.tv_usec = usec;
  if (failed) {
    kxlog_send(KXLOG_ERROR, "Error loading configuration from file (%s) in %li.%06li seconds..\n", filename, sec, usec);
    // The dump has already run with the ".failed" suffix. The modules are terminated with this
    // policy and onShutdown 0 before it is freed.
    kxpolicy_free(policy, 0);
    return nullptr;
  }
  kxlog_send(KXLOG_MESSAGE, "Configuration data loaded from file (%s) in %li.%06li seconds..\n", filename, sec, usec);
  return policy;
}
