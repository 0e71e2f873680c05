#!/usr/bin/env bash
# Installs what Korvelin needs, builds it and runs it. With no hidraw device on the
# machine it runs with the built-in virtual keyboard, so the page can be tried at once;
# with no sound server it plays built-in demo music (--demo).
# Usage: tools/run.sh [--no-install] [korvelin arguments, for example --port 5171]
set -euo pipefail
cd "$(dirname "$0")/.."
install=1
args=()
for arg in "$@"; do
  case "$arg" in
    --no-install) install=0 ;;
    *) args+=("$arg") ;;
  esac
done
if [ "$install" = 1 ]; then
  bash tools/install-deps.sh --run
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
# The preview page too: Korvelin serves it at http://127.0.0.1:PORT/.
cmake --build build -j "$(nproc)" --target korvelin korvelin_preview
if ! compgen -G "/dev/hidraw*" > /dev/null; then
  echo "No keyboard found: starting with the virtual keyboard 0300000000a4."
  args=(--virtual-keyboard 0300000000a4 "${args[@]}")
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
exec ./build/src/korvelin --demo "${args[@]}"
