#!/bin/sh
# Makes the sample disks for the demo and the tests in the directory $1:
#   mbr.img    8 MiB, MBR: two primary partitions and an extended one holding
#              two logical drives
#   gpt.img    8 MiB, GPT: three named partitions, with attributes
#   gpt4k.img  8 MiB, GPT on 4096-byte sectors (serve it as gpt4k.img@4096)
# Each partition is filled with lines "kalo sample DISK partition N", so
# that reads can be told apart and checked. Everything is fixed (GUIDs,
# signatures), so the disks come out the same on every build.
set -eu
make_disk_image=$(cd "$(dirname "$0")/../.." && pwd)/tools/make-disk-image
out=$1
mkdir -p "$out"
tmp=$(mktemp -d "$out/.samples.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# fill IMAGE SECTOR_SIZE START_SECTOR SECTORS TEXT
fill() {
    yes "$5" | head -c $(($2 * $4)) | dd of="$1" bs="$2" seek="$3" conv=notrunc status=none
}

# MBR
"$make_disk_image" "$tmp/mbr.img" $((8 << 20)) 512 <<'TABLE'
label: dos
label-id: 0x4b414c4f
unit: sectors

start=2048, size=2048, type=83, bootable
start=4096, size=2048, type=7
start=6144, size=10240, type=5
start=8192, size=2048, type=83
start=12288, size=2048, type=82
TABLE
fill "$tmp/mbr.img" 512 2048 2048 "kalo sample mbr.img partition 1"
fill "$tmp/mbr.img" 512 4096 2048 "kalo sample mbr.img partition 2"
fill "$tmp/mbr.img" 512 8192 2048 "kalo sample mbr.img partition 5"
fill "$tmp/mbr.img" 512 12288 2048 "kalo sample mbr.img partition 6"

# GPT
"$make_disk_image" "$tmp/gpt.img" $((8 << 20)) 512 <<'TABLE'
label: gpt
label-id: 4B414C4F-6770-4174-8000-000000000001
unit: sectors
first-lba: 34

start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=4B414C4F-0001-4174-8000-000000000001, name="EFI system"
start=4096, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=4B414C4F-0002-4174-8000-000000000001, name="kalo data", attrs="RequiredPartition LegacyBIOSBootable"
start=8192, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=4B414C4F-0003-4174-8000-000000000001, name="Données", attrs="GUID:60,62"
TABLE
fill "$tmp/gpt.img" 512 2048 2048 "kalo sample gpt.img partition 1"
fill "$tmp/gpt.img" 512 4096 4096 "kalo sample gpt.img partition 2"
fill "$tmp/gpt.img" 512 8192 4096 "kalo sample gpt.img partition 3"

# GPT on 4096-byte sectors.
"$make_disk_image" "$tmp/gpt4k.img" $((8 << 20)) 4096 <<'TABLE'
label: gpt
label-id: 4B414C4F-6734-4B00-8000-000000000001
unit: sectors
first-lba: 6

start=256, size=256, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=4B414C4F-0001-4B00-8000-000000000001, name="kalo 4k one"
start=512, size=1024, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=4B414C4F-0002-4B00-8000-000000000001, name="kalo 4k two"
TABLE
fill "$tmp/gpt4k.img" 4096 256 256 "kalo sample gpt4k.img partition 1"
fill "$tmp/gpt4k.img" 4096 512 1024 "kalo sample gpt4k.img partition 2"

for disk in mbr gpt gpt4k; do mv "$tmp/$disk.img" "$out/$disk.img"; done
