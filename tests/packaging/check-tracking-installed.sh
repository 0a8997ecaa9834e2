#!/bin/sh
# Installs the build tree into a scratch prefix and runs the tracking test
# from that tree's bin folder, next to the installed program.
#   usage: check-tracking-installed.sh <build dir> <test program> <work dir>
set -eu
. "$(dirname "$0")/layout.sh"
build=$1 test=$2 work=$3

rm -rf "$work"
mkdir -p "$work"
DESTDIR="$work/root" cmake --install "$build" --prefix /usr/local >"$work/install.log" || fail "cmake --install (see $work/install.log)"
bin="$work/root/usr/local/bin"
cp "$test" "$bin/"
exec "$bin/$(basename "$test")"
