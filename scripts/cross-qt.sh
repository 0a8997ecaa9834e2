#!/usr/bin/env bash
# Builds Qt's base module for 64-bit Windows (MinGW-w64) from Debian's own
# source package, once, into a cache folder outside the work tree; prints the
# install prefix on its last line. A later call with the same Qt version and
# options finds the prefix and returns at once.
#   scripts/cross-qt.sh            build or reuse
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/packaging/windows/mingw-w64-x86_64.cmake

# The host tools must be the same Qt version as the cross build.
qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools | sed 's/[+~-].*//')
[[ -n "$qt_version" ]] || { echo "qt6-base-dev-tools is not installed" >&2; exit 1; }

# Only what the program and its tests use: Core, Gui, Widgets, Test, the Windows
# platform plugin and styles. Debian's repacked source has no tablet headers
# (wintab.h); without OpenGL the Windows plugin must also drop its dynamic-GL branch.
options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF
    -DQT_BUILD_TESTS=OFF
    -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_sql=OFF
    -DFEATURE_dbus=OFF
    -DFEATURE_network=OFF
    -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF
    -DFEATURE_xml=OFF
    -DFEATURE_opengl=OFF
    -DINPUT_opengl=no
    -DFEATURE_dynamicgl=OFF
    -DFEATURE_tabletevent=OFF
    -DFEATURE_system_zlib=OFF
    -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_freetype=OFF
    -DFEATURE_system_libpng=OFF
    -DFEATURE_system_libjpeg=OFF
    -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_pkg_config=OFF
    -DFEATURE_zstd=OFF
)
tag=$(printf '%s\n' "${options[@]}" "$(sha256sum "$toolchain" | cut -c1-64)" | sha256sum | cut -c1-10)
cache=${WAYBILL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/waybillgen}
prefix=$cache/qt-$qt_version-mingw64-$tag

if [[ -f "$prefix/.complete" ]]; then
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache/src"
src=$(find "$cache/src" -maxdepth 1 -type d -name "qt6-base-$qt_version*" | head -n 1)
if [[ -z "$src" ]]; then
    # A deb-src entry made from the machine's own binary sources, so the source
    # comes from the same mirror and suite as the installed packages.
    list=/etc/apt/sources.list.d/waybillgen-deb-src.sources
    if ! apt-get source --print-uris qt6-base >/dev/null 2>&1; then
        sudo=(); [[ $(id -u) -ne 0 ]] && sudo=(sudo)
        if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
            sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | "${sudo[@]}" tee "$list" >/dev/null
        else
            grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
                | "${sudo[@]}" tee /etc/apt/sources.list.d/waybillgen-deb-src.list >/dev/null
        fi
        "${sudo[@]}" apt-get update -q
    fi
    (cd "$cache/src" && apt-get source -q --download-only "qt6-base=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)" \
        && dpkg-source -x --skip-patches qt6-base_*.dsc "qt6-base-$qt_version")
    src=$cache/src/qt6-base-$qt_version
    # Debian's own patches fix its build; apply them as the package does.
    (cd "$src" && if [[ -f debian/patches/series ]]; then
        while read -r p; do
            [[ -z "$p" || "$p" == \#* ]] && continue
            patch -p1 -N -s < "debian/patches/$p" || echo "warning: patch $p did not apply" >&2
        done < debian/patches/series
    fi)
fi

build=$cache/build-$qt_version-$tag
start=$(date +%s)
cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR="$(dirname "$(dpkg -L qt6-base-dev | grep -m1 '/cmake/Qt6HostInfo/Qt6HostInfoConfig.cmake$')")/.." \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${options[@]}"
nice cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
cmake --install "$build"
echo "built in $(( $(date +%s) - start )) s" > "$prefix/.complete"
echo "$prefix"
