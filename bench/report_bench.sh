#!/usr/bin/env bash
# The report benchmark: N generated request records (bench/report_loggen_bench.cc)
# reported by the real kxreporter against a private MariaDB, as one demand
# job (users, then domains, with hits, denied and bytes). Prints the time
# from the job's claim to "Processed Ok", records per second, the daemon's
# peak memory, checks the users' table and every user's domain table
# against the generator's counts, and shows where the time goes: the
# engine's stages over the same logs, then the other bench/ drivers.
#
#   bash bench/report_bench.sh [options]
#     -n N            records (default 200000)
#     -s SEED         generator seed (default 1)
#     -f FORMAT       bin, txt or mixed (default mixed: binary and text files
#                     in turn; only text records carry byte counts)
#     -b BUILD        build folder (default build)
#     -w DIR          work folder, kept (default: a new /tmp/kxreportbench.XXXXXX,
#                     removed at the end unless -k); must hold no logs yet
#     -k              keep the work folder (logs, Squid copy, report store)
#     -t SECONDS      give up on the job after this long (default 3600)
#     -p THREADS      the daemon's report pool size (KX_REPORT_POOL_THREADS;
#                     default: the CPUs it may run on)
#     --setup-only    generate, set up and start the daemon, then stop
#                     (no job; checks the set-up steps)
#     --no-stages     skip the stage drivers
#     --sarg          also run SARG over the Squid copy (installed with
#     --goaccess      apt-get only when missing AND --install is given)
#     --install       allow apt-get install of sarg / goaccess (never in CI)
#
# Everything started here (database server, daemon) is stopped on exit,
# also on failure or interrupt. Exit status 0 only when the job ended
# "Processed Ok" and the totals matched.
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)

records=200000 seed=1 format=mixed build=build work='' keep=0 timeout=3600
setup_only=0 stages=1 run_sarg=0 run_goaccess=0 install=0 pool=''
while [ $# -gt 0 ]; do
  case "$1" in
    -n) records=$2; shift ;;
    -s) seed=$2; shift ;;
    -f) format=$2; shift ;;
    -b) build=$2; shift ;;
    -w) work=$2; shift ;;
    -k) keep=1 ;;
    -t) timeout=$2; shift ;;
    -p) pool=$2; shift ;;
    --setup-only) setup_only=1 ;;
    --no-stages) stages=0 ;;
    --sarg) run_sarg=1 ;;
    --goaccess) run_goaccess=1 ;;
    --install) install=1 ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "report_bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$build" in /*) ;; *) build="$src/$build" ;; esac
bin="$build/bin"
for p in kxreporter reportpeek report_loggen_bench; do
  if [ ! -x "$bin/$p" ]; then
    echo "report_bench: $bin/$p is missing (cmake --build $build --target $p)" >&2
    exit 2
  fi
done

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Messages, the work folder, the database, the daemon; everything started
# through them is stopped on exit.
bench_name=report_bench
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_work_folder kxreportbench

# --- 1. The logs ---------------------------------------------------------------------
say "generating $records records (seed $seed, format $format) in $work"
"$bin/report_loggen_bench" --out "$work" --records "$records" --seed "$seed" --format "$format" \
  | tee "$work/loggen.txt" || fail "the generator failed"
start=$(awk '$1 == "start" { print $2 }' "$work/loggen.txt")
end=$(awk '$1 == "end" { print $2 }' "$work/loggen.txt")

# --- 2. Install root, database, settings ----------------------------------------------
# The install root is the work folder: bin/ with the stand-in e-mail script,
# store/ for the reports, work/ as the daemon's working folder (so that
# ../logs is the log folder the generator filled; the daemon's own log
# files go there too, as on a real server).
mkdir -p "$work/bin" "$work/store" "$work/work" "$work/var/run" "$work/snmp/persist"
ln -sf "$src/scripts/standins/kxreporter_email.php" "$work/bin/kxreporter_email.php"

bench_start_db

sql <<EOF || fail "set-up statements"
insert into servers (id, ip) values (5, 'localhost');
insert into settings (name, value) values
  ('report_dir', '$work/store/'),
  ('process_demand_reports', '1'),
  ('concurrent_demand_reports', '1'),
  ('max_report_size', '1099511627776'),
  ('max_temp_size', '1099511627776'),
  ('ip_type', '3');
EOF

bench_snmp_conf

# --- 3. The daemon -------------------------------------------------------------------------
say "starting kxreporter"
(
  cd "$work/work" || exit 127
  export KX_PATH="$work" SNMPCONFPATH="$work/snmp" SNMP_PERSISTENT_DIR="$work/snmp/persist"
  export KX_EMAIL_RECORD="$work/mail.txt"
  if [ -n "$pool" ]; then export KX_REPORT_POOL_THREADS="$pool"; fi
  exec "$bin/kxreporter" >"$work/kxreporter.stdout" 2>"$work/kxreporter.stderr"
) &
daemon_pid=$!
bench_wait_daemon
hwm_idle=$(awk '/^VmHWM/ { print $2 }' "/proc/$daemon_pid/status")
echo "kxreporter pid $daemon_pid, peak memory before the job ${hwm_idle} KiB"
if [ "$setup_only" = 1 ]; then
  say "set-up checked (--setup-only): $(grep -c "SETTINGS:" "$work/logs/kxreporter_message.log" 2>/dev/null || true) settings lines logged"
  grep "SETTINGS: server ID\|SETTINGS: reports directory\|demand reports -" "$work/logs/kxreporter_message.log" || true
  exit 0
fi

# --- 4. The demand job ------------------------------------------------------------------
# The generator wrote the report to run over its period: users, then each
# user's domains, with hits (9), denied (11), input and output bytes (65,
# 66), ordered by hits.
definition=$(sed "s/'/''/g" "$work/definition.txt") || fail "no definition.txt"
bench_poll_start
job=$(sql -e "insert into demand_reports (name, login, definition, next_run_time)
  values ('report bench', 'bench', '$definition', now() - interval 1 second); select last_insert_id();") \
  || fail "inserting the job"
t_insert=$(now)
say "demand job $job queued"

t_claim='' t_done='' status='' flag=''
deadline=$(awk -v a="$t_insert" -v t="$timeout" 'BEGIN { printf "%d", a + t }')
while :; do
  poll "select error_flag, ifnull(status, '') from demand_reports where report_id=$job"
  row=$reply
  flag=${row%%$'\t'*}
  status=${row#*$'\t'}
  t=$(now)
  if [ -z "$t_claim" ] && [ "$flag" != 0 ]; then t_claim=$t; fi
  case "$status" in "Processed Ok"*) t_done=$t; break ;; esac
  if [ "$flag" = 2 ] || { [ "$flag" != 0 ] && [ -n "$status" ] && [ "${status#Started Processing}" = "$status" ]; }; then
    fail "the job ended: $status"
  fi
  kill -0 "$daemon_pid" 2>/dev/null || fail "kxreporter exited ($(tail -3 "$work/logs/kxreporter_error.log" 2>/dev/null))"
  if [ "${t%.*}" -ge "$deadline" ]; then
    fail "no \"Processed Ok\" after $timeout s (error_flag $flag, status '$status'; the daemon claims nothing until its report workers run)"
  fi
  sleep 0.003
done
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$daemon_pid/status")
# The claim was seen by polling; when the whole job fell between two polls
# the insert time stands in for it (at most one main-loop pass early).
claim_note=
if [ "$t_claim" = "$t_done" ]; then t_claim=$t_insert; claim_note=" (claim not seen: from the insert)"; fi
secs=$(elapsed "$t_claim" "$t_done")
inst=$(sql -e "select path, timestampdiff(second, started_at, finished_at), size from demand_report_instance where report_id=$job") \
  || fail "reading the instance"
root_path=$(cut -f1 <<<"$inst")
inst_secs=$(cut -f2 <<<"$inst")
inst_size=$(cut -f3 <<<"$inst")
say "job $job: $status"
awk -v n="$records" -v s="$secs" -v note="$claim_note" -v is="$inst_secs" -v h="$hwm" -v h0="$hwm_idle" -v sz="$inst_size" 'BEGIN {
  printf "  claim to \"Processed Ok\"  %.3f s%s\n", s, note
  printf "  records per second      %.0f  (%.2f Mrec/s)\n", (s > 0 ? n / s : 0), (s > 0 ? n / s / 1e6 : 0)
  printf "  instance started..finished %s s (whole seconds, the daemon'"'"'s own clock)\n", is
  printf "  report size             %s bytes\n", sz
  printf "  peak memory (VmHWM)     %d KiB (%d KiB before the job)\n", h, h0 }'

# --- 5. Totals check ------------------------------------------------------------------
"$bin/reportpeek" -j "${root_path}root" >"$work/root.json" || fail "reportpeek could not read ${root_path}root"
python3 - "$work/root.json" "$work/counts.json" "$bin/reportpeek" "$root_path" <<'EOF' || fail "the report's totals differ from the generator's counts"
import json, subprocess, sys
root = json.load(open(sys.argv[1]))
want = json.load(open(sys.argv[2]))
reportpeek, root_path = sys.argv[3], sys.argv[4]
if "error" in root:
    sys.exit("reportpeek: " + root["error"])
rows = {r["3"]: r for r in root["records"]}
col = {"hits": "9", "denied": "11", "input_bytes": "65", "output_bytes": "66"}
bad = 0
def problem(text):
    global bad
    bad += 1
    if bad <= 10: print("  " + text)
tot = {k: 0 for k in col}
dom_rows = dom_ok = 0
for user, c in want["users"].items():
    r = rows.get(user)
    if r is None:
        problem(f"missing user {user}"); continue
    for k, f in col.items():
        got = int(r.get(f, 0)); tot[k] += got
        if got != c[k]: problem(f"{user} {k}: report {got}, generated {c[k]}")
    # The user's domain table: one row per visited domain, the same sums.
    link = r.get("18", "")
    if not link:
        problem(f"{user}: no domain table"); continue
    sub = json.loads(subprocess.run([reportpeek, "-j", root_path + link], capture_output=True, text=True).stdout)
    if "error" in sub:
        problem(f"{user}: domain table {link}: {sub['error']}"); continue
    sums = dict(zip(sub["fields"], (int(v) for v in sub["sum"])))
    n = len(sub["records"]); dom_rows += n
    good = n == c["domains"]
    if not good: problem(f"{user}: {n} domain rows, generated {c['domains']} domains")
    for k, f in col.items():
        if sums.get(f, 0) != c[k]:
            good = False; problem(f"{user} domains' {k}: {sums.get(f, 0)}, generated {c[k]}")
    dom_ok += good
extra = set(rows) - set(want["users"])
if extra: problem(f"users in the report only: {sorted(extra)[:5]}")
print(f"  users {len(rows)} (generated {len(want['users'])}); hits {tot['hits']} (generated {want['records']}); "
      f"denied {tot['denied']} ({want['denied']}); input bytes {tot['input_bytes']} ({want['input_bytes']}); "
      f"output bytes {tot['output_bytes']} ({want['output_bytes']})")
print(f"  domain tables: {dom_ok} of {len(want['users'])} as generated ({dom_rows} rows)")
sys.exit(1 if bad else 0)
EOF
echo "  totals match the generator's counts"

# --- The goals ---------------------------------------------------------------------------
# The job's rate and memory against the goals of its kind: 3 million
# standard binary records at 8 M records/s; 10 million mixed at 6 M
# records/s in under 64 MiB.
threads=${pool:-$(nproc)}
awk -v n="$records" -v s="$secs" -v h="$hwm" -v f="$format" -v p="$threads" 'BEGIN {
  rate = s > 0 ? n / s / 1e6 : 0
  printf "  report pool threads     %s\n", p
  if (n == 3000000 && f == "bin")
    printf "  goal: at least 8 M records/s (3 M standard binary): %.2f M records/s, %s\n", rate, rate >= 8 ? "met" : "NOT met"
  if (n == 10000000 && f == "mixed") {
    printf "  goal: at least 6 M records/s (10 M mixed): %.2f M records/s, %s\n", rate, rate >= 6 ? "met" : "NOT met"
    printf "  goal: peak memory under 64 MiB: %.1f MiB, %s\n", h / 1024, h < 65536 ? "met" : "NOT met"
  } }'

# --- 6. Where the time goes ---------------------------------------------------------------
if [ "$stages" = 1 ]; then
  say "stages over these logs (the engine's steps in one process; rates of the $records input records)"
  "$bin/report_loggen_bench" --stages "$work" | tee "$work/stages.txt" || fail "the stage run failed"
  if [ -x "$bin/stage2_bench" ]; then
    say "level 0 and the second stage: one table after the other as before the pool (0), then on 1 and $threads pool threads"
    "$bin/stage2_bench" "$work" 3 0 1 "$threads" | tee -a "$work/stages.txt" || fail "the stage run failed"
  fi
  say "stage drivers on their own data"
  for d in reqlog_bench window_bench filter_bench group_bench sort_bench report_table_bench; do
    [ -x "$bin/$d" ] || { echo "  ($d not built)"; continue; }
    case "$d" in
      reqlog_bench) args=() ;;  # one million records of each format
      sort_bench) args=("$((records < 5000000 ? records : 5000000))") ;;
      *) args=("$records") ;;
    esac
    echo "-- $d ${args[*]+"${args[*]}"}"
    "$bin/$d" ${args[@]+"${args[@]}"} 2>&1 | grep -E 'rec/s|records/s|rows/s|peak|failed|refused' | sed 's/^ */  /'
  done | tee -a "$work/stages.txt"
fi

# --- 7. Other reporters on the Squid copy ---------------------------------------------
need_tool() {  # name package
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$install" = 1 ]; then
    say "installing $2 (Debian package)"
    if [ "$(id -u)" -eq 0 ]; then apt-get install -y "$2" >/dev/null; else sudo apt-get install -y "$2" >/dev/null; fi
    command -v "$1" >/dev/null 2>&1 && return 0
  fi
  echo "  $1 is not installed (add --install to install the $2 package)"
  return 1
}
timed() {  # label command...: wall seconds and peak memory of the command
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >"$work/$1.out" 2>&1
  local rc=$?
  t1=$(now)
  local s
  s=$(elapsed "$t0" "$t1")
  timed_secs=$s
  awk -v l="$1" -v s="$s" -v n="$records" -v m="$(tail -1 "$work/time.txt")" -v rc="$rc" \
    'BEGIN { printf "  %-10s %8.2f s  %10.0f records/s  peak %s KiB  exit %s\n", l, s, n / s, m, rc }'
}
if [ "$run_sarg" = 1 ] && need_tool sarg sarg; then
  say "SARG over $work/squid/access.log"
  mkdir -p "$work/sarg"
  printf 'access_log %s\noutput_dir %s\nresolve_ip no\ndate_format e\noverwrite_report yes\n' \
    "$work/squid/access.log" "$work/sarg" >"$work/sarg.conf"
  timed sarg -f "$work/sarg.conf" -l "$work/squid/access.log" -o "$work/sarg" -d "$(date -u -d "@$start" +%d/%m/%Y)-$(date -u -d "@$end" +%d/%m/%Y)"
fi
if [ "$run_goaccess" = 1 ] && need_tool goaccess goaccess; then
  say "GoAccess over $work/squid/access.log"
  # The Squid native fields spelled out: GoAccess 1.7's predefined SQUID
  # format stumbles over these lines without a global configuration.
  timed goaccess "$work/squid/access.log" --no-global-config --log-format='%x.%^ %~%L %h %^/%s %b %m %U %e %^' \
    --date-format=%s --time-format=%s -o "$work/goaccess.html"
  awk -v g="$timed_secs" -v s="$secs" 'BEGIN {
    r = s > 0 ? g / s : 0
    printf "  kxreporter against GoAccess: %.1f times as fast (goal: at least 50), %s\n", r, r >= 50 ? "met" : "NOT met" }'
fi
exit 0
