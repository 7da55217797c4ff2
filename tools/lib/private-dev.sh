# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A private /dev for a test in a mount namespace of its own, whose mounts are private (sourced):
# a small tmpfs with the usual device nodes bound from the machine's, pseudo-terminals of its own
# and its own shared memory, so that what the test makes there (a syslog daemon's /dev/log) never
# reaches the machine's. Every mount is -n: mount(8) records nothing in the machine's /run/mount.
# The C++ tests make theirs, with the log socket they hold, in tests/support/system_log.cpp.
#   private_dev_at DIR         that /dev on DIR, a folder that exists (a root's DIR/dev, to
#                              chroot into)
#   private_dev STAGING        that /dev made in STAGING, a folder to make, then moved over /dev
# Each returns non-zero when a step fails.

private_dev_at() {
    mount -n -t tmpfs -o mode=0755,size=64k,nosuid tmpfs "$1" || return 1
    for private_dev_node in null zero full random urandom tty; do
        touch "$1/$private_dev_node" &&
            mount -n --bind "/dev/$private_dev_node" "$1/$private_dev_node" || return 1
    done
    mkdir "$1/pts" "$1/shm" &&
        mount -n -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$1/pts" &&
        mount -n -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$1/shm" || return 1
    ln -s pts/ptmx "$1/ptmx" && ln -s /proc/self/fd "$1/fd" && ln -s /proc/self/fd/0 "$1/stdin" &&
        ln -s /proc/self/fd/1 "$1/stdout" && ln -s /proc/self/fd/2 "$1/stderr"
}

private_dev() {
    mkdir "$1" && private_dev_at "$1" && mount -n --move "$1" /dev
}
