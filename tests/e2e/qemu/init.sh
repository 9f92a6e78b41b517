#!/bin/sh
# /init of the test guest (busybox sh). Loads the disk drivers, waits for the
# attached disks, runs the programs under test and prints each result on the
# serial console between marker lines, then powers the machine off.
# /etc/guest.conf (written by the test) sets DISKS (how many disks to wait
# for), KALO and PROBE (paths of the programs).

export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export HOME=/ LANG=C LC_ALL=C
unset LANGUAGE KALO_DRIVES

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The initramfs is writable already; no tmpfs on /tmp, which would hide the
# programs under test when the build tree itself lies below /tmp.
mkdir -p /tmp

. /etc/guest.conf

mark() { echo "===KALO-$1==="; }
# The firmware's last line has no line end.
echo

# Every line of modules.order: file name, then its parameters.
while read -r module params; do
    [ -n "$module" ] || continue
    # shellcheck disable=SC2086 # the parameters are separate words
    insmod "/lib/modules/$module" $params || echo "guest: insmod $module failed"
done < /etc/modules.order

# Whole disks appear in /sys/block as their drivers probe them; USB storage
# and the SCSI scan take a moment. Wait up to 60 s for all of them.
disks() {
    n=0
    for d in /sys/block/*; do
        case "${d##*/}" in loop*|ram*|zram*) continue ;; esac
        [ -e "$d/size" ] && n=$((n + 1))
    done
    echo "$n"
}
tries=0
while [ "$(disks)" -lt "$DISKS" ] && [ $tries -lt 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
# Kernel messages from here on would land in the middle of the results.
echo 1 > /proc/sys/kernel/printk

mark SYSFS-BEGIN
for d in /sys/block/*; do
    name=${d##*/}
    case "$name" in loop*|ram*|zram*) continue ;; esac
    echo "$name $(readlink -f "$d/device") $(cat "$d/size") $(cat "$d/queue/logical_block_size")"
done
mark SYSFS-END

run() {
    label=$1
    shift
    mark "$label-BEGIN"
    "$@" 2>/tmp/stderr
    rc=$?
    mark "$label-END"
    echo "guest: $label exit $rc"
    sed "s/^/guest: $label stderr: /" /tmp/stderr
}

if [ -x "$PROBE" ]; then
    run PROBE "$PROBE"
fi
if [ -x "$KALO" ]; then
    run LIST "$KALO" list --json
    n=0
    while [ $n -lt "$DISKS" ]; do
        run "LAYOUT-$n" "$KALO" layout "$n" --json
        n=$((n + 1))
    done
fi
mark DONE
poweroff -f
