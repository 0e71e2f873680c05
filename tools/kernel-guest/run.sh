#!/usr/bin/env bash
# Runs one program inside a Debian kernel booted under QEMU (software emulation), for the
# tests that need what only a kernel has: /dev/uhid, hidraw nodes, udev events.
#
#   tools/kernel-guest/run.sh [--cache DIR] [--timeout SECONDS] [--env NAME]... -- PROGRAM [ARG]...
#
# The guest sees the host's root filesystem read-only (9p) under a tmpfs overlay, so the
# program and its libraries run unchanged, and what it writes stays in the guest. It starts
# as root in the current directory with uhid, hid-generic, loopback and systemd-udevd up,
# and with what a USB keyboard of the tests needs: usbhid, four dummy_hcd controllers
# (dummy_udc.0-3, one bus each), libcomposite and FunctionFS, configfs mounted.
# Exit status: the program's own, 77 when no guest can be had here (no QEMU, no kernel
# package), 124 when the guest overran its time. The kernel package is downloaded once and
# kept, extracted, in the cache folder (default: kernel-guest under the current directory).
# QEMU never outlives this script.
set -euo pipefail

SKIP=77
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="$PWD/kernel-guest"
timeout_s=480
forward=(QT_QPA_PLATFORM QT_FORCE_STDERR_LOGGING QT_LOGGING_RULES)

while (($#)); do
    case "$1" in
    --cache) cache="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --env) forward+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
(($#)) || { echo "run.sh: no program given" >&2; exit 2; }
[[ "$timeout_s" =~ ^[0-9]+$ ]] || { echo "run.sh: bad time-out" >&2; exit 2; }

skip() {
    echo "kernel guest skipped: $*"
    exit "$SKIP"
}
log() { echo "kernel guest: $*"; }

[[ "$(uname -m)" == x86_64 ]] || skip "not an x86_64 host"

# --- tools -------------------------------------------------------------------------------
static_busybox() {
    [[ -x /bin/busybox ]] && ! ldd /bin/busybox >/dev/null 2>&1
}
have_tools() {
    command -v qemu-system-x86_64 >/dev/null && command -v cpio >/dev/null &&
        command -v depmod >/dev/null && command -v modprobe >/dev/null &&
        command -v dpkg-deb >/dev/null && command -v xz >/dev/null && static_busybox
}
if ! have_tools; then
    if [[ "$(id -u)" == 0 ]] && command -v apt-get >/dev/null; then
        log "installing qemu-system-x86 busybox-static cpio kmod"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            qemu-system-x86 busybox-static cpio kmod xz-utils >/dev/null ||
            skip "the packages for the guest cannot be installed"
    fi
    have_tools || skip "qemu-system-x86_64, a static busybox, cpio or kmod is missing"
fi

# --- kernel ------------------------------------------------------------------------------
# The generic kernel, not the cloud one: that has no 9p.
kernel_version() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: linux-image-\([0-9].*-amd64\)$/\1/p' | head -n 1
}
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
version="$(kernel_version)"
if [[ -z "$version" && "$(id -u)" == 0 ]]; then
    apt-get update -qq >/dev/null 2>&1 || true
    version="$(kernel_version)"
fi
if [[ -z "$version" ]]; then
    # Offline: whatever was extracted before.
    version="$(ls "$cache/kernel" 2>/dev/null | sort -V | tail -n 1 || true)"
fi
[[ -n "$version" ]] || skip "no linux-image-amd64 package known to apt"
kroot="$cache/kernel/$version"
vmlinuz="$kroot/boot/vmlinuz-$version"
if [[ ! -f "$kroot/.ready" ]]; then
    log "fetching linux-image-$version"
    rm -rf "$kroot" "$cache/download"
    mkdir -p "$cache/download"
    # apt checks the package against its signed index.
    (cd "$cache/download" && apt-get download -qq "linux-image-$version" >/dev/null) ||
        skip "linux-image-$version cannot be downloaded"
    mkdir -p "$kroot"
    dpkg-deb -x "$cache"/download/linux-image-"$version"_*.deb "$kroot"
    depmod -b "$kroot" "$version"
    rm -rf "$cache/download"
    touch "$kroot/.ready"
fi
[[ -f "$vmlinuz" ]] || skip "the kernel package has no $vmlinuz"

# --- initramfs ---------------------------------------------------------------------------
init_sum="$(sha256sum "$here/init.sh" | cut -c1-12)"
initrd="$cache/initrd-$version-$init_sum.cpio.gz"
if [[ ! -f "$initrd" ]]; then
    log "building the initramfs"
    staging="$(mktemp -d "$cache/initrd.XXXXXX")"
    mkdir -p "$staging/bin" "$staging/modules"
    cp /bin/busybox "$staging/bin/busybox"
    install -m 0755 "$here/init.sh" "$staging/init"
    : >"$staging/modules/order"
    # --show-depends lists "insmod FILE" lines, dependencies first (one module a call).
    for module in virtio_pci 9pnet_virtio 9p overlay; do
        modprobe -d "$kroot" -S "$version" --show-depends "$module"
    done | awk '$1 == "insmod" { print $2 }' | while read -r file; do
        name="$(basename "$file")"
        name="${name%.xz}"
        name="${name%.zst}"
        grep -qx "$name" "$staging/modules/order" && continue
        case "$file" in
        *.xz) xz -dc "$file" >"$staging/modules/$name" ;;
        *.zst) zstd -qdc "$file" >"$staging/modules/$name" ;;
        *) cp "$file" "$staging/modules/$name" ;;
        esac
        echo "$name" >>"$staging/modules/order"
    done
    [[ -s "$staging/modules/order" ]] || { rm -rf "$staging"; skip "no 9p modules found"; }
    (cd "$staging" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$initrd.tmp"
    mv "$initrd.tmp" "$initrd"
    rm -rf "$staging"
fi

# --- guest script ------------------------------------------------------------------------
out="$(mktemp -d "${TMPDIR:-/tmp}/korvelin-guest.XXXXXX")"
qemu_pid=""
cleanup() {
    if [[ -n "$qemu_pid" ]] && kill -0 "$qemu_pid" 2>/dev/null; then
        kill -KILL "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

{
    echo '# Written by tools/kernel-guest/run.sh; runs as the guest'"'"'s first process.'
    echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
    echo 'export HOME=/root TMPDIR=/tmp LANG=C.UTF-8'
    echo 'power_off() { sync; echo o >/proc/sysrq-trigger; sleep 30; }'
    echo 'trap power_off EXIT'
    echo 'mkdir -p /root /lib/modules'
    printf 'mount --bind %q /lib/modules\n' "$kroot/lib/modules"
    echo 'modprobe -a uhid hid-generic || echo "korvelin-guest: no uhid" >&2'
    # Nothing loads usbhid by itself here: the udev below has no rules.
    echo 'if modprobe -a usbhid libcomposite usb_f_fs && modprobe dummy_hcd num=4; then'
    echo '    mount -t configfs none /sys/kernel/config'
    echo 'else'
    echo '    echo "korvelin-guest: no USB gadgets" >&2'
    echo 'fi'
    echo 'ip link set lo up'
    echo 'echo "korvelin-guest: modules after $(cut -d" " -f1 /proc/uptime) s"'
    echo 'if [ -x /lib/systemd/systemd-udevd ]; then'
    # No rules: the events, with the kernel's properties, are all the program listens to,
    # and reading the host's rules and hardware database costs seconds in the guest.
    echo '    mount -t tmpfs norules /usr/lib/udev/rules.d && mount -t tmpfs norules /etc/udev/rules.d'
    echo '    /lib/systemd/systemd-udevd --daemon && udevadm settle -t 10'
    echo 'fi'
    printf 'cd %q\n' "$PWD"
    for name in "${forward[@]}"; do
        [[ -n "${!name+x}" ]] && printf 'export %s=%q\n' "$name" "${!name}"
    done
    echo 'echo "korvelin-guest: ready after $(cut -d" " -f1 /proc/uptime) s"'
    printf '%q ' "$@"
    echo
    echo 'rc=$?'
    echo 'echo "korvelin-guest: program ended after $(cut -d" " -f1 /proc/uptime) s"'
    echo 'echo $rc >/run/guest-out/rc'
} >"$out/guest.sh"

# --- boot --------------------------------------------------------------------------------
log "booting $version (time-out ${timeout_s} s)"
started=$(date +%s)
qemu-system-x86_64 -machine q35 -accel tcg -cpu max -m 1536 -smp 2 \
    -nographic -no-reboot -nic none -monitor none -serial stdio \
    -kernel "$vmlinuz" -initrd "$initrd" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$out,mount_tag=hostout,security_model=none,multidevs=remap" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init" \
    </dev/null >"$out/console.log" 2>&1 &
qemu_pid=$!

status=0
deadline=$((started + timeout_s))
while kill -0 "$qemu_pid" 2>/dev/null; do
    if (($(date +%s) >= deadline)); then
        kill -KILL "$qemu_pid" 2>/dev/null || true
        status=124
        break
    fi
    sleep 0.5
done
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=""

# The console carries the program's output (and any kernel complaints).
tr -d '\r' <"$out/console.log" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1bc//g'
log "guest ran $(($(date +%s) - started)) s"
if ((status == 124)); then
    log "time-out: the guest was stopped"
    exit 124
fi
if [[ ! -f "$out/rc" ]]; then
    log "the guest ended without a verdict"
    exit 1
fi
exit "$(cat "$out/rc")"
