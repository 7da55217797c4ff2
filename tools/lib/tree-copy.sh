# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A copy of the tree of the current folder (sourced from its top): what git tracks, or would
# track, as it is now; a file deleted but still in git's index left out. The package builds and
# the device builder take their sources from one, never from the checkout itself.
#   tree_copy DEST             DEST: a folder, made if absent; non-zero when a step fails

tree_copy() {
    tree_copy_list=$(mktemp -d "${TMPDIR:-/tmp}/brandinfo-tree.XXXXXX") || return 1
    # shellcheck disable=SC2016 # the inner shell expands it
    mkdir -p "$1" && git ls-files -z --cached --others --exclude-standard >"$tree_copy_list/listed" &&
        xargs -0 sh -c 'for f; do [ ! -e "$f" ] || printf "%s\0" "$f"; done' - \
            <"$tree_copy_list/listed" >"$tree_copy_list/files" &&
        tar --null -T "$tree_copy_list/files" -cf "$tree_copy_list/tree.tar" &&
        tar -xf "$tree_copy_list/tree.tar" -C "$1"
    tree_copy_status=$?
    rm -rf "$tree_copy_list"
    return "$tree_copy_status"
}
