#!/usr/bin/env bash
# The main job: the machine's hard disks as kalo lists them; then the sample
# disks of the build, listed and one of them laid out, so that the tool is
# seen at work also on a machine whose disks this process may not read.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KALO_BUILD_DIR:-$top/build}
kalo=$build/bin/kalo
samples=$build/share/samples

"$kalo" list
status=$?
if [ -f "$samples/mbr.img" ]; then
  echo
  echo "Sample disks of this build ($samples):"
  KALO_DRIVES= "$kalo" --disk "$samples/mbr.img" --disk "$samples/gpt.img" --disk "$samples/gpt4k.img@4096" list
  echo
  KALO_DRIVES= "$kalo" --disk "$samples/gpt.img" layout 0
fi
exit $status
