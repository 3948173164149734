#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Kovra needs.
# Quiet when everything is present; refreshes the package lists only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config g++ clang-14 libclang-rt-14-dev
  # core
  libsodium-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev b3sum valgrind openssl curl
  # tests in a network of their own: ip sets its loopback up
  iproute2
  # desktop program: fontconfig finds fonts for what DejaVu lacks; Xlib's headers for the
  # clipboard question SDL cannot answer
  libsdl2-dev libimgui-dev libstb-dev libgl-dev libgl1-mesa-dri libegl1 libx11-dev fonts-dejavu-core
  libfontconfig-dev libsecret-1-dev libglib2.0-bin gsettings-desktop-schemas xdg-utils
  # desktop tests: secret service, window under a virtual display, a small Japanese font (CJK
  # names come from a font fontconfig finds), a clipboard owner
  gnome-keyring dbus dbus-x11 xvfb xauth xdotool imagemagick x11-utils fonts-sawarabi-gothic xclip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
