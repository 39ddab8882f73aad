# shellcheck shell=bash disable=SC2154  # src, bench_name, keep, work: the caller's; the account: testdb_start's
# What the bench/ scripts share: their messages, the work folder, the
# private MariaDB, the daemon's start and stop, and the clean-up on exit.
#
# Source it once the options are read, with src (the source tree),
# bench_name (the script's name in messages), keep (1: keep the work
# folder) and work (the -w folder, or empty) set. Sourcing sets the traps:
# on exit, also on failure or interrupt, everything started through these
# functions is stopped and a work folder made here is removed unless keep
# is 1.

say() { printf '== %s\n' "$*"; }
fail() { echo "$bench_name: FAILED: $*" >&2; exit 1; }

daemon_pid=
made_work=0
db_started=0
work_prefix=

# Stops the daemon of daemon_pid if it still runs: TERM, then KILL when it
# has not ended within 10 s.
stop_daemon() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$daemon_pid" 2>/dev/null && kill -KILL "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  daemon_pid=
}

bench_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_daemon
  if [ "$db_started" = 1 ]; then testdb_stop; fi
  if [ "$made_work" = 1 ] && [ "$keep" = 0 ]; then
    case "$work" in "/tmp/$work_prefix".*) rm -rf "$work" ;; esac
  elif [ -n "$work" ]; then
    echo "$bench_name: work folder kept: $work" >&2
  fi
  exit "$rc"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# bench_work_folder PREFIX: work becomes the -w folder (made when missing,
# as an absolute path) or a new /tmp/PREFIX.XXXXXX.
bench_work_folder() {
  work_prefix=$1
  if [ -z "$work" ]; then
    work=$(mktemp -d "/tmp/$work_prefix.XXXXXX") || fail "mktemp"
    made_work=1
  else
    mkdir -p "$work" || fail "cannot create $work"
    work=$(cd "$work" && pwd)
  fi
}

# Starts the private MariaDB of scripts/testdb.sh, stopped again on exit.
bench_start_db() {
  say "starting the private MariaDB"
  # shellcheck source=scripts/testdb.sh
  source "$src/scripts/testdb.sh"
  testdb_start || fail "the database did not start"
  db_started=1
}

# sql [ARGS]: statements (stdin or -e) as the report account of the private
# MariaDB; rows tab-separated, no column names.
sql() { mariadb --no-defaults --socket="$MYSQL_UNIX_PORT" -u "$reportlogin" -p"$reportpassword" -N -B "$reportdb" "$@"; }

# One client for a job's polls (bench_poll_start, then poll STATEMENT: the
# first line of its answer in $reply): a new connection per poll costs
# more than the steps being timed, and would blur when they happen.
bench_poll_start() {
  coproc POLL { mariadb --no-defaults --socket="$MYSQL_UNIX_PORT" -u "$reportlogin" -p"$reportpassword" \
    -N -B --unbuffered "$reportdb" 2>&1; }
}
poll() {
  printf '%s;\n' "$1" >&"${POLL[1]}" || fail "the poll client ended"
  IFS= read -r -t 30 -u "${POLL[0]}" reply || fail "no answer from the poll client"
}

# Writes work/snmp/kxreporter-snmp.conf: the daemon's SNMP agent on a free
# loopback port of its own.
bench_snmp_conf() {
  local port
  port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null) \
    || port=$((20000 + RANDOM % 30000))
  printf 'agentaddress udp:127.0.0.1:%s\nrocommunity kxbench-ro 127.0.0.1\n' "$port" >"$work/snmp/kxreporter-snmp.conf"
}

# Waits up to 30 s for the daemon of daemon_pid to log "Starting Report
# Generator" in work/logs; fails with the end of its error output when it
# does not.
bench_wait_daemon() {
  local log="$work/logs/kxreporter_message.log"
  for _ in $(seq 1 300); do
    grep -q "Starting Report Generator" "$log" 2>/dev/null && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "Starting Report Generator" "$log" 2>/dev/null; then
    cat "$work/logs/kxreporter_error.log" "$work/kxreporter.stderr" 2>/dev/null | tail -20 >&2
    fail "kxreporter did not start"
  fi
}
