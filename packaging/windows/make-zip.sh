#!/usr/bin/env bash
# Makes the portable zip of the Windows program:
#   make-zip.sh <waybillgen.exe> <cross Qt prefix> <version> <output.zip>
# The zip holds one folder, waybillgen-<version>-win64, with the program, its
# two Qt plugins (the Windows platform and the Vista style, in the folders
# beside the program where Qt looks for them), every DLL that these load
# (found by following their import tables through the cross Qt and the
# MinGW runtime; the rest are Windows' own), Qt's Chinese translations with
# the qt.conf that points Qt at them, 使用说明.txt, and in licenses/ the
# notices and licence texts of the libraries it carries.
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

# The libraries the zip carries, with their licences: Qt (LGPL-3, which is the
# GPL-3 with extra permissions, so both texts go) with a notice of its version
# and where its source is, and the MinGW runtime (GCC's libraries under the
# GPL-3 with the GCC Runtime Library Exception; winpthreads, expat and
# BSD-style). The texts are those Debian installs with the packages the
# build used; a missing one stops the zip rather than leave it out.
notice_text() {
    [[ -f "$1" ]] || { echo "no $1 (Debian package $2)" >&2; exit 1; }
    sed 's/$/\r/' "$1"
}
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }
licenses=$dir/licenses
mkdir -p "$licenses"
qt_version=$(sed -n 's/^set(PACKAGE_VERSION "\([0-9.]*\)")$/\1/p' "$qt/lib/cmake/Qt6/Qt6ConfigVersionImpl.cmake" | head -n 1)
# The cross Qt is built from Debian's qt6-base source of the host's Qt tools
# (scripts/cross-qt.sh), which its build record names.
qt_source=$(sed -n 's/.*qt6-base \([^)]*\)).*/\1/p' "$qt/.complete" 2>/dev/null || true)
[[ -n "$qt_source" ]] || qt_source=$(version_of qt6-base-dev-tools)
gcc_version=$(version_of gcc-mingw-w64-base | sed 's/-.*//')
notice_text /usr/share/common-licenses/LGPL-3 base-files > "$licenses/LGPL-3.txt"
notice_text /usr/share/common-licenses/GPL-3 base-files > "$licenses/GPL-3.txt"
notice_text /usr/share/doc/libqt6core6/copyright libqt6core6 > "$licenses/Qt-copyright.txt"
notice_text /usr/share/doc/qt6-translations-l10n/copyright qt6-translations-l10n > "$licenses/Qt-translations-copyright.txt"
notice_text /usr/share/doc/gcc-mingw-w64-base/copyright gcc-mingw-w64-base > "$licenses/GCC-runtime-copyright.txt"
notice_text /usr/share/doc/mingw-w64-common/copyright mingw-w64-common > "$licenses/MinGW-w64-copyright.txt"
{
    cat <<EOF
本程序使用的第三方软件及其许可 / Third-party software in this folder
=====================================================================

Qt $qt_version
  Files: Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, platforms/qwindows.dll,
  styles/qwindowsvistastyle.dll, translations/qt_zh_CN.qm, qt_zh_TW.qm.
  Copyright (C) The Qt Company Ltd. and other contributors.
  Used under the GNU Lesser General Public License version 3: LGPL-3.txt,
  with the GNU General Public License version 3 it builds on: GPL-3.txt.
  The libraries are linked dynamically: you may replace these DLLs with
  your own build of Qt $qt_version.
  Built from Debian's source package qt6-base, version
  $qt_source (the Qt Base module's own source with Debian's changes):
    https://sources.debian.org/src/qt6-base/$qt_source/
    https://snapshot.debian.org/package/qt6-base/$qt_source/
  or on Debian:  apt-get source qt6-base=$qt_source
  The translations are qtbase_zh_CN.qm and qtbase_zh_TW.qm of Debian's
  qt6-translations-l10n $(version_of qt6-translations-l10n), renamed; source
  package qt6-translations.
  Copyright notices of Qt and the code it contains: Qt-copyright.txt and
  Qt-translations-copyright.txt.

MinGW-w64 runtime
  libstdc++-6.dll, libgcc_s_seh-1.dll: the GNU C++ library and the GCC
  runtime library of GCC $gcc_version (Debian package gcc-mingw-w64,
  $(version_of gcc-mingw-w64-base)). Copyright (C) Free Software Foundation,
  Inc. Licensed under the GNU General Public License version 3 (GPL-3.txt)
  with the GCC Runtime Library Exception, version 3.1, whose text is in
  GCC-runtime-copyright.txt.
  libwinpthread-1.dll: winpthreads of the mingw-w64 project (Debian package
  mingw-w64, $(version_of mingw-w64-common)). Copyright (C) 2011-2016
  mingw-w64 project, 2010 Lockless Inc. and others; licensed under the
  expat (MIT) licence and BSD-style licences, whose texts are in
  MinGW-w64-copyright.txt (see mingw-w64-libraries/winpthreads).
EOF
} | sed 's/$/\r/' > "$licenses/NOTICE.txt"
[[ -n "$qt_version" ]] || { echo "no Qt version in $qt/lib/cmake/Qt6/Qt6ConfigVersionImpl.cmake" >&2; exit 1; }

# Notepad reads UTF-8 with a byte-order mark on every Windows version.
{ printf '\357\273\277'; sed "s/@VERSION@/$version/; s/\$/\r/" "$here/readme-zh.txt"; } > "$dir/使用说明.txt"

# CMake's archiver marks the Chinese file name as UTF-8 (general purpose bit
# 11), which Windows' own zip folder reads correctly; Info-ZIP's zip does not.
(cd "$stage" && LC_ALL=C.UTF-8 cmake -E tar cf "$out" --format=zip "$name")
rm -rf "$stage"
echo "$out"
