# Sourced by the Windows packaging scripts: the program folder an installed
# copy runs from ("current"), as the installer installs it and as the
# self-update package carries it.
#   windows_stage_program_folder BUILD PREFIX FOLDER
#       FOLDER (made afresh): calvorin-kivoro.exe (stripped), libepoxy-0.dll
#       and licenses/ with the licences of every bundled library
windows_stage_program_folder() {
  local build=$1 prefix=$2 folder=$3 f
  rm -rf "$folder"
  mkdir -p "$folder/licenses"
  cp "$build/bin/calvorin-kivoro.exe" "$build/bin/libepoxy-0.dll" "$folder/"
  cp -r "$prefix/share/licenses/." "$folder/licenses/"
  # The MinGW-w64 runtime linked into every program, and stb (its headers are
  # compiled in).
  for f in /usr/share/doc/mingw-w64-common/copyright /usr/share/doc/gcc-mingw-w64-base/copyright \
           /usr/share/doc/libstb-dev/copyright; do
    [ -f "$f" ] && { mkdir -p "$folder/licenses/$(basename "$(dirname "$f")")"; cp "$f" "$folder/licenses/$(basename "$(dirname "$f")")/"; }
  done
  # Windows file names ignore letter case: of two names that differ only in
  # it (the prefix has both SDL2/ and sdl2/) one identical copy stays.
  python3 - "$folder" <<'PY' || return 1
import filecmp, os, shutil, sys
def same(a, b):
    if os.path.isdir(a) != os.path.isdir(b): return False
    if not os.path.isdir(a): return filecmp.cmp(a, b, shallow=False)
    c = filecmp.dircmp(a, b)
    return not (c.left_only or c.right_only or c.diff_files or c.funny_files) and all(
        same(os.path.join(a, d), os.path.join(b, d)) for d in c.common_dirs)
for top, dirs, files in os.walk(sys.argv[1]):
    seen = {}
    for name in sorted(dirs + files):
        key = name.lower()
        if key not in seen:
            seen[key] = name
            continue
        first, other = os.path.join(top, seen[key]), os.path.join(top, name)
        if not same(first, other):
            sys.exit("windows-stage: %s and %s differ only in letter case" % (first, other))
        shutil.rmtree(other) if os.path.isdir(other) else os.remove(other)
        if name in dirs: dirs.remove(name)
PY
  x86_64-w64-mingw32-strip "$folder/calvorin-kivoro.exe"
}
