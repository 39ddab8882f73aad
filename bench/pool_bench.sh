#!/usr/bin/env bash
# The pool benchmark: how long a small demand report takes while a big one
# reads its logs. N generated request records (bench/report_loggen_bench.cc,
# the report of bench/report_bench.sh: users, then each user's domains) are
# reported by the real kxreporter against a private MariaDB. For each pool
# size (KX_REPORT_POOL_THREADS) a fresh daemon with two demand workers runs
#   alone:   the small report (the same definition over the first W seconds
#            of the logs) by itself, then
#   beside:  the big report (the whole period) and the small one, queued
#            together, so that the small one runs while the big one reads.
# Prints the small report's time from its claim (error_flag 1) to
# "Processed Ok" alone and beside, the medians over the rounds and their
# ratio (the goal: at most 1.5 at every pool size). The jobs' rows are
# polled every few milliseconds over one client connection.
#
#   bash bench/pool_bench.sh [options]
#     -n N            the big report's records (default 6000000)
#     -W SECONDS      the small report's period (default 300: about 6000
#                     records at the generator's 20 a second)
#     -s SEED         generator seed (default 1)
#     -f FORMAT       bin, txt or mixed (default bin)
#     -p "SIZES"      pool sizes (default "1 2 8")
#     -R ROUNDS       rounds (default 5); each round runs every build at
#                     every pool size, so builds alternate
#     -b BUILD        build folder; give -b more than once to compare builds
#                     (default build)
#     -w DIR          work folder, kept (default: a new /tmp/kxpoolbench.XXXXXX,
#                     removed at the end unless -k); must hold no logs yet
#     -k              keep the work folder
#     -t SECONDS      give up on a job after this long (default 600)
#
# Everything started here is stopped on exit, also on failure or interrupt.
# Exit status 0 only when every job ended "Processed Ok".
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)

records=6000000 window=300 seed=1 format=bin sizes="1 2 8" rounds=5 work='' keep=0 timeout=600
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) records=$2; shift ;;
    -W) window=$2; shift ;;
    -s) seed=$2; shift ;;
    -f) format=$2; shift ;;
    -p) sizes=$2; shift ;;
    -R) rounds=$2; shift ;;
    -b) builds+=("$2"); shift ;;
    -w) work=$2; shift ;;
    -k) keep=1 ;;
    -t) timeout=$2; shift ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "pool_bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$window" in '' | *[!0-9]*) echo "pool_bench: -W takes whole seconds" >&2; exit 2 ;; esac
[ ${#builds[@]} -gt 0 ] || builds=(build)
for i in "${!builds[@]}"; do
  case "${builds[$i]}" in /*) ;; *) builds[i]="$src/${builds[$i]}" ;; esac
  for p in kxreporter report_loggen_bench; do
    if [ ! -x "${builds[$i]}/bin/$p" ]; then
      echo "pool_bench: ${builds[$i]}/bin/$p is missing (cmake --build ${builds[$i]} --target $p)" >&2
      exit 2
    fi
  done
done

bench_name=pool_bench
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_work_folder kxpoolbench

# --- 1. The logs and the two definitions --------------------------------------------------
say "generating $records records (seed $seed, format $format) in $work"
"${builds[0]}/bin/report_loggen_bench" --out "$work" --records "$records" --seed "$seed" --format "$format" \
  --no-squid >"$work/loggen.txt" || fail "the generator failed"
grep -E '^(records|users|files)' "$work/loggen.txt" | sed 's/^/  /'
start=$(awk '$1 == "start" { print $2 }' "$work/loggen.txt")
big=$(sed "s/'/''/g" "$work/definition.txt") || fail "no definition.txt"
small=$(sed "s/'/''/g; s/^date=@ .*/date=@ $start $((start + window))/" "$work/definition.txt")

# --- 2. Install root and database ---------------------------------------------------------
mkdir -p "$work/bin" "$work/work" "$work/var/run" "$work/snmp/persist"
ln -sf "$src/scripts/standins/kxreporter_email.php" "$work/bin/kxreporter_email.php"
bench_start_db
sql -e "insert into servers (id, ip) values (5, 'localhost')" || fail "the server row"
bench_snmp_conf

bench_poll_start
now() { date +%s.%N; }

# Queues the definitions (variables named) as demand jobs in one insert, in
# that order; waits until all end; sets claim_DEF and secs_DEF per name.
run_jobs() {
  local values='' name first id ids=() deadline line
  for name in "$@"; do values+="${values:+,}('pool bench $name', 'bench', '${!name}', now() - interval 1 second)"; done
  # The first id of a multi-row insert; the rows' ids follow it.
  first=$(sql -e "insert into demand_reports (name, login, definition, next_run_time) values $values;
    select last_insert_id()") || fail "queueing"
  for ((id = first; id < first + $#; id++)); do ids+=("$id"); done
  declare -A claimed=() finished=()
  deadline=$(( $(date +%s) + timeout ))
  while [ ${#finished[@]} -lt $# ]; do
    poll "select group_concat(concat(report_id, ':', error_flag, ':', replace(left(ifnull(status, ''), 12), ' ', '_')) order by report_id separator ' ') from demand_reports where report_id >= $first"
    t=$(now)
    for line in $reply; do
      id=${line%%:*}
      line=${line#*:}
      flag=${line%%:*}
      status=${line#*:}
      [ "$flag" = 2 ] && fail "job $id: $(sql -e "select status from demand_reports where report_id=$id")"
      [ "$flag" != 0 ] && [ -z "${claimed[$id]:-}" ] && claimed[$id]=$t
      case "$status" in Processed_Ok*) [ -z "${finished[$id]:-}" ] && finished[$id]=$t ;; esac
    done
    kill -0 "$daemon_pid" 2>/dev/null || fail "kxreporter exited"
    [ "$(date +%s)" -lt "$deadline" ] || fail "not done after $timeout s"
    sleep 0.003
  done
  local i=0
  for name in "$@"; do
    id=${ids[$i]}
    printf -v "secs_$name" '%s' "$(awk -v a="${claimed[$id]}" -v b="${finished[$id]}" 'BEGIN { printf "%.3f", b - a }')"
    i=$((i + 1))
  done
}

# A fresh daemon with a pool of `size`: the small report alone, then beside
# the big one. Sets alone and beside (seconds, claim to done).
run_one() {  # build size
  local build=$1 size=$2
  rm -rf "$work/store" && mkdir -p "$work/store"
  sql <<EOF || fail "resetting the tables"
delete from demand_reports; delete from demand_report_instance; delete from settings;
insert into settings (name, value) values
  ('report_dir', '$work/store/'), ('process_demand_reports', '1'), ('concurrent_demand_reports', '2'),
  ('max_report_size', '1099511627776'), ('max_temp_size', '1099511627776'), ('ip_type', '3');
EOF
  rm -f "$work/logs/kxreporter_"*.log
  (
    cd "$work/work" || exit 127
    export TZ=UTC KX_PATH="$work" SNMPCONFPATH="$work/snmp" SNMP_PERSISTENT_DIR="$work/snmp/persist"
    export KX_EMAIL_RECORD="$work/mail.txt" KX_REPORT_POOL_THREADS="$size"
    exec "$build/bin/kxreporter" >"$work/kxreporter.stdout" 2>"$work/kxreporter.stderr"
  ) &
  daemon_pid=$!
  bench_wait_daemon
  run_jobs small
  alone=$secs_small
  run_jobs big small
  beside=$secs_small big_secs=$secs_big
  stop_daemon
}

# --- 3. The runs ----------------------------------------------------------------------------
say "the small report's seconds from claim to \"Processed Ok\", alone and beside the big one"
printf '  %-5s %-6s %-5s %8s %8s %8s %8s\n' round build pool alone beside ratio "big s"
declare -A all_alone all_beside
for ((round = 1; round <= rounds; round++)); do
  for b in "${!builds[@]}"; do
    for size in $sizes; do
      run_one "${builds[$b]}" "$size"
      all_alone[$b,$size]+="$alone "
      all_beside[$b,$size]+="$beside "
      printf '  %-5s %-6s %-5s %8s %8s %8s %8s\n' "$round" "$b" "$size" "$alone" "$beside" \
        "$(awk -v a="$alone" -v b="$beside" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')" "$big_secs"
    done
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
say "medians over $rounds rounds (goal: beside at most 1.5 times alone at every pool size)"
printf '  %-6s %-5s %8s %8s %8s  %s\n' build pool alone beside ratio goal
for b in "${!builds[@]}"; do
  for size in $sizes; do
    a=$(median <<<"${all_alone[$b,$size]}")
    s=$(median <<<"${all_beside[$b,$size]}")
    awk -v b="$b" -v p="$size" -v a="$a" -v s="$s" 'BEGIN { r = a > 0 ? s / a : 0
      printf "  %-6s %-5s %8.3f %8.3f %8.2f  %s\n", b, p, a, s, r, r <= 1.5 ? "met" : "NOT met" }'
  done
done
say "builds: $(for b in "${!builds[@]}"; do printf '%s=%s ' "$b" "${builds[$b]}"; done)"
say "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
