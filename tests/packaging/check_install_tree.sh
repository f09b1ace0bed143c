#!/bin/sh
# Installs the build (cmake --install into a scratch DESTDIR, prefix /usr as the package has it)
# and checks what a desktop reads from it: the desktop entry, the AppStream metainfo and the
# polkit action validate with the desktop's own tools; the entry starts the installed shell; the
# entry, the metainfo and the polkit action name an icon that the hicolor theme holds at every
# size it claims; the polkit policy has two actions, each bound to one program of the install
# root and worded in English and Simplified Chinese, as are the entry and the metainfo; nothing
# but the shell, its update check program and the root side of updates go into the install root.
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
for program in halvoran-update-check halvoran-update-install; do
    [ -x "$dest$install_root/$program" ] || fail "$program is not installed beside the shell"
done
extra=$(ls -A "$dest$install_root" |
    grep -vx -e halvoran-desktop -e halvoran-update-check -e halvoran-update-install || true)
[ -z "$extra" ] || fail "the install root holds more than the shell and its two programs: $extra"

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
# What pkexec reads: the action whose program (and first argument, when it names one) matches.
action() { xmllint --nonet --xpath "string(/policyconfig/action[@id='$id.$1']/$2)" "$policy"; }
annotation() { action "$1" "annotate[@key='org.freedesktop.policykit.exec.$2']"; }
[ "$(xmllint --nonet --xpath 'count(/policyconfig/action)' "$policy")" = 2 ] ||
    fail "the polkit policy does not hold exactly two actions"
[ "$(annotation elevated-run path)" = "$install_root/halvoran-desktop" ] ||
    fail "the elevated worker's action runs '$(annotation elevated-run path)'"
[ "$(annotation elevated-run argv1)" = "--elevated-run" ] ||
    fail "the elevated worker's action lets the shell start with '$(annotation elevated-run argv1)'"
[ "$(annotation update-install path)" = "$install_root/halvoran-update-install" ] ||
    fail "the update's action runs '$(annotation update-install path)'"
[ -z "$(annotation update-install argv1)" ] || fail "the update's action names a first argument"
for name in elevated-run update-install; do
    for level in allow_any allow_inactive allow_active; do
        [ "$(action $name "defaults/$level")" = auth_admin ] ||
            fail "the $name action's $level is '$(action $name "defaults/$level")'"
    done
    for part in description message; do
        [ -n "$(action $name "$part[@xml:lang='zh_CN']")" ] ||
            fail "the $name action's $part has no Simplified Chinese"
    done
done
action update-install message | grep -q 'install an update of Halvoran' ||
    fail "the update's prompt says '$(action update-install message)'"
for key in GenericName Comment Keywords; do
    grep -q "^$key\[zh_CN\]=." "$entry" || fail "the desktop entry's $key has no Simplified Chinese"
done
grep -q '<summary xml:lang="zh_CN">' "$metainfo" || fail "the metainfo's summary has no Simplified Chinese"
grep -q '<p xml:lang="zh_CN">' "$metainfo" || fail "the metainfo's description has no Simplified Chinese"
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
