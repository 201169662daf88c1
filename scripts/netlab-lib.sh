# shellcheck shell=bash
# shellcheck disable=SC2034  # NL_SERVER4/6 and SERVER_PID are read by scripts/netlab
# A small network of namespaces for fault tests, sourced by scripts/netlab.
#
#   bridge namespace  NL_BR: bridge br0, one port per host (b<host>), the nftables
#                     table "bridge netlab" that drops per link, and the
#                     vde_switch/wirefilter pairs that delay a link
#   server namespace  NL_NS[srv]: eth0 10.77.0.1/24 and fd77::1/64
#   agent namespaces  NL_NS[aI]:  eth0 10.77.0.(10+I)/24 and fd77::(10+I)/64
#                     (IPv6 only when asked)
#
# Only addresses inside these namespaces are ever used; nothing of the machine's
# own network or /etc changes (a host that needs its own hosts file gets it
# bind-mounted in a mount namespace of its own). netlab_down removes everything
# netlab_up made, and runs from the EXIT trap the caller sets.
# Needs scripts/demo-lib.sh and scripts/agents-lib.sh first.

NL_NET4="10.77.0"
NL_NET6="fd77:"
NL_SERVER4="$NL_NET4.1"
NL_SERVER6="fd77::1"
NL_TCP_PORT=7000
NL_HTTP_PORT=7080
NL_TAG="nl$$"
NL_BR="$NL_TAG-br"
NL_NAMESPACES=()
NL_GROUPS=() # process groups of the wirefilter pipelines
declare -A NL_NS=()

# netlab_skip_reason: prints why namespaces cannot be made here; fails when they can.
netlab_skip_reason() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root"
    return 0
  fi
  local tool
  for tool in ip nft unshare vde_switch wirefilter; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is missing (scripts/setup installs it)"
      return 0
    fi
  done
  if ! ip netns add "$NL_TAG-probe" 2>/dev/null; then
    echo "network namespaces cannot be made"
    return 0
  fi
  ip netns del "$NL_TAG-probe"
  return 1
}

nl_ns_add() {
  ip netns add "$1"
  NL_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

# nl_host_up NAME INDEX V4(1/0): a host namespace on the bridge.
nl_host_up() {
  local name="$1" index="$2" v4="$3" ns="$NL_TAG-$1"
  nl_ns_add "$ns"
  NL_NS[$name]="$ns"
  ip -n "$NL_BR" link add "b$name" type veth peer name eth0 netns "$ns"
  ip -n "$NL_BR" link set "b$name" master br0 up
  if [ "$v4" = 1 ]; then
    ip -n "$ns" addr add "$NL_NET4.$index/24" dev eth0
  fi
  ip -n "$ns" addr add "${NL_NET6}:$index/64" dev eth0 nodad
  ip -n "$ns" link set eth0 up
}

# netlab_up AGENTS [V6ONLY]: the bridge, the server and AGENTS agent namespaces
# (a1..aN); V6ONLY=1 gives the agents IPv6 addresses only.
netlab_up() {
  local agents="$1" v6only="${2:-0}" i
  nl_ns_add "$NL_BR"
  ip -n "$NL_BR" link add br0 type bridge
  ip -n "$NL_BR" link set br0 up
  nl_host_up srv 1 1
  for ((i = 1; i <= agents; i++)); do
    nl_host_up "a$i" $((10 + i)) $((v6only ? 0 : 1))
  done
  ip netns exec "$NL_BR" nft -f - <<'EOF'
table bridge netlab {
  chain forward { type filter hook forward priority 0; policy accept; }
}
EOF
  for ((i = 1; i <= agents; i++)); do
    ip netns exec "$NL_BR" nft add chain bridge netlab "link_a$i"
    ip netns exec "$NL_BR" nft add rule bridge netlab forward iifname "ba$i" jump "link_a$i"
    ip netns exec "$NL_BR" nft add rule bridge netlab forward oifname "ba$i" jump "link_a$i"
  done
}

# netlab_down: stops what was started, ends the delay pipelines and removes the
# namespaces (their links, taps and bridges go with them).
netlab_down() {
  local group ns
  stop_all
  for group in "${NL_GROUPS[@]}"; do
    kill -TERM -- "-$group" 2>/dev/null || true
  done
  for ns in "${NL_NAMESPACES[@]}"; do
    ip netns pids "$ns" 2>/dev/null | while read -r pid; do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null || true
  done
  NL_NAMESPACES=()
}

# Faults on one agent's link, both ways, in the bridge: the hosts see nothing
# but packets that do not come.
netlab_partition() { ip netns exec "$NL_BR" nft add rule bridge netlab "link_$1" drop; }
netlab_loss() { # HOST PERCENT
  ip netns exec "$NL_BR" nft add rule bridge netlab "link_$1" numgen random mod 100 "<" "$2" drop
}
netlab_heal() { ip netns exec "$NL_BR" nft flush chain bridge netlab "link_$1"; }

# netlab_delay HOST MS JITTER_MS: the link goes through a hub and a wirefilter
# that delays each direction by MS +- JITTER_MS.
netlab_delay() {
  local host="$1" ms="$2" jitter="$3" dir="$NL_WORK/vde-$1"
  mkdir -p "$dir"
  ip -n "$NL_BR" tuntap add "ta$host" mode tap
  ip -n "$NL_BR" tuntap add "tb$host" mode tap
  ip -n "$NL_BR" link add "br$host" type bridge
  ip -n "$NL_BR" link set "b$host" nomaster
  ip -n "$NL_BR" link set "b$host" master "br$host"
  ip -n "$NL_BR" link set "ta$host" master "br$host"
  ip -n "$NL_BR" link set "tb$host" master br0
  ip -n "$NL_BR" link set "br$host" up
  ip -n "$NL_BR" link set "ta$host" up
  ip -n "$NL_BR" link set "tb$host" up
  ip netns exec "$NL_BR" vde_switch --daemon --hub --tap "ta$host" --sock "$dir/sw" \
    --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1
  # The daemon writes its pid file after it has forked.
  if ! wait_for 10 "the hub of $host" test -s "$dir/switch.pid" >/dev/null; then
    cat "$dir/switch.log" >&2
    return 1
  fi
  NL_GROUPS+=("$(cat "$dir/switch.pid")")
  # shellcheck disable=SC2016  # expanded by the inner shell
  ip netns exec "$NL_BR" setsid -f sh -c 'echo $$ >"$1/filter.pid"; sleep infinity |
    wirefilter -v "$1/sw:tap://tb$2" -d "$3+$4"' netlab "$dir" "$host" "$ms" "$jitter" \
    </dev/null >"$dir/filter.log" 2>&1
  wait_for 10 "the wirefilter of $host" test -s "$dir/filter.pid" >/dev/null
  NL_GROUPS+=("$(cat "$dir/filter.pid")")
}

# netlab_server DIR ARGS...: tarvo-refserver in the server namespace, on both
# of its addresses; sets SERVER_PID.
netlab_server() {
  local dir="$1"
  shift
  mkdir -p "$dir"
  rm -f "$dir/ports.json"
  start_bg tarvo-refserver "$dir.out" "$dir.err" ip netns exec "${NL_NS[srv]}" \
    "$BIN/tarvo-refserver" --dir "$dir" --listen :: --tcp-port "$NL_TCP_PORT" \
    --http-port "$NL_HTTP_PORT" "$@"
  SERVER_PID=$LAST_PID
  if ! wait_for 30 "the server's ports.json" ports_field "$dir/ports.json" tcp_port >/dev/null; then
    tail -n 5 "$dir.err" >&2
    return 1
  fi
}

# netlab_agent HOST ROOT DOMAIN [HOSTS_FILE] (SERVER_DIR: the server's directory): tarvo-host in the agent's
# namespace against DOMAIN; with HOSTS_FILE, in a mount namespace of its own
# whose /etc/hosts is that file (and whose resolver has no server to ask).
netlab_agent() {
  local host="$1" root="$2" domain="$3" hosts="${4:-}" app
  # shellcheck disable=SC2153  # SERVER_DIR is the caller's
  lay_out_agent "$root" "$host" "$NL_TCP_PORT" "$SERVER_DIR/server_public.pem" 50
  app="$root/client/app"
  sed -i "s/^t_srv_domain=.*/t_srv_domain=$domain/" "$app/conf/network_config"
  local vendor
  for vendor in huawei aws azure tencent volcengine google; do
    echo "meta_host_$vendor=127.0.0.1:9" >>"$app/conf/network_config"
  done
  if [ -z "$hosts" ]; then
    start_bg "tarvo-host $host" "$root/host.out" "$root/host.err" \
      ip netns exec "${NL_NS[$host]}" "$BIN/tarvo-host" --app-dir "$app" --log-level 4
  else
    : >"$root/resolv.conf"
    # shellcheck disable=SC2016  # expanded by the inner shell
    start_bg "tarvo-host $host" "$root/host.out" "$root/host.err" \
      ip netns exec "${NL_NS[$host]}" unshare -m sh -c \
      'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"' \
      netlab "$hosts" "$root/resolv.conf" "$BIN/tarvo-host" --app-dir "$app" --log-level 4
  fi
  AGENT_PID=$LAST_PID
}

# agent_state ROOT: "STATE | LAST_ERROR" from the status record.
agent_state() {
  { "$BIN/tarvo-ipc" --app-dir "$1/client/app" status --json --timeout 2 2>/dev/null || true; } |
    python3 -c '
import json, sys
try:
    s = json.load(sys.stdin)
except ValueError:
    print("no-answer"); sys.exit()
print(s.get("state", "?") + " | " + s.get("last_error", ""))' 2>/dev/null
}

# agent_at ROOT ADDRESS: logged in, with a session to ADDRESS.
agent_at() {
  "$BIN/tarvo-ipc" --app-dir "$1/client/app" status --json --timeout 2 2>/dev/null |
    python3 -c 'import json, sys; s = json.load(sys.stdin); sys.exit(0 if s.get("state") == "logged in" and s.get("address") == sys.argv[1] else 1)' "$2"
}

agent_logged_in() { "$BIN/tarvo-ipc" --app-dir "$1/client/app" status --timeout 2 >/dev/null 2>&1; }

# logins SERVER_DIR: the number of logins the server answered so far.
logins() { json_query "$1/received.jsonl" 'print(sum(1 for r in records if r.get("type") == "T_MSG_LOGIN"))'; }

# send_numbered ROOT N: one local message carrying the number N.
send_numbered() {
  "$BIN/tarvo-ipc" --app-dir "$1/client/app" send --name netlab --timeout 5 \
    --data "{\"type\":\"T_MSG_NETLAB\",\"n\":$2}" >/dev/null 2>&1
}

# arrived SERVER_DIR: "distinct duplicates" of the numbered messages received.
arrived() {
  json_query "$1/received.jsonl" '
import re
seen = {}
for r in records:
    if r.get("type") == "T_MSG_NETLAB":
        m = re.search(r"\"n\":(\d+)", str(r.get("payload", "")))
        if m:
            seen[int(m.group(1))] = seen.get(int(m.group(1)), 0) + 1
print(len(seen), sum(v - 1 for v in seen.values()))'
}

# missing SERVER_DIR FIRST LAST: the numbers in FIRST..LAST that never arrived.
missing() {
  json_query "$1/received.jsonl" '
import re
seen = set()
for r in records:
    m = re.search(r"\"n\":(\d+)", str(r.get("payload", ""))) if r.get("type") == "T_MSG_NETLAB" else None
    if m:
        seen.add(int(m.group(1)))
print(" ".join(str(n) for n in range(int(args[0]), int(args[1]) + 1) if n not in seen))' "$2" "$3"
}

# end_reason ROOT: how the agent's last lost session ended, from its log.
end_reason() {
  grep -E "lost: |there is no tcp heartbeat" "$1/client/app/log/network.log" 2>/dev/null | tail -n 1 |
    sed -E 's/^[^]]*\] //'
}

# received_between SERVER_DIR FROM_MS TO_MS: messages the server received then.
received_between() {
  json_query "$1/received.jsonl" 'print(sum(1 for r in records if int(args[0]) <= r.get("time", 0) <= int(args[1])))' "$2" "$3"
}
