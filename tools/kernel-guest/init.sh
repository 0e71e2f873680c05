#!/bin/busybox sh
# First process of the test guest (runs from the initramfs). Puts the host's root
# filesystem, shared read-only over 9p, under a writable tmpfs overlay, mounts the share
# for results, and hands over to the guest script the runner left there.

/bin/busybox mkdir -p /bin /sbin /proc /sys /dev /lower /top /newroot
/bin/busybox --install -s /bin

halt_now() {
    echo "korvelin-guest: $*" >/dev/console
    echo o >/proc/sysrq-trigger
    sleep 30
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# The modules for virtio, 9p and overlay, in dependency order.
while read -r module; do
    insmod "/modules/$module" || halt_now "cannot load $module"
done </modules/order

mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /lower ||
    halt_now "no host root share"
mount -t tmpfs -o mode=0755 top /top
mkdir -p /top/upper /top/work
mount -t overlay -o lowerdir=/lower,upperdir=/top/upper,workdir=/top/work overlay /newroot ||
    halt_now "no overlay"
mount -t tmpfs -o mode=0755 run /newroot/run
mkdir -p /newroot/run/guest-out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 hostout /newroot/run/guest-out ||
    halt_now "no result share"
[ -f /newroot/run/guest-out/guest.sh ] || halt_now "no guest script"

mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
exec switch_root /newroot /bin/bash /run/guest-out/guest.sh
