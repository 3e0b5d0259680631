#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian packages).
set -euo pipefail
packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libcli11-dev
          nlohmann-json3-dev pkg-config libblkid-dev e2fsprogs libssl-dev
          python3-dev pybind11-dev python3-pytest python3-pandas
          libjs-chart.js chromium chromium-driver python3-selenium  # flashlog report, its browser test
          gddrescue)  # ddrescuelog: the rescue map tests read and write its mapfiles
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
