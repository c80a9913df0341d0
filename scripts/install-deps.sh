#!/usr/bin/env bash
# Installs the Debian packages the suite builds, tests and runs with; does nothing when all are there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libhidapi-dev libecpg-dev
  libgtest-dev libgmock-dev
  faketime libfaketime
  postgresql
  mandoc man-db dpkg-dev file systemd
  mosquitto mosquitto-clients libmosquitto-dev openssl
  lintian adduser debootstrap socat
  gnuplot-nox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: these packages are missing and I am not root (and there is no sudo): ${missing[*]}" >&2
  exit 1
fi
"${as_root[@]}" apt-get update -q
# sudo starts the command with a clean environment: the setting goes through env, past it.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
