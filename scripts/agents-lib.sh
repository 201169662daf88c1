# shellcheck shell=bash
# Helpers of scripts/fleet and scripts/soak: programs, installations laid out
# against a reference server on 127.0.0.1, and process figures. Sourced, not run;
# needs scripts/demo-lib.sh (start_bg, stop_pid, stop_all, wait_for) first.

# find_bin_dir DIR: DIR, or build/default/bin; checks the programs are there.
find_bin_dir() {
  local dir="${1:-build/default/bin}" program
  for program in tarvo-refserver tarvo-host tarvo-ipc libtarvoNetWork.so; do
    if [ ! -e "$dir/$program" ]; then
      echo "$dir/$program is missing; build first (cmake --build --preset default)" >&2
      return 1
    fi
  done
  (cd "$dir" && pwd)
}

# copy_bin_dir FROM TO: the programs copied, so a rebuild during a long run
# replaces none of them under the running processes.
copy_bin_dir() {
  mkdir -p "$2"
  cp "$1/tarvo-refserver" "$1/tarvo-host" "$1/tarvo-ipc" "$1"/lib*.so "$2/"
}

# ports_field FILE NAME: one port of a server's ports.json (fails while missing).
ports_field() {
  python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; assert v>0; print(v)' \
    "$1" "$2" 2>/dev/null
}

# start_server DIR ARGS...: starts tarvo-refserver on DIR (on the ports of its last
# run when it had one) and waits for ports.json; sets SERVER_PID and TCP_PORT.
start_server() {
  local dir="$1" last=()
  shift
  mkdir -p "$dir"
  # The ports of the last run, given explicitly (options given after them win),
  # so ports.json can be removed and its new version awaited.
  if [ -f "$dir/ports.json" ]; then
    last=(--tcp-port "$(ports_field "$dir/ports.json" tcp_port)"
      --http-port "$(ports_field "$dir/ports.json" http_port)")
  fi
  rm -f "$dir/ports.json"
  start_bg tarvo-refserver "$dir.out" "$dir.err" "$BIN/tarvo-refserver" --dir "$dir" "${last[@]}" "$@"
  SERVER_PID=$LAST_PID
  if ! wait_for 30 "the server's ports.json" ports_field "$dir/ports.json" tcp_port >/dev/null; then
    echo "the server did not start:" >&2
    tail -n 5 "$dir.err" >&2
    return 1
  fi
  TCP_PORT="$(ports_field "$dir/ports.json" tcp_port)"
}

# lay_out_agent ROOT NAME PORT KEY LOOP_MS: one installation under ROOT
# (ROOT/client/app with ROOT/globalcfg and ROOT/tarvo_update beside it).
lay_out_agent() {
  local root="$1" name="$2" port="$3" key="$4" loop="${5:-50}"
  mkdir -p "$root/client/app/conf" "$root/globalcfg" "$root/tarvo_update"
  cat >"$root/client/app/conf/network_config" <<EOF
t_srv_domain=127.0.0.1
t_srv_port=$port
network_loop_time=$loop
verify_uuid=0
new_mode=0
server_public_key=$key
EOF
  printf 'machine_name=%s\n' "$name" >"$root/client/app/conf/agent_config"
}

# start_agent ROOT [LOG_LEVEL]: tarvo-host on ROOT/client/app; sets LAST_PID.
start_agent() {
  local root="$1" level="${2:-3}"
  start_bg tarvo-host "$root/host.out" "$root/host.err" \
    "$BIN/tarvo-host" --app-dir "$root/client/app" --log-level "$level"
}

# proc_figures PID...: "rss_kb cpu_ticks fds threads" summed over the processes.
proc_figures() {
  python3 - "$@" <<'EOF'
import os, sys
rss = ticks = fds = threads = 0
for pid in sys.argv[1:]:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads += int(line.split()[1])
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        fds += len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        pass
print(rss, ticks, fds, threads)
EOF
}

# start_haproxy DIR BACKEND_PORT: haproxy in TCP mode on a free port of 127.0.0.1,
# with a certificate for 127.0.0.1 issued by DIR/ca.crt (made here), in front of
# 127.0.0.1:BACKEND_PORT; sets HAPROXY_PORT and HAPROXY_PID.
start_haproxy() {
  local dir="$1" backend="$2"
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=fleet CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.crt" 2>/dev/null
  cat "$dir/server.crt" "$dir/server.key" >"$dir/server.pem"
  HAPROXY_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/haproxy.cfg" <<EOF
global
    log stderr format raw local0 notice
    maxconn 4000
    ssl-default-bind-options ssl-min-ver TLSv1.2
defaults
    log global
    mode tcp
    timeout connect 5s
    timeout client 10m
    timeout server 10m
frontend tarvo
    bind 127.0.0.1:$HAPROXY_PORT ssl crt $dir/server.pem
    default_backend refserver
backend refserver
    server ref 127.0.0.1:$backend
EOF
  start_bg haproxy "$dir/out.log" "$dir/err.log" /usr/sbin/haproxy -db -f "$dir/haproxy.cfg"
  HAPROXY_PID=$LAST_PID
  wait_for 15 "haproxy's port" python3 -c \
    "import socket; socket.create_connection(('127.0.0.1', $HAPROXY_PORT), 1)" >/dev/null
}
