# Sourced by the Windows scripts: a Wine prefix of the build's own and an
# Xvfb display of its own, ready before the first Windows program runs.
#   wine_env_start BUILD_DIR [--keep-server]
#                              sets WINE, WINESERVER, WINEPREFIX, DISPLAY and
#                              starts Xvfb (stopped by wine_env_stop); with
#                              --keep-server the prefix's server runs until
#                              wine_env_stop, for a caller that runs programs
#                              one after another: a program started just as
#                              the server was ending after the one before
#                              can lose its connection and end at once
#                              ("wine client error:0: recvmsg: Connection
#                              reset by peer"). Not for a caller that waits
#                              for the server to end (wineserver -w).
# The prefix is made once per Wine version (its first start takes 12-37 s)
# and copied from the cache (KIVORO_WINDOWS_CACHE, as build-windows-deps).
wine_env_state=""

wine_env_start() {
  local build=$1 keep=${2:-} here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  WINE=$(command -v wine || true)
  WINESERVER=$(command -v wineserver || true)
  if [ -z "$WINE" ] || [ -z "$WINESERVER" ]; then
    echo "wine-env: Wine (packages wine and wine64) is not installed; scripts/install-deps installs it." >&2
    return 1
  fi
  # No debugger for a program that crashes: on a display Wine's would wait
  # for good on its dialog, so a crash ends the program and shows in its log.
  export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
  wine_env_state=$(mktemp -d "${TMPDIR:-/tmp}/kivoro-wine-x.XXXXXX")
  local line
  line=$(bash "$here/services.d/xvfb.bash" start "$wine_env_state") || return 1
  export DISPLAY=${line#KIVORO_TEST_DISPLAY=}
  unset WAYLAND_DISPLAY

  local cache=${KIVORO_WINDOWS_CACHE:-/var/cache/kivoro-windows}
  mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache=${XDG_CACHE_HOME:-$HOME/.cache}/kivoro-windows
  mkdir -p "$cache"
  local version
  version=$("$WINE" --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' '_')
  local cached="$cache/wineprefix-$version"
  wine_env_cached=$cached
  export WINEPREFIX="$build/wine"
  if [ ! -f "$WINEPREFIX/.kivoro-ready" ]; then
    if [ ! -f "$cached/.kivoro-ready" ]; then
      rm -rf "$cached.partial"
      WINEPREFIX="$cached.partial" "$WINE" wineboot -i >/dev/null 2>&1 || true
      WINEPREFIX="$cached.partial" "$WINESERVER" -w
      touch "$cached.partial/.kivoro-ready"
      rm -rf "$cached" && mv "$cached.partial" "$cached"
    fi
    rm -rf "$WINEPREFIX"
    mkdir -p "$build"
    cp -a "$cached" "$WINEPREFIX"
  fi
  # The server and desktop start here, with the display set, before any test.
  if [ "$keep" = --keep-server ]; then "$WINESERVER" -p || true; fi
  "$WINE" cmd.exe /c exit >/dev/null 2>&1 || true
}

wine_env_stop() {
  if [ -n "${WINEPREFIX:-}" ] && [ -n "${WINESERVER:-}" ]; then "$WINESERVER" -k >/dev/null 2>&1 || true; fi
  if [ -n "$wine_env_state" ]; then
    bash "$(dirname "${BASH_SOURCE[0]}")/services.d/xvfb.bash" stop "$wine_env_state" || true
    rm -rf "$wine_env_state"
    wine_env_state=""
  fi
}
