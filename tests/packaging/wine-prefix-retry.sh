#!/bin/sh
# A Wine start that fails while a prefix is made is said, with its output,
# and the prefix made afresh: a stand-in wineboot fails the first start; the
# prefix must come out ready, the failure said.
#   wine-prefix-retry.sh <wine-prefix.sh> <scratch dir>
set -eu
script=$1 work=$2
rm -rf "$work"
mkdir -p "$work/bin"
real=$(command -v wineboot)
cat >"$work/bin/wineboot" <<EOF
#!/bin/sh
if [ ! -f "$work/failed" ]; then
    : >"$work/failed"
    echo "stand-in: cannot start" >&2
    exit 1
fi
exec "$real" "\$@"
EOF
chmod +x "$work/bin/wineboot"
status=0
PATH="$work/bin:$PATH" "$script" "$work/prefix" 2>"$work/err" || status=$?
cat "$work/err" >&2
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "wine-prefix.sh ended with status $status"
grep -q "'wineboot --init' failed with status 1" "$work/err" || fail "the failed step was not said"
grep -q "stand-in: cannot start" "$work/err" || fail "the failed step's output was not shown"
grep -q "afresh (attempt 2 of 3)" "$work/err" || fail "the second attempt was not said"
[ -f "$work/prefix/.ready" ] && [ -f "$work/prefix/wine-env.exe" ] || fail "the prefix is not ready"
rm -rf "$work"
echo "PASS: the prefix was made on the second attempt, the failure said"
