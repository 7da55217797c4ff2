# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The arm64 device, built from packages and booted under qemu-system-aarch64 (sourced, from the
# top of the tree, by tools/device/build, tests/device/run-device-test, tools/demo --device and
# bench/device). Needs root (the image's files keep their owners and setuid bits) and the
# packages of tools/packages/device.txt.
#
# An engine: what a device holds is data, a folder of tools/device/kinds/ a kind (docs/device.md
# says what each of its files holds), and tools/device/users the users of them all.
#
#   device_project DIR       the project's arm64 packages and build, into DIR, of what the
#                            caller has not handed over: $BRANDINFO_ARM64_DEBS (a folder of the
#                            project's arm64 .deb files as dpkg-buildpackage writes them),
#                            $BRANDINFO_ARM64_NEXT_DEBS (the same of the next version, N+1, for
#                            a kind that installs them) and $BRANDINFO_ARM64_BUILD (the arm64
#                            preset's build tree), when unset built from a copy of the tree (the
#                            next version's with tools/lib/next-version.sh's changelog entry) and
#                            set to DIR, DIR/next and DIR/build
#   device_build KIND WORK   the project's (device_project, in WORK/project), Debian's arm64
#                            packages (downloaded once into $device_cache), unpacked into a root
#                            as the kind says, packed into WORK/image/.
#                            Only in a shell of its own with set -eu (tools/device/build, which
#                            the others run): every step stops the build where it fails
#   device_boot WORK [MEMORY]
#                            boots WORK/image/ (with the kind's memory unless given), with qemu's
#                            user networking on free ports of 127.0.0.1, one a server of the
#                            kind's table, until the device says it is ready; sets device_pid,
#                            device_port_NAME for each server (a - of its name a _) and
#                            WORK/ports (NAME GUEST-PORT HOST-PORT); device_host_ports, when set
#                            ("NAME=PORT ..."), fixes a server's host port (the demo's)
#   device_port NAME         the host port of a server of the booted device
#   device_control ACTION [ARGUMENT]
#                            runs one of the guest's control actions (tools/device/guest/control):
#                            its answer, or non-zero with the agent's cause when it failed
#   device_poweroff          powers the guest off, kills qemu if it does not end
# Every step writes under WORK only; the caller removes WORK (a trap, pass or fail).
device_here=tools/device
device_cache=${BRANDINFO_CACHE:-/var/cache/brandinfo}/device
device_multiarch=aarch64-linux-gnu
# What the image takes of the project's own cross build beside the packages, when it builds it
# itself: the test service, and for bench/device the bench's floor (brandinfo-floor).
device_service_targets=${device_service_targets:-deviceinfo-test-service}
. tools/lib/tree-copy.sh
. tools/lib/next-version.sh
. tools/lib/debian-packages.sh
# shellcheck disable=SC2034 # read by web-servers.sh
web_servers_table=tests/expected/web-servers
# shellcheck disable=SC2034 # read by web-servers.sh
web_servers_reader=deploy/web-servers.awk
. tools/lib/web-servers.sh

device_fail() {
    echo "device: $*" >&2
    return 1
}
device_step() { echo "=== device: $*"; }

# The lines of a kind's table, its comments and blank lines left out.
device_table() { # FILE
    [ ! -f "$1" ] || sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$1"
}
device_setting() { # KIND-DIR KEY
    device_table "$1/kind" | awk -v k="$2" '$1 == k { print $2 }'
}
device_settings() { # KIND-DIR KEY: every word of the setting's line
    device_table "$1/kind" | awk -v k="$2" '$1 == k { $1 = ""; sub(/^ /, ""); print }'
}

# ---- kinds that start from kinds ----------------------------------------------------------
# A kind's `from BASE` (a line of its kind file) starts it from BASE: BASE's settings, tables and
# overlays, then its own. In a table (its settings too) a line of its own replaces BASE's line of
# the same first word where that stood, a line `-WORD` takes BASE's line of WORD away (one it
# lacks is an error), and any other line comes after BASE's. Its overlays are copied over BASE's.
device_tables="kind packages base-packages files links modules initramfs-modules permissions servers"

device_kind_exists() { # KIND
    [ -f "$device_here/kinds/$1/kind" ] ||
        device_fail "no device kind '$1' (kinds: $(ls "$device_here/kinds" | tr '\n' ' '))"
}
# KIND and the kinds it starts from, the first base first, a word each.
device_chain() { # KIND
    device_kind_exists "$1" || return 1
    device_chain_kinds=$1 device_chain_at=$1
    while :; do
        device_chain_base=$(device_table "$device_here/kinds/$device_chain_at/kind" |
            awk '$1 == "from" { print $2 }')
        [ -n "$device_chain_base" ] || break
        device_kind_exists "$device_chain_base" || return 1
        case " $device_chain_kinds " in
        *" $device_chain_base "*) device_fail "$1: the kinds start from each other ($device_chain_kinds)" || return 1 ;;
        esac
        device_chain_kinds="$device_chain_base $device_chain_kinds" device_chain_at=$device_chain_base
    done
    echo "$device_chain_kinds"
}
# The lines of TABLE of KIND as they resolve, in order; with `origins`, each after the kind it
# comes from and a tab. The list of the image's root ends with the Debian packages of the kind's
# servers of the table of web servers (their device-packages), from `web-servers`, each that the
# kinds do not already list. That list is base-packages where one of the kinds has a root of
# Debian's own system (debootstrap's), packages otherwise (the unpacked root).
device_kind_table() { # KIND TABLE [origins]
    device_kind_chain=$(device_chain "$1") || return 1
    device_kind_root_list=packages
    for device_kind_of in $device_kind_chain; do
        [ ! -f "$device_here/kinds/$device_kind_of/base-packages" ] || device_kind_root_list="base-packages"
    done
    device_kind_servers_packages=
    if [ "$2" = "$device_kind_root_list" ]; then
        device_kind_servers_packages=$(device_server_packages "$1") || return 1
    fi
    {
        for device_kind_of in $device_kind_chain; do
            device_table "$device_here/kinds/$device_kind_of/$2" | sed "s|^|$device_kind_of	|"
        done
        [ -z "$device_kind_servers_packages" ] ||
            printf '%s\n' "$device_kind_servers_packages" | sed 's|^|web-servers	|'
    } | awk -F '\t' -v table="$2" -v origins="${3:-}" '
        { kind = $1; line = substr($0, length(kind) + 2); split(line, w, /[ \t]+/); key = w[1] }
        key ~ /^-/ {
            key = substr(key, 2)
            if (!(key in at)) { printf "device: %s/%s takes away %s, which it does not have\n", kind,
                table, key > "/dev/stderr"; bad = 1; next }
            gone[at[key]] = 1; delete at[key]; next }
        key in at { if (kind != "web-servers") { text[at[key]] = line; from[at[key]] = kind }; next }
        { n++; text[n] = line; from[n] = kind; at[key] = n }
        END { if (bad) exit 1
            for (i = 1; i <= n; i++) if (!(i in gone)) print (origins ? from[i] "\t" : "") text[i] }'
}
# The device-packages of each server of KIND's servers table that the table of web servers has,
# a line each; a server of that table without them runs on no device.
device_server_packages() { # KIND
    device_server_lines=$(device_kind_table "$1" servers) || return 1
    printf '%s\n' "$device_server_lines" | while read -r device_server_name _; do
        web_server_known "$device_server_name" || continue
        device_server_list=$(web_server_field "$device_server_name" device-packages)
        [ -n "$device_server_list" ] ||
            device_fail "$1: $device_server_name, a server of tests/expected/web-servers, has no device-packages there: it runs on no device" ||
            exit 1
        # shellcheck disable=SC2086 # a word a package
        printf '%s\n' $device_server_list
    done
}
# Every table of KIND resolved, into DIR (a table none of its kinds has is left out), and
# DIR/chain, its kinds in the order their overlays are copied.
device_resolve() { # KIND DIR
    device_chain "$1" >/dev/null || return 1
    rm -rf "$2" && mkdir -p "$2" || return 1
    device_chain "$1" >"$2/chain"
    for device_resolve_table in $device_tables; do
        device_kind_table "$1" "$device_resolve_table" >"$2/$device_resolve_table" || return 1
        [ -s "$2/$device_resolve_table" ] || rm "$2/$device_resolve_table"
    done
}
# KIND's settings and tables as they resolve, each line with the kind it comes from, and its
# overlays: what an image of it holds, for a reader.
device_summary() { # KIND
    device_summary_chain=$(device_chain "$1") || return 1
    echo "kind $1: $(echo "$device_summary_chain" | sed 's/ / then /g') (each line after the kind it comes from)"
    for device_summary_table in $device_tables; do
        device_summary_lines=$(device_kind_table "$1" "$device_summary_table" origins) || return 1
        [ -n "$device_summary_lines" ] || continue
        echo
        echo "  $device_summary_table ($(printf '%s\n' "$device_summary_lines" | grep -c .)):"
        printf '%s\n' "$device_summary_lines" | awk -F '\t' '{ printf "    %-12s %s\n", $1, $2 }'
    done
    echo
    echo "  overlays (copied in this order):"
    for device_summary_kind in $device_summary_chain; do
        for part in root setup initramfs; do
            [ ! -d "$device_here/kinds/$device_summary_kind/$part" ] ||
                echo "    $device_summary_kind $part/: $(cd "$device_here/kinds/$device_summary_kind/$part" &&
                    find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
        done
    done
}

# KIND resolved into DIR (device_resolve): sets device_kind_dir to DIR, device_memory,
# device_cpus, device_root.
device_kind() { # KIND DIR
    device_resolve "$1" "$2" || return 1
    device_kind_dir=$2
    device_memory=$(device_setting "$device_kind_dir" memory)
    # shellcheck disable=SC2034 # for the callers
    device_cpus=$(device_setting "$device_kind_dir" cpus)
    # The root's form: cpio (the initramfs itself, the default) or squashfs (an image of its
    # own, qemu's first disk, mounted read-only by the initramfs of the kind's initramfs/).
    device_root=$(device_setting "$device_kind_dir" root)
    device_root=${device_root:-cpio}
    case $device_root in cpio | squashfs) ;; *) device_fail "$1/kind: root is '$device_root', not cpio or squashfs" ;; esac
    # What it leaves out is a server of the table of web servers that it does not run.
    device_settings "$device_kind_dir" leaves | while read -r device_left _; do
        web_server_known "$device_left" ||
            device_fail "$1/kind: it leaves $device_left, no server of tests/expected/web-servers" || exit 1
        ! device_table "$device_kind_dir/servers" | awk -v n="$device_left" '$1 == n { found = 1 } END { exit !found }' ||
            device_fail "$1/kind: it leaves $device_left, which its servers table runs" || exit 1
    done
}

# ---- the project's packages and build, never cached --------------------------------------

# The arm64 packages of a copy of the tree in DIR/src, written into DIR; PREPARE runs in the copy
# first (: for none).
device_debs() { # DIR PREPARE
    mkdir -p "$1" && tree_copy "$1/src" || device_fail "cannot copy the tree" || return 1
    (cd "$1/src" && $2 && dpkg-buildpackage --host-arch arm64 -Pcross,nocheck -b -us -uc) \
        >"$1/dpkg-buildpackage.log" 2>&1 ||
        { tail -n 40 "$1/dpkg-buildpackage.log"; device_fail "dpkg-buildpackage failed in $1"; }
}

device_project() { # DIR
    if [ -n "${BRANDINFO_ARM64_DEBS:-}" ] && [ -n "${BRANDINFO_ARM64_NEXT_DEBS:-}" ] &&
        [ -n "${BRANDINFO_ARM64_BUILD:-}" ]; then return 0; fi
    mkdir -p "$1"
    # The next version's beside this one's, a process of its own, waited for before any return.
    device_next=
    if [ -z "${BRANDINFO_ARM64_NEXT_DEBS:-}" ]; then
        device_step "building the project's next version's arm64 packages"
        device_debs "$1/next" next_changelog &
        device_next=$!
    fi
    device_status=0
    if [ -z "${BRANDINFO_ARM64_DEBS:-}" ]; then
        device_step "building the project's arm64 packages"
        device_debs "$1" : && BRANDINFO_ARM64_DEBS=$1 || device_status=1
    fi
    if [ "$device_status" = 0 ] && [ -z "${BRANDINFO_ARM64_BUILD:-}" ]; then
        device_step "cross-building $device_service_targets"
        # shellcheck disable=SC2086 # one word a target
        { [ -d "$1/src" ] || tree_copy "$1/src"; } && (cmake -S "$1/src" -B "$1/build" -G Ninja \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$1/src/cmake/aarch64-linux-gnu.cmake" &&
            cmake --build "$1/build" --target $device_service_targets) >"$1/build.log" 2>&1 &&
            BRANDINFO_ARM64_BUILD=$1/build ||
            { tail -n 40 "$1/build.log"; device_fail "the test service does not build" || device_status=1; }
    fi
    if [ -n "$device_next" ]; then
        wait "$device_next" && BRANDINFO_ARM64_NEXT_DEBS=$1/next || device_status=1
    fi
    export BRANDINFO_ARM64_DEBS BRANDINFO_ARM64_NEXT_DEBS BRANDINFO_ARM64_BUILD
    return "$device_status"
}

# The project's arm64 packages in DIR, the debug information's left out.
device_project_debs() { # DIR
    for deb in "$1"/*_arm64.deb; do
        case $deb in *-dbgsym_*) ;; *) [ ! -f "$deb" ] || echo "$deb" ;; esac
    done
}

# The project into DEST: its packages (unpacked into DEST, or copied to DEST/debs for the guest's
# dpkg, and the next version's to DEST/next-debs) and the test service's install component (into
# DEST, or DEST/files).
device_project_into() { # DEST unpack|install
    [ -n "$(device_project_debs "$BRANDINFO_ARM64_DEBS")" ] ||
        device_fail "no arm64 packages in $BRANDINFO_ARM64_DEBS" || return 1
    files=$1
    if [ "$2" = install ]; then
        [ -n "$(device_project_debs "$BRANDINFO_ARM64_NEXT_DEBS")" ] ||
            device_fail "no arm64 packages of the next version in $BRANDINFO_ARM64_NEXT_DEBS" ||
            return 1
        mkdir -p "$1/debs" "$1/next-debs"
        for deb in $(device_project_debs "$BRANDINFO_ARM64_DEBS"); do cp "$deb" "$1/debs/"; done
        for deb in $(device_project_debs "$BRANDINFO_ARM64_NEXT_DEBS"); do cp "$deb" "$1/next-debs/"; done
        files=$1/files
    else
        for deb in $(device_project_debs "$BRANDINFO_ARM64_DEBS"); do dpkg-deb -x "$deb" "$1"; done
    fi
    DESTDIR=$files cmake --install "$BRANDINFO_ARM64_BUILD" --component test-service --prefix /usr \
        >/dev/null || device_fail "cannot install the test service from $BRANDINFO_ARM64_BUILD"
}

# ---- Debian's packages: closure, download, unpack (tools/lib/debian-packages.sh) ------------

# Every package into ROOT with a merged /usr, as Debian's own systems have it; the kernel's
# package apart. What a device does not read (documentation, manuals, translations, the C
# library's character-set modules) is left out.
device_unpack() { # WORK KERNEL-PACKAGE
    work=$1 root=$1/root
    mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib"
    awk '$1 ~ /^linux-image-[0-9]/' "$work/packages.txt" >"$work/kernel.txt"
    awk -v k="$2" '$1 !~ /^linux-image-[0-9]/ && $1 != k' "$work/packages.txt" >"$work/image.txt"
    packages_unpack "$work/kernel.txt" "$device_cache/debs" "$work/kernel"
    packages_unpack "$work/image.txt" "$device_cache/debs" "$work/unpacked"
    for dir in bin sbin lib; do
        if [ -d "$work/unpacked/$dir" ]; then
            mkdir -p "$work/unpacked/usr/$dir"
            cp -a "$work/unpacked/$dir/." "$work/unpacked/usr/$dir/"
            rm -rf "${work:?}/unpacked/$dir"
        fi
        ln -s "usr/$dir" "$root/$dir"
    done
    cp -a "$work/unpacked/." "$root/"
    rm -rf "$work/unpacked"
    device_trim "$root"
    cp "$work"/kernel/boot/vmlinuz-* "$work/Image"
}

device_trim() { # ROOT
    rm -rf "$1/usr/share/doc" "$1/usr/share/man" "$1/usr/share/info" "$1/usr/share/locale" \
        "$1/usr/share/lintian" "$1/usr/lib/$device_multiarch/gconv"
}

# The kind's modules, in the order their depends= fields give (the package ships no
# modules.dep), listed for the init in /etc/device/modules: those of the table modules in the
# root, those of initramfs-modules in the initramfs that mounts a squashfs root.
device_modules() { # WORK KIND-DIR
    tree=$(echo "$1"/kernel/lib/modules/*)
    [ -d "$tree" ] || device_fail "no modules in the kernel package"
    for table in modules initramfs-modules; do
        [ -f "$2/$table" ] || continue
        device_modules_part=root
        [ "$table" = modules ] || device_modules_part=initramfs
        mkdir -p "$1/$device_modules_part/lib/modules" "$1/$device_modules_part/etc/device"
        : >"$1/$device_modules_part/etc/device/modules"
        for module in $(device_table "$2/$table"); do device_module "$1" "$tree" "$module"; done
    done
}

device_module_file() { find "$1" -name "$2.ko" | head -n 1; }

device_module() { # WORK TREE NAME: its dependencies first, each once (POSIX sh has no locals:
    # the file is looked up again after the recursion)
    ! grep -qx "$3.ko" "$1/$device_modules_part/etc/device/modules" || return 0
    [ -n "$(device_module_file "$2" "$3")" ] || device_fail "no module $3.ko"
    for dependency in $(tr '\0' '\n' <"$(device_module_file "$2" "$3")" | sed -n 's/^depends=//p' |
        tr ',' ' '); do
        device_module "$1" "$2" "$dependency"
    done
    cp "$(device_module_file "$2" "$3")" "$1/$device_modules_part/lib/modules/"
    echo "$3.ko" >>"$1/$device_modules_part/etc/device/modules"
}

# ---- the kind's own: overlays, files, links, users, permissions -----------------------------

# root/, setup/ and initramfs/ of the kind and of those it starts from (the first base first,
# each over the one before), as they are in the tree (their modes, owned by root).
device_overlays() { # WORK KIND-DIR
    for device_overlay_kind in $(cat "$2/chain"); do
        for part in root setup initramfs; do
            device_overlay=$device_here/kinds/$device_overlay_kind/$part
            [ ! -d "$device_overlay" ] ||
                { mkdir -p "$1/$part" && cp -R --preserve=mode "$device_overlay/." "$1/$part/"; }
        done
    done
}

device_files() { # WORK KIND-DIR
    device_table "$2/files" | while read -r dest source; do
        case $source in
        build:*)
            source=$BRANDINFO_ARM64_BUILD/${source#build:}
            [ -e "$source" ] || continue
            ;;
        root:*) source=$1/root/${source#root:} ;;
        esac
        case $dest in */) mkdir -p "$1/$dest" ;; *) mkdir -p "$(dirname "$1/$dest")" ;; esac
        # shellcheck disable=SC2086 # SOURCE may be a glob of the tree
        cp -R --preserve=mode $source "$1/$dest" || exit 1
    done
}

device_links() { # WORK KIND-DIR
    device_table "$2/links" | while read -r link target; do
        mkdir -p "$(dirname "$1/$link")" && ln -sfn "$target" "$1/$link" || exit 1
    done
}

# /etc/passwd and /etc/group of ROOT from sysusers.d lines (g and u; u UID, u UID:GID or
# u UID:GROUP): the devices' users file first, then each of ROOT's usr/lib/sysusers.d (the test
# service's); a user or group already there is kept as it is, an id not given is the highest
# free one below 1000, as systemd-sysusers gives it.
device_users() { # ROOT
    mkdir -p "$1/etc"
    : >"$1/etc/passwd"
    : >"$1/etc/group"
    for file in "$device_here/users" "$1"/usr/lib/sysusers.d/*.conf; do
        [ -f "$file" ] || continue
        awk -v passwd="$1/etc/passwd" -v group="$1/etc/group" '
            function free(i) { for (i = 999; uid_taken[i] || gid_taken[i]; i--); return i }
            function add_group(name, gid) {
                if (name in gid_of) return gid_of[name]
                if (gid == "-" || gid == "" || gid_taken[gid]) gid = free()
                gid_of[name] = gid; gid_taken[gid] = 1
                printf "%s:x:%s:\n", name, gid >> group
                return gid }
            BEGIN { FS = ":"
                while ((getline line < passwd) > 0) { split(line, f); uid_taken[f[3]] = user[f[1]] = 1 }
                while ((getline line < group) > 0) { split(line, f); gid_taken[f[3]] = 1; gid_of[f[1]] = f[3] }
                FS = " " }
            $1 == "g" { add_group($2, $3) }
            $1 == "u" && !user[$2] {
                n = split($0, w, /"/)
                if (n > 2) { gecos = w[2]; split(w[3], r, " "); home = r[1]; shell = r[2] }
                else { gecos = $4; home = $5; shell = $6 }
                if (gecos == "-") gecos = ""
                if (home == "" || home == "-") home = "/nonexistent"
                if (shell == "" || shell == "-") shell = "/usr/sbin/nologin"
                uid = $3; g = ""
                if (index(uid, ":")) { g = uid; sub(/^[^:]*:/, "", g); sub(/:.*/, "", uid) }
                if (uid == "-" || uid_taken[uid]) uid = free()
                uid_taken[uid] = user[$2] = 1
                if (g ~ /^[0-9]+$/) gid = add_group($2, g)
                else if (g != "") { if (!(g in gid_of)) { print "no group " g > "/dev/stderr"; exit 1 }; gid = gid_of[g] }
                else gid = add_group($2, uid)
                printf "%s:x:%s:%s:%s:%s:%s\n", $2, uid, gid, gecos, home, shell >> passwd }' "$file" ||
            return 1
    done
}

device_id() { # FILE NAME: the id of NAME in an /etc/passwd or /etc/group, root's without one
    id=$(awk -F: -v n="$2" '$1 == n { print $3 }' "$1" 2>/dev/null)
    [ -n "$id" ] || [ "$2" != root ] || id=0
    [ -n "$id" ] || device_fail "no user or group '$2' in the image" || return 1
    echo "$id"
}

device_permissions() { # ROOT KIND-DIR
    device_table "$2/permissions" | while read -r path mode owner; do
        case $path in */) mkdir -p "$1/$path" ;; esac
        [ -e "$1/$path" ] || device_fail "the permissions name $path, which the image lacks" || exit 1
        chown "$(device_id "$1/etc/passwd" "${owner%%:*}"):$(device_id "$1/etc/group" "${owner#*:}")" \
            "$1/$path" && chmod "$mode" "$1/$path" || exit 1
    done
}

# The servers' ports, NAME PORT, for the guest's readiness (and its servers), and NAME PORT for
# the host's forwards in the image folder.
device_ports() { # WORK KIND-DIR
    device_table "$2/servers" | awk '{ print $1, $2 }' >"$1/ports"
    [ -s "$1/ports" ] || device_fail "the kind has no servers" || return 1
    awk '$1 == "control"' "$1/ports" | grep -q . || device_fail "the kind has no control server" ||
        return 1
    cp "$1/ports" "$1/root/etc/device/ports"
    [ ! -d "$1/setup" ] || cp "$1/ports" "$1/setup/ports"
    # The kind's settings, KEY VALUE..., for the guest's init to read.
    cp "$2/kind" "$1/root/etc/device/settings"
}

# Debian's arm64 system, debootstrap minbase with the kind's base-packages, its second stage run
# inside the guest once; kept in the cache under a name made of the kind's and its packages' file
# names (name, version, architecture).
device_base() { # WORK KIND-DIR KIND
    base=$1/base-root
    # The archive apt uses: not its security archive, nor a local folder a package test has
    # added for a while (a file: URI).
    # shellcheck disable=SC2016 # apt's own format
    mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' |
        grep -E '^https?://' | grep -v security | head -n 1)
    # shellcheck disable=SC1091 # the machine's
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    mkdir -p "$device_cache/debootstrap"
    # One debootstrap at a time in the cache (another run's, say), until the base is there.
    exec 9>"$device_cache/debootstrap/.lock"
    flock 9
    debootstrap --arch=arm64 --foreign --variant=minbase --cache-dir="$device_cache/debootstrap" \
        --include="$(device_table "$2/base-packages" | tr -s ' \n' ',' | sed 's/,$//')" \
        "$suite" "$base" "$mirror" >"$1/debootstrap.log" 2>&1 ||
        { tail -n 20 "$1/debootstrap.log"; device_fail "debootstrap's first stage failed"; return 1; }
    key=$(find "$base/var/cache/apt/archives" -name '*.deb' -printf '%f\n' | sort | sha256sum | cut -c1-16)
    device_base_image=$device_cache/$3-base-$key.img
    if [ -f "$device_base_image" ]; then
        rm -rf "$base"
        exec 9>&-
        return 0
    fi
    device_step "making the base image $device_base_image (debootstrap's second stage in the guest)"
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
    mv "$1/base.img" "$device_base_image.new"
    mv "$device_base_image.new" "$device_base_image"
    rm -rf "$1/image"
    exec 9>&-
}

# ---- pack, boot ----------------------------------------------------------------------------
# The root is a ramfs (rootfstype=ramfs): the kernel's default tmpfs takes at most half of the
# memory, less than the unpacked image below about 112 MiB.

# A squashfs root is WORK/image/root.squashfs (its files' owners and modes kept, no extended
# attributes of the build machine's), the initramfs then WORK/initramfs.
device_pack() { # WORK [cpio|squashfs]
    initramfs=$1/root
    mkdir -p "$1/image"
    if [ "${2:-cpio}" = squashfs ]; then
        [ -d "$1/initramfs" ] || device_fail "a squashfs root, but no initramfs/ to mount it" || return 1
        mksquashfs "$1/root" "$1/image/root.squashfs" -noappend -no-xattrs -quiet -no-progress \
            >"$1/mksquashfs.log" 2>&1 || { cat "$1/mksquashfs.log"; device_fail "mksquashfs failed"; return 1; }
        echo "root: $(du -k "$1/image/root.squashfs" | cut -f1) KiB squashfs, $(du -sk "$1/root" | cut -f1) KiB unpacked"
        initramfs=$1/initramfs
    fi
    (cd "$initramfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$1/image.cpio" ||
        device_fail "cpio failed" || return 1
    gzip -1 -c "$1/image.cpio" >"$1/image/initrd.gz"
    rm "$1/image.cpio"
    cp "$1/Image" "$1/image/Image"
    echo "image: $(du -k "$1/image/initrd.gz" | cut -f1) KiB packed, $(du -sk "$initramfs" | cut -f1) KiB unpacked"
}

# The order of work: the project's packages, Debian's, the root, the kind's own, the image:
# WORK/image/ holds the kernel's Image, initrd.gz, ports (the servers' NAME PORT), settings (the
# kind's memory and cpus), disks (FILE QEMU-DRIVE-OPTIONS, a line each, in qemu's order) and the
# disks: root.squashfs for a squashfs root; for a kind with a setup, base.img (a link to the
# cached base) and setup.tar. No step is the condition of another: under set -e (the caller's), a failing
# command anywhere stops the build.
device_build() { # KIND WORK
    device_kind "$1" "$2/kind"
    kind=$device_kind_dir work=$2
    device_project "$work/project"
    project=$(device_setting "$kind" project)
    kernel=$(device_setting "$kind" kernel)
    case $project in unpack | install) ;; *) device_fail "$kind/kind: project is '$project', not unpack or install" ;; esac
    device_step "resolving and downloading Debian's arm64 packages"
    # shellcheck disable=SC2046 # one word a package
    packages_closure "$work" arm64 $(device_table "$kind/packages") "$kernel"
    packages_download "$work/packages.txt" "$device_cache/debs"
    device_step "unpacking $(wc -l <"$work/packages.txt") packages and the project's"
    device_unpack "$work" "$kernel"
    device_overlays "$work" "$kind"
    if [ "$project" = install ]; then
        mkdir -p "$work/setup/files/usr/lib/sysusers.d"
        device_project_into "$work/setup" install
        cp "$device_here/users" "$work/setup/files/usr/lib/sysusers.d/brandinfo-device.conf"
    else
        device_project_into "$work/root" unpack
        device_trim "$work/root"
        device_users "$work/root"
    fi
    device_files "$work" "$kind"
    device_links "$work" "$kind"
    device_modules "$work" "$kind"
    device_permissions "$work/root" "$kind"
    device_ports "$work" "$kind"
    packages_check_needed "$work/root" "$device_multiarch"
    if [ -d "$work/setup" ]; then
        [ -f "$kind/base-packages" ] || device_fail "$kind: a setup, but no base-packages for its root"
        # Before the image is packed: a base made anew boots this initramfs once.
        device_base "$work" "$kind" "$1"
    fi
    device_step "packing"
    device_pack "$work" "$device_root"
    cp "$work/ports" "$work/image/ports"
    printf 'memory %s\ncpus %s\n' "$device_memory" "$device_cpus" >"$work/image/settings"
    : >"$work/image/disks"
    [ "$device_root" != squashfs ] || echo "root.squashfs format=raw,readonly=on" >>"$work/image/disks"
    if [ -d "$work/setup" ]; then
        (cd "$work/setup" && tar -cf "$work/image/setup.tar" .)
        ln -s "$device_base_image" "$work/image/base.img"
        # Writes go to a snapshot in the work folder, never to the cached base.
        printf '%s\n' "base.img format=raw,snapshot=on" "setup.tar format=raw,readonly=on" >>"$work/image/disks"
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
device_boot() { # WORK [MEMORY]
    memory=${2:-$(awk '$1 == "memory" { print $2 }' "$1/image/settings")}
    cpus=$(awk '$1 == "cpus" { print $2 }' "$1/image/settings")
    drives=
    while read -r disk options; do
        drives="$drives -drive file=$1/image/$disk,if=virtio,$options"
    done <"$1/image/disks"
    for _ in 1 2 3; do
        forwards=
        : >"$1/ports"
        while read -r name guest; do
            host=
            for fixed in ${device_host_ports:-}; do
                [ "${fixed%%=*}" != "$name" ] || host=${fixed#*=}
            done
            [ -n "$host" ] || host=$(device_free_port)
            echo "$name $guest $host" >>"$1/ports"
            eval "device_port_$(echo "$name" | tr -c 'a-zA-Z0-9\n' _)=$host"
            forwards="$forwards,hostfwd=tcp:127.0.0.1:$host-:$guest"
        done <"$1/image/ports"
        device_ports_file=$1/ports
        device_console=$1/console.log
        : >"$device_console"
        # shellcheck disable=SC2034 # for the callers: the time to the first answer
        device_started=$(date +%s.%N)
        # A device has CPUs of its own: its emulation goes before whatever else this machine runs
        # (builds, other tests) as far as root may give it that, so that the bounds the cases
        # measure on the device are the program's, not the host's load.
        qemu_nice=
        [ "$(id -u)" -ne 0 ] || qemu_nice="nice -n -10"
        # shellcheck disable=SC2086 # one word an option
        TMPDIR=$1 $qemu_nice qemu-system-aarch64 -M virt -cpu cortex-a53 -smp "${cpus:-1}" -m "$memory" -nodefaults -no-reboot $drives \
            -display none -monitor none -serial "file:$device_console" \
            -kernel "$1/image/Image" -initrd "$1/image/initrd.gz" \
            -append "console=ttyAMA0 panic=-1 quiet cma=0 rootfstype=ramfs" \
            -netdev "user,id=net,restrict=on$forwards" \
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

device_port() { # NAME
    awk -v n="$1" '$1 == n { print $3 }' "$device_ports_file"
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

# The agent answers 500 with the cause when an action fails: that answer is on standard output
# all the same, with a non-zero status, and curl's own error (its "(22) ... 500") only where the
# agent gave none (no connection, no answer in time), so that a failure says the agent's cause.
# The wait for it: device_control_patience seconds (60 unless set).
device_control() { # ACTION [ARGUMENT]
    device_control_error=$(mktemp)
    device_control_status=0
    device_control_answer=$(curl -sS --fail-with-body --noproxy '*' \
        --max-time "${device_control_patience:-60}" \
        "http://127.0.0.1:$(device_port control)/cgi-bin/control?$1${2:+&$2}" \
        2>"$device_control_error") || device_control_status=$?
    [ "$device_control_status" = 0 ] || [ -n "$device_control_answer" ] ||
        device_control_answer=$(cat "$device_control_error")
    rm -f "$device_control_error"
    [ -z "$device_control_answer" ] || printf '%s\n' "$device_control_answer"
    return "$device_control_status"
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
