#!/usr/bin/env bash
# Builds the Debian packages (Release) into OUTDIR and checks them with lintian:
#   scripts/package.sh OUTDIR
#   libflash-logger1          the shared library libflash_logger.so.1
#   libflash-logger-readout1  the read-out library libflash_logger_readout.so.1
#   libflash-logger-dev       headers, libflash_logger.a, libflash_logger_readout.a, pkg-config
#                             files, CMake package (component readout), flash_logger(3),
#                             flash_logger_readout(3)
#   flashlog-tools            mkflashlog (sbin), flashlog, their manual pages, flashlog's bash
#                             completion
#   python3-flash-logger      the Python module flash_logger
# The build runs on a copy of the source tree (tracked files and new ones git does not ignore),
# so build directories and local files never reach a package. JOBS=N sets the build's parallelism
# (default 6). Exits 1 when the build fails or lintian reports an error.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: scripts/package.sh OUTDIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)

# The build needs what debian/control's Build-Depends lists (mkflashlog's libblkid is found
# through pkg-config); dpkg-buildpackage checks that list before it builds.
"$root/scripts/ensure_packages.sh" build-essential debhelper dpkg-dev lintian cmake g++ \
  libblkid-dev libcli11-dev nlohmann-json3-dev pkg-config dh-python python3-dev pybind11-dev \
  libjs-chart.js libssl-dev

# The package version is the library's (the macros in flash_logger.h); the changelog must say so.
header_version=$(sed -nE 's/^#define FLASH_LOGGER_VERSION_(MAJOR|MINOR|PATCH) +([0-9]+)$/\2/p' \
  "$root/common/logging/flash_logger.h" | paste -sd.)
changelog_version=$(cd "$root" && dpkg-parsechangelog -S Version)
if [ "$header_version" != "$changelog_version" ]; then
  echo "package.sh: debian/changelog is at $changelog_version, flash_logger.h at $header_version;" \
       "add a changelog entry (dch -v $header_version)" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
src="$scratch/flash-logger-$header_version"
mkdir "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=()
  while IFS= read -r -d '' f; do
    # A tracked file deleted in the work tree is left out.
    if [ -e "$root/$f" ]; then files+=("$f"); fi
  done < <(git -C "$root" ls-files -z --cached --others --exclude-standard)
  tar -C "$root" -cf - "${files[@]}" | tar -xf - -C "$src"
else
  tar -C "$root" --exclude='./build*' -cf - . | tar -xf - -C "$src"
fi

log="$out/flash-logger_${header_version}_build.log"
echo "building the packages (log: $log)"
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-6}" \
        dpkg-buildpackage -b -us -uc) >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package.sh: the package build failed (full log: $log)" >&2
  exit 1
fi
debs=()
for p in libflash-logger1 libflash-logger-readout1 libflash-logger-dev flashlog-tools \
         python3-flash-logger; do
  deb=$(ls "$scratch"/${p}_"${header_version}"_*.deb)
  cp "$deb" "$out/"
  debs+=("$out/$(basename "$deb")")
done
cp "$scratch"/flash-logger_"${header_version}"_*.changes \
   "$scratch"/flash-logger_"${header_version}"_*.buildinfo "$out/"

echo "lintian:"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"
printf '%s\n' "${debs[@]}"
