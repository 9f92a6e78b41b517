# The serve rows of bench/run (sourced by it): kalo serve of a local drive
# against nbdkit's file plugin serving the same image, with
#   - nbdcopy over 1 connection, over 4, and 4 nbdcopy of 1 connection at once,
#   - random 4 KiB reads (kalo_nbd_random) from 1 client and from 4 at once,
#     each with serve_depth requests in flight,
# from the page cache (the copy in /dev/shm that row 9 serves) and from a
# cold cache (an image on the disk, its pages dropped with posix_fadvise
# before each timed run, for both servers: kalo_drop_pages); and the peak
# memory of kalo serve at 16 clients at once (the sum of the proportional
# set sizes of its nbdkit and the reader processes, sampled every 20 ms
# while 16 nbdcopy of 1 connection read: a page the readers share with one
# another, as the libraries' and the plug-in's are, counts once, as it
# costs the machine once), against the limit of 64 MiB, with the summed
# resident sets (each shared page once per process) and nbdkit file's
# beside it.
#
# Uses bench/run's variables and functions (m_proc, add_row, ...).

serve_depth=16
serve_reason=
serve_cold=
declare -A sv_uri

serve_rows_setup() {
  if [ -n "$nbd_reason" ]; then serve_reason=$nbd_reason; return; fi
  [ -x "$build/bin/kalo_nbd_random" ] && [ -x "$build/bin/kalo_drop_pages" ] ||
    { serve_reason="kalo_nbd_random or kalo_drop_pages not built (libnbd-dev)"; return; }
  sv_uri[warm_ours]="nbd+unix:///?socket=$serve_socket"
  sv_uri[warm_peer]="nbd+unix:///?socket=$direct_socket"
  # The cold image lies on the disk, beside the others.
  serve_cold=$data/serve-cold.img
  if [ ! -f "$serve_cold" ] || [ "$(stat -c %s "$serve_cold")" -ne "$nbd_bytes" ]; then
    head -c "$nbd_bytes" "$image" > "$serve_cold.part" && sync "$serve_cold.part" && mv "$serve_cold.part" "$serve_cold" ||
      { serve_reason="cannot write $serve_cold"; return; }
  fi
  KALO_DRIVES= "$kalo" --disk "$serve_cold" serve 0 --socket "$work/serve-cold.sock" >> "$log" 2>&1 &
  rescue_pids+=($!)
  nbdkit -f --exit-with-parent -U "$work/direct-cold.sock" file "$serve_cold" >> "$log" 2>&1 &
  rescue_pids+=($!)
  for _ in $(seq 50); do [ -S "$work/serve-cold.sock" ] && [ -S "$work/direct-cold.sock" ] && break; sleep 0.1; done
  [ -S "$work/serve-cold.sock" ] && [ -S "$work/direct-cold.sock" ] ||
    { serve_reason="kalo serve or nbdkit of the cold image did not start (see $log)"; return; }
  sv_uri[cold_ours]="nbd+unix:///?socket=$work/serve-cold.sock"
  sv_uri[cold_peer]="nbd+unix:///?socket=$work/direct-cold.sock"
}

# sv_run NAME CACHE CMD...: one timed run, the cold image's pages dropped
# before it for a cold row.
sv_run() {
  local name=$1 cache=$2; shift 2
  [ "$cache" = cold ] && "$build/bin/kalo_drop_pages" "$serve_cold"
  m_proc "$name" 1 "$@"
}

# The kinds of row: KIND CACHE SIDE.
sv_measure() {
  local kind=$1 cache=$2 side=$3 name=sv_$1_$2_$3 u=${sv_uri[$2_$3]} i
  for ((i = 0; i < short_runs; i++)); do
    case $kind in
      seq1) sv_run "$name" "$cache" nbdcopy --connections=1 "$u" null: ;;
      seq4) sv_run "$name" "$cache" nbdcopy --connections=4 "$u" null: ;;
      seq4x) sv_run "$name" "$cache" sh -c 'p=; for i in 1 2 3 4; do nbdcopy --connections=1 "$1" null: & p="$p $!"; done
                                           s=0; for i in $p; do wait "$i" || s=1; done; exit $s' sh "$u" ;;
      rnd1) sv_run "$name" "$cache" "$build/bin/kalo_nbd_random" "$u" 1 $random_reads 4096 $serve_depth $round ;;
      rnd4) sv_run "$name" "$cache" "$build/bin/kalo_nbd_random" "$u" 4 $random_reads 4096 $serve_depth $round ;;
    esac
  done
}

serve_kinds=(seq1 seq4 seq4x rnd1 rnd4)
serve_rows_round() {
  [ -z "$serve_reason" ] || return 0
  local k c
  for c in warm cold; do
    for k in "${serve_kinds[@]}"; do
      eval "sv_${k}_${c}_ours() { sv_measure $k $c ours; }; sv_${k}_${c}_peer() { sv_measure $k $c peer; }"
      in_turn $round "sv_${k}_${c}_ours" "sv_${k}_${c}_peer"
    done
  done
  in_turn $round sv_memory_ours sv_memory_peer
}

# The memory (KiB) of a process and all its descendants: "PSS RSS", the
# sums of their proportional set sizes (a page shared by n processes counts
# 1/n in each, so once in the sum) and of their resident sets (a shared
# page counts in each process that maps it).
tree_memory() {
  local p rss=0 pss=0 r q
  for p in $(ps -e -o pid=,ppid= | awk -v root="$1" '
      { parent[$1] = $2 }
      END { for (p in parent) for (q = p; q != "" && q != 0 && q != 1; q = parent[q]) if (q == root) { print p; break } }'); do
    read -r r q < <(awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { print r + 0, p + 0 }' "/proc/$p/smaps_rollup" 2>/dev/null)
    rss=$((rss + ${r:-0})); pss=$((pss + ${q:-0}))
  done
  echo "$pss $rss"
}

# sv_peak NAME ROOT_PID URI: the peaks of tree_memory while 16 nbdcopy of
# one connection read the export at once; the PSS peak goes to NAME.kib
# (the row's figure), the RSS peak to NAME.rss.
sv_peak() {
  local name=$1 root=$2 u=$3 peak=0 peak_rss=0 pss rss pids=() p s=0
  for _ in $(seq 16); do nbdcopy --connections=1 "$u" null: 2>> "$work/$name.err" & pids+=($!); done
  while :; do
    read -r pss rss < <(tree_memory "$root")
    [ "$pss" -gt "$peak" ] && peak=$pss
    [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
    local running=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running=1; done
    [ $running -eq 1 ] || break
    sleep 0.02
  done
  for p in "${pids[@]}"; do wait "$p" || s=1; done
  if [ $s -ne 0 ]; then echo "16 nbdcopy from $u: one failed: $(tail -n 2 "$work/$name.err" | tr '\n' ' ')" >> "$work/$name.failed"; return; fi
  echo "$peak" >> "$work/$name.kib"
  echo "$peak_rss" >> "$work/$name.rss"
  echo "$round $peak" >> "$work/$name.rk"
}
# kalo serve's nbdkit, the child of the kalo process.
sv_memory_ours() { sv_peak sv_memory_ours "$(ps -o pid= --ppid "$serve_pid" | head -n 1 | tr -d ' ')" "${sv_uri[warm_ours]}"; }
sv_memory_peer() { sv_peak sv_memory_peer "$direct_pid" "${sv_uri[warm_peer]}"; }

serve_rows_table() {
  [ -z "$serve_reason" ] || return 0
  local c k what peer_what o p text
  local -A ours_text=([seq1]="nbdcopy, 1 connection" [seq4]="nbdcopy, 4 connections"
                      [seq4x]="4 nbdcopy of 1 connection at once"
                      [rnd1]="random 4 KiB, 1 client, $serve_depth in flight"
                      [rnd4]="random 4 KiB, 4 clients, $serve_depth in flight each")
  for c in warm cold; do
    for k in "${serve_kinds[@]}"; do
      what="kalo serve: ${ours_text[$k]}, $([ $c = warm ] && echo cached || echo cold)"
      case $k in
        seq*) o=$(mbps $nbd_bytes "$(median "$work/sv_${k}_${c}_ours.s")"); p=$(mbps $nbd_bytes "$(median "$work/sv_${k}_${c}_peer.s")")
              [ $k = seq4x ] && { o=$(scaled "$o" 4); p=$(scaled "$p" 4); }
              add_row "15${c:0:1}" "$what" "nbdkit file, the same image" "$o" "$p" MB/s "$(paired rate sv_${k}_${c}_ours sv_${k}_${c}_peer)" ">= 0.9" sv_${k}_${c}_ours sv_${k}_${c}_peer ;;
        rnd*) local n=$random_reads; [ $k = rnd4 ] && n=$((4 * random_reads))
              o=$(per_second $n "$(median "$work/sv_${k}_${c}_ours.s")"); p=$(per_second $n "$(median "$work/sv_${k}_${c}_peer.s")")
              DIGITS=0 add_row "15${c:0:1}" "$what" "nbdkit file, the same offsets" "$o" "$p" reads/s "$(paired rate sv_${k}_${c}_ours sv_${k}_${c}_peer)" ">= 0.9" sv_${k}_${c}_ours sv_${k}_${c}_peer ;;
      esac
      failed_of sv_${k}_${c}_ours sv_${k}_${c}_peer
    done
  done
  for r in $(awk '{ print $1 }' "$work/sv_memory_ours.rk" 2>/dev/null); do echo "$r 65536"; done > "$work/sv_limit.rk"
  echo 65536 > "$work/sv_limit.kib"
  DIGITS=0 add_row 15m "kalo serve, 16 clients at once: peak PSS" "the limit of 64 MiB" "$(median "$work/sv_memory_ours.kib")" 65536 KiB "$(paired kib sv_memory_ours sv_limit)" "<= 1.0" sv_memory_ours sv_limit
  table+=("    (nbdkit and its readers together; summed RSS $(fmt "$(median "$work/sv_memory_ours.rss")" 0) KiB; nbdkit file under the same 16 clients: PSS $(fmt "$(median "$work/sv_memory_peer.kib")" 0), RSS $(fmt "$(median "$work/sv_memory_peer.rss")" 0) KiB)")
  failed_of sv_memory_ours sv_memory_peer
}
