// Report store paths and numbered files.
//
// Layout (the settings' directories end with "/"):
//   root directory of file number id:  reports_directory + "<id/1000>/<id>/"
//   temporary directory:               temp_directory + "kxreporter-XXXXXX/
//                                      <id>/" when the two settings differ
//                                      (XXXXXX chosen by mkdtemp once per
//                                      process), else root + "temp/"
//   main result table, processing file: root + "root", root + "process"
//   numbered report file n:            root + "<n/1000>/<n>"
//   numbered temporary file n:         temp + "<n/1000>/<n>"
// Numbers run from 1 to TFILE_MAX_NUMBER. Directories are made on demand.
//
// The two directories are compared as the system names them (links, "." and
// ".." resolved, doubled "/" dropped): a temporary directory that is the
// report directory under another spelling, that would put a run's
// temporary folder at or inside one of the store's numbered folders, or
// whose run folders could be or hold the report directory, is not taken for
// a directory of its own (the run then uses root + "temp/"). The temporary
// directory may lie on another file system than the store: files go
// between the two with file_move (lib/base/kxfile.h).
//
// Removal never follows a symbolic link below the configured directory: a
// link is removed as a link, what it points at stays.
//
// Others may be able to write to the temporary directory (a tmpfs, /tmp),
// and the file numbers are known in advance: the runs' folders ("<id>/")
// lie in a folder of the process's own there whose name no one can know or
// take first ("kxreporter-" and six letters or digits from mkdtemp, mode
// 0700). That folder and a run's folder in it are only ever taken while
// they are real folders of the daemon's user that no one else may write;
// anything else is refused, never used (see tfile_create_temp_path and
// tfile_make_path_valid).
//
// Every returned path is a new heap string the caller frees with free().
// A run is used by one thread at a time; its root path is published through
// the setter below, so that threads that look at registered runs may read it.
#pragma once

#include <string>
#include <string_view>

#include "src/report/model/report.h"

#define TFILE_MAX_NUMBER 1999999

// dir + subdir + file as a new string, after making every directory named
// by a prefix of dir + subdir that ends at a "/" (a "/" in the first
// character excepted). A directory that cannot be made gives the path all
// the same (the later open fails), after an error-log line with the
// system's reason (file_log_failure). Null arguments count as empty texts. Null
// when memory runs out, and when dir + subdir goes through a run's folder
// in a temporary directory of its own (one that tfile_create_temp_path has
// made folders in), or through the folder that holds it there, when either
// is not a real folder of the daemon's user closed to others: such a folder
// is made anew (mode 0700) when missing; one that cannot be made, or that
// is something else, gives null (both logged, the second as refused).
char *tfile_make_path_valid(const char *dir, const char *subdir, const char *file);

// The temporary directory as configured (ending with "/") when runs have
// folders of their own there (in "kxreporter-XXXXXX/", made by nothing else
// of the store); empty when runs keep their temporary files in
// root + "temp/" (see above).
std::string tfile_own_temp_dir(const reporter_settings *s);

// True for a name such as the folders holding the runs' folders in a
// temporary directory of their own have: "kxreporter-" and six ASCII
// letters or digits.
bool tfile_run_parent_name(std::string_view name);

// The folder of this process that holds its runs' folders in own (a
// directory as tfile_own_temp_dir gives it), ending with "/"; empty before
// the first run there.
std::string tfile_run_parent(const std::string &own);

// Closes the store to new folders for the rest of the process: waits until
// no call that makes folders or numbered file names (tfile_make_path_valid
// and every function above and below that goes through it) is under way,
// and from then on such a call waits until the process ends. For the stop:
// a run's temporary folder removed after this is never made again, so no
// file of the run can appear there. Never returns the store to use.
void tfile_stop_store_writes();

// Makes the root directory of file number id and returns its path. Null
// when the run has no report directory or memory runs out.
char *tfile_create_root_path(REPORT *rep, int id);

// Sets rep->root_path to the root directory of file number id (the old one
// is freed) and then makes the directory: a store clean-up that finds the
// directory already finds the run's claim on it. Returns rep->root_path;
// null as for tfile_create_root_path.
char *tfile_take_root_path(REPORT *rep, int id);

// Sets rep->root_path to path (owned by rep from then on; the old one is
// freed) through the installed setter. The daemon installs one that stores
// under the lock of its registry of running reports; without one it is a
// plain store.
using tfile_root_path_setter = void (*)(REPORT *rep, char *path);
void tfile_set_root_path_setter(tfile_root_path_setter setter);
void tfile_set_root_path(REPORT *rep, char *path);

// The temporary directory path of file number id. With a temporary
// directory of its own the run's folder is made here, new and with mode
// 0700, in the process's folder of runs there (made first when there is
// none, or the one made before is no longer a real folder of the daemon's
// user closed to others): a real folder of the daemon's user found at its
// name (left by an earlier run of the number) is removed first, anything
// else is refused. When it lies inside the root
// directory, the root directory is made (and kept in rep->root_path) when
// the run has none yet, and "temp/" itself is made with the first
// temporary file. Null when a directory setting is missing, memory runs
// out, or the run's folder was refused or could not be made (then with the
// run's error text "Error 10103: (def) Temporary folder ...").
char *tfile_create_temp_path(REPORT *rep, int id);

// root_path + "root" and root_path + "process"; null without a root path.
char *tfile_root_file(REPORT *rep);
char *tfile_process_file(REPORT *rep);

// Advance the counter and return the path of the new numbered file, its
// subdirectory made. Null when the new number is above TFILE_MAX_NUMBER
// (the counter has still advanced) or the run has no such directory.
char *tfile_next_rep_file(REPORT *rep);
char *tfile_next_temp_file(REPORT *rep);

// Restarts the temporary numbers at 1 and removes the temporary directory
// with everything in it. Returns -1 when it was cleared, 0 when it was
// refused: no temporary path, or one that does not lie strictly inside the
// configured report or temporary directory.
int tfile_clear_temp(REPORT *rep);

// Keeps the folders of rep's temporary directory while it lives, on the
// thread that made it: a thread that clears the directory many times in a
// row (the second stage, once or twice for every queued table) would
// otherwise remove its folders and make them again each time, and removing
// a folder gives its block back to the device at once. Within the scope,
// tfile_clear_temp(rep) on this thread restarts the numbers and removes
// every file below the directory, links as links, keeping its folders; and
// nothing at all when no number was handed out since the last clearing
// (which left no file). The scope's end clears the directory as
// tfile_clear_temp does outside it, folders and all, unless clear_at_end is
// false (a pool thread running one table of a run whose folders outlive the
// table: the run's owner clears them). A scope inside another (of another
// run) hands the thread back to the outer one at its end.
class tfile_temp_folders_kept {
 public:
  explicit tfile_temp_folders_kept(REPORT *rep, bool clear_at_end = true);
  ~tfile_temp_folders_kept();
  tfile_temp_folders_kept(const tfile_temp_folders_kept &) = delete;
  tfile_temp_folders_kept &operator=(const tfile_temp_folders_kept &) = delete;

 private:
  REPORT *rep_;
  REPORT *outer_;
  bool clear_at_end_;
};

// Removes the root directory with everything in it; -1 done, 0 refused as
// for tfile_clear_temp (the run has no directory yet: nothing happens).
int tfile_clear_report(REPORT *rep);

// -1 when path ends with "/", has no "." or ".." component and lies
// strictly below one of the run's configured store directories; else 0.
int tfile_path_inside_store(const REPORT *rep, const char *path);

// Removes the folder path (which lies strictly below base, both as
// configured) with everything in it, walking down from base without
// following a symbolic link: a link on the way ends the walk with nothing
// removed, a link at the end is removed as a link. -1 when the walk reached
// the entry (removed, or already gone), 0 when it was refused: path not
// below base, a "." or ".." component, or a link or missing folder on the
// way.
int tfile_clear_below(const char *base, const char *path);

// dir as the system names it: absolute, no empty, "." or ".." components,
// links resolved as far as the path exists (the rest taken as written);
// ends with "/". Empty for a null or empty dir or when the current folder
// cannot be read.
std::string tfile_real_dir(const char *dir);

// True when the directory inner is outer or lies below it (both ending with
// "/", as tfile_real_dir gives them).
bool tfile_dir_within(std::string_view inner, std::string_view outer);
