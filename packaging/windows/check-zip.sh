#!/usr/bin/env bash
# Checks the portable zip as a user would meet it: unpacks it into a fresh
# 64-bit Wine prefix (Windows 10), starts the program from there and waits
# for its window, takes a screenshot, closes the window and expects exit
# code 0. Every DLL the program loads must be Windows' own (Wine's builtins)
# or come from the unpacked folder, and every DLL in the folder must be loaded.
# Then, when given, the test program windows_zip_test (built with the Windows
# build) is copied into the unpacked folder and run there, in the same
# Chinese locale: Qt's own texts must come from the shipped translations.
# Needs a display (run it under xvfb-run).
#   check-zip.sh <zip> <work dir> [<windows_zip_test.exe> <cross Qt prefix>]
# Prints "window_ms=<time from start to the window on screen>" and leaves
# window.png and loaddll.log in the work dir.
set -euo pipefail
zip=$(readlink -f "$1") work=$2 zip_test=${3:+$(readlink -f "$3")} qt=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
: "${DISPLAY:?check-zip.sh needs a display (xvfb-run)}"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix
export WINEPREFIX=$prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix's Wine server and programs, from an interrupted check before
# this one or from this one, never outlive the check.
stop_wine() {
    [[ -d "$prefix" ]] || return 0
    wineserver -k 2>/dev/null || true
    wineserver -w
}
stop_wine
trap stop_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
rm -rf "$work"
mkdir -p "$work"
"$here/wine-prefix.sh" "$prefix"

unzip -q "$zip" -d "$prefix/drive_c"
name=$(basename "$zip" .zip)
folder=$prefix/drive_c/$name
for file in waybillgen.exe 使用说明.txt; do
    [[ -f "$folder/$file" ]] || { echo "no $name/$file in the zip (or its name is not marked UTF-8)" >&2; exit 1; }
done

unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM QT_QPA_PLATFORM_PLUGIN_PATH
# A Chinese Windows, as the program's users have (code page 936): Wine takes
# it from the locale it runs in, made here when the system lacks it.
chinese=(LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8)
if ! LC_ALL=zh_CN.UTF-8 locale charmap 2>/dev/null | grep -q UTF-8; then
    mkdir -p "$work/locales"
    localedef -i zh_CN -f UTF-8 "$work/locales/zh_CN.UTF-8" 2>/dev/null || [[ -d "$work/locales/zh_CN.UTF-8" ]]
    chinese+=(LOCPATH="$work/locales")
fi
# Started from C:\, as from a shortcut elsewhere: nothing is found through the working folder.
cd "$prefix/drive_c"
# Starts the program and waits for its window: a viewable top-level window
# of waybillgen.exe on screen. Sets pid, window and window_ms.
start_program() {
    start=$(date +%s%N)
    env "${chinese[@]}" WINEDEBUG=+loaddll,-all wine "C:\\$name\\waybillgen.exe" 2>"$work/loaddll.log" &
    pid=$!
    window=
    for _ in $(seq 1 600); do
        for id in $(xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*("waybillgen.exe".*/\1/p'); do
            if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' \
                && [[ $(xwininfo -id "$id" | sed -n 's/^ *Width: //p') -ge 300 ]]; then
                window=$id
                break 2
            fi
        done
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    window_ms=$(( ($(date +%s%N) - start) / 1000000 ))
}
start_program
# Wine now and then fails to start a program at all: then not even the
# program file was loaded. That is said, and the program started once more.
if [[ -z "$window" ]] && ! kill -0 "$pid" 2>/dev/null && ! grep -qi 'waybillgen\.exe' "$work/loaddll.log"; then
    status=0
    wait "$pid" || status=$?
    echo "Wine did not start waybillgen.exe (status $status, nothing loaded); starting it once more" >&2
    tail -n 10 "$work/loaddll.log" >&2
    start_program
fi
if [[ -z "$window" ]]; then
    echo "the program showed no window" >&2
    tail -n 30 "$work/loaddll.log" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
fi
# The screenshot once the window is painted: more than a few colours (an
# unpainted one has one) and the same in two looks a moment apart.
last= painted=
for _ in $(seq 1 100); do
    look=$(import -window "$window" -depth 8 rgb:- 2>/dev/null | md5sum)
    colours=$(import -window "$window" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null || echo 0)
    if (( colours > 4 )) && [[ "$look" == "$last" ]]; then
        painted=1
        break
    fi
    last=$look
    sleep 0.2
done
[[ -n "$painted" ]] || { echo "the window was not painted, or kept changing, for 20 s" >&2; exit 1; }
import -window root "$work/window.png"
xwininfo -id "$window" | sed -n 's/^xwininfo: Window id: //p' > "$work/window.txt"

# Closing the window (WM_CLOSE, as its close button) ends the program with 0.
wine taskkill /im waybillgen.exe >/dev/null 2>&1 || true
status=0
for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "the program did not end after its window was closed" >&2
    kill "$pid"
    exit 1
fi
wait "$pid" || status=$?
wineserver -w
[[ $status -eq 0 ]] || { echo "the program ended with exit code $status" >&2; exit 1; }

# What was loaded: Wine's builtins are Windows' own; native DLLs must come from the folder.
folder_win="c:\\$name\\"
loaded=$(sed -n 's/.*trace:loaddll:[a-z_]* Loaded L"\([^"]*\)" at [0-9A-Fa-f]*: native.*/\1/p' "$work/loaddll.log" \
    | sed 's/\\\\/\\/g' | tr 'A-Z' 'a-z' | sort -u)
bad=$(printf '%s\n' "$loaded" | grep -v -F "$folder_win" | grep -v '^$' || true)
if [[ -n "$bad" ]]; then
    echo "loaded from outside the unpacked folder:" >&2
    printf '%s\n' "$bad" | sed 's/^/  /' >&2
    exit 1
fi
shipped=$(cd "$folder" && find . -iname '*.dll' | sed 's|^\./||; s|/|\\|g' | tr 'A-Z' 'a-z' | sort)
used=$(printf '%s\n' "$loaded" | grep '\.dll$' | sed "s|^$(printf '%s' "$folder_win" | sed 's/\\/\\\\/g')||" | sort)
if [[ "$shipped" != "$used" ]]; then
    echo "the folder's DLLs and the DLLs loaded differ (< shipped, > loaded):" >&2
    diff <(printf '%s\n' "$shipped") <(printf '%s\n' "$used") >&2 || true
    exit 1
fi
echo "loaded from the folder: $(printf '%s\n' "$used" | tr '\n' ' ')"
echo "window_ms=$window_ms"

# Qt's own texts in Chinese, from the translations shipped in the folder: the
# test runs from there (so qt.conf beside it applies), taking the Qt DLLs the
# zip holds and only its test library from the cross Qt.
if [[ -n "$zip_test" ]]; then
    cp "$zip_test" "$folder/windows_zip_test.exe"
    # Its results go to a file: without a console QtTest would print them
    # to the debugger only.
    results=$work/zip_test.txt
    results_win=Z:$(printf '%s' "$results" | tr / '\\')
    run_zip_test() {
        status=0
        rm -f "$results"
        env "${chinese[@]}" WINEDEBUG=-all WINEPATH="Z:$(printf '%s' "$qt/bin" | tr / '\\')" \
            timeout -k 10 120 wine "C:\\$name\\windows_zip_test.exe" -o "$results_win,txt" \
            </dev/null >"$work/zip_test.log" 2>&1 || status=$?
        cat "$work/zip_test.log"
        [[ ! -f "$results" ]] || cat "$results"
    }
    run_zip_test
    # A test program that fails without a word was not started by Wine.
    if [[ $status -ne 0 && ! -s "$work/zip_test.log" && ! -f "$results" ]]; then
        echo "windows_zip_test ended with status $status without any output; running it once more" >&2
        run_zip_test
    fi
    rm -f "$folder/windows_zip_test.exe"
    [[ $status -eq 0 ]] || { echo "windows_zip_test failed in the unpacked folder (exit status $status)" >&2; exit 1; }
fi
