# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The next version of the tree of the current folder, N+1 after N, for the tests of an upgrade
# and a downgrade (sourced from the top of the tree; the package builds and the device builder
# make it in a copy of the tree, never in the checkout itself):
#   next_changelog     a new debian/changelog entry: a version that sorts after this one and
#                      before any release to come, and a date a day later, so that every file of
#                      the packages is replaced on an upgrade

next_changelog() {
    version=$(dpkg-parsechangelog -S Version)+1
    date=$(date -u -R -d "@$(($(dpkg-parsechangelog -S Timestamp) + 86400))")
    { printf '%s (%s) unstable; urgency=medium\n\n  * %s\n\n -- %s  %s\n\n' \
        "$(dpkg-parsechangelog -S Source)" "$version" "The next version, for the upgrade tests." \
        "$(dpkg-parsechangelog -S Maintainer)" "$date" && cat debian/changelog; } >debian/changelog.next
    mv debian/changelog.next debian/changelog
}
