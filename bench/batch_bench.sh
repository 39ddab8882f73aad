#!/usr/bin/env bash
# The scheduled batch benchmark: what one report costs when it runs alone as
# a demand job and when it shares one pass over the logs with the other
# reports of a scheduled batch. N generated request records
# (bench/report_loggen_bench.cc, the report of bench/report_bench.sh: users,
# then each user's domains) are reported by the real kxreporter against a
# private MariaDB, once as a demand job and once as a batch of each size
# given; every run has a daemon of its own, so its peak memory is the run's.
# Prints per run the daemon's CPU (user + system) from the queueing of the
# jobs to the last "Processed Ok", the CPU per report and its ratio to the demand
# job's, and the daemon's peak memory (VmHWM).
#
#   bash bench/batch_bench.sh [options]
#     -n N            records (default 3000000)
#     -s SEED         generator seed (default 1)
#     -f FORMAT       bin, txt or mixed (default bin)
#     -r "SIZES"      batch sizes (default "5 50")
#     -b BUILD        build folder; give -b more than once to compare builds:
#                     their runs alternate, round after round (default build)
#     -R ROUNDS       rounds of every run (default 1)
#     -w DIR          work folder, kept (default: a new /tmp/kxbatchbench.XXXXXX,
#                     removed at the end unless -k); must hold no logs yet
#     -k              keep the work folder; each run's report store stays in
#                     DIR/store-BUILDNO-KIND-ROUND (to compare stores)
#     -t SECONDS      give up on a run after this long (default 3600)
#     -p              profile each run: perf clock samples of the daemon
#                     from the queueing to the last "Processed Ok", in
#                     DIR/perf-BUILDNO-KIND-ROUND.data (implies -k)
#
# The logs lie in the week before the last Monday (UTC), so the batch's
# weekly period covers them and its next run falls after now. Everything
# started here is stopped on exit, also on failure or interrupt. Exit status
# 0 only when every job ended "Processed Ok".
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)

records=3000000 seed=1 format=bin sizes="5 50" rounds=1 work='' keep=0 timeout=3600 profile=0
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) records=$2; shift ;;
    -s) seed=$2; shift ;;
    -f) format=$2; shift ;;
    -r) sizes=$2; shift ;;
    -b) builds+=("$2"); shift ;;
    -R) rounds=$2; shift ;;
    -w) work=$2; shift ;;
    -k) keep=1 ;;
    -t) timeout=$2; shift ;;
    -p) profile=1 keep=1 ;;
    -h|--help) sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "batch_bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ ${#builds[@]} -gt 0 ] || builds=(build)
for i in "${!builds[@]}"; do
  case "${builds[$i]}" in /*) ;; *) builds[i]="$src/${builds[$i]}" ;; esac
  for p in kxreporter report_loggen_bench; do
    if [ ! -x "${builds[$i]}/bin/$p" ]; then
      echo "batch_bench: ${builds[$i]}/bin/$p is missing (cmake --build ${builds[$i]} --target $p)" >&2
      exit 2
    fi
  done
done

# Messages, the work folder, the database, the daemon; everything started
# through them is stopped on exit.
bench_name=batch_bench
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_work_folder kxbatchbench

# --- 1. The logs: the week before the last Monday --------------------------------------
monday=$(( ($(date -u +%s) / 86400 - 4) / 7 * 7 * 86400 + 4 * 86400 ))  # 1970-01-05 was a Monday
start=$((monday - 7 * 86400))
[ "$records" -le $((7 * 86400 * 20)) ] || fail "at most $((7 * 86400 * 20)) records fit the week"
say "generating $records records (seed $seed, format $format) in $work"
"${builds[0]}/bin/report_loggen_bench" --out "$work" --records "$records" --seed "$seed" --format "$format" \
  --start "$start" --no-squid >"$work/loggen.txt" || fail "the generator failed"
grep -E '^(records|users|distinct_domains|files)' "$work/loggen.txt" | sed 's/^/  /'
definition=$(sed "s/'/''/g" "$work/definition.txt") || fail "no definition.txt"
# A scheduled report takes its period from its schedule, never from dates.
scheduled=$(sed "s/'/''/g; /^\[static_filter\]/d; /^date=/d" "$work/definition.txt")

# --- 2. Install root and database ----------------------------------------------------
mkdir -p "$work/bin" "$work/work" "$work/var/run" "$work/snmp/persist"
ln -sf "$src/scripts/standins/kxreporter_email.php" "$work/bin/kxreporter_email.php"
bench_start_db
sql -e "insert into servers (id, ip) values (5, 'localhost')" || fail "the server row"
bench_snmp_conf

# CPU seconds (user + system, every thread that ran) and peak memory (KiB)
# of the daemon.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$1/stat"; }
hwm_of() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

# --- 3. One run: a fresh daemon, n jobs (0: one demand job) ----------------------------
# Sets run_cpu, run_hwm.
run_one() {  # build store n
  local build=$1 store=$2 n=$3 i values
  rm -rf "$store" && mkdir -p "$store"
  sql <<EOF || fail "resetting the tables"
delete from demand_reports; delete from demand_report_instance;
delete from scheduled_reports; delete from scheduled_report_instance;
delete from settings;
insert into settings (name, value) values
  ('report_dir', '$store/'), ('process_demand_reports', '1'), ('process_scheduled_reports', '1'),
  ('concurrent_demand_reports', '1'), ('concurrent_scheduled_reports', '1'),
  ('max_parallel_reports', '$((n > 0 ? n : 1))'),
  ('max_report_size', '1099511627776'), ('max_temp_size', '1099511627776'), ('ip_type', '3');
EOF
  rm -f "$work/logs/kxreporter_"*.log
  (
    cd "$work/work" || exit 127
    export TZ=UTC KX_PATH="$work" SNMPCONFPATH="$work/snmp" SNMP_PERSISTENT_DIR="$work/snmp/persist"
    export KX_EMAIL_RECORD="$work/mail.txt"
    exec "$build/bin/kxreporter" >"$work/kxreporter.stdout" 2>"$work/kxreporter.stderr"
  ) &
  daemon_pid=$!
  bench_wait_daemon
  local cpu0 table jobs perf_pid=
  if [ "$profile" = 1 ]; then
    perf record -F 499 -g -q -o "${store/store-/perf-}.data" -p "$daemon_pid" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  cpu0=$(cpu_of "$daemon_pid")
  if [ "$n" = 0 ]; then
    table=demand_reports jobs=1
    sql -e "insert into demand_reports (name, login, definition, next_run_time)
      values ('batch bench', 'bench', '$definition', now() - interval 1 second)" || fail "queueing the job"
  else
    table=scheduled_reports jobs=$n values=
    # Due a minute ago and more (the main loop's margin); weekly on Mondays.
    for ((i = 1; i <= n; i++)); do
      values+="${values:+,}($i, 'batch bench $i', 'bench', '$scheduled', from_unixtime($monday), 37)"
    done
    sql -e "insert into scheduled_reports (report_id, name, login, definition, next_run_time, run_interval)
      values $values" || fail "queueing the batch"
  fi
  local deadline=$(( $(date +%s) + timeout )) finished bad
  while :; do
    finished=$(sql -e "select count(*) from $table where status like 'Processed Ok%'") || fail "polling"
    bad=$(sql -e "select count(*) from $table where error_flag=2") || fail "polling"
    [ "$finished" = "$jobs" ] && break
    [ "$bad" = 0 ] || fail "$(sql -e "select status from $table where error_flag=2 limit 1")"
    kill -0 "$daemon_pid" 2>/dev/null || fail "kxreporter exited"
    [ "$(date +%s)" -lt "$deadline" ] || fail "not done after $timeout s"
    sleep 0.05
  done
  run_cpu=$(awk -v a="$cpu0" -v b="$(cpu_of "$daemon_pid")" 'BEGIN { printf "%.3f", b - a }')
  run_hwm=$(hwm_of "$daemon_pid")
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid" 2>/dev/null; wait "$perf_pid" 2>/dev/null; fi
  stop_daemon
  [ "$keep" = 1 ] || rm -rf "$store"
}

# --- 4. The runs -----------------------------------------------------------------
say "runs (CPU of the daemon from the queueing to the last \"Processed Ok\"; per report; x the demand job's)"
printf '  %-5s %-6s %-8s %10s %12s %8s %12s\n' round build kind "CPU s" "CPU/report" "x demand" "peak MiB"
declare -A demand_cpu
for ((round = 1; round <= rounds; round++)); do
  for b in "${!builds[@]}"; do
    for n in 0 $sizes; do
      kind=$([ "$n" = 0 ] && echo demand || echo "batch$n")
      run_one "${builds[$b]}" "$work/store-$b-$kind-$round" "$n"
      per=$(awk -v c="$run_cpu" -v n="$((n > 0 ? n : 1))" 'BEGIN { printf "%.3f", c / n }')
      [ "$n" = 0 ] && demand_cpu[$b]=$per
      printf '  %-5s %-6s %-8s %10s %12s %8s %12s\n' "$round" "$b" "$kind" "$run_cpu" "$per" \
        "$(awk -v p="$per" -v d="${demand_cpu[$b]}" 'BEGIN { printf "%.2f", (d > 0 ? p / d : 0) }')" \
        "$(awk -v k="$run_hwm" 'BEGIN { printf "%.1f", k / 1024 }')"
    done
  done
done
say "builds: $(for b in "${!builds[@]}"; do printf '%s=%s ' "$b" "${builds[$b]}"; done)"
exit 0
