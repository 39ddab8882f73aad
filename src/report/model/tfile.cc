#include "src/report/model/tfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/kxfile.h"
#include "lib/base/kxlog.h"
#include "src/report/model/status.h"

namespace {

void plain_root_path_setter(REPORT *rep, char *path) {
  char *old = rep->root_path;
  rep->root_path = path;
  free(old);
}

std::atomic<tfile_root_path_setter> root_path_setter{plain_root_path_setter};

// A heap copy of s for the C interface; null when memory runs out.
char *heap_copy(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

std::string with_slash(const char *dir) {
  std::string s = dir ? dir : "";
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// True when the decimal text is all digits (and not empty).
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The first component of the relative path rest is a number: a folder there
// is (or holds) one of the store's numbered folders, or of a run's own
// temporary folders.
bool first_component_numbered(std::string_view rest) { return all_digits(rest.substr(0, rest.find('/'))); }

// Every call that makes a folder below the configured directories passes
// this gate; tfile_stop_store_writes closes it for good. A mutex and a count
// rather than a shared lock: the stop must not wait behind a stream of
// callers.
struct store_gate {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  bool closed = false;
};
store_gate gate;

// Holds the gate open for one call; a caller that comes after the stop
// waits here until the process ends.
class gate_pass {
 public:
  gate_pass() {
    std::unique_lock<std::mutex> hold(gate.lock);
    gate.changed.wait(hold, [] { return !gate.closed; });
    gate.inside++;
  }
  ~gate_pass() {
    std::lock_guard<std::mutex> hold(gate.lock);
    if (--gate.inside == 0) gate.changed.notify_all();
  }
  gate_pass(const gate_pass &) = delete;
  gate_pass &operator=(const gate_pass &) = delete;
};

// The runs' own temporary directories (as configured, ending with "/") that
// this process has handed out folders in. Anyone who may write there could
// plant a folder at a name known in advance, so the runs' folders lie in a
// folder of this process's own there, "kxreporter-XXXXXX/" (made by mkdtemp:
// a name no one can know or take first, mode 0700), as "<id>/". Both are
// taken only while they are real folders of the daemon's user that others
// cannot write (see run_folder_ends).
struct guarded_dirs {
  std::mutex lock;
  std::vector<std::string> dirs;
  // Per directory: the folder of this process's own that holds its runs'
  // folders ("" until the first run).
  std::vector<std::string> parents;
};
guarded_dirs guarded;

constexpr std::string_view kParentPrefix = "kxreporter-";

// Where a path below a guarded directory crosses the process's folder
// there ("kxreporter-XXXXXX/") and a run's folder in it ("<id>/"): the
// index of the "/" that ends each, npos for none.
struct run_folder_at {
  size_t parent_end = std::string::npos, run_end = std::string::npos;
};
run_folder_at run_folder_ends(const std::string &path) {
  run_folder_at out;
  std::lock_guard<std::mutex> hold(guarded.lock);
  for (const std::string &d : guarded.dirs) {
    if (path.size() <= d.size() || path.compare(0, d.size(), d) != 0) continue;
    const size_t end = path.find('/', d.size());
    if (end == std::string::npos || !tfile_run_parent_name(std::string_view(path).substr(d.size(), end - d.size())))
      continue;
    out.parent_end = end;
    const size_t run = path.find('/', end + 1);
    if (run != std::string::npos && all_digits(std::string_view(path).substr(end + 1, run - end - 1)))
      out.run_end = run;
    return out;
  }
  return out;
}

// A real folder (no link) of the daemon's user that no one else may write.
bool own_private_folder(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

void log_refused(const char *path) {
  kxlog_send(KXLOG_ERROR, "Temporary folder %s/ is not the daemon's own folder: refused\n", path);
}

// The numbered file n below dir, its subdirectory made.
char *numbered_file(const char *dir, unsigned n) {
  char sub[16], file[16];
  snprintf(sub, sizeof sub, "%u/", n / 1000);
  snprintf(file, sizeof file, "%u", n);
  return tfile_make_path_valid(dir, sub, file);
}

bool below(std::string_view path, const char *dir) {
  if (!dir || !*dir) return false;
  std::string base = with_slash(dir);
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0;
}

}  // namespace

std::string tfile_own_temp_dir(const reporter_settings *s) {
  if (!s || !s->temp_directory || !*s->temp_directory || !s->reports_directory) return std::string();
  if (strcmp(s->temp_directory, s->reports_directory) == 0) return std::string();
  const std::string reports = tfile_real_dir(s->reports_directory);
  const std::string temp = tfile_real_dir(s->temp_directory);
  if (reports.empty() || temp.empty() || temp == reports) return std::string();
  // A run's folder temp + "<id>/" must neither be a numbered folder of the
  // store (or lie in one) nor be or hold the store itself.
  if (tfile_dir_within(temp, reports) && first_component_numbered(std::string_view(temp).substr(reports.size())))
    return std::string();
  if (tfile_dir_within(reports, temp) && first_component_numbered(std::string_view(reports).substr(temp.size())))
    return std::string();
  return with_slash(s->temp_directory);
}

void tfile_stop_store_writes() {
  std::unique_lock<std::mutex> hold(gate.lock);
  gate.closed = true;
  gate.changed.wait(hold, [] { return gate.inside == 0; });
}

char *tfile_make_path_valid(const char *dir, const char *subdir, const char *file) {
  const gate_pass pass;
  std::string path;
  try {
    path = std::string(dir ? dir : "") + (subdir ? subdir : "");
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  const run_folder_at guarded_at = run_folder_ends(path);
  // Every temporary and table file is named through here, almost always
  // into a folder that exists: one stat of the deepest folder settles that
  // case, in place of a stat of each folder on the way (and one lstat of the
  // run's folder and of the folder holding it, which someone may have
  // replaced, or opened to others, since the run last saw them).
  bool settled = false;
  if (const size_t last = path.find_last_of('/'); last != std::string::npos && last > 0) {
    path[last] = '\0';
    struct stat st;
    settled = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    path[last] = '/';
  }
  if (settled) {
    for (const size_t end : {guarded_at.parent_end, guarded_at.run_end}) {
      if (end == std::string::npos) continue;
      path[end] = '\0';
      const bool own = own_private_folder(path.c_str());
      if (!own) log_refused(path.c_str());
      path[end] = '/';
      if (!own) return nullptr;
    }
  }
  // A parent removed meanwhile (a store clean-up takes empty first-level
  // folders) makes the next mkdir fail: the walk then starts again, a few
  // times at most.
  bool failed = false;
  for (int attempt = 0; attempt < 3 && !settled && !failed; ++attempt) {
    bool lost_parent = false;
    for (size_t i = 1; i < path.size() && !lost_parent && !failed; ++i) {
      if (path[i] != '/') continue;
      path[i] = '\0';
      if (i == guarded_at.parent_end || i == guarded_at.run_end) {
        // The process's folder of runs or a run's folder: made for the
        // daemon's user alone, or taken when it is already that. One that
        // cannot be made gives no name: the caller fails as its open would.
        if (mkdir(path.c_str(), 0700) != 0) {
          if (errno == ENOENT) {
            lost_parent = true;
          } else if (errno != EEXIST) {
            file_log_failure("make the folder", path.c_str(), errno);
            return nullptr;
          } else if (!own_private_folder(path.c_str())) {
            log_refused(path.c_str());
            return nullptr;
          }
        }
        path[i] = '/';
        continue;
      }
      // Existing directories are the common case: one stat, no mkdir.
      struct stat st;
      if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0777) != 0) {
        if (errno == ENOENT) {
          lost_parent = true;
        } else if (errno != EEXIST) {
          // The open that follows fails too; its reason would only say
          // that the folder is missing. The folders below it cannot be
          // made either.
          file_log_failure("make the folder", path.c_str(), errno);
          failed = true;
        }
      }
      path[i] = '/';
    }
    if (!lost_parent) break;
  }
  try {
    path += file ? file : "";
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return heap_copy(path);
}

char *tfile_create_root_path(REPORT *rep, int id) {
  if (!rep || !rep->settings || !rep->settings->reports_directory) return nullptr;
  char sub[32];
  snprintf(sub, sizeof sub, "%d/%d/", id / 1000, id);
  return tfile_make_path_valid(with_slash(rep->settings->reports_directory).c_str(), sub, "");
}

void tfile_set_root_path_setter(tfile_root_path_setter setter) {
  root_path_setter.store(setter ? setter : plain_root_path_setter);
}

void tfile_set_root_path(REPORT *rep, char *path) {
  if (!rep) {
    free(path);
    return;
  }
  root_path_setter.load()(rep, path);
}

char *tfile_take_root_path(REPORT *rep, int id) {
  if (!rep || !rep->settings || !rep->settings->reports_directory) {
    tfile_set_root_path(rep, nullptr);
    return nullptr;
  }
  char sub[32];
  snprintf(sub, sizeof sub, "%d/", id / 1000);
  char *path = nullptr;
  try {
    path = heap_copy(with_slash(rep->settings->reports_directory) + sub + std::to_string(id) + "/");
  } catch (const std::bad_alloc &) {
  }
  tfile_set_root_path(rep, path);
  if (!path) return nullptr;
  free(tfile_make_path_valid(path, "", ""));
  return rep->root_path;
}

namespace {

// The folder of this process's own in own (as configured) that holds the
// runs' folders, made when there is none yet or the one made before is no
// longer a real folder of the daemon's user closed to others (a cleaner of
// old files in /tmp took it, say): mkdtemp gives a name no one else can
// have taken, mode 0700. Empty after recording the reason as the run's
// error.
std::string run_parent(REPORT *rep, const std::string &own) {
  std::lock_guard<std::mutex> hold(guarded.lock);
  size_t at = 0;
  while (at < guarded.dirs.size() && guarded.dirs[at] != own) at++;
  if (at == guarded.dirs.size()) {
    guarded.dirs.push_back(own);
    guarded.parents.emplace_back();
  }
  std::string &parent = guarded.parents[at];
  if (!parent.empty() && own_private_folder(parent.substr(0, parent.size() - 1).c_str())) return parent;
  std::string made = own + std::string(kParentPrefix) + "XXXXXX";
  if (!mkdtemp(made.data())) {
    char why[256];
    // The GNU strerror_r: safe beside other report threads.
    const char *text = strerror_r(errno, why, sizeof why);
    status_add_error(rep, "Error 10103: (def) Temporary folder %s could not be made: %s", made.c_str(), text);
    return std::string();
  }
  parent = made + "/";
  return parent;
}

// Makes the run's folder parent + "<id>/" new, for the daemon's user alone.
// Only this process writes in parent: a real folder found there is a
// leftover of an earlier run of the number and goes first; anything else
// is refused. Empty after recording the reason as the run's error.
std::string make_run_folder(REPORT *rep, const std::string &own, int id) {
  free(tfile_make_path_valid(own.c_str(), "", ""));
  const gate_pass pass;
  const std::string parent = run_parent(rep, own);
  if (parent.empty()) return std::string();
  const std::string separate = parent + std::to_string(id) + "/";
  const std::string folder = separate.substr(0, separate.size() - 1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (mkdir(folder.c_str(), 0700) == 0) return separate;
    if (errno != EEXIST) break;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      log_refused(folder.c_str());
      status_add_error(rep, "Error 10103: (def) Temporary folder %s exists and is not the daemon's own: refused",
                       separate.c_str());
      return std::string();
    }
    tfile_clear_below(own.c_str(), separate.c_str());
  }
  char why[256];
  const char *text = strerror_r(errno, why, sizeof why);
  status_add_error(rep, "Error 10103: (def) Temporary folder %s could not be made: %s", separate.c_str(), text);
  return std::string();
}

}  // namespace

bool tfile_run_parent_name(std::string_view name) {
  if (name.size() != kParentPrefix.size() + 6 || name.compare(0, kParentPrefix.size(), kParentPrefix) != 0)
    return false;
  for (char c : name.substr(kParentPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::string tfile_run_parent(const std::string &own) {
  std::lock_guard<std::mutex> hold(guarded.lock);
  for (size_t i = 0; i < guarded.dirs.size(); i++)
    if (guarded.dirs[i] == own) return guarded.parents[i];
  return std::string();
}

char *tfile_create_temp_path(REPORT *rep, int id) {
  if (!rep || !rep->settings || !rep->settings->reports_directory) return nullptr;
  std::string own, separate;
  try {
    own = tfile_own_temp_dir(rep->settings);
    if (!own.empty()) {
      separate = make_run_folder(rep, own, id);
      return separate.empty() ? nullptr : heap_copy(separate);
    }
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (!rep->root_path && !tfile_take_root_path(rep, id)) return nullptr;
  try {
    return heap_copy(std::string(rep->root_path) + "temp/");
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

char *tfile_root_file(REPORT *rep) {
  if (!rep || !rep->root_path) return nullptr;
  return tfile_make_path_valid(rep->root_path, "", "root");
}

char *tfile_process_file(REPORT *rep) {
  if (!rep || !rep->root_path) return nullptr;
  return tfile_make_path_valid(rep->root_path, "", "process");
}

char *tfile_next_rep_file(REPORT *rep) {
  if (!rep) return nullptr;
  unsigned n = ++rep->cur_rep_count;
  if (n > TFILE_MAX_NUMBER || !rep->root_path) return nullptr;
  return numbered_file(rep->root_path, n);
}

char *tfile_next_temp_file(REPORT *rep) {
  if (!rep) return nullptr;
  unsigned n = ++rep->cur_temp_count;
  if (n > TFILE_MAX_NUMBER || !rep->temp_path) return nullptr;
  return numbered_file(rep->temp_path, n);
}

int tfile_path_inside_store(const REPORT *rep, const char *path) {
  if (!rep || !rep->settings || !path || !*path) return 0;
  std::string_view p(path);
  if (p.back() != '/') return 0;
  // No "." or ".." component may lead back out of the store.
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "." || part == "..") return 0;
    i = j + 1;
  }
  return below(p, rep->settings->reports_directory) || below(p, rep->settings->temp_directory) ? -1 : 0;
}

namespace {

// The components of a relative path, empty ones dropped; false when one is
// "." or "..".
bool split_components(std::string_view rel, std::vector<std::string> *out) {
  for (size_t i = 0; i < rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (part == "." || part == "..") return false;
    if (!part.empty()) out->emplace_back(part);
    i = j + 1;
  }
  return true;
}

// The configured directory that path was made below: of the two that it
// lies below, the longer (a temporary directory inside the report
// directory is walked from itself); null for neither.
const char *store_base(const REPORT *rep, const char *path) {
  const reporter_settings *s = rep->settings;
  const char *best = nullptr;
  for (const char *dir : {s->reports_directory, s->temp_directory})
    if (below(path, dir) && (!best || strlen(dir) > strlen(best))) best = dir;
  return best;
}

}  // namespace

int tfile_clear_below(const char *base, const char *path) {
  if (!base || !*base || !path) return 0;
  try {
    const std::string b = with_slash(base);
    std::string_view p(path);
    if (p.size() <= b.size() || p.compare(0, b.size(), b) != 0) return 0;
    std::vector<std::string> parts;
    if (!split_components(p.substr(b.size()), &parts) || parts.empty()) return 0;
    // The configured directory itself may be a link the admin made; below
    // it nothing is followed.
    int fd = open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(fd);
      if (next < 0) return 0;
      fd = next;
    }
    file_clear_at(fd, parts.back().c_str());
    close(fd);
    return -1;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

std::string tfile_real_dir(const char *dir) {
  if (!dir || !*dir) return std::string();
  std::string path = dir;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return std::string();
    path = std::string(cwd) + "/" + path;
  }
  // Down from "/": each existing prefix resolved by the system, the part
  // that does not exist yet taken as written.
  std::string real = "/";
  bool resolving = true;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (real.size() > 1) real.erase(real.find_last_of('/', real.size() - 2) + 1);
      continue;
    }
    real += part;
    if (resolving) {
      char buf[PATH_MAX];
      if (realpath(real.c_str(), buf)) {
        real = buf;
      } else {
        resolving = false;
      }
    }
    if (real.back() != '/') real += '/';
  }
  return real;
}

bool tfile_dir_within(std::string_view inner, std::string_view outer) {
  return !outer.empty() && inner.size() >= outer.size() && inner.compare(0, outer.size(), outer) == 0;
}

namespace {

// The run whose temporary folders this thread keeps, if any.
thread_local REPORT *folders_kept_for = nullptr;

// Removes every entry below the open directory fd but its folders, which
// are entered (never through a link) and kept. Takes fd.
void remove_files_below(int fd) {
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  const int at = dirfd(dir);
  while (dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
    }
    if (!folder) {
      unlinkat(at, name, 0);
      continue;
    }
    // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered.
    const int sub = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) remove_files_below(sub);
  }
  closedir(dir);
}

// The files below the folder path (strictly below base), walked down from
// base as tfile_clear_below does; a missing folder holds nothing.
void clear_files_below(const char *base, const char *path) {
  if (!base || !*base || !path) return;
  try {
    const std::string b = with_slash(base);
    std::string_view p(path);
    if (p.size() <= b.size() || p.compare(0, b.size(), b) != 0) return;
    std::vector<std::string> parts;
    if (!split_components(p.substr(b.size()), &parts) || parts.empty()) return;
    int fd = open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
      const int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(fd);
      fd = next;
    }
    if (fd >= 0) remove_files_below(fd);
  } catch (const std::bad_alloc &) {
  }
}

}  // namespace

int tfile_clear_temp(REPORT *rep) {
  if (!rep) return 0;
  const unsigned handed_out = rep->cur_temp_count;
  rep->cur_temp_count = 0;
  if (!tfile_path_inside_store(rep, rep->temp_path)) return 0;
  if (folders_kept_for == rep) {
    if (handed_out) clear_files_below(store_base(rep, rep->temp_path), rep->temp_path);
    return -1;
  }
  tfile_clear_below(store_base(rep, rep->temp_path), rep->temp_path);
  return -1;
}

tfile_temp_folders_kept::tfile_temp_folders_kept(REPORT *rep, bool clear_at_end)
    : rep_(rep), outer_(folders_kept_for), clear_at_end_(clear_at_end) {
  folders_kept_for = rep;
}

tfile_temp_folders_kept::~tfile_temp_folders_kept() {
  folders_kept_for = nullptr;
  if (clear_at_end_) tfile_clear_temp(rep_);
  folders_kept_for = outer_;
}

int tfile_clear_report(REPORT *rep) {
  if (!rep || !tfile_path_inside_store(rep, rep->root_path)) return 0;
  tfile_clear_below(store_base(rep, rep->root_path), rep->root_path);
  return -1;
}
