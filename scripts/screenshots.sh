#!/usr/bin/env bash
# Runs the program on a virtual display and writes screenshots of the splash
# window and of the main window to ./screenshots (or the folder given).
# Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/screenshots}"
mkdir -p "$out"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-release" --target brelvo-bin >/dev/null
program="$root/build-release/KorvathBrelvo"

xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$0" & pid=$!
  sleep 1.5; import -window root "$1/splash.png"
  sleep 3;   import -window root "$1/main.png"
  kill $pid
' "$program" "$out"
echo "screenshots: $out/splash.png $out/main.png"

# The About and Help windows: their window test opens them headless and saves
# what each shows when BRELVO_SCREENSHOT_DIR is set.
cmake -S "$root" -B "$root/build-screenshots" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-screenshots" --target shell_about_help_test >/dev/null
BRELVO_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen \
  "$root/build-screenshots/tests/shell_about_help_test" >/dev/null 2>&1
echo "screenshots: $out/about.png $out/help.png"
