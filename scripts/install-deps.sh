#!/usr/bin/env bash
# Installs everything the build, the tests and the application need on Debian 12.
# Used by the README's two commands and by .ci/run; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6svg6-dev qt6-multimedia-dev
  qcoro-qt6-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev
  libpulse-dev libsoxr-dev libdbus-1-dev pulseaudio pulseaudio-utils sound-theme-freedesktop
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
  libxcb1-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-xkb-dev libxcb-res0-dev libxkbcommon-x11-dev
  xvfb xauth openbox xdotool x11-utils xterm xclip xdg-utils x11-xkb-utils dbus-daemon trayer xcompmgr imagemagick
  fonts-dejavu-core
  libwayland-dev libwayland-bin libxkbcommon-dev
  sway foot wl-clipboard weston qt6-wayland util-linux
  mutter kwin-wayland xwayland x11-xserver-utils
  plasma-wayland-protocols
  qt6-image-formats-plugins
  libglib2.0-bin
  libopenblas-openmp-dev libdnnl-dev libfftw3-dev libsentencepiece-dev libyaml-cpp-dev
  libespeak-ng-dev
  libsodium-dev libarchive-dev minisign
  python3 python3-dbus python3-gi
  dpkg-dev lintian appstream desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
