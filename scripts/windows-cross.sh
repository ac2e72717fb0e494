# Sourced by the scripts that build for Windows with mingw-w64 (check-windows,
# test-wine), so they compile the same way: mingw's own Windows headers, never
# the stand-ins of platform/win32; the C99 printf of mingw, as the driver
# formats sizes with %zu; header-only dependencies reached through links made
# in the build tree rather than /usr/include, which holds Linux headers.

windows_cxx=x86_64-w64-mingw32-g++-posix
command -v "$windows_cxx" >/dev/null || windows_cxx=x86_64-w64-mingw32-g++
windows_defines=(-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX
  -D__USE_MINGW_ANSI_STDIO=1 -Dkiss_fft_scalar=float)
windows_libs=(-lole32 -lshell32 -luuid -lksuser -lws2_32)

# windows_include_links DIR: links to the header-only dependencies in DIR,
# which then goes on the include path as -IDIR -IDIR/kissfft.
windows_include_links() {
  local links=$1
  rm -rf "$links"
  mkdir -p "$links/kissfft"
  ln -s /usr/include/nlohmann "$links/nlohmann"
  ln -s /usr/include/httplib.h "$links/httplib.h"
  local h
  for h in /usr/include/kissfft/*.h; do ln -s "$h" "$links/kissfft/"; done
}
