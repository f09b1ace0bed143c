#!/bin/sh
# Installs the build (cmake --install into a scratch DESTDIR, prefix /usr as the package has it)
# and checks what a desktop reads from it: the desktop entry, the AppStream metainfo and the
# polkit action validate with the desktop's own tools; the entry starts the installed shell; the
# entry, the metainfo and the polkit action name an icon that the hicolor theme holds at every
# size it claims; nothing but the shell and its update check program go into the install root.
# Usage: check_install_tree.sh <build dir> [install root]
set -eu

build=$1
install_root=${2:-/opt/halvoran}
id=com.halvoran.desktop
dest=$(mktemp -d "${TMPDIR:-/tmp}/halvoran-install-XXXXXX")
trap 'rm -rf "$dest"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null

shell=$dest$install_root/halvoran-desktop
[ -x "$shell" ] || fail "the shell is not installed as $install_root/halvoran-desktop"
[ -x "$dest$install_root/halvoran-update-check" ] ||
    fail "the update check program is not installed beside the shell"
extra=$(ls -A "$dest$install_root" | grep -vx -e halvoran-desktop -e halvoran-update-check || true)
[ -z "$extra" ] || fail "the install root holds more than the shell and its update check: $extra"

entry=$dest/usr/share/applications/$id.desktop
metainfo=$dest/usr/share/metainfo/$id.metainfo.xml
policy=$dest/usr/share/polkit-1/actions/$id.policy
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $id.desktop"
appstreamcli validate --no-net --no-color "$metainfo" >"$dest/appstream.log" 2>&1 ||
    { cat "$dest/appstream.log" >&2; fail "appstreamcli rejects $id.metainfo.xml"; }
xmllint --noout --nonet --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" ||
    fail "$id.policy does not follow the polkit DTD"

key() { sed -n "s/^$1=//p" "$entry" | head -n 1; }
[ "$(key Exec)" = "$install_root/halvoran-desktop" ] || fail "Exec is '$(key Exec)'"
exec_path=$(sed -n 's:.*"org.freedesktop.policykit.exec.path">\([^<]*\)<.*:\1:p' "$policy")
[ "$exec_path" = "$install_root/halvoran-desktop" ] || fail "the polkit action runs '$exec_path'"
[ "$(key Icon)" = "$id" ] || fail "the desktop entry's icon is '$(key Icon)'"
grep -q "<icon_name>$id</icon_name>" "$policy" || fail "the polkit action names another icon"
grep -q "<icon type=\"stock\">$id</icon>" "$metainfo" || fail "the metainfo names another icon"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $id.desktop"

theme=$dest/usr/share/icons/hicolor
sizes=0
for dir in "$theme"/*x*; do
    size=${dir##*/}
    png=$dir/apps/$id.png
    [ -f "$png" ] || { fail "no icon in $size"; continue; }
    got=$(identify -format '%wx%h' "$png")
    [ "$got" = "$size" ] || fail "the $size icon is $got"
    sizes=$((sizes + 1))
done
for size in 16x16 32x32 48x48 128x128 256x256; do
    [ -f "$theme/$size/apps/$id.png" ] || fail "no $size icon"
done
xmllint --noout --nonet "$theme/scalable/apps/$id.svg" || fail "the scalable icon is not an SVG file"

[ $failed -eq 0 ] && echo "install tree: shell, desktop entry, metainfo, polkit action and $sizes icon sizes check out"
exit $failed
