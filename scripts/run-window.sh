#!/usr/bin/env bash
# Builds the desktop window and opens it. Without a display it says so and
# points to the command line tool's local report server instead.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VANTORIAL_BUILD_DIR:-build}
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "vantorial: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
  echo "Run it from a desktop session, or use the command line tool: $BUILD_DIR/src/cli/vantorial-cli serve" >&2
  exit 1
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target vantorial vantorial_tpl >/dev/null
exec "$BUILD_DIR/src/app/vantorial" "$@"
