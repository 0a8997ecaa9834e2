#!/bin/sh
# Builds the non-UTF-8 locales the command-line tests run under into a
# private folder (used through LOCPATH), so nothing on the system changes.
#   usage: make-locales.sh <folder>
# Without localedef it only says so; the tests that need a locale then skip.
set -u
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
if ! command -v localedef >/dev/null 2>&1; then
    echo "localedef is missing (Debian package locales): locale tests will be skipped" | tee "$dir/SKIPPED"
    exit 0
fi
status=0
for locale in zh_CN:GBK en_US:ISO-8859-1; do
    source=${locale%%:*} charmap=${locale#*:}
    # -c: the stock sources give warnings that are no errors here.
    localedef -c -i "$source" -f "$charmap" "$dir/$source.$charmap" 2>"$dir/$source.$charmap.log"
    if [ ! -f "$dir/$source.$charmap/LC_CTYPE" ]; then
        echo "localedef could not build $source.$charmap:" >&2
        cat "$dir/$source.$charmap.log" >&2
        status=1
    fi
done
exit $status
