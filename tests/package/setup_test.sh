#!/usr/bin/env bash
# scripts/setup run by a user who is not root, on a machine without sudo and
# with packages missing, says so in one line and fails; scripts/demo reports
# that as a set-up failure, not as a failed build. The machine is faked with a
# PATH holding only the tools the scripts use, an `id` saying uid 1000 and a
# `dpkg-query` that knows no package; nothing is installed or built.
#   setup_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-setup-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

fake=$work/path
mkdir "$fake"
for tool in bash env grep dirname sed cat mkdir printf; do
    ln -s "$(command -v "$tool")" "$fake/$tool"
done
printf '#!/bin/sh\necho 1000\n' > "$fake/id"
printf '#!/bin/sh\nexit 1\n' > "$fake/dpkg-query"
chmod +x "$fake/id" "$fake/dpkg-query"

rc=0
PATH=$fake "$source_dir/scripts/setup" > "$work/setup.out" 2> "$work/setup.err" || rc=$?
[ "$rc" -ne 0 ] || fail "setup succeeded without root and without sudo"
[ "$(wc -l < "$work/setup.err")" -eq 1 ] || fail "setup said more than one line: $(cat "$work/setup.err")"
grep -q "run as root or install sudo" "$work/setup.err" || fail "setup: $(cat "$work/setup.err")"
[ ! -s "$work/setup.out" ] || fail "setup wrote to standard output: $(cat "$work/setup.out")"

rc=0
PATH=$fake "$source_dir/scripts/demo" > "$work/demo.out" 2> "$work/demo.err" || rc=$?
[ "$rc" -ne 0 ] || fail "the demo succeeded without its set-up"
grep -q "run as root or install sudo" "$work/demo.err" || fail "demo: $(cat "$work/demo.err")"
grep -q "demo: the set-up failed" "$work/demo.err" || fail "demo: $(cat "$work/demo.err")"
! grep -q "build failed" "$work/demo.err" || fail "the demo blames the build: $(cat "$work/demo.err")"
echo "setup ok"
