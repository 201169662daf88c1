#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary root and runs the host
# from there against tarvo-refserver on 127.0.0.1 to a login. Checks the layout,
# the unit (systemd-analyze verify, where available) and lintian (where
# installed: it is not in scripts/setup, being large).
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
bin=$build/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-package-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/tarvo-agent_*.deb)
dpkg-deb -x "$deb" "$work/root"
app=$work/root/opt/tarvo/agent/bin

for f in tarvo-host tarvo-ipc tarvo-netcheck tarvo-refserver libtarvoNetWork.so libolm.so \
         libtarvohost.so conf/network_config.sample conf/agent_config.sample; do
    [ -e "$app/$f" ] || fail "missing /opt/tarvo/agent/bin/$f"
done
for program in tarvo-ipc tarvo-netcheck; do
    [ "$(readlink "$work/root/usr/bin/$program")" = "/opt/tarvo/agent/bin/$program" ] ||
        fail "/usr/bin/$program is not a link to /opt/tarvo/agent/bin/$program"
done
for program in tarvo-host tarvo-ipc tarvo-netcheck tarvo-refserver; do
    [ "$("$app/$program" --version)" = "$program $(dpkg-deb -f "$deb" Version)" ] ||
        fail "$program --version: $("$app/$program" --version 2>&1)"
done
# libcurl is loaded at run time, invisible to dpkg-shlibdeps: it must be named.
depends=$(dpkg-deb -f "$deb" Depends)
grep -qE '(^|, )libcurl4( |,|$)' <<<"$depends" || fail "Depends lacks libcurl4: $depends"
for script in postinst prerm postrm; do
    dpkg-deb -I "$deb" "$script" > /dev/null 2>&1 || fail "the package has no $script"
done
for d in globalcfg tarvo_update; do
    [ -d "$work/root/opt/tarvo/$d" ] || fail "missing /opt/tarvo/$d"
done
unit=$work/root/lib/systemd/system/tarvo-agent.service
[ -f "$unit" ] || fail "missing the systemd unit"
for line in "User=root" "NoNewPrivileges=yes" "ProtectSystem=strict" "ReadWritePaths=/opt/tarvo" \
            "PrivateTmp=yes" "Restart=on-failure" "TimeoutStopSec=10" \
            "ExecStart=/opt/tarvo/agent/bin/tarvo-host --app-dir /opt/tarvo/agent/bin"; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# The programs find the package's libraries, not the build's.
# (ldd's output is taken whole first: grep -q leaving a pipe early would kill ldd with
# SIGPIPE, which pipefail reports as a failure.)
libraries=$(ldd "$app/tarvo-host")
grep -qF "libolm.so => $app/libolm.so" <<<"$libraries" || fail "tarvo-host does not load $app/libolm.so"

if command -v systemd-analyze > /dev/null; then
    # verify wants ExecStart to exist: check a copy pointing into the unpacked root.
    sed "s|/opt/tarvo/agent/bin/|$app/|" "$unit" > "$work/tarvo-agent.service"
    out=$(systemd-analyze verify "$work/tarvo-agent.service" 2>&1) || fail "systemd-analyze: $out"
    [ -z "$out" ] || fail "systemd-analyze: $out"
    # The sandbox's exposure (10 is none at all) stays at 6.0 or below.
    exposure=$(systemd-analyze security --offline=yes "$work/tarvo-agent.service" 2>&1 |
        sed -n -E 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p')
    awk -v e="${exposure:-10}" 'BEGIN { exit !(e <= 6.0) }' || fail "the unit's exposure is ${exposure:-unknown}"
else
    echo "systemd-analyze not available: unit not verified"
fi
if command -v lintian > /dev/null; then
    out=$(lintian "$deb" 2>&1 | grep '^E:' || true)
    [ -z "$out" ] || fail "lintian: $out"
    # Built with Debian's hardening flags (optimised builds without a sanitizer).
    if [ "${TARVO_PACKAGE_HARDENED:-1}" = 1 ]; then
        out=$(lintian -I "$deb" 2>&1 | grep -E 'hardening-no-(bindnow|fortify-functions)' || true)
        [ -z "$out" ] || fail "lintian: $out"
    else
        echo "not a hardened build: hardening not checked"
    fi
else
    echo "lintian not installed: package not linted"
fi

# The unpacked host against the reference server, to a login.
"$bin/tarvo-refserver" --dir "$work/server" > "$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/server/ports.json" ] && break; sleep 0.05; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["tcp_port"])' "$work/server/ports.json")
sed -e "s|^t_srv_domain=.*|t_srv_domain=127.0.0.1|" -e "s|^t_srv_port=.*|t_srv_port=$port|" \
    -e "s|^server_public_key=.*|server_public_key=$work/server/server_public.pem|" \
    "$app/conf/network_config.sample" > "$app/conf/network_config"
"$app/tarvo-host" --app-dir "$app" > "$work/host.log" 2>&1 &
pids+=($!)
# Run through a link, as from /usr/bin, without --app-dir: the programs take
# the installation they belong to.
mkdir "$work/usr-bin"
ln -s "$app/tarvo-ipc" "$app/tarvo-netcheck" "$work/usr-bin/"
for _ in $(seq 200); do
    "$work/usr-bin/tarvo-ipc" status > "$work/status" 2>&1 && break
    sleep 0.1
done
grep -qx "state: logged in" "$work/status" || { cat "$work/status" "$app/log/network.log"; fail "no login"; }
grep -q "logged in to 127.0.0.1:$port (127.0.0.1)" "$app/log/network.log" || fail "no login line"
"$work/usr-bin/tarvo-netcheck" > "$work/netcheck" 2>&1 || { cat "$work/netcheck"; fail "tarvo-netcheck"; }
echo "package ok: $(basename "$deb")"
