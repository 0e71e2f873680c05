#!/usr/bin/env bash
# Installs the Debian 12 packages Korvelin needs.
#   tools/install-deps.sh --run   what building and running needs, without recommended packages
#   tools/install-deps.sh         that, and then what the tests need
# Installs only what is missing (asked of dpkg first) and never upgrades what is there;
# it says what it installs. Run as root (or with sudo). Safe to run again.
set -euo pipefail

RUN_PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config
  # the translation catalogues: lrelease at build time, lupdate for translators
  qt6-l10n-tools
  # Qt 6 (the xcb and offscreen platforms)
  qt6-base-dev qt6-websockets-dev qt6-qpa-plugins libgl-dev
  # HID, FFT, downloads, update signatures, audio, hot-plug
  libhidapi-dev libkissfft-dev libcurl4-openssl-dev libsodium-dev libpulse-dev libudev-dev
  # native PipeWire capture
  libpipewire-0.3-dev
  # readiness and watchdog pings of the systemd user unit
  libsystemd-dev
  # --open-preview opens the page in the desktop's browser
  xdg-utils
)

TEST_PACKAGES=(
  # build: a compiler cache and the formatting check
  ccache clang-format
  # tests: a real X server for modal boxes, key presses, a real sound server
  xvfb xdotool xauth pulseaudio pulseaudio-utils openssl python3
  # the preview page's browser test: headless Chromium
  chromium chromium-driver python3-selenium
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
  # tests: a headless sway session, waybar's tray (StatusNotifierItem host), mako and its
  # makoctl (which calls busctl), Qt on Wayland
  sway waybar mako-notifier systemd qt6-wayland
  # tests: Korvelin on Wayland under a headless GNOME Shell, with and without its tray, and
  # keys typed into its windows under sway
  gnome-shell gnome-shell-extension-appindicator gjs wtype
  # tests: Debian's checker on the built package
  lintian
)

# GNOME's settings daemon recommends PipeWire's replacements for ALSA and PulseAudio, which
# conflict with the PulseAudio that the capture tests run: apt keeps them out ("name-").
TEST_KEPT_OUT=(pipewire-audio- pipewire-alsa-)

run_only=0
for arg in "$@"; do
  case "$arg" in
    --run) run_only=1 ;;
    *) echo "install-deps: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=0

# install_missing LABEL [apt-get options] -- PACKAGE...
install_missing() {
  local label=$1; shift
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local missing=() package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    if [ "$status" != "installed" ]; then missing+=("$package"); fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-deps: all $# $label packages are installed."
    return
  fi
  echo "install-deps: installing ($label) ${missing[*]}"
  if [ "$updated" = 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
  # --no-upgrade: a package that is there already stays at its version.
  $SUDO apt-get install -y -qq --no-upgrade "${options[@]}" "${missing[@]}"
}

# Running needs none of the recommended packages (documentation, extra plugins, fonts).
install_missing run --no-install-recommends -- "${RUN_PACKAGES[@]}"
if [ "$run_only" = 0 ]; then
  install_missing test "${TEST_KEPT_OUT[@]}" -- "${TEST_PACKAGES[@]}"
fi
