#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: asks apt only for what is missing, so a second run takes well under a second.
# While another package-manager run holds apt's locks it waits, up to WYQ_APT_LOCK_WAIT seconds
# (default 600).
set -euo pipefail

packages=(
  cmake g++ pkg-config
  clang libclang-rt-14-dev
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

# A fresh machine often runs its own package updates first. A run of apt-get refused because
# another one holds a package-manager lock changed nothing, so it is tried again every few
# seconds until WYQ_APT_LOCK_WAIT seconds have passed. (apt-get's own DPkg::Lock::Timeout
# would wait silently under -qq, and only for the dpkg lock, not for the lists lock of update.)
lock_wait=${WYQ_APT_LOCK_WAIT:-600}
if ! [[ $lock_wait =~ ^[0-9]+$ ]]; then
  echo "install-deps: WYQ_APT_LOCK_WAIT must be a whole number of seconds, not '$lock_wait'" >&2
  exit 2
fi
deadline=$((SECONDS + lock_wait))
lock_refused='Could not get lock|Unable to acquire the dpkg frontend lock'

apt_get() {  # apt-get arguments...
  local errors rc told=0
  errors=$(mktemp)
  while true; do
    rc=0
    $sudo_cmd apt-get "$@" 2>"$errors" || rc=$?
    if ((rc == 0)) || ! grep -Eq "$lock_refused" "$errors" || ((SECONDS >= deadline)); then
      cat "$errors" >&2
      rm -f "$errors"
      if ((rc != 0 && told == 1)); then
        echo "install-deps: gave up after ${lock_wait} s waiting for the package manager;" \
             "run this again when the other run has finished" >&2
      fi
      return "$rc"
    fi
    if ((told == 0)); then
      # apt names the holder: "Could not get lock /var/lib/... It is held by process N (name)"
      echo "install-deps: waiting up to ${lock_wait} s for another package-manager run to" \
           "finish: $(grep -Em1 "$lock_refused" "$errors" | sed 's/^E: //')" >&2
      told=1
    fi
    sleep 3
  done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
