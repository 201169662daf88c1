# shellcheck shell=bash
# shellcheck disable=SC2034  # STOP_RC and LAST_PID are read by scripts/demo
# Helpers of scripts/demo: started processes, bounded waits, step results and
# the JSON views. Sourced, not run.

DEMO_PIDS=()        # every process the demo started, stopped by PID on exit
DEMO_STEPS=()       # "ok|what" or "FAILED|what: why", in step order

# say TEXT: one line of the story.
say() { printf '%s\n' "$*"; }
detail() { printf '      %s\n' "$*"; }

step() {
  DEMO_STEP_NO=$((${DEMO_STEP_NO:-0} + 1))
  printf '\n[%d/%d] %s\n' "$DEMO_STEP_NO" "$DEMO_STEP_COUNT" "$*"
}

# pass WHAT / fail WHAT WHY: the step's result, kept for the summary.
pass() {
  DEMO_STEPS+=("ok|$1")
  detail "ok: $1"
}
fail() {
  DEMO_STEPS+=("FAILED|$1: $2")
  detail "FAILED: $1: $2"
}

# start_bg NAME OUT ERR CMD...: starts CMD in the background; sets LAST_PID.
start_bg() {
  local name="$1" out="$2" err="$3"
  shift 3
  "$@" </dev/null >"$out" 2>"$err" &
  LAST_PID=$!
  DEMO_PIDS+=("$LAST_PID")
  detail "started $name (pid $LAST_PID)"
}

# stop_pid PID [BOUND_S]: SIGTERM, then SIGKILL after the bound; sets STOP_RC to
# the exit status (or "killed").
stop_pid() {
  local pid="$1" bound="${2:-10}" i
  STOP_RC=""
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null && STOP_RC=0 || STOP_RC=$?
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < bound * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    STOP_RC="killed"
    return 0
  fi
  wait "$pid" 2>/dev/null && STOP_RC=0 || STOP_RC=$?
}

# stop_all: the exit path; SIGTERM to every started process that still runs,
# then SIGKILL to those left after 5 s.
stop_all() {
  local pid i alive
  for pid in "${DEMO_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for ((i = 0; i < 50; i++)); do
    alive=0
    for pid in "${DEMO_PIDS[@]}"; do
      kill -0 "$pid" 2>/dev/null && alive=1
    done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${DEMO_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# wait_for BOUND_S WHAT CMD...: runs CMD every 0.2 s until it succeeds or the
# bound passes; tells that it waits and how long it took.
wait_for() {
  local bound="$1" what="$2" start now
  shift 2
  start=$(date +%s)
  detail "waiting for $what (up to ${bound} s) ..."
  while true; do
    if "$@" >/dev/null 2>&1; then
      now=$(date +%s)
      detail "... seen after $((now - start)) s"
      return 0
    fi
    now=$(date +%s)
    if ((now - start >= bound)); then
      detail "... not seen within ${bound} s"
      return 1
    fi
    sleep 0.2
  done
}

# json_query FILE SCRIPT: runs a small Python view over a JSON-lines file.
# The script sees `records` (the parsed lines) and `args` (the remaining words).
json_query() {
  local file="$1" script="$2"
  shift 2
  python3 - "$file" "$@" <<EOF
import json, sys
records = []
try:
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
except OSError:
    pass
args = sys.argv[2:]
def short(text, limit=160):
    text = text if isinstance(text, str) else json.dumps(text)
    return text if len(text) <= limit else text[:limit] + " ... (%d chars)" % len(text)
$script
EOF
}

# received_has FILE TYPE [TEXT]: the server received a message of TYPE (whose
# payload contains TEXT).
received_has() {
  json_query "$1" '
want, part = args[0], (args[1] if len(args) > 1 else "")
sys.exit(0 if any(r.get("type") == want and part in str(r.get("payload", "")) for r in records) else 1)
' "$2" "${3:-}"
}

# show_received FILE TYPE [TEXT]: prints the first such message as the server
# decrypted it; a long object payload one member a line.
show_received() {
  json_query "$1" '
want, part = args[0], (args[1] if len(args) > 1 else "")
for r in records:
    if r.get("type") == want and part in str(r.get("payload", "")):
        payload = r.get("payload", "")
        obj = r.get("obj_id")
        print("      %-22s frame type %s, seq %s%s" % (want, r.get("frame_type"), r.get("seq"),
              (", obj_id " + obj) if obj else ""))
        try:
            doc = json.loads(payload)
        except ValueError:
            doc = None
        if isinstance(doc, dict) and len(payload) > 100:
            for key, value in doc.items():
                if key == "ck" and isinstance(value, str):
                    value = "<the client key sealed for the server: %d Base64 chars>" % len(value)
                print("      %-22s   %s: %s" % ("", key, short(value, 90)))
        else:
            print("      %-22s %s" % ("", short(payload)))
        break
' "$2" "${3:-}"
}

# event_has FILE EVENT [TEXT]: the server's events.jsonl holds EVENT (with TEXT in its detail).
event_has() {
  json_query "$1" '
want, part = args[0], (args[1] if len(args) > 1 else "")
sys.exit(0 if any(r.get("event") == want and part in str(r.get("detail", "")) for r in records) else 1)
' "$2" "${3:-}"
}

# heard_has FILE TYPE [DATA]: a listening client printed a message of TYPE (with DATA).
heard_has() {
  json_query "$1" '
want, data = args[0], (args[1] if len(args) > 1 else None)
sys.exit(0 if any(r.get("type") == want and (data is None or r.get("data") == data) for r in records) else 1)
' "$2" ${3+"$3"}
}

show_heard() {
  json_query "$1" '
want = args[0]
for r in records:
    if r.get("type") == want:
        print("      from %s: %s %s" % (r.get("sender"), want, short(r.get("data", ""))))
        break
' "$2"
}

# ports_value FILE KEY...: the first of the keys that ports.json holds as a number.
ports_value() {
  python3 - "$@" <<'EOF'
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(1)
for key in sys.argv[2:]:
    if isinstance(doc.get(key), int) and doc[key] > 0:
        print(doc[key])
        sys.exit(0)
sys.exit(1)
EOF
}

summary() {
  local entry failed=0
  printf '\nSummary\n'
  for entry in "${DEMO_STEPS[@]}"; do
    printf '  %-7s %s\n' "${entry%%|*}" "${entry#*|}"
    [ "${entry%%|*}" = ok ] || failed=$((failed + 1))
  done
  if ((failed == 0)); then
    printf '\nEvery step was seen.\n'
    return 0
  fi
  printf '\n%d step(s) failed; the last log lines follow.\n' "$failed"
  return 1
}
