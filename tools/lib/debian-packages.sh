# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Debian's packages of a foreign architecture for a root that is not this machine's (sourced):
# resolved as for an empty machine, downloaded once into a cache outside the tree, unpacked, and
# the root checked for every library its programs load. tools/device/ (the device's image) and
# tools/sdk-test (the SDK's sysroot) make their roots with it.
#   packages_closure WORK ARCH ROOT...     WORK/packages.txt: NAME VERSION ARCH, one line a
#                                          package, of apt's closure of the ROOTs as for an empty
#                                          dpkg status: the ARCH packages, and of the
#                                          architecture-independent ones only the ROOTs (the rest
#                                          is the build machine's tools and maintainer-script
#                                          helpers, which an unpacked root does not run);
#                                          apt's answer in WORK/closure.log
#   packages_download LIST CACHE           what LIST (lines of packages.txt) names and CACHE
#                                          lacks, with apt-get download (one download at a time
#                                          in a cache: the lock CACHE/.lock)
#   packages_deb CACHE NAME VERSION ARCH   the file of a package in CACHE
#   packages_unpack LIST CACHE DEST        dpkg-deb -x of every package of LIST into DEST
#   packages_check_needed ROOT MULTIARCH [FILE...]
#                                          every program and library of ROOT, and each FILE,
#                                          finds each library it needs (DT_NEEDED) and its
#                                          program interpreter in ROOT; names the missing ones
# Each is non-zero with its cause on standard error when it fails.

packages_fail() {
    echo "packages: $*" >&2
    return 1
}

packages_closure() { # WORK ARCH ROOT...
    packages_work=$1 packages_arch=$2
    shift 2
    : >"$packages_work/empty-status"
    # shellcheck disable=SC2046 # one word a package
    apt-get -s -o Dir::State::status="$packages_work/empty-status" \
        -o APT::Install-Recommends=false -o APT::Install-Suggests=false \
        install $(printf "%s:$packages_arch " "$@") >"$packages_work/closure.log" 2>&1 ||
        { cat "$packages_work/closure.log" >&2; packages_fail "apt cannot resolve: $*"; return 1; }
    awk -v roots=" $* " -v arch="$packages_arch" '$1 == "Inst" {
        name = $2; sub(":" arch "$", "", name); version = $3; sub(/^\(/, "", version)
        a = index($0, "[" arch "]") ? arch : "all"
        if (a == arch || index(roots, " " name " ")) print name, version, a }' \
        "$packages_work/closure.log" | sort >"$packages_work/packages.txt"
    [ -s "$packages_work/packages.txt" ] ||
        packages_fail "no packages resolved, see $packages_work/closure.log"
}

packages_deb() { # CACHE NAME VERSION ARCH
    echo "$1/${2}_$(echo "$3" | sed 's/:/%3a/g')_$4.deb"
}

packages_download() { # LIST CACHE
    mkdir -p "$2" || return 1
    # What is missing is looked at under the lock: another download may just have fetched it.
    (
        flock 9 || exit 1
        missing=
        while read -r name version arch; do
            [ -f "$(packages_deb "$2" "$name" "$version" "$arch")" ] ||
                missing="$missing $name:$arch=$version"
        done <"$1"
        [ -n "$missing" ] || exit 0
        echo "downloading$missing"
        # shellcheck disable=SC2086 # one word a package
        (cd "$2" && apt-get download -q $missing) >"$2/.download.log" 2>&1 ||
            { cat "$2/.download.log" >&2; packages_fail "apt-get download failed"; }
    ) 9>"$2/.lock"
}

packages_unpack() { # LIST CACHE DEST
    mkdir -p "$3" || return 1
    while read -r name version arch; do
        dpkg-deb -x "$(packages_deb "$2" "$name" "$version" "$arch")" "$3" || return 1
    done <"$1"
}

# The readelf of every file at once; a library is looked for in the multiarch and plain library
# folders, the interpreter at its path or under /usr (a root with a merged /usr or not).
packages_check_needed() { # ROOT MULTIARCH [FILE...]
    packages_root=$1 packages_multiarch=$2
    shift 2
    packages_elf=$(mktemp -d "${TMPDIR:-/tmp}/brandinfo-needed.XXXXXX") || return 1
    { find "$packages_root" -type f \( -perm -u+x -o -name '*.so*' \) -print0 &&
        for file; do printf '%s\0' "$file"; done; } |
        xargs -0 readelf -d -l --wide 2>/dev/null >"$packages_elf/elf.txt" || true
    # FILE LIBRARY [RUNPATH], RUNPATH as the file gives it ($ORIGIN its own folder).
    awk 'function flush() { for (i = 1; i <= n; i++) print file, lib[i], runpath; n = 0; runpath = "" }
        /^File: / { flush(); file = $2 }
        /\(NEEDED\)/ { l = $NF; gsub(/[][]/, "", l); lib[++n] = l }
        /\((RUNPATH|RPATH)\)/ { runpath = $NF; gsub(/[][]/, "", runpath) }
        /Requesting program interpreter/ { l = $NF; sub(/\]$/, "", l); lib[++n] = l }
        END { flush() }' \
        "$packages_elf/elf.txt" | sort -u >"$packages_elf/needed.txt"
    packages_absent=
    while read -r file lib runpath; do
        case $lib in
        /*) [ -e "$packages_root$lib" ] || [ -e "$packages_root/usr$lib" ] ||
            packages_absent="$packages_absent ${file#"$packages_root"}:$lib" ;;
        *)
            origin=$(dirname "$file")
            origin=${origin#"$packages_root"}
            # shellcheck disable=SC2016 # $ORIGIN is the loader's
            dirs=$(echo "$runpath" | sed 's|\$ORIGIN|'"$origin"'|g; s|\${ORIGIN}|'"$origin"'|g' | tr ':' ' ')
            for dir in $dirs "/usr/lib/$packages_multiarch" "/lib/$packages_multiarch" /usr/lib /lib ''; do
                [ -n "$dir" ] || { packages_absent="$packages_absent ${file#"$packages_root"}:$lib"; break; }
                [ ! -e "$packages_root$dir/$lib" ] || break
            done
            ;;
        esac
    done <"$packages_elf/needed.txt"
    packages_count=$(cut -d' ' -f1 "$packages_elf/needed.txt" | sort -u | wc -l)
    rm -rf "$packages_elf"
    [ -z "$packages_absent" ] || packages_fail "libraries missing from $packages_root:$packages_absent" ||
        return 1
    echo "every library of $packages_count programs and libraries is in $packages_root"
}
