# Rows 16 of bench/run (sourced by it): how soon kalo ui's sector viewer
# shows a sector of a large disk. The time to the first byte of the page's
# request for one sector (GET /api/drives/0/sectors?lba=N&count=1, curl's
# time_starttransfer against a running kalo ui) beside the wall time of
# `kalo read` of the same sector (a whole run: the plug-in loaded, the
# drive opened, the sector read and printed), on a 2 TiB sparse file as
# --disk and on the same file over nbdkit (--remote, a Unix socket). Each
# round reads a sector of its own near the end of the disk, where a viewer
# that waited on more than the sectors shown would show it.
#
# Functions: ui_rows_prepare (after the data), ui_rows_round (each round),
# ui_rows_table (in the table), ui_rows_cleanup (in the clean-up).

ui_reason=
ui_pids=()
declare -A ui_url ui_cookie

# ui_start WHERE ARGS...: kalo ARGS ui in the background; its address.
ui_start() {
  local where=$1; shift
  local printed=$work/ui_$where.txt
  KALO_DRIVES= "$kalo" "$@" ui > "$printed" 2>> "$log" &
  ui_pids+=($!)
  local line=
  for _ in $(seq 100); do line=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$printed" 2>/dev/null) && break; sleep 0.05; done
  [ -n "$line" ] || { ui_reason="kalo ui ($where) printed no address (see $log)"; return; }
  ui_url[$where]=${line%%/?token=*}
  ui_cookie[$where]="kalo_ui_token=${line##*token=}"
}

ui_rows_prepare() {
  if [ -z "$kalo" ]; then ui_reason="no kalo"; return; fi
  if ! command -v curl > /dev/null || ! command -v nbdkit > /dev/null; then ui_reason="curl or nbdkit missing"; return; fi
  ui_disk=$work/sparse-2t.img
  truncate -s 2T "$ui_disk" || { ui_reason="cannot make a 2 TiB sparse file"; return; }
  ui_sectors=$(( (2 << 40) / 512 ))
  ui_socket=$work/ui_remote.sock
  ui_uri="nbd+unix:///?socket=$ui_socket"
  nbdkit -f --exit-with-parent -U "$ui_socket" file "$ui_disk" >> "$log" 2>&1 &
  ui_pids+=($!)
  for _ in $(seq 50); do [ -S "$ui_socket" ] && break; sleep 0.1; done
  [ -S "$ui_socket" ] || { ui_reason="nbdkit did not start (see $log)"; return; }
  ui_start local --disk "$ui_disk"
  ui_start remote --remote "$ui_uri"
}

# ui_page NAME WHERE LBA: the time to the first byte of one sector's page.
ui_page() {
  local name=$1 where=$2 lba=$3 t code
  read -r t code < <(curl -s -o "$work/$name.out" -w '%{time_starttransfer} %{http_code}\n' \
    -H "Cookie: ${ui_cookie[$where]}" "${ui_url[$where]}/api/drives/0/sectors?lba=$lba&count=1")
  if [ "$code" = 200 ] && grep -q '"hex"' "$work/$name.out"; then
    echo "$t" >> "$work/$name.s"; echo "$round $t" >> "$work/$name.rs"
  else
    echo "kalo ui ($where) answered $code for sector $lba: $(head -c 200 "$work/$name.out")" >> "$work/$name.failed"
  fi
}

# The sector of this round: near the end, another one each round.
ui_lba() { echo $((ui_sectors - 1 - 4099 * round)); }
r14_local_page() { ui_page r14_local_page local "$(ui_lba)"; }
r14_local_read() { m_proc r14_local_read 1 env KALO_DRIVES= "$kalo" --disk "$ui_disk" read 0 --offset $(($(ui_lba) * 512)) --length 512; }
r14_remote_page() { ui_page r14_remote_page remote "$(ui_lba)"; }
r14_remote_read() { m_proc r14_remote_read 1 env KALO_DRIVES= "$kalo" --remote "$ui_uri" read 0 --offset $(($(ui_lba) * 512)) --length 512; }

ui_rows_round() {
  [ -z "$ui_reason" ] || return 0
  in_turn $round r14_local_page r14_local_read
  in_turn $round r14_remote_page r14_remote_read
}

ui_rows_table() {
  if [ -n "$ui_reason" ]; then table+=("14  skipped: $ui_reason"); return; fi
  local o p
  o=$(scaled "$(median "$work/r14_local_page.s")" 1e3); p=$(scaled "$(median "$work/r14_local_read.s")" 1e3)
  DIGITS=2 add_row 16 "kalo ui: first byte of a sector, 2 TiB --disk" "kalo read of the same sector (whole run)" "$o" "$p" ms "$(paired time r14_local_page r14_local_read)" report r14_local_page r14_local_read
  o=$(scaled "$(median "$work/r14_remote_page.s")" 1e3); p=$(scaled "$(median "$work/r14_remote_read.s")" 1e3)
  DIGITS=2 add_row 16b "kalo ui: the same, 2 TiB over nbdkit (--remote)" "kalo --remote read of the same sector" "$o" "$p" ms "$(paired time r14_remote_page r14_remote_read)" report r14_remote_page r14_remote_read
  failed_of r14_local_page r14_local_read r14_remote_page r14_remote_read
}

# The last started first: the kalo ui processes before the nbdkit export
# one of them reads, which waits for its clients before it ends.
ui_rows_cleanup() {
  local i pid
  for ((i = ${#ui_pids[@]} - 1; i >= 0; i--)); do
    pid=${ui_pids[i]}
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  done
  ui_pids=()
}
