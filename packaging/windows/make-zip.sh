#!/usr/bin/env bash
# Makes the portable zip of the Windows program:
#   make-zip.sh <waybillgen.exe> <cross Qt prefix> <version> <output.zip>
# The zip holds one folder, waybillgen-<version>-win64, with the program, its
# two Qt plugins (the Windows platform and the Vista style, in the folders
# beside the program where Qt looks for them), every DLL that these load
# (found by following their import tables through the cross Qt and the
# MinGW runtime; the rest are Windows' own), Qt's Chinese translations with
# the qt.conf that points Qt at them, and 使用说明.txt.
set -euo pipefail
exe=$1 qt=$2 version=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
mingw=x86_64-w64-mingw32
name=waybillgen-$version-win64
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
stage=$(dirname "$out")/zip-stage
rm -rf "$stage" "$out"
dir=$stage/$name
mkdir -p "$dir/platforms" "$dir/styles"

cp "$exe" "$dir/waybillgen.exe"
cp "$qt/plugins/platforms/qwindows.dll" "$dir/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$dir/styles/"

search=("$qt/bin")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    search+=("$(dirname "$(readlink -f "$($mingw-g++-posix -print-file-name=$dll)")")")
done
queue=("$dir/waybillgen.exe" "$dir/platforms/qwindows.dll" "$dir/styles/qwindowsvistastyle.dll")
declare -A seen=()
while ((${#queue[@]})); do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        key=${dll,,}
        [[ -n "${seen[$key]:-}" ]] && continue
        seen[$key]=1
        for d in "${search[@]}"; do
            if [[ -f "$d/$dll" ]]; then
                cp "$d/$dll" "$dir/$dll"
                queue+=("$dir/$dll")
                break
            fi
        done
    done < <($mingw-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
done
# Qt's own texts (the edit boxes' context menu, the dialogs) in Chinese, from
# Debian's translations of the same Qt version (qt6-translations-l10n); qt.conf
# makes the folder Qt's prefix, so Qt finds them in translations/ beside the
# program, which loads the catalogue qt_<language>.qm. Qt's own qt_zh_CN.qm
# holds no text: it names the catalogues of qtbase and qtmultimedia and loads
# nothing unless both are there. The program's texts are all qtbase's, so
# qtbase's catalogue is shipped under the name the program loads.
translations=/usr/share/qt6/translations
mkdir -p "$dir/translations"
for language in zh_CN zh_TW; do
    [[ -f "$translations/qtbase_$language.qm" ]] \
        || { echo "no $translations/qtbase_$language.qm (Debian package qt6-translations-l10n)" >&2; exit 1; }
    cp "$translations/qtbase_$language.qm" "$dir/translations/qt_$language.qm"
done
printf '[Paths]\r\nPrefix = .\r\n' > "$dir/qt.conf"

# Symbols are of no use to the user; the copies only, never the cross Qt's files.
find "$dir" \( -name '*.dll' -o -name '*.exe' \) -exec $mingw-strip --strip-unneeded {} +

# Notepad reads UTF-8 with a byte-order mark on every Windows version.
{ printf '\357\273\277'; sed "s/@VERSION@/$version/; s/\$/\r/" "$here/readme-zh.txt"; } > "$dir/使用说明.txt"

# CMake's archiver marks the Chinese file name as UTF-8 (general purpose bit
# 11), which Windows' own zip folder reads correctly; Info-ZIP's zip does not.
(cd "$stage" && LC_ALL=C.UTF-8 cmake -E tar cf "$out" --format=zip "$name")
rm -rf "$stage"
echo "$out"
