#!/usr/bin/env bash
# Installs everything the build and the tests use. Safe to run again: it only
# acts on what is missing, and stays quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  libeigen3-dev libnanoflann-dev libopencv-dev libtinyexr-dev zlib1g-dev libpng-dev
  libimath-dev libcurl4-openssl-dev
  libvulkan-dev mesa-vulkan-drivers glslc vulkan-tools
  libgl-dev libgl1-mesa-dev libgl1-mesa-dri libosmesa6-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy python3-onnx
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # npm/nodejs may come from outside Debian's packages on some machines.
    if [[ "$p" == nodejs && -x "$(command -v node)" ]]; then continue; fi
    if [[ "$p" == npm && -x "$(command -v npm)" ]]; then continue; fi
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime: the CPU library shipped inside the npm package, pinned and
# checked, cached outside the work tree so repeated runs do not download it.
ORT_VERSION=1.30.0
ORT_TGZ_SHA1=8d4c4a75f31088ec846f08cccb62f3272a7bf44a
ORT_LIB_SHA256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23
ORT_CACHE="${KX2_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrix2}/onnxruntime-$ORT_VERSION"
ORT_LIB="$ORT_CACHE/libonnxruntime.so.1"
if [[ ! -s "$ORT_LIB" ]] || [[ "$(sha256sum "$ORT_LIB" | cut -d' ' -f1)" != "$ORT_LIB_SHA256" ]]; then
  echo "setup: fetching onnxruntime-node@$ORT_VERSION"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  tgz="$tmp/onnxruntime-node-$ORT_VERSION.tgz"
  got=$(sha1sum "$tgz" | cut -d' ' -f1)
  if [[ "$got" != "$ORT_TGZ_SHA1" ]]; then
    echo "setup: onnxruntime-node tarball checksum mismatch ($got)" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$tmp" package/bin/napi-v6/linux/x64 2>/dev/null || tar -xzf "$tgz" -C "$tmp"
  so=$(find "$tmp/package" -path '*linux/x64/libonnxruntime.so.1*' -type f | sort | head -n1)
  if [[ -z "$so" ]]; then
    echo "setup: libonnxruntime.so.1 not found in onnxruntime-node@$ORT_VERSION" >&2
    exit 1
  fi
  if [[ "$(sha256sum "$so" | cut -d' ' -f1)" != "$ORT_LIB_SHA256" ]]; then
    echo "setup: libonnxruntime.so.1 checksum mismatch" >&2
    exit 1
  fi
  mkdir -p "$ORT_CACHE"
  cp "$so" "$ORT_LIB.tmp" && mv "$ORT_LIB.tmp" "$ORT_LIB"
fi
echo "$ORT_LIB"
