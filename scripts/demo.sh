#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs (the three programs
# and the example writers, not the test suite), runs the viewers on the
# small bundled example, then runs a real report through kxreporter and
# prints it. One line a step; the steps' whole output goes to a log file
# (its name is printed), and a step that fails shows the end of it.
# KX_JOBS sets the build's parallel jobs (default: every processor).
# scripts/test.sh builds and runs everything.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp -t kxreporter-demo.XXXXXX)
echo "Full output: $log"

# Runs a step with its output in the log; on failure shows the log's end
# and stops with the step's status.
step() {
  local what=$1 status=0
  shift
  printf '%s ... ' "$what"
  echo "=== $what" >>"$log"
  "$@" >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "failed (status $status); the end of $log:"
    tail -n 30 "$log" | sed 's/^/  /'
    exit "$status"
  fi
  echo ok
}

step "Installing the packages that are missing" bash scripts/install-deps.sh
step "Configuring the build in build/" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "Building kxreporter, reportpeek and logpeek" cmake --build build -j"${KX_JOBS:-$(nproc)}" \
  --target kxreporter reportpeek logpeek write_example_logs write_example_table
step "Running reportpeek and logpeek on the bundled example" bash scripts/example.sh build

# The report is the demo's result: it is shown as well as logged.
echo "Running a report through kxreporter:"
echo "=== Running a report through kxreporter" >>"$log"
status=0
bash scripts/demo-report.sh build 2>&1 | tee -a "$log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "The report failed (status $status); its output is above and in $log"
  exit "$status"
fi
echo "Done; the full output is in $log"
