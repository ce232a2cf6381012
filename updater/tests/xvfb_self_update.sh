#!/usr/bin/env bash
# The self-update road with the real updater under Xvfb against nginx on
# 127.0.0.1:8081: an incremental package that carries the updater itself and a
# new client. Two updater windows are open; the first installs, its 立即体验
# starts the new client from the program folder; the second, clicked
# afterwards, downloads nothing and starts the client too; a later start with
# the old version on its command line offers nothing (the offer is the
# installed version), while an offer below the installed version is shown.
# config.xml in the program folder records the new version and nothing is
# written outside it.
# Needs root: private network and process namespaces (port 8081 is fixed).
#
#   xvfb_self_update.sh <bin folder with updater and plug-ins> <out folder>
set -euo pipefail

. "$(dirname "$0")/xvfb_common.sh"
enter_namespaces "$0" "$@"
prepare_work "$1" "$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
start_xvfb

# The program folder: the updater, its plug-ins, a client that records how it
# was started, the installed version.
prog="$work/program"
mkdir -p "$prog" "$work/www/appMvc" "$work/src/uires"
cp "$bin/updater" "$bin/render-gdi.so" "$bin/imgdecoder-gdip.so" "$prog/"
printf '#!/bin/sh\necho "old|$PWD|$0|$*" >> %s/client.txt\n' "$work" > "$prog/Tolvan"
chmod +x "$prog/Tolvan"
printf '<?xml version="1.0"?>\n<config>\n\t<version>1.1.0.147</version>\n</config>\n' > "$prog/config.xml"

# The package: a new updater (the same program with bytes appended), a new
# client, a new UI file.
cp "$bin/updater" "$work/src/updater"
printf 'new updater' >> "$work/src/updater"
printf '#!/bin/sh\necho "new|$PWD|$0|$*" >> %s/client.txt\n' "$work" > "$work/src/Tolvan"
chmod +x "$work/src/Tolvan"
echo '<layout/>' > "$work/src/uires/new.xml"
(cd "$work/src" && zip -q -r "$work/www/update.zip" .)
cat > "$work/www/appMvc/checkPatchVersion" <<'REPLY'
<Tolvan><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>increment</UpdateType>
<Version>1.2.0.3</Version><Describe>新版本</Describe>
<DownLoadUrl>http://127.0.0.1:8081/update.zip</DownLoadUrl></Tolvan>
REPLY
start_nginx

# Everything outside the program folder, before the updaters run.
outside() {
  find "$work" -path "$prog" -prune -o -path "$work/body" -prune -o -print |
    grep -v -e '\.log$' -e '\.lst$' -e '/client.txt$' -e '/said-.*\.txt$' | sort
}
outside > "$work/outside-before.lst"

start_updater() {
  "$prog/updater" -v1.1.0.147 2>"$work/said-$1.txt" &
  pids+=($!)
  eval "$1=$!"
}
window_of() { timeout 10 xdotool search --onlyvisible --pid "$1" | tail -1; }
# Clicks at (x, y) of the updater's window.
click() {
  local id
  id=$(window_of "$1")
  eval "$(timeout 10 xdotool getwindowgeometry --shell "$id")"
  timeout 10 xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}
# Clicks until the condition holds (the panel may not be drawn yet).
click_until() {
  for _ in $(seq 100); do
    click "$1" "$2" "$3" || true
    for _ in $(seq 5); do
      if eval "$4"; then return 0; fi
      sleep 0.1
    done
  done
  echo "timed out clicking for: $4" >&2
  return 1
}

start_updater first
start_updater second
wait_for "timeout 10 xdotool search --onlyvisible --pid $first >/dev/null 2>&1"
wait_for "timeout 10 xdotool search --onlyvisible --pid $second >/dev/null 2>&1"
# Side by side, so that each click reaches the window it is meant for.
timeout 10 xdotool windowmove --sync "$(window_of "$first")" 0 0
timeout 10 xdotool windowmove --sync "$(window_of "$second")" 660 300

# 立即升级 in the first window: the package replaces the running updater.
click_until "$first" 510 420 "grep -q '<version>1.2.0.3</version>' '$prog/config.xml'"
cmp -s "$prog/updater" "$work/src/updater" || fail "the updater was not replaced"
cmp -s "$prog/Tolvan" "$work/src/Tolvan" || fail "the client was not replaced"
[ -f "$prog/uires/new.xml" ] || fail "uires/new.xml not installed"
import -window root "$out/self_update_success.png"
# 立即体验 starts the new client from the program folder.
click_until "$first" 300 330 "[ -s '$work/client.txt' ]"
wait_for "! kill -0 $first 2>/dev/null"
rc=0; wait "$first" || rc=$?
[ "$rc" -eq 0 ] || fail "first updater exit code $rc: $(cat "$work/said-first.txt")"
[ "$(cat "$work/client.txt")" = "new|$prog|$prog/Tolvan|" ] || fail "client started as: $(cat "$work/client.txt")"

# The second window, open all along: nothing more is downloaded.
: > "$work/client.txt"
click_until "$second" 510 420 "grep -q 'already holds version 1.2.0.3, the offered one: nothing is downloaded' '$work/said-second.txt'"
click_until "$second" 300 330 "[ -s '$work/client.txt' ]"
wait_for "! kill -0 $second 2>/dev/null"
rc=0; wait "$second" || rc=$?
[ "$rc" -eq 0 ] || fail "second updater exit code $rc: $(cat "$work/said-second.txt")"
[ "$(cat "$work/client.txt")" = "new|$prog|$prog/Tolvan|" ] || fail "second start of the client: $(cat "$work/client.txt")"
[ "$(grep -c 'GET /update.zip' "$work/access.log")" -eq 1 ] || fail "downloads: $(cat "$work/access.log")"

# A later start, even one given the old version, offers nothing: the offer is
# the installed version.
rc=0; "$prog/updater" -v1.1.0.147 2>"$work/said-third.txt" || rc=$?
[ "$rc" -eq 0 ] || fail "third updater exit code $rc"
grep -q 'nothing to offer' "$work/said-third.txt" || fail "third start: $(cat "$work/said-third.txt")"

# An offer below the installed version (the server takes the update back) is
# shown; 以后再说 starts the client with -s.
sed -i 's/1.2.0.3/1.1.0.150/' "$work/www/appMvc/checkPatchVersion"
: > "$work/client.txt"
start_updater fourth
wait_for "timeout 10 xdotool search --onlyvisible --pid $fourth >/dev/null 2>&1"
import -window root "$out/self_update_lower_offer.png"
click_until "$fourth" 350 420 "[ -s '$work/client.txt' ]"
wait_for "! kill -0 $fourth 2>/dev/null"
rc=0; wait "$fourth" || rc=$?
[ "$rc" -eq 0 ] || fail "fourth updater exit code $rc: $(cat "$work/said-fourth.txt")"
[ "$(cat "$work/client.txt")" = "new|$prog|$prog/Tolvan|-s" ] || fail "started from the lower offer: $(cat "$work/client.txt")"

grep -q '<version>1.2.0.3</version>' "$prog/config.xml" || fail "config.xml: $(cat "$prog/config.xml")"
outside > "$work/outside-after.lst"
diff "$work/outside-before.lst" "$work/outside-after.lst" || fail "written outside the program folder"
echo "self-update road passed; screenshot in $out"
