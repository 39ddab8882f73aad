#!/usr/bin/env bash
# Fails when a file includes a header of a folder its own folder may not
# depend on. Dependencies run one way: base, record, then runtime, lists and
# logfiles, then src/support, src/table, src/report, src/daemon, then tools.
# Inside src/report, bottom up: model, lists, fields, filter, definition,
# window, group, order, output, run.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [lib/base]=""
  [lib/record]="lib/base"
  [lib/runtime]="lib/base"
  [lib/lists]="lib/base lib/record lib/runtime libcityhash"
  [lib/logfiles]="lib/base lib/record"
  [libcityhash]=""
  [libsearch]=""
  [src/support]="lib/base lib/record lib/runtime"
  [src/table]="lib/base lib/record"
  [src/report]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table"
  # The report engine's folders, bottom up: each may include the ones before it.
  [src/report/model]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table"
  [src/report/lists]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model"
  [src/report/fields]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model src/report/lists"
  [src/report/filter]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model src/report/lists src/report/fields"
  [src/report/definition]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model src/report/lists src/report/fields src/report/filter"
  [src/report/window]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model src/report/lists src/report/fields src/report/filter src/report/definition"
  [src/report/group]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model src/report/lists src/report/fields src/report/filter src/report/definition src/report/window"
  [src/report/order]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model src/report/lists src/report/fields src/report/filter src/report/definition src/report/window src/report/group"
  [src/report/output]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model src/report/lists src/report/fields src/report/filter src/report/definition src/report/window src/report/group src/report/order"
  [src/report/run]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report/model src/report/lists src/report/fields src/report/filter src/report/definition src/report/window src/report/group src/report/order src/report/output"
  [src/daemon]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report"
  [tools]="lib/base lib/record lib/runtime lib/lists lib/logfiles libcityhash libsearch src/support src/table src/report"
)

bad=0
for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  for f in "$dir"/*.h "$dir"/*.cc; do
    [ -e "$f" ] || continue
    while IFS= read -r inc; do
      incdir=$(dirname "$inc")
      [ "$incdir" = "$dir" ] && continue
      [ "$incdir" = "." ] && { echo "$f: include \"$inc\" is not a path from the project root"; bad=1; continue; }
      # An allowed folder allows the folders below it (src/report holds the
      # engine's folders).
      ok=0
      for a in ${allowed[$dir]}; do
        case "$incdir/" in "$a"/*) ok=1; break ;; esac
      done
      [ "$ok" -eq 1 ] || { echo "$f: $dir may not include $inc"; bad=1; }
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
  done
done
if [ "$bad" -ne 0 ]; then
  echo "layer check failed"
  exit 1
fi
echo "layer check passed"
