#!/usr/bin/env bash
# Runs the real updater under Xvfb against nginx on 127.0.0.1:8081, clicks
# through a full update with xdotool and saves a screenshot of each panel and
# of the notice box into <out>. Needs root: it runs in private network and
# process namespaces (port 8081 is fixed; the process named "Tolvan" that
# triggers the notice box must be the only one).
#
#   xvfb_panels.sh <bin folder with updater and plug-ins> <out folder>
set -euo pipefail

. "$(dirname "$0")/xvfb_common.sh"
enter_namespaces "$0" "$@"
prepare_work "$1" "$2"
start_xvfb

# The program folder: the updater, its plug-ins, a client that records how it
# was started, and the installed version.
prog="$work/program"
mkdir -p "$prog" "$work/www/appMvc"
cp "$bin/updater" "$bin/render-gdi.so" "$bin/imgdecoder-gdip.so" "$prog/"
printf '<?xml version="1.0"?>\n<config>\n\t<version>1.1.0.147</version>\n</config>\n' > "$prog/config.xml"
cat > "$work/www/setup.bin" <<SCRIPT
#!/bin/sh
echo "\$PWD|\$*" > "$work/started.txt"
SCRIPT
head -c 3000000 /dev/zero | tr '\0' '#' >> "$work/www/setup.bin"
cat > "$work/www/appMvc/checkPatchVersion" <<'REPLY'
<Tolvan><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>full</UpdateType>
<Version>1.2.0.3</Version><Describe>1.修复上传失败的问题\n2.优化界面显示\n3.提升稳定性</Describe>
<DownLoadUrl>http://127.0.0.1:8081/setup.bin</DownLoadUrl></Tolvan>
REPLY
start_nginx

"$prog/updater" -v1.1.0.147 &
updater=$!
pids+=("$updater")
wait_for "xdotool search --pid $updater >/dev/null 2>&1"
sleep 1
id=$(xdotool search --pid "$updater" | tail -1)
eval "$(xdotool getwindowgeometry --shell "$id")"
shot() { import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$out/$1.png"; }
click() { xdotool mousemove $((X + $1)) $((Y + $2)) click 1; }
shot panel_check
# The updater works in the parent of its program folder.
cwd=$(readlink "/proc/$updater/cwd")
[ "$cwd" = "$work" ] || { echo "FAIL: current folder $cwd, not $work" >&2; exit 1; }

# A process named exactly "Tolvan" runs: the notice box comes up instead.
cp /bin/sleep "$work/Tolvan"
"$work/Tolvan" 600 &
tolvan=$!
pids+=("$tolvan")
click 510 420                      # 立即升级
sleep 1
import -window root "$out/notice_box_screen.png"
if grep -q setup.bin "$work/access.log"; then echo "FAIL: downloaded while Tolvan runs" >&2; exit 1; fi
# The notice box is centred over the main window; its button 确定 lies at
# the middle, 50..80 px below the top of its white body.
click 300 $((HEIGHT / 2 - 102 + 3 + 94 + 65))
sleep 0.5
kill "$tolvan"; wait "$tolvan" 2>/dev/null || true

click 510 420                      # 立即升级, now downloading
sleep 0.2
shot panel_update
wait_for "grep -q 1.2.0.3 '$prog/config.xml'"
sleep 0.5
shot panel_success
click 300 330                      # 立即安装
wait_for "[ -s '$work/started.txt' ]"
wait_for "! kill -0 $updater 2>/dev/null"
rc=0; wait "$updater" || rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL: updater exit code $rc" >&2; exit 1; }
started=$(cat "$work/started.txt")
[ "$started" = "$prog|" ] || { echo "FAIL: installer started as '$started'" >&2; exit 1; }
[ "$(grep -c 'GET /setup.bin' "$work/access.log")" -eq 1 ] || { echo "FAIL: downloads: $(cat "$work/access.log")" >&2; exit 1; }
echo "screenshots in $out:"
ls "$out"
