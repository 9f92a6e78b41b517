# Rows of bench/run kept in a file of their own, sourced by it: kalo list
# against lsblk at 8 and 64 loop devices (row 14), with their peak memory.
# bench/run calls remote_rows_prepare after its data, remote_rows_round in
# every round, remote_rows_table with its table and remote_rows_cleanup on
# exit; everything else it needs (m_proc, in_turn, add_row, paired, ...)
# comes from bench/run.

remote_loops=()        # every loop device these rows attached
remote_list_reason=    # why row 14 is left out, when it is
remote_list_counts=(8 64)

remote_rows_cleanup() {
  local dev
  for dev in "${remote_loops[@]}"; do losetup -d "$dev" 2>/dev/null || echo "bench/run: could not detach $dev" >&2; done
  remote_loops=()
}

# 64 small image files of zeros, each a read-only loop device (as root).
remote_rows_prepare() {
  if [ -z "$kalo" ]; then remote_list_reason="no kalo"
  elif [ "$(id -u)" -ne 0 ]; then remote_list_reason="not root"
  elif ! command -v losetup > /dev/null || ! command -v lsblk > /dev/null; then remote_list_reason="no losetup or lsblk"
  fi
  local i f dev
  if [ -z "$remote_list_reason" ]; then
    for i in $(seq -w 0 63); do
      f=$data/list$i.img
      [ -f "$f" ] && [ "$(stat -c %s "$f")" -eq $((4 * mib)) ] || truncate -s 4M "$f"
      if dev=$(losetup -r -f --show "$f" 2>> "$log"); then remote_loops+=("$dev")
      else remote_list_reason="losetup failed (see $log)"; remote_rows_cleanup; break; fi
    done
  fi
  [ -z "$remote_list_reason" ] || note "skip: row 14 ($remote_list_reason)"
  local n
  for n in "${remote_list_counts[@]}"; do
    local devices=("${remote_loops[@]:0:$n}")
    local drives; drives=$(IFS=:; echo "${devices[*]}")
    # The same devices, the same columns lsblk shows kalo's list with.
    eval "r14_${n}_ours() { KALO_DRIVES='$drives' m_proc r14_${n}_ours \$list_runs \"\$kalo\" list; }"
    eval "r14_${n}_peer() { m_proc r14_${n}_peer \$list_runs lsblk -b -o NAME,SIZE,MODEL ${devices[*]}; }"
  done
}

remote_rows_round() {
  [ -z "$remote_list_reason" ] || return 0
  local n
  for n in "${remote_list_counts[@]}"; do in_turn "$1" r14_${n}_ours r14_${n}_peer; done
}

remote_rows_table() {
  [ -z "$remote_list_reason" ] || return 0
  local n o p
  for n in "${remote_list_counts[@]}"; do
    o=$(scaled "$(median "$work/r14_${n}_ours.s")" 1e3); p=$(scaled "$(median "$work/r14_${n}_peer.s")" 1e3)
    DIGITS=2 add_row 14 "kalo list, $n loop devices" "lsblk -b -o NAME,SIZE,MODEL, the same devices" "$o" "$p" ms \
      "$(paired rate r14_${n}_ours r14_${n}_peer)" ">= 1.0" r14_${n}_ours r14_${n}_peer
    DIGITS=0 add_row 14 "  the same: peak RSS" "lsblk: peak RSS" "$(median "$work/r14_${n}_ours.kib")" \
      "$(median "$work/r14_${n}_peer.kib")" KiB "$(paired kib r14_${n}_ours r14_${n}_peer)" report r14_${n}_ours r14_${n}_peer
    failed_of r14_${n}_ours r14_${n}_peer
  done
}
