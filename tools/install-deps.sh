#!/usr/bin/env bash
# Installs the Debian 12 packages Korvelin needs to build, run and test.
# Installs only what is missing (asked of dpkg first) and never upgrades what is there;
# it says what it installs. Run as root (or with sudo). Safe to run again.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config ccache clang-format
  # Qt 6
  qt6-base-dev qt6-websockets-dev qt6-qpa-plugins libgl-dev
  # HID, FFT, downloads, update signatures, audio, hot-plug
  libhidapi-dev libkissfft-dev libcurl4-openssl-dev libsodium-dev libpulse-dev libudev-dev
  # tests: a real X server for modal boxes, key presses, a real sound server
  xvfb xdotool xauth pulseaudio pulseaudio-utils openssl python3
  # the preview page: xdg-open for --open-preview, headless Chromium for its browser test
  xdg-utils chromium chromium-driver python3-selenium
  # tests on a real kernel: a QEMU guest with uhid, hidraw and udev (tools/kernel-guest)
  qemu-system-x86 busybox-static cpio kmod xz-utils udev
  # tests: a private PipeWire for the capture (skipped without it)
  dbus pipewire pipewire-pulse wireplumber
  # tests: private system and session buses with a mock logind and screen saver
  dbus-daemon dbus-bin python3-dbusmock
  # fuzzing: clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
  # tests: desktop integration (scheme lookup, entry launch, a tray host, .deb)
  libglib2.0-bin trayer desktop-file-utils dpkg-dev
)

missing=()
for package in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [ "$status" != "installed" ]; then missing+=("$package"); fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages are installed."
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# --no-upgrade: a package that is there already stays at its version.
$SUDO apt-get install -y -qq --no-upgrade "${missing[@]}"
