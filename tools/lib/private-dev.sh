# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A private /dev for a test in a mount namespace of its own, whose mounts are private (sourced):
# a small tmpfs with the usual device nodes bound from the machine's, moved over /dev, so that
# what the test makes there (a syslog daemon's /dev/log) never reaches the machine's. Every mount
# is -n: mount(8) records nothing in the machine's /run/mount. The C++ tests make theirs, with
# the log socket they hold, in tests/support/system_log.cpp.
#   private_dev STAGING        STAGING: a folder to make; non-zero when a step fails

private_dev() {
    mkdir "$1" && mount -n -t tmpfs -o mode=0755,size=64k,nosuid tmpfs "$1" || return 1
    for private_dev_node in null zero full random urandom tty; do
        touch "$1/$private_dev_node" &&
            mount -n --bind "/dev/$private_dev_node" "$1/$private_dev_node" || return 1
    done
    ln -s /proc/self/fd "$1/fd" && ln -s /proc/self/fd/0 "$1/stdin" &&
        ln -s /proc/self/fd/1 "$1/stdout" && ln -s /proc/self/fd/2 "$1/stderr" &&
        mkdir -m 1777 "$1/shm" && mkdir "$1/pts" || return 1
    mount -n --move "$1" /dev
}
