# Sourced by the packaging checks: the files an installation must hold, below
# its prefix, for application id $1 and program $2; one per line, sorted.
expected_files() {
    {
        echo "bin/$2"
        echo "bin/waybillgen-cli"
        echo "share/man/man1/waybillgen-cli.1.gz"
        echo "share/man/man1/waybillgen.1.gz"
        echo "share/doc/waybillgen/copyright"
        echo "share/doc/waybillgen/changelog.gz"
        echo "share/applications/$1.desktop"
        echo "share/metainfo/$1.metainfo.xml"
        for size in 16 32 48 64 128 256; do
            echo "share/icons/hicolor/${size}x${size}/apps/$1.png"
        done
        echo "share/icons/hicolor/scalable/apps/$1.svg"
    } | LC_ALL=C sort
}

# The installed files, one per line below the prefix, sorted, less the
# program's private modules (shared objects in its own lib directory), which
# the caller checks apart.
without_modules() {
    grep -Ev '^lib/([^/]+/)?waybillgen/[^/]+\.so$' || true
}

modules_only() {
    grep -E '^lib/([^/]+/)?waybillgen/[^/]+\.so$' || true
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The entry, read from an installed tree at $1 (prefix $2): it must name the
# program, the icon and the metainfo that the tree holds, and both files must
# pass their validators.
check_entry_and_metainfo() {
    root=$1 prefix=$2 id=$3 program=$4 version=$5
    desktop="$root$prefix/share/applications/$id.desktop"
    metainfo="$root$prefix/share/metainfo/$id.metainfo.xml"
    grep -qx "Exec=$program" "$desktop" || fail "desktop entry does not start $program"
    grep -qx "Icon=$id" "$desktop" || fail "desktop entry does not name icon $id"
    grep -q "<id>$id</id>" "$metainfo" || fail "metainfo id is not $id"
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo does not launch $id.desktop"
    grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo release is not $version"
    desktop-file-validate "$desktop" || fail "desktop-file-validate"
    appstreamcli validate --no-net --strict \
        --override=summary-first-word-not-capitalized=pedantic,description-first-word-not-capitalized=pedantic \
        "$metainfo" >/dev/null || fail "appstreamcli validate"
}
