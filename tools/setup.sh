#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing kalo,
# then configures and builds the project in build/ (or $KALO_BUILD_DIR).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KALO_BUILD_DIR:-$top/build}

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
  libblkid-dev fdisk util-linux
  libnbd-dev libnbd-bin nbdkit nbdkit-plugin-dev qemu-utils
  gettext locales
  libcli11-dev nlohmann-json3-dev libssl-dev
  clang libclang-rt-14-dev
  python3 xz-utils binutils qemu-system-x86 busybox-static kmod
  dpkg-dev groff-base lintian
  dosfstools mtools exfatprogs ntfs-3g gdisk parted e2fsprogs bsdextrautils
  gddrescue librsvg2-bin
  chromium nodejs
  zstd diffutils curl
  fuse3
)
# More for CI's own stages (the Windows build and its Wine smoke test).
# shellcheck disable=SC2206
packages+=(${KALO_EXTRA_PACKAGES:-})

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with some builds of Node.js and as a package of its own with
# Debian's; the browser stage needs it for puppeteer-core.
if ! command -v npm > /dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALO_QEMU_TESTS=ON ${KALO_CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"
