#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: asks apt only for what is missing, so a second run takes well under a second.
set -euo pipefail

packages=(
  cmake g++ pkg-config
  libprotobuf-dev protobuf-compiler python3-protobuf
  libace-dev libace-ssl-dev libssl-dev openssl
  libjansson-dev liblz4-dev libreaderwriterqueue-dev
  swig python3-dev python3-lz4 python3-pytest python3-cryptography
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=sudo
else
  sudo_cmd=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
