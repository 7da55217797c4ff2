# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The arm64 device, built from packages and booted under qemu-system-aarch64 (sourced, from the
# top of the tree, by tools/device/build, tests/device/run-device-test, tools/demo --device and
# bench/device). Needs root (the image's files keep their owners and setuid bits) and the
# packages of tools/packages/device.txt.
#
#   device_build KIND WORK   the project's arm64 packages built from a copy of the tree (in
#                            $device_project_work when set, once for all kinds), Debian's
#                            arm64 packages (downloaded once into $device_cache), unpacked into
#                            a root with the kind's users and init, packed into WORK/image/.
#                            Only in a shell of its own with set -eu (tools/device/build, which
#                            the others run): every step stops the build where it fails
#   device_boot WORK MEMORY  boots WORK/image/, with qemu's user networking on free ports of 127.0.0.1,
#                            until the device says it is ready; sets device_pid and the host
#                            ports device_port_lighttpd, device_port_busybox,
#                            device_port_busybox_debug and device_port_control
#                            (device_busybox_port, when set, is BusyBox httpd's: the demo's)
#   device_control ACTION    runs one of the guest's control actions (tools/device/guest/control):
#                            its answer, or non-zero with the agent's cause when it failed
#   device_poweroff          powers the guest off, kills qemu if it does not end
# Every step writes under WORK only; the caller removes WORK (a trap, pass or fail).
device_here=tools/device
device_cache=${BRANDINFO_CACHE:-/var/cache/brandinfo}/device
device_multiarch=aarch64-linux-gnu
# What the image takes of the project's own cross build beside the packages: the test service,
# and for bench/device the bench's floor (brandinfo-floor), served as /cgi-bin/floor.cgi.
device_service_targets=${device_service_targets:-deviceinfo-test-service}

# The device kinds, one row each:
#   kind      memory (MiB)   Debian's arm64 packages of the image (apt adds what they need)   its init step
# (libstdc++6 is the test service's: the program loads none; perl-base and media-types are what
# lighttpd's own configuration runs to include its parts). The systemd kind's image is only the
# initramfs that mounts its root: Debian's system made by debootstrap (device_base_systemd).
device_kinds='
firmware    128   busybox-static dbus-daemon dbus dbus-bin dbus-system-bus-common lighttpd perl-base media-types libglib2.0-0 libjansson4 libstdc++6    device_init_firmware
systemd     256   busybox-static                                                                                                                      device_init_systemd
'
# The kernel: Debian's, whose vmlinuz is an Image that qemu boots as it is; of its modules only
# what the network needs.
device_kernel_package=linux-image-arm64
device_kernel_modules='virtio_pci virtio_net'

device_fail() {
    echo "device: $*" >&2
    return 1
}
device_step() { echo "=== device: $*"; }

device_kind() { # KIND: sets device_memory, device_roots and device_init
    row=$(printf '%s\n' "$device_kinds" | awk -v k="$1" '$1 == k')
    [ -n "$row" ] || device_fail "no device kind '$1' (kinds: $(printf '%s\n' "$device_kinds" |
        awk 'NF { printf "%s ", $1 }'))" || return 1
    # shellcheck disable=SC2034 # for the callers
    device_memory=$(printf '%s\n' "$row" | awk '{ print $2 }')
    device_roots=$(printf '%s\n' "$row" | awk '{ for (i = 3; i < NF; i++) printf "%s ", $i }')
    device_init=$(printf '%s\n' "$row" | awk '{ print $NF }')
}

# ---- the project's packages, never cached --------------------------------------------------

# A copy of what git tracks (or would, as it is now), built with dpkg-buildpackage for arm64;
# the test service cross-built by the project's CMake in the same copy.
device_project() { # WORK
    mkdir "$1/src"
    git ls-files -z --cached --others --exclude-standard >"$1/files" || return 1
    # shellcheck disable=SC2016 # the inner shell expands it
    (xargs -0 sh -c 'for f; do [ ! -e "$f" ] || printf "%s\0" "$f"; done' - <"$1/files" >"$1/present" &&
        tar --null -T "$1/present" -cf "$1/src.tar" && tar -xf "$1/src.tar" -C "$1/src") ||
        device_fail "cannot copy the tree" || return 1
    (cd "$1/src" && dpkg-buildpackage --host-arch arm64 -Pcross,nocheck -b -us -uc) \
        >"$1/dpkg-buildpackage.log" 2>&1 ||
        { tail -n 40 "$1/dpkg-buildpackage.log"; device_fail "dpkg-buildpackage failed"; return 1; }
    # shellcheck disable=SC2086 # one word a target
    (cmake -S "$1/src" -B "$1/service" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$1/src/cmake/aarch64-linux-gnu.cmake" &&
        cmake --build "$1/service" --target $device_service_targets) >"$1/service.log" 2>&1 ||
        { tail -n 40 "$1/service.log"; device_fail "the test service does not build"; return 1; }
}

device_project_debs() { # WORK
    for deb in "$1"/*_arm64.deb; do
        case $deb in *-dbgsym_*) ;; *) echo "$deb" ;; esac
    done
}

# ---- Debian's packages: download, closure, unpack ----------------------------------------

# The closure as for an empty machine (an empty dpkg status). Of it the arm64 packages, and of
# the architecture-independent ones only those named: the rest is the build machine's tools
# and maintainer-script helpers, which an unpacked image does not run.
device_closure() { # WORK ROOTS...
    work=$1
    shift
    : >"$work/empty-status"
    # shellcheck disable=SC2046 # one word a package
    apt-get -s -o Dir::State::status="$work/empty-status" \
        -o APT::Install-Recommends=false -o APT::Install-Suggests=false \
        install $(printf '%s:arm64 ' "$@" "$device_kernel_package") >"$work/closure.log" 2>&1 ||
        { cat "$work/closure.log"; device_fail "apt cannot resolve the image's packages"; return 1; }
    awk -v roots=" $* " '$1 == "Inst" {
        name = $2; sub(/:arm64$/, "", name); version = $3; sub(/^\(/, "", version)
        arch = $0 ~ /\[arm64\]/ ? "arm64" : "all"
        if (arch == "arm64" || index(roots, " " name " ")) print name, version, arch }' \
        "$work/closure.log" | sort >"$work/packages.txt"
    [ -s "$work/packages.txt" ] || device_fail "no packages resolved, see $work/closure.log"
}

device_deb() { echo "$device_cache/debs/${1}_$(echo "$2" | sed 's/:/%3a/g')_$3.deb"; }

device_download() { # WORK
    mkdir -p "$device_cache/debs"
    missing=
    while read -r name version arch; do
        [ -f "$(device_deb "$name" "$version" "$arch")" ] || missing="$missing $name:$arch=$version"
    done <"$1/packages.txt"
    [ -n "$missing" ] || return 0
    device_step "downloading$missing"
    # shellcheck disable=SC2086 # one word a package
    (cd "$device_cache/debs" && apt-get download -q $missing) >"$1/download.log" 2>&1 ||
        { cat "$1/download.log"; device_fail "apt-get download failed"; }
}

# Every package into ROOT with a merged /usr, as Debian's own systems have it; the kernel's
# Image and modules apart. What a device does not read (documentation, manuals, translations,
# the C library's character-set modules) is left out.
device_unpack() { # WORK PROJECT_DEBS...
    work=$1
    shift
    root=$work/root
    mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$work/kernel"
    while read -r name version arch; do
        case $name in
        linux-image-[0-9]*) dpkg-deb -x "$(device_deb "$name" "$version" "$arch")" "$work/kernel" ;;
        "$device_kernel_package") ;;
        *) dpkg-deb -x "$(device_deb "$name" "$version" "$arch")" "$work/unpacked" ;;
        esac
    done <"$work/packages.txt"
    for deb in "$@"; do dpkg-deb -x "$deb" "$work/unpacked"; done
    for dir in bin sbin lib; do
        if [ -d "$work/unpacked/$dir" ]; then
            mkdir -p "$work/unpacked/usr/$dir"
            cp -a "$work/unpacked/$dir/." "$work/unpacked/usr/$dir/"
            rm -rf "${work:?}/unpacked/$dir"
        fi
        ln -s "usr/$dir" "$root/$dir"
    done
    cp -a "$work/unpacked/." "$root/"
    rm -rf "$work/unpacked" "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/info" \
        "$root/usr/share/locale" "$root/usr/share/lintian" "$root/usr/lib/$device_multiarch/gconv"
    device_modules "$work"
}

# The modules the network needs, in the order their depends= fields give (the package ships no
# modules.dep), listed for the init in /etc/device/modules.
device_modules() { # WORK
    tree=$(echo "$1"/kernel/lib/modules/*)
    [ -d "$tree" ] || device_fail "no modules in the kernel package"
    mkdir -p "$1/root/lib/modules" "$1/root/etc/device"
    : >"$1/root/etc/device/modules"
    for module in $device_kernel_modules; do device_module "$1" "$tree" "$module"; done
    cp "$1"/kernel/boot/vmlinuz-* "$1/Image"
}

device_module_file() { find "$1" -name "$2.ko" | head -n 1; }

device_module() { # WORK TREE NAME: its dependencies first, each once (POSIX sh has no locals:
    # the file is looked up again after the recursion)
    ! grep -qx "$3.ko" "$1/root/etc/device/modules" || return 0
    [ -n "$(device_module_file "$2" "$3")" ] || device_fail "no module $3.ko"
    for dependency in $(tr '\0' '\n' <"$(device_module_file "$2" "$3")" | sed -n 's/^depends=//p' |
        tr ',' ' '); do
        device_module "$1" "$2" "$dependency"
    done
    cp "$(device_module_file "$2" "$3")" "$1/root/lib/modules/"
    echo "$3.ko" >>"$1/root/etc/device/modules"
}

# Every program and library of the image finds each library it needs (DT_NEEDED) in the image,
# and its program interpreter.
device_check_needed() { # ROOT
    find -L "$1/usr" -type f \( -perm -u+x -o -name '*.so*' \) -print0 |
        xargs -0 readelf -d -l --wide 2>/dev/null >"$1/../elf.txt" || true
    awk '/^File: / { file = $2 }
        /\(NEEDED\)/ { lib = $NF; gsub(/[][]/, "", lib); print file, lib }
        /Requesting program interpreter/ { lib = $NF; sub(/\]$/, "", lib); print file, lib }' \
        "$1/../elf.txt" | sort -u >"$1/../needed.txt"
    absent=
    while read -r file lib; do
        case $lib in
        /*) [ -e "$1$lib" ] || absent="$absent ${file#"$1"}:$lib" ;;
        *) [ -e "$1/usr/lib/$device_multiarch/$lib" ] || [ -e "$1/usr/lib/$lib" ] ||
            absent="$absent ${file#"$1"}:$lib" ;;
        esac
    done <"$1/../needed.txt"
    [ -z "$absent" ] || device_fail "libraries missing from the image:$absent"
    echo "every library of $(cut -d' ' -f1 "$1/../needed.txt" | sort -u | wc -l) programs and libraries is in the image"
}

# ---- the firmware kind: users, init ---------------------------------------------------------

device_users() { # ROOT: root, the web server's, the bus's and the service's users
    mkdir -p "$1/etc"
    cat >"$1/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin
messagebus:x:100:101::/nonexistent:/usr/sbin/nologin
deviceinfo:x:999:999::/nonexistent:/usr/sbin/nologin
EOF
    cat >"$1/etc/group" <<'EOF'
root:x:0:
www-data:x:33:
messagebus:x:101:
deviceinfo:x:999:
EOF
    printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files\n' >"$1/etc/nsswitch.conf"
    mkdir -p "$1/root"
}

# BusyBox init (its inittab runs the rcS of tools/device/guest/), the bus's activation helper as
# Debian's postinst leaves it, the service as its package would install it, lighttpd's cgi module
# enabled as lighty-enable-mod does, BusyBox httpd's root, the control agent.
device_init_firmware() { # ROOT SERVICE_PROGRAM
    root=$1
    ln -s bin/busybox "$root/init"
    mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/run" "$root/tmp" "$root/var/log" \
        "$root/etc/init.d" "$root/usr/libexec" "$root/srv/www/cgi-bin" "$root/srv/control/cgi-bin"
    chmod 1777 "$root/tmp"
    ln -s ../run "$root/var/run"
    cp "$device_here/guest/inittab" "$root/etc/inittab"
    cp "$device_here/guest/rcS" "$root/etc/init.d/rcS"
    cp "$device_here/guest/control" "$root/srv/control/cgi-bin/control"
    chmod 0755 "$root/etc/init.d/rcS" "$root/srv/control/cgi-bin/control"
    chown 0:101 "$root/usr/lib/dbus-1.0/dbus-daemon-launch-helper" # root:messagebus
    chmod 4754 "$root/usr/lib/dbus-1.0/dbus-daemon-launch-helper"
    device_service "$root" "$2"
    ln -s ../conf-available/10-cgi.conf "$root/etc/lighttpd/conf-enabled/10-cgi.conf"
    mkdir -p "$root/var/www/html" "$root/var/cache/lighttpd/uploads" "$root/var/log/lighttpd"
    chown 33:33 "$root/var/log/lighttpd" "$root/var/cache/lighttpd/uploads"
    cp deploy/www/* "$root/srv/www/"
    cp deploy/busybox/httpd.conf "$root/etc/httpd.conf"
    ln -s /usr/lib/cgi-bin/brandinfo.cgi "$root/srv/www/cgi-bin/brandinfo.cgi"
    floor=${2%/tests/service/*}/bench/brandinfo-floor
    if [ -x "$floor" ]; then
        install -m 0755 "$floor" "$root/usr/libexec/brandinfo-floor"
        ln -s /usr/libexec/brandinfo-floor "$root/srv/www/cgi-bin/floor.cgi"
    fi
}

# The systemd kind: an initramfs with BusyBox that mounts the base image (cached, Debian's alone)
# and the run's setup on a second disk: the project's packages, the test service and its files,
# installed inside the guest on every boot.
device_init_systemd() { # ROOT SERVICE_PROGRAM
    root=$1 work=${1%/root}
    ln -s bin/busybox "$root/init.busybox"
    install -m 0755 "$device_here/guest/systemd-init" "$root/init"
    mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/newroot"
    for module in virtio_blk ext4 crc32c_generic; do
        device_module "$work" "$(echo "$work"/kernel/lib/modules/*)" "$module"
    done
    setup=$work/setup
    mkdir -p "$setup/debs" "$setup/files/usr/libexec" "$setup/files/usr/share/dbus-1/system.d" \
        "$setup/control/cgi-bin"
    for deb in $project_debs; do cp "$deb" "$setup/debs/"; done
    device_service "$setup/files" "$2"
    cp "$device_here/guest/systemd-setup" "$device_here/guest/brandinfo-setup.service" "$setup/"
    install -m 0755 "$device_here/guest/control" "$setup/control/cgi-bin/control"
    (cd "$setup" && tar -cf "$work/setup.tar" .)
    device_base_systemd "$work"
}

# Debian's arm64 system, debootstrap minbase with systemd, dbus, lighttpd and BusyBox, its second
# stage run inside the guest once; kept in the cache under a name made of its packages' file
# names (name, version, architecture).
device_base_systemd() { # WORK
    base=$1/base-root
    # shellcheck disable=SC2016 # apt's own format
    mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' |
        grep -v security | head -n 1)
    # shellcheck disable=SC1091 # the machine's
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    mkdir -p "$device_cache/debootstrap"
    debootstrap --arch=arm64 --foreign --variant=minbase --cache-dir="$device_cache/debootstrap" \
        --include=systemd,systemd-sysv,dbus,lighttpd,busybox,libglib2.0-0,libjansson4,libstdc++6 \
        "$suite" "$base" "$mirror" >"$1/debootstrap.log" 2>&1 ||
        { tail -n 20 "$1/debootstrap.log"; device_fail "debootstrap's first stage failed"; return 1; }
    key=$(find "$base/var/cache/apt/archives" -name '*.deb' -printf '%f\n' | sort | sha256sum | cut -c1-16)
    device_base=$device_cache/systemd-base-$key.img
    if [ -f "$device_base" ]; then
        rm -rf "$base"
        return 0
    fi
    device_step "making the systemd base image $device_base (debootstrap's second stage in the guest)"
    truncate -s 2G "$1/base.img"
    mkfs.ext4 -q -d "$base" "$1/base.img"
    rm -rf "$base"
    device_pack "$1" >/dev/null
    # Its outcome is the guest's own line, looked for below with the log shown.
    timeout 900 qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 2 -m 1024 -nodefaults -no-reboot \
        -display none -monitor none -serial "file:$1/second-stage.log" \
        -kernel "$1/image/Image" -initrd "$1/image/initrd.gz" \
        -append "console=ttyAMA0 panic=-1 quiet rootfstype=ramfs brandinfo.stage=second" \
        -drive "file=$1/base.img,if=virtio,format=raw" \
        -netdev user,id=net,restrict=on -device virtio-net-pci,netdev=net,romfile= </dev/null ||
        echo "qemu of the second stage exited $?"
    grep -q '^brandinfo-device: second stage done' "$1/second-stage.log" ||
        { tail -n 40 "$1/second-stage.log"; device_fail "the second stage failed"; }
    mv "$1/base.img" "$device_base.new"
    mv "$device_base.new" "$device_base"
    rm -rf "$1/image"
}

device_service() { # ROOT SERVICE_PROGRAM
    install -m 0755 "$2" "$1/usr/libexec/deviceinfo-test-service"
    mkdir -p "$1/usr/share/dbus-1/system-services"
    cat >"$1/usr/share/dbus-1/system.d/com.quorl.BasicDeviceInfo1.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="deviceinfo">
    <allow own="com.quorl.BasicDeviceInfo1"/>
  </policy>
</busconfig>
EOF
    cat >"$1/usr/share/dbus-1/system-services/com.quorl.BasicDeviceInfo1.service" <<'EOF'
[D-BUS Service]
Name=com.quorl.BasicDeviceInfo1
Exec=/usr/libexec/deviceinfo-test-service
User=deviceinfo
EOF
}

# ---- pack, boot ----------------------------------------------------------------------------
# The root is a ramfs (rootfstype=ramfs): the kernel's default tmpfs takes at most half of the
# memory, less than the unpacked image below about 112 MiB.

device_pack() { # WORK
    (cd "$1/root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$1/image.cpio" ||
        device_fail "cpio failed" || return 1
    mkdir -p "$1/image"
    gzip -1 -c "$1/image.cpio" >"$1/image/initrd.gz"
    rm "$1/image.cpio"
    cp "$1/Image" "$1/image/Image"
    echo "image: $(du -k "$1/image/initrd.gz" | cut -f1) KiB packed, $(du -sk "$1/root" | cut -f1) KiB unpacked"
}

# The order of work: the project's packages, Debian's, the root, the kind's init, the image:
# WORK/image/ holds the kernel's Image, initrd.gz and, for a kind with disks, setup.tar and
# base.img (a link to the cached base). No step is the condition of another: under set -e (the
# caller's), a failing command anywhere stops the build.
device_build() { # KIND WORK
    device_kind "$1"
    work=$2
    # One build of the project's for every kind of a run, when the caller names its folder.
    project=${device_project_work:-$work/project}
    if [ ! -f "$project/built" ]; then
        device_step "building the project's arm64 packages"
        rm -rf "$project"
        mkdir -p "$project"
        device_project "$project" >/dev/null
        touch "$project/built"
    fi
    project_debs=$(device_project_debs "$project")
    device_step "resolving and downloading Debian's arm64 packages"
    # shellcheck disable=SC2086 # one word a package
    device_closure "$work" $device_roots
    device_download "$work"
    device_step "unpacking $(wc -l <"$work/packages.txt") packages and the project's"
    unpacked_debs=$project_debs
    [ "$1" = firmware ] || unpacked_debs=
    # shellcheck disable=SC2086 # one word a file
    device_unpack "$work" $unpacked_debs
    device_users "$work/root"
    "$device_init" "$work/root" "$project/service/tests/service/deviceinfo-test-service"
    device_check_needed "$work/root"
    device_step "packing"
    device_pack "$work"
    if [ -f "$work/setup.tar" ]; then
        mv "$work/setup.tar" "$work/image/"
        ln -s "$device_base" "$work/image/base.img"
    fi
}

device_free_port() {
    while :; do
        port=$(($(od -An -N2 -tu2 /dev/urandom) % 30000 + 20000))
        [ -n "$(ss -Htln "sport = :$port")" ] || break
    done
    echo "$port"
}

device_pid=
device_boot() { # WORK MEMORY
    drives=
    if [ -f "$1/image/setup.tar" ]; then
        # Writes go to a snapshot in the work folder, never to the cached base.
        drives="-drive file=$1/image/base.img,if=virtio,format=raw,snapshot=on -drive file=$1/image/setup.tar,if=virtio,format=raw,readonly=on"
    fi
    for _ in 1 2 3; do
        device_port_lighttpd=$(device_free_port)
        device_port_busybox=${device_busybox_port:-$(device_free_port)}
        device_port_busybox_debug=$(device_free_port)
        device_port_control=$(device_free_port)
        device_console=$1/console.log
        : >"$device_console"
        # shellcheck disable=SC2034 # for the callers: the time to the first answer
        device_started=$(date +%s.%N)
        # shellcheck disable=SC2086 # one word an option
        TMPDIR=$1 qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 2 -m "$2" -nodefaults -no-reboot $drives \
            -display none -monitor none -serial "file:$device_console" \
            -kernel "$1/image/Image" -initrd "$1/image/initrd.gz" \
            -append "console=ttyAMA0 panic=-1 quiet cma=0 rootfstype=ramfs" \
            -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:$device_port_lighttpd-:80,hostfwd=tcp:127.0.0.1:$device_port_busybox-:8080,hostfwd=tcp:127.0.0.1:$device_port_busybox_debug-:8081,hostfwd=tcp:127.0.0.1:$device_port_control-:81" \
            -device virtio-net-pci,netdev=net,romfile= 2>"$1/qemu.log" &
        device_pid=$!
        if device_wait_ready; then return 0; fi
        kill "$device_pid" 2>/dev/null
        wait "$device_pid" 2>/dev/null
        device_pid=
        grep -q 'host forwarding' "$1/qemu.log" || break
    done
    cat "$1/qemu.log" >&2
    device_show_console
    device_fail "the device did not boot"
}

# Patience: the systemd device, its packages installed with dpkg at boot, was ready 96 s after
# qemu started on a host slowed to half a CPU.
device_wait_ready() { # up to 300 s
    for _ in $(seq 3000); do
        grep -q '^brandinfo-device: ready' "$device_console" && return 0
        kill -0 "$device_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

device_show_console() {
    echo "--- the device's console" >&2
    cat "$device_console" >&2
    echo "---" >&2
}

# The agent answers 500 with the cause when an action fails: that answer, and curl's own error
# when there is none, are on standard output all the same, with a non-zero status.
device_control() { # ACTION [ARGUMENT]
    curl -sS --fail-with-body --noproxy '*' --max-time 60 \
        "http://127.0.0.1:$device_port_control/cgi-bin/control?$1${2:+&$2}" 2>&1
}

device_poweroff() {
    [ -n "$device_pid" ] || return 0
    device_control poweroff >/dev/null 2>&1 || true
    for _ in $(seq 300); do
        kill -0 "$device_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$device_pid" 2>/dev/null || true
    wait "$device_pid" 2>/dev/null || true
    device_pid=
}
