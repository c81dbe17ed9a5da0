# Sourced by the build scripts: the compiler cache, when the machine has one.
#   compiler_cache ROOT   sets the array `launcher` to the CMake options that
#                         put ccache in front of the compilers (empty without
#                         ccache); CCACHE_DISABLE=1 builds everything anew.
# Paths inside the clone are hashed relative to ROOT, so a fresh clone
# elsewhere finds what an earlier one compiled.
compiler_cache() {
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$1} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  fi
}
