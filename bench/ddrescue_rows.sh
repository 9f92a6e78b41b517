# Rows of bench/run kept in a file of their own, sourced by it: kalo's
# rescue against GNU ddrescue on the faults of row 12, both through the same
# transport (rows 12d to 12g). bench/run calls ddrescue_rows_prepare after
# row 12's exports are up, ddrescue_rows_round in every round,
# ddrescue_rows_table with its table and ddrescue_rows_cleanup on exit
# (before it removes its work folder); m_proc, in_turn, add_row, paired ...
# come from bench/run.
#
# The transport: ddrescue reads files and block devices only, and this
# kernel has neither the device mapper nor the NBD client (nor ublk or
# null_blk) to make a block device that fails where row 12's export fails.
# So both tools read one file: nbdfuse's mount of row 12's nbdkit export
# (the same bytes failing on every read), both with direct reads (kalo's
# drives are unbuffered; ddrescue -d), one read at a time each. What FUSE
# costs each of them is measured too: a healthy copy through nbdfuse of an
# nbdkit file export against the same copy of its file itself, a copy of
# the image in memory (tmpfs), so that both sides read RAM: from the disk
# the direct reads would read the device and nbdkit the page cache.

ddr_reason=            # why rows 12d to 12g are left out, when they are
ddr_mounts=()          # mount points of the nbdfuse processes started here
ddr_pids=()
ddr_memory=/dev/shm/kalo-bench-ddrescue-$$.img

ddrescue_rows_cleanup() {
  local m pid
  for m in "${ddr_mounts[@]}"; do fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  for pid in "${ddr_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  ddr_mounts=(); ddr_pids=()
  rm -f "$ddr_memory"
}

# ddr_mount NAME SOCKET: nbdfuse of the export on SOCKET as $work/NAME/disk.
ddr_mount() {
  mkdir -p "$work/$1"
  nbdfuse -r "$work/$1/disk" --unix "$2" >> "$log" 2>&1 &
  ddr_pids+=($!); ddr_mounts+=("$work/$1")
  local _
  for _ in $(seq 50); do [ -e "$work/$1/disk" ] && return 0; sleep 0.1; done
  return 1
}

ddrescue_rows_prepare() {
  if [ -z "$kalo" ]; then ddr_reason="no kalo"
  elif [ -n "$rescue_reason" ]; then ddr_reason="no faulty export: $rescue_reason"
  elif ! command -v ddrescue > /dev/null || ! command -v ddrescuelog > /dev/null; then ddr_reason="no ddrescue (gddrescue)"
  elif ! command -v nbdfuse > /dev/null || ! command -v fusermount3 > /dev/null || [ ! -c /dev/fuse ]; then ddr_reason="no nbdfuse or FUSE"
  elif ! head -c $span "$image" > "$ddr_memory"; then ddr_reason="cannot copy the image to $ddr_memory"
  else
    nbdkit -f --exit-with-parent -U "$work/ddr_memory.sock" file "$ddr_memory" >> "$log" 2>&1 &
    ddr_pids+=($!)
    local _
    for _ in $(seq 50); do [ -S "$work/ddr_memory.sock" ] && break; sleep 0.1; done
    ddr_mount ddr_faults "$work/faults.sock" && ddr_mount ddr_healthy "$work/ddr_memory.sock" ||
      ddr_reason="nbdkit or nbdfuse did not start (see $log)"
  fi
  [ -z "$ddr_reason" ] || { ddrescue_rows_cleanup; note "skip: rows 12d to 12g ($ddr_reason)"; }
}

ddr_copy=$work/ddr_copy.img
ddr_map=$work/ddr_copy.map
# ddr_run NAME OUTCOME KIND SOURCE [OPTIONS...]: a rescue from scratch of the
# first $span bytes of SOURCE; KIND kalo or ddrescue; OUTCOME the exit kalo
# must end with (ddrescue ends with 0 either way). The result is kept as
# $work/NAME.img and NAME.map for the checks.
ddr_run() {
  local name=$1 outcome=$2 kind=$3 source=$4; shift 4
  rm -f "$ddr_copy" "$ddr_map"
  if [ "$kind" = kalo ]; then
    KALO_DRIVES= m_proc "$name" 1 sh -c '"$1" --disk "$2" image 0 "$3" --map "$4" --length "$5" --no-progress > /dev/null; [ $? -eq "$6" ]' \
      sh "$kalo" "$source" "$ddr_copy" "$ddr_map" $span "$outcome"
  else
    m_proc "$name" 1 ddrescue -q -d -s $span "$@" "$source" "$ddr_copy" "$ddr_map"
  fi
  [ -f "$ddr_copy" ] && sync "$ddr_copy"
  mv -f "$ddr_copy" "$work/$name.img" 2>/dev/null; mv -f "$ddr_map" "$work/$name.map" 2>/dev/null
}
# The faults: kalo with its default phases; ddrescue with its default
# phases (copying, trimming, scraping; no retries, -r0 being its default):
# the only ones that rescue every good sector between the bad ones, as
# kalo does. ddrescue -n (no scraping) does less and rescues less: a row of
# its own for what scraping costs it.
r12d_ours() { ddr_run r12d_ours 1 kalo "$work/ddr_faults/disk"; ddr_check r12d_ours; }
r12d_peer() { ddr_run r12d_peer 0 ddrescue "$work/ddr_faults/disk"; ddr_check r12d_peer; }
r12e_peer() { ddr_run r12e_peer 0 ddrescue "$work/ddr_faults/disk" -n; }
# What the transport costs: healthy copies through FUSE and from the file
# in memory behind it.
r12f_ours() { ddr_run r12f_ours 0 kalo "$work/ddr_healthy/disk"; }
r12f_file() { ddr_run r12f_file 0 kalo "$ddr_memory"; }
r12g_peer() { ddr_run r12g_peer 0 ddrescue "$work/ddr_healthy/disk"; }
r12g_file() { ddr_run r12g_file 0 ddrescue "$ddr_memory"; }

# ddr_check NAME: the rescue's map finishes exactly the blocks the faults
# leave good (ddrescuelog compares the finished blocks of the two maps),
# and its image holds the image's bytes there (cmp of each finished area).
ddr_check() {
  local name=$1 pos size status
  [ -f "$work/$name.map" ] || { echo "$name: no mapfile" >> "$work/$name.failed"; return; }
  if ! ddrescuelog -q -s $span -P "$work/faults.map" "$work/$name.map"; then
    echo "$name: the finished blocks of its map differ from the good blocks of the faults" >> "$work/$name.failed"
    return
  fi
  while read -r pos size status; do
    [ "$status" = + ] || continue
    cmp -s -n $((size)) -i $((pos)):$((pos)) "$image" "$work/$name.img" ||
      { echo "$name: its image differs from the drive at $pos" >> "$work/$name.failed"; return; }
  done < <(grep -v '^#' "$work/$name.map" | tail -n +2)
}

ddrescue_rows_round() {
  [ -z "$ddr_reason" ] || return 0
  in_turn "$1" r12d_ours r12d_peer r12e_peer
  in_turn "$1" r12f_ours r12f_file r12g_peer r12g_file
  # Both images of this round hold the same bytes, bad areas (zeros) too.
  [ -f "$work/r12d_ours.img" ] && [ -f "$work/r12d_peer.img" ] &&
    ! cmp -s -n $span "$work/r12d_ours.img" "$work/r12d_peer.img" &&
    echo "round $1: kalo's and ddrescue's images differ" >> "$work/r12d_peer.failed"
  rm -f "$work"/r12?_*.img
}

ddrescue_rows_table() {
  [ -z "$ddr_reason" ] || return 0
  local o p
  o=$(median "$work/r12d_ours.s")
  DIGITS=2 add_row 12d "kalo image --map, row 12's faults, nbdfuse" "ddrescue -d (default phases), the same file" "$o" \
    "$(median "$work/r12d_peer.s")" s "$(paired rate r12d_ours r12d_peer)" ">= 1.0" r12d_ours r12d_peer
  DIGITS=2 add_row 12e "  the same" "ddrescue -d -n (no scraping: rescues less)" "$o" \
    "$(median "$work/r12e_peer.s")" s "$(paired rate r12d_ours r12e_peer)" report r12d_ours r12e_peer
  DIGITS=2 add_row 12f "kalo image --map, healthy, nbdfuse" "the same from the file behind it (tmpfs)" \
    "$(median "$work/r12f_ours.s")" "$(median "$work/r12f_file.s")" s "$(paired time r12f_ours r12f_file)" report r12f_ours r12f_file
  DIGITS=2 add_row 12g "ddrescue -d, healthy, nbdfuse" "the same from the file behind it (tmpfs)" \
    "$(median "$work/r12g_peer.s")" "$(median "$work/r12g_file.s")" s "$(paired time r12g_peer r12g_file)" report r12g_peer r12g_file
  failed_of r12d_ours r12d_peer r12e_peer r12f_ours r12f_file r12g_peer r12g_file
}
