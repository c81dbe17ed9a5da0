# Sourced by the Windows scripts after wine_env_start: the program's main job
# under Wine, checked from outside as a user sees it.
#   windows_bake BUILD INPUT OUTPUT    headless bake by calvorin-kivoro.exe
#   windows_open_sample BUILD MODEL SHOT [--show]
#       opens MODEL in the program's window, waits for the window titled
#       "<stem> - Calvorin Kivoro" and for the program to say the model is on
#       screen (its loading card gone; not a count of colours), saves a
#       screenshot as SHOT, prints the window's size and title; with --show a
#       second copy started with --show must hand off to the first and end
#       with 0 while the first stays; then closes the window and waits.
# Every wait has a deadline; each returns non-zero with a sentence on failure.

windows_bake() {
  local build=$1 input=$2 output=$3
  rm -f "$output" "$output.error.txt"
  (cd "$build/bin" && timeout 300 "$WINE" ./calvorin-kivoro.exe --bake-to "$input" "$output") >/dev/null 2>&1 || {
    echo "the Windows program's headless bake of $input failed: $(cat "$output.error.txt" 2>/dev/null)" >&2
    return 1
  }
}

# windows_wait_window TITLE PID: prints the X window id once it is mapped.
windows_wait_window() {
  local title=$1 pid=$2 window="" i
  for i in $(seq 1 900); do
    window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && { echo "$window"; return 0; }
    kill -0 "$pid" 2>/dev/null || { echo "the program ended before its window opened" >&2; return 1; }
    sleep 0.1
  done
  echo "the window \"$title\" did not open within 90 s" >&2
  return 1
}

# windows_wait_log LOG TEXT PID: waits (up to 90 s, while PID runs) for a line of LOG holding TEXT.
windows_wait_log() {
  local log=$1 text=$2 pid=$3 i
  for i in $(seq 1 900); do
    tr -d '\r' <"$log" 2>/dev/null | grep -qF -- "$text" && return 0
    kill -0 "$pid" 2>/dev/null || { tr -d '\r' <"$log" 2>/dev/null | grep -qF -- "$text"; return; }
    sleep 0.1
  done
  return 1
}

windows_open_sample() {
  local build=$1 model=$2 shot=$3 show=${4:-}
  local stem title pid window geometry status=0 i
  stem=${model##*[\\/]}; stem=${stem%.*}
  title="$stem - Calvorin Kivoro"
  (cd "$build/bin" && KIVORO_LOG=info exec "$WINE" ./calvorin-kivoro.exe "$model") >"$build/window-run.log" 2>&1 &
  pid=$!
  window=$(windows_wait_window "$title" "$pid") || { kill "$pid" 2>/dev/null; return 1; }
  # The screenshot once the program says the model is on screen (its
  # loading card gone).
  if windows_wait_log "$build/window-run.log" ' calvorin_kivoro: model on screen' "$pid"; then
    import -window "$window" "$shot" 2>/dev/null || { echo "the screenshot of the window failed" >&2; status=1; }
  else
    echo "the program never said the model is on screen" >&2; status=1
  fi
  geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
  echo "opened $model under Wine in a $geometry window titled \"$(xdotool getwindowname "$window")\"; screenshot: $(realpath "$shot")"
  if [ "$geometry" != "1360x860" ]; then echo "the window is $geometry, not 1360x860" >&2; status=1; fi
  if [ "$show" = "--show" ]; then
    local code=0
    (cd "$build/bin" && timeout 120 "$WINE" ./calvorin-kivoro.exe --show) >/dev/null 2>&1 || code=$?
    if [ "$code" -ne 0 ]; then
      echo "a second copy started with --show ended with $code, not 0" >&2; status=1
    elif ! kill -0 "$pid" 2>/dev/null; then
      echo "the first copy ended when the second showed it" >&2; status=1
    else
      echo "a second copy with --show handed off to the running one and ended with 0"
    fi
  fi
  # taskkill without /F asks the program's windows to close (WM_CLOSE), as
  # the window's close button does.
  "$WINE" taskkill /IM calvorin-kivoro.exe >/dev/null 2>&1 || true
  local waited=0
  for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || { waited=1; break; }; sleep 0.1; done
  if [ "$waited" -eq 0 ]; then
    echo "the program did not end within 60 s of its window being closed" >&2
    kill "$pid" 2>/dev/null || true
    status=1
  fi
  wait "$pid" 2>/dev/null || true
  return "$status"
}

# windows_fresh_prefix DIR: WINEPREFIX becomes DIR, a fresh copy of the
# cached prefix, started; sets win_appdata and win_local_appdata (Windows
# paths) and win_install_dir (the installer's folder, a Unix path).
windows_fresh_prefix() {
  export WINEPREFIX=$1
  rm -rf "$WINEPREFIX"
  cp -a "$wine_env_cached" "$WINEPREFIX"
  "$WINE" cmd.exe /c exit >/dev/null 2>&1 || true
  win_local_appdata=$("$WINE" cmd.exe /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
  win_appdata=$("$WINE" cmd.exe /c echo %APPDATA% 2>/dev/null | tr -d '\r')
  win_install_dir="$(winepath -u "$win_local_appdata\\Programs\\Calvorin Kivoro" 2>/dev/null)"
}

# windows_installer_check BUILD SETUP: installs SETUP silently into a fresh
# Wine prefix of its own, checks the files, the Start-menu entry, the
# Uninstall entry and the link scheme read back from the registry (it must
# name the installed launcher), starts the installed program on the sample
# and sees its window, opens a link through the scheme (windows_link_check),
# then uninstalls silently and checks that the files and the registration
# are gone and the user's own folders are kept.
windows_installer_check() {
  local build=$1 setup=$2 status=0
  local saved_prefix=$WINEPREFIX
  windows_fresh_prefix "$build/wine-install"
  local appdata=$win_appdata local_appdata=$win_local_appdata dir=$win_install_dir
  timeout 300 "$WINE" "$(winepath -w "$setup")" /S >/dev/null 2>&1 || { echo "the installer failed"; status=1; }
  "$WINESERVER" -w
  local f
  for f in calvorin-kivoro.exe uninstall.exe current/calvorin-kivoro.exe current/libepoxy-0.dll \
           current/licenses/openssl/LICENSE.txt current/licenses/icu/LICENSE; do
    [ -f "$dir/$f" ] || { echo "the installer left no $f in $dir"; status=1; }
  done
  local menu
  menu="$(winepath -u "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Calvorin Kivoro\\Calvorin Kivoro.lnk" 2>/dev/null)"
  [ -f "$menu" ] || { echo "no Start-menu entry at $menu"; status=1; }
  local command
  command=$("$WINE" reg.exe query 'HKCU\Software\Classes\calvorinkivoro\shell\open\command' /ve 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_SZ[[:space:]]*//p' || true)
  case "$command" in
    *'Programs\Calvorin Kivoro\calvorin-kivoro.exe'*) echo "the link scheme opens: $command" ;;
    *) echo "the link scheme's command is \"$command\", not the installed launcher"; status=1 ;;
  esac
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\CalvorinKivoro' entry value version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  entry=$("$WINE" reg.exe query "$key" 2>/dev/null | tr -d '\r')
  value() { printf '%s\n' "$entry" | sed -n "s/^ *$1 *REG_[A-Z]* *//p"; }
  case "$(value DisplayIcon)" in
    *'Programs\Calvorin Kivoro\calvorin-kivoro.exe",0') ;;
    *) echo "the Uninstall entry's DisplayIcon is \"$(value DisplayIcon)\", not the launcher's icon 0"; status=1 ;;
  esac
  [ "$(value Publisher)" = "Calvorin Kivoro" ] || { echo "the Uninstall entry's Publisher is \"$(value Publisher)\""; status=1; }
  [ "$(value DisplayVersion)" = "$version" ] || { echo "the Uninstall entry's DisplayVersion is \"$(value DisplayVersion)\", not $version"; status=1; }
  [ "$(value NoModify)" = 0x1 ] && [ "$(value NoRepair)" = 0x1 ] || { echo "the Uninstall entry lacks NoModify and NoRepair"; status=1; }
  local size_kb=$(( $(value EstimatedSize) ))
  if [ "$size_kb" -gt 1000 ]; then
    echo "the Uninstall entry: DisplayIcon $(value DisplayIcon), Publisher $(value Publisher), DisplayVersion $(value DisplayVersion), EstimatedSize $size_kb KiB, NoModify, NoRepair"
  else
    echo "the Uninstall entry's EstimatedSize is $size_kb KiB"; status=1
  fi
  # The installed program (through its launcher) opens the sample.
  mkdir -p "$build/e2e"
  cp "$build/sample/sample-frame.kmodel" "$build/e2e/installed-frame.kmodel"
  (cd "$dir" && exec "$WINE" ./calvorin-kivoro.exe "$(winepath -w "$build/e2e/installed-frame.kmodel")") >/dev/null 2>&1 &
  local pid=$! window
  if window=$(windows_wait_window "installed-frame - Calvorin Kivoro" "$pid"); then
    echo "the installed program opened its window"
  else
    status=1
  fi
  "$WINE" taskkill /IM calvorin-kivoro.exe >/dev/null 2>&1 || true
  local i
  for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # A link through the scheme, to the installed copy.
  windows_link_check "$build/window-link-installed.png" || status=1
  # The user's own folders, which a silent uninstall keeps.
  local roaming_own local_own
  roaming_own="$(winepath -u "$appdata\\CalvorinKivoro")" local_own="$(winepath -u "$local_appdata\\CalvorinKivoro")"
  mkdir -p "$roaming_own" "$local_own/models"
  echo kept >"$roaming_own/kept.txt"
  echo kept >"$local_own/models/kept.txt"
  # _?= runs the uninstaller in place, so it is waited for.
  timeout 300 "$WINE" "$(winepath -w "$dir/uninstall.exe")" /S "_?=$local_appdata\\Programs\\Calvorin Kivoro" >/dev/null 2>&1 ||
    { echo "the uninstaller failed"; status=1; }
  "$WINESERVER" -w
  if [ -f "$roaming_own/kept.txt" ] && [ -f "$local_own/models/kept.txt" ]; then
    echo "the silent uninstall kept the user's settings and models"
  else
    echo "the silent uninstall removed the user's own folders"; status=1
  fi
  rm -f "$dir/uninstall.exe" && rmdir "$dir" 2>/dev/null || true
  [ ! -e "$dir" ] || { echo "the uninstaller left $(ls -A "$dir" | paste -sd' ' -) in $dir"; status=1; }
  [ ! -e "$menu" ] || { echo "the uninstaller left the Start-menu entry"; status=1; }
  if "$WINE" reg.exe query 'HKCU\Software\Classes\calvorinkivoro' >/dev/null 2>&1; then
    echo "the link scheme is still registered after the uninstall"; status=1
  else
    echo "uninstalled: the files, the Start-menu entry and the link scheme are gone"
  fi
  "$WINESERVER" -k >/dev/null 2>&1 || true
  export WINEPREFIX=$saved_prefix
  return "$status"
}

# windows_update_check BUILD: the self-update of an installed copy, end to
# end. Signs the Windows build's program folder as release 0.2.0
# (scripts/build-windows-update-package) into a file feed, installs an
# installer made for that feed and key into a fresh prefix, starts the
# installed program, which finds the release, downloads it and checks its
# size, SHA-256 and signature, and closes it; the next start through the
# launcher checks the package again, swaps it in as current\, runs the new
# program's --after-update hook (seen as the link scheme registered again
# after it was removed) and starts the new program on the same model.
windows_update_check() {
  local build=$1 status=0
  local work="$build/e2e/update" saved_prefix=$WINEPREFIX
  rm -rf "$work"
  mkdir -p "$work"
  openssl genpkey -algorithm ed25519 -out "$work/release-key.pem" 2>/dev/null &&
    openssl pkey -in "$work/release-key.pem" -pubout -out "$work/update-key.pem" ||
    { echo "could not make a release key"; return 1; }
  local package
  package=$(scripts/build-windows-update-package --version 0.2.0 "$work/release-key.pem" "$work/releases") ||
    { echo "the update package could not be made"; return 1; }
  local name=${package##*/}
  echo "the update package: $name, $(stat -c %s "$package") bytes, listed in feed.json with its SHA-256 and Ed25519 signature"
  local feed="file:///$(winepath -w "$work/releases" | tr '\\' '/')"
  scripts/build-windows-installer --feed "$feed" --key "$work/update-key.pem" --out "$work/calvorin-kivoro-feed-setup.exe" >/dev/null ||
    { echo "the installer for the feed could not be made"; return 1; }

  export WINEPREFIX="$build/wine-update"
  rm -rf "$WINEPREFIX"
  cp -a "$wine_env_cached" "$WINEPREFIX"
  "$WINE" cmd.exe /c exit >/dev/null 2>&1 || true
  local local_appdata dir
  local_appdata=$("$WINE" cmd.exe /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
  dir="$(winepath -u "$local_appdata\\Programs\\Calvorin Kivoro" 2>/dev/null)"
  timeout 300 "$WINE" "$(winepath -w "$work/calvorin-kivoro-feed-setup.exe")" /S >/dev/null 2>&1 || { echo "the installer failed"; status=1; }
  timeout 120 "$WINESERVER" -w || true
  [ -f "$dir/current/update-settings.json" ] && [ -f "$dir/current/update-key.pem" ] ||
    { echo "the installer left no update-settings.json and update-key.pem in $dir/current"; status=1; }
  cp "$build/sample/sample-frame.kmodel" "$work/updated-frame.kmodel"
  local model title="updated-frame - Calvorin Kivoro" pid i
  model=$(winepath -w "$work/updated-frame.kmodel")

  # First start: the check finds 0.2.0 and downloads it in the background.
  (cd "$dir" && KIVORO_LOG=info exec "$WINE" ./calvorin-kivoro.exe "$model") >"$work/first-run.log" 2>&1 &
  pid=$!
  windows_wait_window "$title" "$pid" >/dev/null || status=1
  local kept=0
  for i in $(seq 1 3000); do
    [ -f "$dir/packages/$name" ] && [ -f "$dir/packages/$name.release" ] && { kept=1; break; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$kept" -eq 1 ] && cmp -s "$package" "$dir/packages/$name"; then
    echo "the installed copy found 0.2.0 in its feed, downloaded and checked it, and keeps it in packages\\"
  else
    echo "the installed copy kept no checked download within 300 s:"; sed 's/^/    /' "$work/first-run.log" | tail -20
    status=1
  fi
  "$WINE" taskkill /IM calvorin-kivoro.exe >/dev/null 2>&1 || true
  for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  timeout 120 "$WINESERVER" -w || true

  # The after-update hook registers the link scheme again: remove it first.
  "$WINE" reg.exe delete 'HKCU\Software\Classes\calvorinkivoro' /f >/dev/null 2>&1 || true
  # Second start: the launcher applies the kept release, then starts it.
  (cd "$dir" && KIVORO_LOG=info exec "$WINE" ./calvorin-kivoro.exe "$model") >"$work/second-run.log" 2>&1 &
  pid=$!
  if windows_wait_window "$title" "$pid" >/dev/null; then
    echo "the next start opened \"$title\""
  else
    status=1
  fi
  local outcome recorded
  outcome=$(cat "$dir/last-update.txt" 2>/dev/null || echo "no last-update.txt")
  recorded=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$dir/current/installed-release.json" 2>/dev/null)
  if [ "$outcome" = "Updated." ] && [ "$recorded" = "0.2.0" ] &&
     cmp -s "$build/update-stage/calvorin-kivoro.exe" "$dir/current/calvorin-kivoro.exe" &&
     [ ! -e "$dir/current.old" ] && [ ! -e "$dir/current.new" ]; then
    echo "the launcher swapped current\\ for release 0.2.0 (last-update.txt: \"$outcome\"; the program in current\\ is the package's)"
  else
    echo "the launcher did not swap the release in: last-update.txt \"$outcome\", installed-release.json \"$recorded\", $(ls -A "$dir" | paste -sd' ' -)"
    status=1
  fi
  [ -f "$dir/current/update-key.pem" ] && [ -f "$dir/current/update-settings.json" ] ||
    { echo "the update lost the installation's key or settings"; status=1; }
  local command
  command=$("$WINE" reg.exe query 'HKCU\Software\Classes\calvorinkivoro\shell\open\command' /ve 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_SZ[[:space:]]*//p' || true)
  case "$command" in
    *'Programs\Calvorin Kivoro\calvorin-kivoro.exe'*) echo "the new program's --after-update registered the link scheme again: $command" ;;
    *) echo "after the update the link scheme's command is \"$command\": --after-update did not run"; status=1 ;;
  esac
  "$WINE" taskkill /IM calvorin-kivoro.exe >/dev/null 2>&1 || true
  for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  timeout 120 "$WINESERVER" -w || true
  # The uninstaller removes what the update left too.
  timeout 300 "$WINE" "$(winepath -w "$dir/uninstall.exe")" /S "_?=$local_appdata\\Programs\\Calvorin Kivoro" >/dev/null 2>&1 ||
    { echo "the uninstaller failed"; status=1; }
  timeout 120 "$WINESERVER" -w || true
  rm -f "$dir/uninstall.exe" && rmdir "$dir" 2>/dev/null || true
  if [ -e "$dir" ]; then echo "the uninstaller left $(ls -A "$dir" | paste -sd' ' -) in $dir"; status=1
  else echo "the uninstaller removed the updated copy and its downloads"; fi
  "$WINESERVER" -k >/dev/null 2>&1 || true
  export WINEPREFIX=$saved_prefix
  return "$status"
}

# windows_update_restart_check BUILD: "Restart to update" across real
# processes. An install root made here around the update probe (a stand-in
# for the program that starts the updates as the application does and
# installs a ready download with its own arguments) and the real launcher;
# its release is a program folder holding a new probe and a marker file. The
# probe downloads and checks the release and hands it to the launcher, which
# waits for the probe to end, swaps the folder in, runs the new probe's
# --after-update hook and starts it again with the same arguments; that copy
# finds itself up to date.
windows_update_restart_check() {
  local build=$1 status=0
  local work="$build/e2e/update-restart" saved_prefix=$WINEPREFIX
  local root="$build/e2e/update-restart/Install Root"
  rm -rf "$work"
  mkdir -p "$work/new" "$root/current"
  openssl genpkey -algorithm ed25519 -out "$work/release-key.pem" 2>/dev/null &&
    openssl pkey -in "$work/release-key.pem" -pubout -out "$root/current/update-key.pem" ||
    { echo "could not make a release key"; return 1; }
  cp "$build/bin/kivoro-launcher.exe" "$root/kivoro-update-probe.exe"
  cp "$build/bin/kivoro-update-probe.exe" "$root/current/"
  x86_64-w64-mingw32-strip -o "$work/new/kivoro-update-probe.exe" "$build/bin/kivoro-update-probe.exe"
  echo "0.2.0" >"$work/new/release.txt"
  scripts/build-windows-update-package --version 0.2.0 --folder "$work/new" "$work/release-key.pem" "$work/releases" >/dev/null ||
    { echo "the update package could not be made"; return 1; }
  printf '{"FeedUrl": "file:///%s"}\n' "$(winepath -w "$work/releases" | tr '\\' '/')" >"$root/current/update-settings.json"
  export WINEPREFIX="$build/wine-update-restart"
  rm -rf "$WINEPREFIX"
  cp -a "$wine_env_cached" "$WINEPREFIX"
  "$WINE" cmd.exe /c exit >/dev/null 2>&1 || true
  local out="$work/probe.log"
  : >"$out"
  (cd "$work" && KIVORO_PROBE_OUT="$(winepath -w "$out")" exec timeout 300 "$WINE" "$(winepath -w "$root/kivoro-update-probe.exe")" "a b") \
    >"$work/launcher.log" 2>&1 || true
  local i done=0
  for i in $(seq 1 1200); do
    if grep -q '^status UpToDate' "$out"; then done=1; break; fi
    sleep 0.1
  done
  # Not "wineserver -w": a reg.exe the probe's link-scheme check started can
  # hang under Wine once the probe has ended (never seen on Windows), and
  # everything checked below is written before the last start.
  local expected='probe 0\.1\.0 \[1\] a b .*status Ready 0 0\.2\.0 install started probe 0\.1\.0 \[1\] --after-update .*probe 0\.1\.0 \[1\] a b .*status UpToDate'
  if [ "$done" -eq 1 ] && tr -d '\r' <"$out" | paste -sd' ' - | grep -q "$expected" && [ -f "$root/current/release.txt" ] &&
     [ "$(cat "$root/last-update.txt" 2>/dev/null)" = "Updated." ] && [ ! -e "$root/current.old" ] &&
     [ -f "$root/current/update-key.pem" ]; then
    echo "the probe downloaded and checked 0.2.0 and asked for the restart; the launcher waited for it to end, swapped in the release's folder, ran --after-update and started it again with \"a b\", which found itself up to date"
  else
    echo "the restart into the update did not happen as expected; the probe wrote:"
    sed 's/^/    /' "$out"
    echo "    last-update.txt: $(cat "$root/last-update.txt" 2>/dev/null); in the root: $(ls -A "$root" | paste -sd' ' -)"
    status=1
  fi
  "$WINESERVER" -k >/dev/null 2>&1 || true
  export WINEPREFIX=$saved_prefix
  return "$status"
}

# windows_resources_check BUILD: each Windows program carries its icon group
# as resource 1 (icon index 0) with the eight sizes, the version block with
# the project's version and the per-monitor DPI manifest, read back with
# MinGW's objdump and windres.
windows_resources_check() {
  local build=$1 status=0 exe version rc
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  for exe in calvorin-kivoro.exe kivoro-launcher.exe; do
    if ! x86_64-w64-mingw32-objdump -h "$build/bin/$exe" | grep -q ' \.rsrc '; then
      echo "$exe has no .rsrc section"; status=1; continue
    fi
    rc=$(x86_64-w64-mingw32-windres -i "$build/bin/$exe" -J coff -O rc 2>&1) ||
      { echo "windres could not read the resources of $exe: $rc"; status=1; continue; }
    printf '%s\n' "$rc" | python3 "$(dirname "${BASH_SOURCE[0]}")/windows-resources-check.py" "$exe" "$version" ||
      status=1
  done
  return "$status"
}

# windows_close_program PID: asks the program's windows to close (taskkill
# without /F sends WM_CLOSE, as the close button does) and waits up to 60 s.
windows_close_program() {
  local pid=$1 i
  "$WINE" taskkill /IM calvorin-kivoro.exe >/dev/null 2>&1 || true
  for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# windows_dpi_check BUILD [MODEL]: the program at 100 %, 150 % and 200 %
# (LogPixels 96, 144 and 192, each in a fresh prefix) on a 1920 × 1080
# screen of its own. The start screen's 420-point form measures 420, 630 and
# 840 pixels (±2) in a screenshot, the title's glyphs grow by the same
# factor (±2 pixels), the window opens 1360 × 860 at 100 % and inside the
# screen at 150 % and 200 %. The screenshots are kept as
# window-start-PCT.png; with MODEL, the model's window at 150 % too
# (window-sample-frame-150.png, beside the 100 % one).
windows_dpi_check() {
  local build=$1 model=${2:-} status=0 dpi saved_prefix=$WINEPREFIX saved_display=$DISPLAY
  local measure
  measure="$(dirname "${BASH_SOURCE[0]}")/windows-measure.py"
  local xstate i
  xstate=$(mktemp -d "${TMPDIR:-/tmp}/kivoro-dpi-x.XXXXXX")
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$xstate/xvfb.log" 2>&1 </dev/null 3>"$xstate/display" &
  local xpid=$!
  for i in $(seq 1 100); do [ -s "$xstate/display" ] && break; sleep 0.1; done
  [ -s "$xstate/display" ] || { echo "no 1920 x 1080 display started"; kill "$xpid"; rm -rf "$xstate"; return 1; }
  export DISPLAY=":$(head -1 "$xstate/display")"
  local base_glyphs=0
  for dpi in 96 144 192; do
    local pct=$((dpi * 100 / 96)) log="$build/window-dpi-$dpi.log" shot="$build/window-start-$((dpi * 100 / 96)).png"
    export WINEPREFIX="$build/wine-dpi-$dpi"
    rm -rf "$WINEPREFIX"
    cp -a "$wine_env_cached" "$WINEPREFIX"
    "$WINE" reg.exe add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 ||
      { echo "LogPixels could not be set to $dpi"; status=1; }
    "$WINESERVER" -k >/dev/null 2>&1 || true
    "$WINESERVER" -w
    (cd "$build/bin" && KIVORO_LOG=info exec "$WINE" ./calvorin-kivoro.exe) >"$log" 2>&1 &
    local pid=$! window
    if ! window=$(windows_wait_window "Calvorin Kivoro" "$pid"); then status=1; continue; fi
    windows_wait_log "$log" ' calvorin_kivoro: first frame drawn' "$pid" || { echo "at $pct %: no frame was drawn"; status=1; }
    # The start screen has settled once two screenshots in a row measure the same.
    local got="" last="" form=0 glyphs=0
    for i in $(seq 1 300); do
      if import -window "$window" "$shot" 2>/dev/null; then
        got=$(python3 "$measure" "$shot" 2>/dev/null || true)
        [ -n "$got" ] && [ "$got" = "$last" ] && break
        last=$got
      fi
      sleep 0.2
    done
    form=$(printf '%s\n' "$got" | sed -n 's/^form \([0-9]*\) .*/\1/p')
    glyphs=$(printf '%s\n' "$got" | sed -n 's/.* glyphs \([0-9]*\) .*/\1/p')
    local geometry w h
    geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
    w=${geometry%x*} h=${geometry#*x}
    echo "at $pct % (LogPixels $dpi): the window is $geometry pixels, the 420-point form ${form:-?} pixels, the title's glyphs ${glyphs:-?} pixels tall; $(realpath "$shot")"
    local want=$((420 * dpi / 96))
    if [ -z "$form" ] || [ "$form" -lt $((want - 2)) ] || [ "$form" -gt $((want + 2)) ]; then
      echo "  the form should measure $want ± 2 pixels at $pct %"; status=1
    fi
    if [ "$dpi" -eq 96 ]; then
      base_glyphs=${glyphs:-0}
      [ "$geometry" = "1360x860" ] || { echo "  the window should be 1360x860 at 100 %"; status=1; }
    else
      local gw=$((base_glyphs * dpi / 96))
      if [ -z "$glyphs" ] || [ "$glyphs" -lt $((gw - 2)) ] || [ "$glyphs" -gt $((gw + 2)) ]; then
        echo "  the glyphs should be $gw ± 2 pixels tall at $pct % ($base_glyphs at 100 %)"; status=1
      fi
      if [ -z "$w" ] || [ "$w" -gt 1920 ] || [ "$h" -gt 1080 ]; then
        echo "  the window does not fit the 1920 x 1080 screen at $pct %"; status=1
      fi
    fi
    windows_close_program "$pid"
    if [ "$dpi" -eq 144 ] && [ -n "$model" ]; then
      local stem=${model##*[\\/]}
      stem=${stem%.*}
      (cd "$build/bin" && KIVORO_LOG=info exec "$WINE" ./calvorin-kivoro.exe "$model") >"$log" 2>&1 &
      pid=$!
      if window=$(windows_wait_window "$stem - Calvorin Kivoro" "$pid") &&
         windows_wait_log "$log" ' calvorin_kivoro: model on screen' "$pid" &&
         import -window "$window" "$build/window-sample-frame-150.png" 2>/dev/null; then
        echo "at 150 % the model's window: $(realpath "$build/window-sample-frame-150.png")"
      else
        echo "  at 150 % the model never came on screen"; status=1
      fi
      windows_close_program "$pid"
    fi
    "$WINESERVER" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  done
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
  rm -rf "$xstate"
  export WINEPREFIX=$saved_prefix DISPLAY=$saved_display
  return "$status"
}

# windows_link_check SHOT: the link scheme end to end in the current prefix,
# with no copy running. The key the program registered under
# HKCU\Software\Classes is mirrored into HKCR (Wine 8 does not merge the
# user's classes into it, as Windows does), then `wine start` opens a link
# as a browser would: the program must start with the link and take its
# project code, seen as the code's own (white) text in the start screen's
# project code field of a screenshot (SHOT).
windows_link_check() {
  local shot=$1 code=24680AB status=0 i
  "$WINE" reg.exe copy 'HKCU\Software\Classes\calvorinkivoro' 'HKCR\calvorinkivoro' /s /f >/dev/null 2>&1 ||
    { echo "the link scheme's key could not be mirrored into HKCR (is it registered?)"; return 1; }
  "$WINE" start /wait "calvorinkivoro://open?id=$code" >/dev/null 2>&1 &
  local pid=$! window got="" typed=0
  if window=$(windows_wait_window "Calvorin Kivoro" "$pid"); then
    for i in $(seq 1 300); do
      if import -window "$window" "$shot" 2>/dev/null; then
        got=$(python3 "$(dirname "${BASH_SOURCE[0]}")/windows-measure.py" "$shot" 2>/dev/null || true)
        typed=$(printf '%s\n' "$got" | sed -n 's/.* code \([0-9]*\) .*/\1/p')
        [ "${typed:-0}" -gt 0 ] && break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    local args
    args=$(pgrep -a -f -- "--link calvorinkivoro://open\?id=$code" | head -1 || true)
    if [ "${typed:-0}" -gt 0 ] && [ -n "$args" ]; then
      echo "wine start calvorinkivoro://open?id=$code started the program (${args#* }), which took project $code into its form; $(realpath "$shot")"
    else
      echo "wine start calvorinkivoro://open?id=$code: the program ${args:+(${args#* }) }did not take project $code (screenshot $(realpath "$shot"))"
      status=1
    fi
  else
    echo "wine start calvorinkivoro://open?id=$code started no program"; status=1
  fi
  windows_close_program "$pid"
  return "$status"
}

# windows_press_until TITLE PID KEYS...: presses the KEYS in the window
# whose title matches TITLE (a pattern; the Modern UI pages end theirs with a
# space) whenever it is shown, until it has gone (after PID, which started
# it, ended: an uninstaller runs on as a copy of itself); up to 120 s.
windows_press_until() {
  local title=$1 pid=$2 i w seen=0 gone=0
  shift 2
  for i in $(seq 1 240); do
    w=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1 || true)
    if [ -n "$w" ]; then
      seen=1 gone=0
      { xdotool windowfocus "$w" && xdotool key --clearmodifiers "$@"; } >/dev/null 2>&1 || true
    elif [ "$seen" -eq 1 ] || ! kill -0 "$pid" 2>/dev/null; then
      # Gone for two seconds in a row, not between two pages.
      gone=$((gone + 1))
      [ "$gone" -ge 4 ] && ! kill -0 "$pid" 2>/dev/null && return 0
    fi
    sleep 0.5
  done
  return 1
}

# windows_installer_clicked_check BUILD SETUP: the installer as a user
# clicks through it, in a fresh prefix: Enter on each page (welcome, licence,
# folder, progress, finish) installs, and the finish page's ticked "Run
# Calvorin Kivoro" starts the installed program, whose window opens. Then
# the uninstaller, with "Also remove my settings, saved passwords and
# downloaded models" ticked (Alt+A), removes the user's own folders too.
windows_installer_clicked_check() {
  local build=$1 setup=$2 status=0
  local saved_prefix=$WINEPREFIX
  windows_fresh_prefix "$build/wine-install-clicked"
  local appdata=$win_appdata local_appdata=$win_local_appdata dir=$win_install_dir
  "$WINE" "$(winepath -w "$setup")" >/dev/null 2>&1 &
  local pid=$!
  # Enter takes each page's default button: Next, Install, Next, Finish; on
  # the licence page, whose text takes Enter, Alt+A is "I Agree".
  windows_press_until "Calvorin Kivoro Setup ?" "$pid" alt+a Return || { echo "the installer did not finish within 120 s"; status=1; kill "$pid" 2>/dev/null; }
  wait "$pid" 2>/dev/null || true
  [ -f "$dir/calvorin-kivoro.exe" ] && [ -f "$dir/current/calvorin-kivoro.exe" ] ||
    { echo "clicking through the installer installed nothing in $dir"; status=1; }
  # "Run Calvorin Kivoro" was ticked: the launcher starts the program.
  local window
  if window=$(windows_wait_window "Calvorin Kivoro" "$$"); then
    echo "clicked through the installer's pages (welcome, licence, folder, progress, finish); \"Run Calvorin Kivoro\" started the installed program"
  else
    echo "the finish page's \"Run Calvorin Kivoro\" started no program"; status=1
  fi
  "$WINE" taskkill /IM calvorin-kivoro.exe >/dev/null 2>&1 || true
  timeout 120 "$WINESERVER" -w || true
  local roaming_own local_own
  roaming_own="$(winepath -u "$appdata\\CalvorinKivoro")" local_own="$(winepath -u "$local_appdata\\CalvorinKivoro")"
  mkdir -p "$roaming_own" "$local_own/models"
  echo gone >"$roaming_own/gone.txt"
  echo gone >"$local_own/models/gone.txt"
  "$WINE" "$(winepath -w "$dir/uninstall.exe")" "_?=$local_appdata\\Programs\\Calvorin Kivoro" >/dev/null 2>&1 &
  pid=$!
  local un i
  for i in $(seq 1 600); do
    un=$(xdotool search --onlyvisible --name "^Calvorin Kivoro Uninstall ?$" 2>/dev/null | head -n1 || true)
    [ -n "$un" ] && break
    sleep 0.1
  done
  if [ -n "$un" ]; then
    { xdotool windowfocus "$un" && sleep 0.5 && xdotool key --clearmodifiers alt+a; } >/dev/null 2>&1 || true
    windows_press_until "Calvorin Kivoro Uninstall ?" "$pid" Return || { echo "the uninstaller did not finish within 120 s"; status=1; kill "$pid" 2>/dev/null; }
  else
    echo "the uninstaller's window did not open"; status=1; kill "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null || true
  timeout 120 "$WINESERVER" -w || true
  if [ ! -e "$roaming_own" ] && [ ! -e "$local_own" ] && [ ! -e "$dir/current" ]; then
    echo "the uninstaller with its option ticked removed the program and the user's settings and models"
  else
    echo "the uninstaller with its option ticked left: $(ls -d "$roaming_own" "$local_own" "$dir/current" 2>/dev/null | paste -sd' ' -)"; status=1
  fi
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  export WINEPREFIX=$saved_prefix
  return "$status"
}

# windows_link_build_check BUILD: the build's own program registers the link
# scheme (its after-install hook) in a fresh prefix, and a link started
# through the scheme opens it (windows_link_check).
windows_link_build_check() {
  local build=$1 status=0 saved_prefix=$WINEPREFIX
  export WINEPREFIX="$build/wine-link"
  rm -rf "$WINEPREFIX"
  cp -a "$wine_env_cached" "$WINEPREFIX"
  "$WINE" cmd.exe /c exit >/dev/null 2>&1 || true
  (cd "$build/bin" && timeout 120 "$WINE" ./calvorin-kivoro.exe --after-install) >/dev/null 2>&1 ||
    { echo "the program's after-install hook failed"; status=1; }
  mkdir -p "$build/e2e"
  windows_link_check "$build/window-link.png" || status=1
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  export WINEPREFIX=$saved_prefix
  return "$status"
}

# windows_delayed_dlls BUILD TARGET: the DLLs the build makes TARGET load at
# their first call (cmake/KivoroDelayLoad.cmake), one a line, as "ws2_32.dll".
windows_delayed_dlls() {
  local f
  for f in "$1/delay-load/$2"/lib*.a; do
    [ -e "$f" ] || continue
    f=${f##*/lib}
    echo "${f%.a}.dll"
  done
}

# windows_loaded_before LOG [TEXT]: from a +pid,+loaddll trace, the DLLs
# loaded before LOG's first line holding TEXT (without TEXT: all of them), as
# "launcher NAME" or "program NAME" (lower case), for the launcher started
# from the install root and the program it starts from current\.
windows_loaded_before() {
  tr -d '\r' <"$1" | awk -v text="${2:-}" '
    text != "" && index($0, text) { exit }
    /:trace:loaddll:.* Loaded L"/ {
      pid = substr($0, 1, index($0, ":") - 1)
      path = $0; sub(/^[^"]*"/, "", path); sub(/".*$/, "", path); gsub(/\\+/, "/", path)
      name = tolower(path); sub(/^.*\//, "", name)
      if (!(pid in who)) who[pid] = name != "calvorin-kivoro.exe" ? "" : (tolower(path) ~ /\/current\/[^\/]*$/ ? "program" : "launcher")
      if (who[pid] != "") print who[pid], name
    }'
}

# windows_delay_load_check BUILD MODEL: the DLLs the shipped programs load at
# their first call. An install root made here (the launcher above current\)
# opens MODEL under a +loaddll trace: until the program says its first frame
# is drawn, neither the launcher nor the program may have loaded one of its
# delayed DLLs. A second start, whose update check reaches the loopback HTTPS
# server (KIVORO_TEST_HTTPS_URL, whose test CA Wine does not trust), must load
# the network and crypto DLLs as the check calls them and carry on: the check
# fails with its own reason, and the program keeps its window.
windows_delay_load_check() {
  local build=$1 model=$2 status=0
  local root="$build/e2e/delay-load" log pid launcher_dlls program_dlls loaded dll
  launcher_dlls=$(windows_delayed_dlls "$build" kivoro-launcher)
  program_dlls=$(windows_delayed_dlls "$build" calvorin-kivoro)
  if [ -z "$launcher_dlls" ] || [ -z "$program_dlls" ]; then
    echo "the build delays no DLL of the launcher or the program (no $build/delay-load/<program>/lib*.a)"; return 1
  fi
  [ -n "${KIVORO_TEST_HTTPS_URL:-}" ] || { echo "no loopback HTTPS server (KIVORO_TEST_HTTPS_URL) for the update check"; return 1; }
  rm -rf "$root"
  mkdir -p "$root/current"
  cp "$build/bin/kivoro-launcher.exe" "$root/calvorin-kivoro.exe"
  cp "$build/bin/calvorin-kivoro.exe" "$build/bin/libepoxy-0.dll" "$root/current/"

  log="$root/start.log"
  (cd "$root" && WINEDEBUG=+pid,+loaddll KIVORO_LOG=info exec "$WINE" ./calvorin-kivoro.exe "$model") >"$log" 2>&1 &
  pid=$!
  windows_wait_log "$log" ' calvorin_kivoro: first frame drawn' "$pid" || { echo "the program drew no first frame within 90 s"; status=1; }
  windows_close_program "$pid"
  loaded=$(windows_loaded_before "$log" ' calvorin_kivoro: first frame drawn')
  if ! grep -qx 'launcher kernel32.dll' <<<"$loaded" || ! grep -qx 'program user32.dll' <<<"$loaded"; then
    echo "the trace names no DLL loaded by the launcher or the program: $(tail -5 "$log" | paste -sd' ' -)"; return 1
  fi
  local who list early
  for who in launcher program; do
    list=$launcher_dlls
    [ "$who" = program ] && list=$program_dlls
    early=$(for dll in $list; do grep -qx "$who $dll" <<<"$loaded" && echo "$dll"; done | paste -sd' ' -)
    if [ -n "$early" ]; then
      echo "the $who loaded $early before the first frame, which it should load at the first call"; status=1
    else
      echo "before the first frame the $who loaded $(grep -c "^$who " <<<"$loaded") DLLs, none of its delayed $(paste -sd' ' - <<<"$list")"
    fi
  done

  openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out "$root/current/update-key.pem" 2>/dev/null ||
    { echo "could not make an update key"; return 1; }
  printf '{"FeedUrl": "%s/feed.json"}\n' "$KIVORO_TEST_HTTPS_URL" >"$root/current/update-settings.json"
  log="$root/update.log"
  (cd "$root" && WINEDEBUG=+pid,+loaddll KIVORO_LOG=info exec "$WINE" ./calvorin-kivoro.exe "$model") >"$log" 2>&1 &
  pid=$!
  if windows_wait_log "$log" 'update check failed: ' "$pid" && kill -0 "$pid" 2>/dev/null; then
    loaded=$(windows_loaded_before "$log")
    local missing
    missing=$(for dll in ws2_32.dll crypt32.dll bcrypt.dll; do grep -qx "program $dll" <<<"$loaded" || echo "$dll"; done | paste -sd' ' -)
    if [ -n "$missing" ]; then
      echo "the update check over HTTPS ran without loading $missing"; status=1
    else
      echo "the update check over HTTPS loaded ws2_32.dll, crypt32.dll and bcrypt.dll and ended with its own reason: $(tr -d '\r' <"$log" | sed -n 's/.*update check failed: //p' | head -1)"
    fi
  else
    echo "the program's update check over HTTPS did not end with a reason while the program ran:"
    tr -d '\r' <"$log" | grep -v ':trace:\|:fixme:' | tail -10 | sed 's/^/    /'
    status=1
  fi
  windows_close_program "$pid"
  return "$status"
}
