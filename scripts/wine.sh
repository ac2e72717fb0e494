# Running Windows programs built by mingw-w64 under wine; sourced by the
# scripts that do.
#
#   wine_prepare DIR      makes DIR a place wine may run in (its prefix inside)
#   wine_run DIR EXE ARGS runs EXE (a path inside DIR) with DIR as the current
#                         folder; the exit code is the program's
#
# Run as root, wine would ignore file permissions as root does, and a
# read-only file would open for writing; Windows refuses that even to an
# administrator. So as root the programs run as an unprivileged user
# (nobody), and DIR is handed to that user.

wine_bin() {
  if [ -x /usr/lib/wine/wine64 ]; then echo /usr/lib/wine/wine64; else command -v wine64 || command -v wine; fi
}

wine_prepare() {
  local dir=$1
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$dir"
  fi
}

wine_run() {
  local dir
  dir=$(cd "$1" && pwd)
  local exe=$2
  shift 2
  local wine
  wine=$(wine_bin) || { echo "wine: no wine64 on this machine" >&2; return 127; }
  local run=(env HOME="$dir" WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" "$exe" "$@")
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$dir"
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
  fi
  (cd "$dir" && "${run[@]}")
}
