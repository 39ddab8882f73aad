#!/usr/bin/env bash
# Compares the report stores of two trees, file by file: every definition of
# tests/fixtures/tools/report_store_run.cc (several levels, details, category
# and time-bucket levels, top-k, truncation by views, thresholds, a spilling
# level) over generated logs of the three formats (standard binary,
# extended binary, text). The new tree runs with one pool thread and with
# many; each of its stores must be byte for byte the old tree's.
#
#   bash bench/compare_stores.sh [options]
#     -b BUILD      the new tree's build folder (default build)
#     -c COMMIT     the old tree: this commit of the repository, exported
#                   into a scratch folder with report_store_run.cc added,
#                   and built there (default main)
#     -o BIN        the old tree's bin folder holding report_store_run
#                   instead (no build)
#     -n RECORDS    records per format (default 20000)
#     -t "1 8"      the new tree's pool sizes (default "1 8")
#     -w DIR        work folder (default a new /tmp/kxstores.XXXXXX, removed
#                   at the end unless -k)
#     -k            keep the work folder
# Exit status 0 only when every store of every run is the old one.
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
build=build commit=main old_bin='' records=20000 threads="1 8" work='' keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$2; shift ;;
    -c) commit=$2; shift ;;
    -o) old_bin=$2; shift ;;
    -n) records=$2; shift ;;
    -t) threads=$2; shift ;;
    -w) work=$2; shift ;;
    -k) keep=1 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare_stores: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$build" in /*) ;; *) build="$src/$build" ;; esac
bench_name=compare_stores
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
[ -x "$build/bin/report_store_run" ] || fail "$build/bin/report_store_run is missing (cmake --build $build --target report_store_run)"
bench_work_folder kxstores

if [ -z "$old_bin" ]; then
  echo "== building report_store_run of $commit in $work/old-src"
  mkdir -p "$work/old-src"
  git -C "$src" archive "$commit" | tar -x -C "$work/old-src" || fail "git archive $commit"
  cp "$src/tests/fixtures/tools/report_store_run.cc" "$work/old-src/tests/fixtures/tools/"
  cmake -S "$work/old-src" -B "$work/old-src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BENCH=OFF >"$work/old-cmake.log" 2>&1 \
    || fail "cmake of $commit (see $work/old-cmake.log)"
  cmake --build "$work/old-src/build" -j"$(nproc)" --target report_store_run >"$work/old-build.log" 2>&1 \
    || fail "build of $commit (see $work/old-build.log)"
  old_bin="$work/old-src/build/bin"
fi

echo "== old tree"
"$old_bin/report_store_run" "$work/old" "$records" || fail "the old tree's runs failed"
stores=0 files=0 differ=0
for n in $threads; do
  echo "== new tree, $n pool threads"
  KX_REPORT_POOL_THREADS=$n "$build/bin/report_store_run" "$work/new$n" "$records" || fail "the new tree's runs failed ($n threads)"
  for d in "$work"/old/*/*/; do
    rel=${d#"$work/old/"}
    stores=$((stores + 1))
    files=$((files + $(find "$d" -type f | wc -l)))
    if ! diff -r -q "$d" "$work/new$n/$rel" >/dev/null; then
      differ=$((differ + 1))
      echo "  differs: $rel ($n threads)"
      diff -r -q "$d" "$work/new$n/$rel" | head -5
    fi
  done
  for e in "$work"/old/*/*.err; do
    cmp -s "$e" "$work/new$n/${e#"$work/old/"}" || { differ=$((differ + 1)); echo "  error text differs: ${e#"$work/old/"} ($n threads)"; }
  done
done
echo "stores compared: $stores ($files files); differing: $differ"
[ "$differ" = 0 ]
