# Running commands inside the cached Debian roots; sourced by the scripts that use one. Every
# mount made here is undone, newest first, when the sourcing script exits.

ROOT_MOUNTS=()

root_unmount_all() {
    local i
    for ((i = ${#ROOT_MOUNTS[@]} - 1; i >= 0; i--)); do umount -l "${ROOT_MOUNTS[$i]}" || true; done
    ROOT_MOUNTS=()
}
trap root_unmount_all EXIT

# root_mount MOUNT-ARGUMENTS... TARGET: mount, remembering TARGET for the clean-up.
root_mount() {
    local target="${*: -1}"
    mount "$@" || { echo "cannot mount $target (needs root with mount rights)" >&2; exit 1; }
    ROOT_MOUNTS+=("$target")
}

# root_bind_read_only SOURCE ROOT: SOURCE appears at the same path inside ROOT, read-only.
root_bind_read_only() {
    local source="$1" target="$2$1"
    mkdir -p "$target"
    root_mount --bind "$source" "$target"
    mount -o remount,bind,ro "$target" || { echo "cannot make $target read-only" >&2; exit 1; }
}

# root_release_stale DIR: unmounts, deepest first, what a run that was killed before its
# clean-up left mounted under DIR (one of this project's own cache folders).
root_release_stale() {
    local target
    findmnt -rn -o TARGET | awk -v dir="$1/" 'index($0, dir) == 1' | sort -r |
        while read -r target; do umount -l "$target"; done
}

# root_prepare ROOT: /proc, /dev and /sys, name resolution and the host's certificate bundle
# (for pip inside the root).
root_prepare() {
    local root="$1" fs
    for fs in proc dev sys; do
        mountpoint -q "$root/$fs" || root_mount --bind "/$fs" "$root/$fs"
    done
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
        mkdir -p "$root/etc/ssl/certs"
        cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/host-ca-certificates.crt"
    fi
}

# root_run ROOT COMMAND...: COMMAND inside ROOT with a clean environment.
root_run() {
    local root="$1"
    shift
    chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        PIP_CERT=/etc/ssl/certs/host-ca-certificates.crt PIP_DISABLE_PIP_VERSION_CHECK=1 "$@"
}

# copy_sources DEST: a fresh copy of the working tree without build products (mtimes kept, so
# builds from the copy stay incremental).
copy_sources() {
    rm -rf "$1"
    mkdir -p "$1"
    tar --exclude=./.venv --exclude=./build --exclude=./dist --exclude=./out --exclude=./.git \
        --exclude='*/__pycache__' -cf - . | tar -xf - -C "$1"
}
