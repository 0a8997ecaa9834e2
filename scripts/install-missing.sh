# Sourced by the build scripts: install_missing <list> installs, with apt-get
# (through sudo when not root), whichever package of the list (one per line,
# # comments) is not installed yet.
install_missing() {
    local list=$1 missing=() pkg
    while read -r pkg; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done < "$list"
    [[ ${#missing[@]} -eq 0 ]] && return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        # Without a terminal (CI) sudo must fail at once rather than wait for a password.
        sudo=(sudo)
        [[ -t 0 ]] || sudo+=(-n)
    fi
    # sudo drops the caller's environment, so the variable goes through env.
    # A fresh machine's first-boot updates hold the dpkg lock a while: wait for it.
    local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
    # apt-get update does not wait for its lock by that option: retry it.
    # Its errors are shown and kept through a pipe that is waited for (tee
    # has written all of them when grep reads the file).
    local err tries=0 status
    err=$(mktemp)
    while :; do
        { "${apt[@]}" update -q 2>&1 1>&3 | tee "$err" >&2; status=${PIPESTATUS[0]}; } 3>&1 || true
        (( status != 0 )) || break
        if ! grep -q 'Could not get lock' "$err" || (( ++tries >= 60 )); then
            rm -f "$err"
            echo "apt-get update failed" >&2
            return 1
        fi
        echo "apt-get update: another program holds apt's lock; trying again in 5 s" >&2
        sleep 5
    done
    rm -f "$err"
    "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
}
