#!/bin/sh
# Creates a 64-bit Wine prefix in Windows 10 mode, with a CJK font linked
# behind the Windows UI fonts so Chinese text shows and no crash dialog:
#   wine-prefix.sh <prefix dir>
# Does nothing when the prefix is ready already (made by this same script);
# safe to call from parallel tests.
set -eu
mkdir -p "$(dirname "$1")"
prefix=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") # Wine wants it absolute
here=$(cd "$(dirname "$0")" && pwd)
# A prefix is ready when made by this version of the script: .ready holds the
# hash of its steps (without comments, so rewording one keeps the prefix).
version=$(grep -v '^[[:space:]]*#' "$here/wine-prefix.sh" | sha256sum | cut -c1-64)
is_ready() { [ -f "$prefix/.ready" ] && [ "$(cat "$prefix/.ready")" = "$version" ]; }
is_ready && [ ! "$here/wine-env.c" -nt "$prefix/wine-env.exe" ] && exit 0
exec 9>"$prefix.lock"
flock 9
# The launcher wine-run.sh starts test programs with (see wine-env.c).
build_launcher() {
    x86_64-w64-mingw32-gcc-posix -municode -O2 -o "$prefix/wine-env.exe.new" "$here/wine-env.c"
    mv "$prefix/wine-env.exe.new" "$prefix/wine-env.exe"
}
if is_ready; then
    [ "$here/wine-env.c" -nt "$prefix/wine-env.exe" ] && build_launcher
    exit 0
fi
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko: nothing of ours needs them, and their install would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
step_log=$(mktemp)
trap 'rm -f "$step_log"' EXIT

# Runs one step quietly, for 5 minutes at most (wineboot, when Wine cannot
# start, waits for ever); a step that fails is said, with its status and output.
quiet() {
    status=0
    timeout -k 10 300 "$@" >"$step_log" 2>&1 || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        printf "wine-prefix.sh: '%s' did not end within 5 minutes in %s:\n" "$*" "$prefix" >&2
        tail -n 20 "$step_log" | sed 's/^/  /' >&2
        return 1
    elif [ "$status" -ne 0 ]; then
        printf "wine-prefix.sh: '%s' failed with status %s in %s:\n" "$*" "$status" "$prefix" >&2
        tail -n 20 "$step_log" | sed 's/^/  /' >&2
        return 1
    fi
}

# Qt asks Windows for the fonts that hold CJK glyphs by their Windows names;
# Wine has none of them, so map them to a CJK font of the host (Debian's
# fonts-noto-cjk or fonts-wqy-microhei) and link it behind Tahoma and the
# MS Shell Dlg fonts too.
cjk_path= cjk_file= cjk_name=
# Noto's strokes stay dark at 8 points; WenQuanYi's come out grey under Wine.
for candidate in /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc:"Noto Sans CJK SC" \
                 /usr/share/fonts/truetype/wqy/wqy-microhei.ttc:"WenQuanYi Micro Hei"; do
    if [ -f "${candidate%%:*}" ]; then
        cjk_path=${candidate%%:*} cjk_name=${candidate#*:}
        cjk_file=$(basename "$cjk_path")
        break
    fi
done

# Makes the prefix from nothing; returns 1 after saying which step failed.
make_prefix() {
    # A server still running for an old prefix of this path (and its
    # programs) would serve the new one from the deleted files.
    if [ -d "$prefix" ]; then
        wineserver -k 2>/dev/null || true
        timeout 60 wineserver -w || true
    fi
    rm -rf "$prefix"
    quiet wineboot --init || return 1
    quiet wine winecfg -v win10 || return 1
    # Xvfb has no window manager: Wine draws the caption and frame itself, as Windows does.
    quiet wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f || return 1
    # A program that crashes ends at once, rather than waiting behind Wine's
    # crash dialog for a click that nobody on the Xvfb screen will give.
    quiet wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f || return 1

    # Debian's Wine 8 does not load its own fonts (Tahoma, Marlett for the
    # caption buttons; package fonts-wine) from its data folder, but it does
    # from the Windows fonts folder; the CJK font goes there too, so links by
    # file name find it.
    fonts=$prefix/drive_c/windows/Fonts
    mkdir -p "$fonts"
    for font in /usr/share/wine/fonts/*.ttf; do
        [ ! -f "$font" ] || ln -sf "$font" "$fonts/"
    done
    if [ -n "$cjk_name" ]; then
        ln -sf "$cjk_path" "$fonts/"
        reg=$prefix/fonts.reg
        {
            printf 'Windows Registry Editor Version 5.00\r\n\r\n'
            printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
            for font in SimSun NSimSun "Microsoft YaHei" "Microsoft YaHei UI" SimHei "MS Song" "宋体" "微软雅黑" "黑体"; do
                printf '"%s"="%s"\r\n' "$font" "$cjk_name"
            done
            printf '\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]\r\n'
            for font in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI" "Microsoft Sans Serif"; do
                printf '"%s"=hex(7):' "$font"
                printf '%s,%s' "$cjk_file" "$cjk_name" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 \
                    | tr -s ' \n' ',,' | sed 's/^,//; s/,$//' | tr -d '\n'
                printf ',00,00,00,00\r\n'
            done
        } | iconv -f UTF-8 -t UTF-16LE | { printf '\377\376'; cat; } > "$reg"
        quiet wine regedit /S "$(winepath -w "$reg")" || return 1
    fi
    quiet wineserver -w || return 1
}

# Wine now and then fails a start at once (seen: the first step of a new
# prefix, status 1 within a second, once in about a dozen runs); the prefix
# is made afresh, up to three times, each failure said above.
attempt=1
until make_prefix; do
    if [ "$attempt" -ge 3 ]; then
        echo "wine-prefix.sh: could not make the Wine prefix $prefix in $attempt attempts" >&2
        exit 1
    fi
    attempt=$((attempt + 1))
    echo "wine-prefix.sh: making $prefix afresh (attempt $attempt of 3)" >&2
    sleep 1
done
build_launcher
echo "$version" >"$prefix/.ready"
