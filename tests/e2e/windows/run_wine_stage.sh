#!/usr/bin/env bash
# The Windows stage: cross-builds comp.dll and kalo.exe with MinGW-w64,
# checks what the DLL exports and what both import, and runs them under Wine
# beside the Linux build:
#   - the platform facts the layer imitates (layer_facts.cpp), Windows
#     headers and Wine against win32compat;
#   - kalo.exe --remote over the sample disks (list, layout, read, image)
#     against the Linux kalo: the same names, sizes, layouts and bytes, with
#     the remote drive reaching the host's disk service through real COM;
#   - kalo.exe ui serving the page over Winsock, with its guard;
#   - kalo.exe on Wine's own emulated PhysicalDrive0: list ends with 0, and
#     layout and read fail cleanly;
#   - translations through kalo's own catalog reader for the user's
#     language, and a host of its own whose message facet the plug-in uses
#     (one shared C++ runtime, one global locale);
#   - paths with é and Japanese in list, layout, read and image, and text on
#     a console (WriteConsoleW);
#   - the ZIP unpacked into a folder with spaces and non-ASCII characters
#     and run from there.
#
# Usage: tests/e2e/windows/run_wine_stage.sh [LINUX_BUILD_DIR]
#   LINUX_BUILD_DIR  a configured Linux build of this tree (default: build);
#                    kalo, comp and win32compat are built there if needed.
#   KALO_MINGW_BUILD_DIR  the cross build (default: build-mingw).
# Needs: g++-mingw-w64-x86-64-posix, wine64 (with wine), cmake, ninja,
# python3, sfdisk and fdisk for the sample disks.
set -uo pipefail

top=$(cd "$(dirname "$0")/../../.." && pwd)
linux=$(realpath -m "${1:-$top/build}")
mingw=$(realpath -m "${KALO_MINGW_BUILD_DIR:-$top/build-mingw}")
here=$top/tests/e2e/windows
jobs=$(nproc)

failures=0
pass() { echo "PASS $1"; }
fail() {
    echo "FAIL $1"
    failures=$((failures + 1))
}
die() {
    echo "wine stage: $1" >&2
    exit 1
}

# --- tools -----------------------------------------------------------------
cxx=x86_64-w64-mingw32-g++-posix
objdump=x86_64-w64-mingw32-objdump
command -v "$cxx" >/dev/null || die "$cxx not found (package g++-mingw-w64-x86-64-posix)"
command -v "$objdump" >/dev/null || die "$objdump not found (package binutils-mingw-w64-x86-64)"
wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; }
[ -n "$wine" ] || die "wine64 not found (packages wine64 and wine)"
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || { [ -x /usr/lib/wine/wineserver64 ] && wineserver=/usr/lib/wine/wineserver64; }
[ -n "$wineserver" ] || die "wineserver not found"
command -v python3 >/dev/null || die "python3 not found"

# --- builds ----------------------------------------------------------------
echo "== cross build in $mingw"
if [ ! -f "$mingw/CMakeCache.txt" ]; then
    if [ "$mingw" = "$top/build-mingw" ]; then
        (cd "$top" && cmake --preset mingw >/dev/null) || die "configuring $mingw failed"
    else
        # The mingw preset's settings in another directory.
        cmake -S "$top" -B "$mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
            -DCMAKE_BUILD_TYPE=Release >/dev/null || die "configuring $mingw failed"
    fi
fi
cat "$mingw"/CMakeFiles/*/CMakeSystem.cmake 2>/dev/null | grep -q 'CMAKE_SYSTEM_NAME "Windows"' ||
    die "$mingw is not a MinGW-w64 build: remove it or name another with KALO_MINGW_BUILD_DIR"
cmake --build "$mingw" -j"$jobs" || die "the cross build failed"

echo "== Linux build in $linux"
if [ ! -f "$linux/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || die "configuring $linux failed"
fi
cmake --build "$linux" -j"$jobs" --target kalo comp win32compat || die "the Linux build failed"

dll=$mingw/bin/comp.dll
exe=$mingw/bin/kalo.exe
linux_kalo=$linux/bin/kalo
samples=$mingw/share/samples
out=$mingw/wine-stage
rm -rf "$out"
mkdir -p "$out"

# --- the export and import tables -------------------------------------------
echo "== export and import tables"
exports=$("$objdump" -p "$dll" | awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' |
    sort | tr '\n' ' ')
if [ "$exports" = "load root unload " ]; then
    pass "comp.dll exports exactly load, root and unload"
else
    fail "comp.dll exports: '$exports' (expected load root unload)"
fi
# Undecorated: the names above are the whole names (no @N, no C++ mangling).
# Of the compiler's DLLs both need the shared C++ runtime and nothing else,
# and each of them lies beside them in bin/.
runtime_dlls="libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll"
for binary in "$dll" "$exe" $(for r in $runtime_dlls; do echo "$mingw/bin/$r"; done); do
    [ -f "$binary" ] || { fail "$(basename "$binary") is not in $mingw/bin"; continue; }
    compiler_dlls=$("$objdump" -p "$binary" | awk '/DLL Name:/ {print $3}' | grep -iE '^lib[^ ]*\.dll$' | sort -f |
        tr '\n' ' ')
    unexpected=$(for d in $compiler_dlls; do echo " $runtime_dlls " | grep -qi " $d " || echo "$d"; done | tr '\n' ' ')
    if [ -n "$unexpected" ]; then
        fail "$(basename "$binary") needs compiler DLLs besides the C++ runtime: $unexpected"
    else
        pass "$(basename "$binary") needs of the compiler's DLLs only: ${compiler_dlls:-none}"
    fi
done
for binary in "$dll" "$exe"; do
    needed=$("$objdump" -p "$binary" | awk '/DLL Name:/ {print $3}' | grep -ciE '^(libstdc\+\+-6|libgcc_s_seh-1)\.dll$')
    if [ "$needed" -eq 2 ]; then
        pass "$(basename "$binary") links the shared C++ runtime (one global locale for host and plug-in)"
    else
        fail "$(basename "$binary") does not link libstdc++-6.dll and libgcc_s_seh-1.dll"
    fi
done

# --- Wine ------------------------------------------------------------------
export WINEPREFIX=$mingw/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export LC_ALL=C.UTF-8
unset LANGUAGE
"$wineserver" -k 2>/dev/null
rm -rf "$WINEPREFIX"
trap '"$wineserver" -k 2>/dev/null' EXIT
echo "== fresh Wine prefix in $WINEPREFIX"
timeout -k 5 180 "$wine" wineboot --init >"$out/wineboot.log" 2>&1 || die "creating the Wine prefix failed (see $out/wineboot.log)"
timeout -k 5 120 "$wineserver" -w

# --- what the layer imitates ---------------------------------------------------
echo "== platform facts: Windows headers and Wine against win32compat"
"$cxx" -std=c++20 -Wall -Wextra -O1 -static "$here/layer_facts.cpp" -o "$out/layer_facts.exe" \
    -lsetupapi -lole32 -loleaut32 -luuid || die "building layer_facts.exe failed"
g++ -std=c++20 -Wall -Wextra -O1 -I"$top/win32compat/include/win32" "$here/layer_facts.cpp" -o "$out/layer_facts" \
    -L"$linux/lib" -lwin32compat -Wl,-rpath,"$linux/lib" || die "building layer_facts against win32compat failed"
timeout -k 5 60 "$wine" "$out/layer_facts.exe" 2>"$out/layer_facts.windows.err" | tr -d '\r' >"$out/layer_facts.windows"
windows_rc=${PIPESTATUS[0]}
KALO_DRIVES= timeout -k 5 60 "$out/layer_facts" >"$out/layer_facts.linux" 2>"$out/layer_facts.linux.err"
linux_rc=$?
lines=$(wc -l <"$out/layer_facts.windows")
if [ "$windows_rc" -eq 0 ] && [ "$linux_rc" -eq 0 ] && [ "$lines" -gt 200 ] &&
    diff -u "$out/layer_facts.windows" "$out/layer_facts.linux" >"$out/layer_facts.diff"; then
    pass "win32compat answers as Windows does ($lines facts)"
else
    fail "win32compat differs from Windows (exit $windows_rc/$linux_rc, $lines facts):"
    cat "$out/layer_facts.diff" 2>/dev/null
fi

# --- kalo on both platforms ------------------------------------------------------
# run NAME PLATFORM ARGS...: runs kalo in the samples directory, keeps
# stdout, stderr and the exit code under $out/NAME.PLATFORM.*.
run() {
    local name=$1 platform=$2
    shift 2
    local rc
    if [ "$platform" = windows ]; then
        (cd "$samples" && timeout -k 5 60 "$wine" "$exe" "$@" >"$out/$name.windows.out" 2>"$out/$name.windows.err")
    else
        (cd "$samples" && timeout -k 5 60 "$linux_kalo" "$@" >"$out/$name.linux.out" 2>"$out/$name.linux.err")
    fi
    rc=$?
    echo "$rc" >"$out/$name.$platform.rc"
    return 0
}
rc_of() { cat "$out/$1.$2.rc"; }

# Both exit 0 with nothing on stderr and the same JSON document.
same_json() {
    local name=$1
    shift
    run "$name" linux --json "$@"
    run "$name" windows --json "$@"
    local lrc wrc
    lrc=$(rc_of "$name" linux)
    wrc=$(rc_of "$name" windows)
    if [ "$lrc" -ne 0 ] || [ "$wrc" -ne 0 ] || [ -s "$out/$name.linux.err" ] || [ -s "$out/$name.windows.err" ]; then
        fail "$name: exit $lrc (Linux) and $wrc (Windows)"
        cat "$out/$name.linux.err" "$out/$name.windows.err"
        return
    fi
    if python3 - "$out/$name.linux.out" "$out/$name.windows.out" <<'EOF'; then
import json, sys
linux, windows = (json.load(open(p, encoding="utf-8")) for p in sys.argv[1:3])
# A partition's file system is probed on Linux (libblkid) and named after
# the partition's type on Windows, which has no prober: set aside, and on
# Windows every one that is known says where it comes from.
for doc, probed in ((linux, True), (windows, False)):
    for part in doc.get("partitions", []) if isinstance(doc, dict) else []:
        fs = part.pop("file_system", None)
        if fs is not None and fs.get("source") != ("probe" if probed else "partition type"):
            print("file system of partition", part.get("number"), fs)
            sys.exit(1)
if linux != windows:
    print(json.dumps(linux, indent=1))
    print(json.dumps(windows, indent=1))
    sys.exit(1)
EOF
        pass "$name: the same JSON on Linux and Windows"
    else
        fail "$name: the JSON differs"
    fi
}

# Both exit 0 with nothing on stderr and write exactly the expected bytes.
same_bytes() {
    local name=$1 expected=$2
    shift 2
    run "$name" linux "$@"
    run "$name" windows "$@"
    local lrc wrc
    lrc=$(rc_of "$name" linux)
    wrc=$(rc_of "$name" windows)
    if [ "$lrc" -eq 0 ] && [ "$wrc" -eq 0 ] && [ ! -s "$out/$name.linux.err" ] && [ ! -s "$out/$name.windows.err" ] &&
        cmp -s "$expected" "$out/$name.linux.out" && cmp -s "$expected" "$out/$name.windows.out"; then
        pass "$name: the same $(stat -c %s "$expected") bytes on Linux and Windows as in the image"
    else
        fail "$name: exit $lrc/$wrc, or bytes that differ from the image"
        cat "$out/$name.linux.err" "$out/$name.windows.err"
    fi
}

remotes=(--remote mbr.img --remote gpt.img --remote gpt4k.img@4096)
images=(mbr.img gpt.img gpt4k.img)

echo "== remote drives over the sample disks"
same_json list "${remotes[@]}" list
for n in 0 1 2; do
    same_json "layout-$n" "${remotes[@]}" layout "$n"
    same_json "read-head-$n" "${remotes[@]}" read "$n" --length 1024
done
same_json read-gpt-header "${remotes[@]}" read 1 --block 1
same_json read-4k-block "${remotes[@]}" read 2 --block 1 --count 1

for n in 0 1 2; do
    same_bytes "raw-$n" "$samples/${images[$n]}" "${remotes[@]}" read "$n" --raw \
        --length "$(stat -c %s "$samples/${images[$n]}")"
done
# Unaligned at both ends: partial blocks through the read cache.
tail -c +1001 "$samples/mbr.img" | head -c 70000 >"$out/mbr-range.expected"
same_bytes raw-range "$out/mbr-range.expected" "${remotes[@]}" read 0 --raw --offset 1000 --length 70000

# image: the file and its SHA-256 (CNG on Windows, libcrypto on Linux).
for n in 0 2; do
    name=image-$n
    expected=$(sha256sum "$samples/${images[$n]}" | cut -d' ' -f1)
    run "$name" linux --json "${remotes[@]}" image "$n" "$out/$name.linux.img"
    run "$name" windows --json "${remotes[@]}" image "$n" "$out/$name.windows.img"
    digests=$(python3 -c 'import json, sys; print(" ".join(json.load(open(p))["sha256"] for p in sys.argv[1:]))' \
        "$out/$name.linux.out" "$out/$name.windows.out" 2>/dev/null)
    if [ "$(rc_of "$name" linux)" -eq 0 ] && [ "$(rc_of "$name" windows)" -eq 0 ] &&
        [ "$digests" = "$expected $expected" ] &&
        cmp -s "$samples/${images[$n]}" "$out/$name.linux.img" && cmp -s "$samples/${images[$n]}" "$out/$name.windows.img"; then
        pass "$name: the same file and SHA-256 on Linux and Windows"
    else
        fail "$name: exit $(rc_of "$name" linux)/$(rc_of "$name" windows), digests '$digests', expected $expected"
        cat "$out/$name.linux.err" "$out/$name.windows.err"
    fi
done

# --- names outside ASCII -------------------------------------------------------
# Copies of the samples under names the ANSI code page cannot hold, given as
# paths relative to the samples: both kalos name them alike, in full.
echo "== names outside ASCII: é and Japanese in the paths of list, layout, read and image"
unicode_dir="$out/名前 é"
mkdir -p "$unicode_dir"
cp "$samples/mbr.img" "$unicode_dir/disque-é.img"
cp "$samples/gpt.img" "$unicode_dir/ディスク.img"
unicode=(--remote "../../wine-stage/名前 é/disque-é.img" --remote "../../wine-stage/名前 é/ディスク.img")
same_json unicode-list "${unicode[@]}" list
if python3 - "$out/unicode-list.windows.out" <<'EOF'; then
import json, sys
names = [d["name"] for d in json.load(open(sys.argv[1], encoding="utf-8"))["drives"]]
assert names == ["../../wine-stage/名前 é/disque-é.img", "../../wine-stage/名前 é/ディスク.img"], names
EOF
    pass "unicode-list: kalo.exe names the drives by their whole paths"
else
    fail "unicode-list: kalo.exe mangled the names"
fi
same_json unicode-layout "${unicode[@]}" layout 1
same_json unicode-read "${unicode[@]}" read 1 --block 1
same_bytes unicode-raw "$samples/gpt.img" "${unicode[@]}" read 1 --raw --length "$(stat -c %s "$samples/gpt.img")"
name=unicode-image
expected=$(sha256sum "$samples/mbr.img" | cut -d' ' -f1)
run "$name" windows --json "${unicode[@]}" image 0 "../../wine-stage/名前 é/イメージ é.img"
digest=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8"))["sha256"])' \
    "$out/$name.windows.out" 2>/dev/null)
if [ "$(rc_of "$name" windows)" -eq 0 ] && [ "$digest" = "$expected" ] &&
    cmp -s "$samples/mbr.img" "$unicode_dir/イメージ é.img" && [ "$(find "$unicode_dir" -name '*.part' | wc -l)" -eq 0 ]; then
    pass "unicode-image: kalo.exe writes イメージ é.img with the image's SHA-256"
else
    fail "unicode-image: exit $(rc_of "$name" windows), digest '$digest'"
    cat "$out/$name.windows.err"
fi
# A rescue copy with its mapfile under such names, with every hash (CNG's
# SHA-1 and MD5 beside SHA-256), then the mapfile drawn by both kalos.
name=unicode-rescue
rm -f "$unicode_dir/copie ディスク.img" "$unicode_dir/carte é.map"
run "$name" windows --json "${unicode[@]}" image 1 "../../wine-stage/名前 é/copie ディスク.img" \
    --map "../../wine-stage/名前 é/carte é.map" --hash sha256,sha1,md5
expected="$(sha256sum <"$samples/gpt.img" | cut -d' ' -f1) $(sha1sum <"$samples/gpt.img" | cut -d' ' -f1) $(md5sum <"$samples/gpt.img" | cut -d' ' -f1)"
digests=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1], encoding="utf-8")); print(d["sha256"], d["sha1"], d["md5"])' \
    "$out/$name.windows.out" 2>/dev/null)
if [ "$(rc_of "$name" windows)" -eq 0 ] && [ "$digests" = "$expected" ] &&
    cmp -s "$samples/gpt.img" "$unicode_dir/copie ディスク.img" &&
    grep -Eq '^0x0+ +0x[0-9A-Fa-f]+ +\+$' "$unicode_dir/carte é.map"; then
    pass "unicode-rescue: kalo.exe copies into copie ディスク.img with carte é.map, SHA-256, SHA-1 and MD5"
else
    fail "unicode-rescue: exit $(rc_of "$name" windows), digests '$digests', expected '$expected'"
    cat "$out/$name.windows.err"
fi
same_json unicode-map map "../../wine-stage/名前 é/carte é.map"
# A console: text goes through WriteConsoleW and shows every character
# (through the console's code page the UTF-8 bytes would be mangled).
# script gives Wine a terminal, which Wine makes kalo's console.
console() { # NAME ARGS...: kalo.exe on a terminal, its text without the terminal's controls in $out/NAME.out
    local name=$1 command_line
    shift
    command_line=$(printf '%q ' "$wine" "$exe" "$@")
    # LC_ALL stays C.UTF-8 for Wine to reach the non-ASCII paths: LANGUAGE
    # names the user's language, which a locale other than plain C lets
    # through.
    (cd "$samples" && LANG=de_DE.UTF-8 LANGUAGE=de timeout -k 5 60 script -qec "$command_line" /dev/null) >"$out/$name.raw" 2>&1
    python3 - "$out/$name.raw" >"$out/$name.out" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", data).replace(b"\r", b""))
EOF
}
if command -v script >/dev/null; then
    console console-list --remote "../../wine-stage/名前 é/ディスク.img" list
    console console-error --remote "../../wine-stage/名前 é/ないディスク.img" list
    console console-help --help
    if grep -q 'Größe.*Name' "$out/console-list.out" && grep -q '  ../../wine-stage/名前 é/ディスク.img$' "$out/console-list.out" &&
        grep -q '^kalo: .*名前 é/ないディスク.img' "$out/console-error.out" &&
        grep -q '^kalo listet, untersucht, liest und sichert Festplatten über' "$out/console-help.out"; then
        pass "console: kalo.exe shows Größe, über, é and ディスク on stdout and stderr through WriteConsoleW"
    else
        fail "console: the text on the console is mangled"
        cat "$out/console-list.out" "$out/console-error.out" "$out/console-help.out"
    fi
else
    fail "console: script (package bsdutils) is missing"
fi

# Failures end the same way on both: exit code and one line on stderr.
same_failure() {
    local name=$1 code=$2
    shift 2
    run "$name" linux "$@"
    run "$name" windows "$@"
    local lrc wrc wlines
    lrc=$(rc_of "$name" linux)
    wrc=$(rc_of "$name" windows)
    wlines=$(tr -d '\r' <"$out/$name.windows.err" | grep -c '^kalo: ')
    if [ "$lrc" -eq "$code" ] && [ "$wrc" -eq "$code" ] && [ "$wlines" -eq 1 ]; then
        pass "$name: exit $code on Linux and Windows"
    else
        fail "$name: exit $lrc (Linux) and $wrc (Windows), expected $code"
        cat "$out/$name.linux.err" "$out/$name.windows.err"
    fi
}
same_failure missing-image 2 --remote missing.img list
same_failure no-such-drive 1 "${remotes[@]}" layout 3
same_failure past-the-end 1 "${remotes[@]}" read 0 --offset 8M --length 1
same_failure bad-usage 2 "${remotes[@]}" read

# kalo ui on Winsock: kalo.exe serves the page; a request with the token is
# answered with the tree kalo list gives, one without it or naming another
# host is refused.
echo "== kalo ui under Wine"
(cd "$samples" && exec timeout -k 5 120 "$wine" "$exe" "${remotes[@]}" ui >"$out/ui.windows.out" 2>"$out/ui.windows.err") &
ui_pid=$!
run ui-list linux --json "${remotes[@]}" list
if python3 - "$out/ui.windows.out" "$out/ui-list.linux.out" <<'EOF'; then
import http.client, json, re, sys, time
for _ in range(300):
    m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})", open(sys.argv[1], encoding="utf-8").read())
    if m:
        break
    time.sleep(0.1)
else:
    sys.exit("kalo.exe ui printed no address")
port, token = int(m.group(1)), m.group(2)
def get(path, host, cookie=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.putrequest("GET", path, skip_host=True)
    c.putheader("Host", host)
    if cookie:
        c.putheader("Cookie", cookie)
    c.endheaders()
    r = c.getresponse()
    return r.status, dict(r.getheaders()), r.read()
ours = "127.0.0.1:%d" % port
status, headers, _ = get("/?token=" + token, ours)
assert status == 303 and headers["Set-Cookie"].startswith("kalo_ui_token=" + token), (status, headers)
cookie = "kalo_ui_token=" + token
status, _, page = get("/", ours, cookie)
assert status == 200 and b"/assets/ui.js" in page, status
status, _, body = get("/api/tree", ours, cookie)
tree, listed = json.loads(body), json.load(open(sys.argv[2], encoding="utf-8"))
assert status == 200 and [(d["name"], d["size"]) for d in tree["drives"]] == \
    [(d["name"], d["size"]) for d in listed["drives"]], (tree, listed)
assert get("/api/tree", ours)[0] == 403
assert get("/api/tree", "evil.example:%d" % port, cookie)[0] == 403
EOF
    pass "kalo.exe ui serves the page and the tree on Winsock, and refuses requests without the token or from another host"
else
    fail "kalo.exe ui"
    cat "$out/ui.windows.out" "$out/ui.windows.err"
fi
kill "$ui_pid" 2>/dev/null
wait "$ui_pid" 2>/dev/null

# --- Windows only ----------------------------------------------------------
echo "== Windows only: the machine's own drives, --help"
run local-list windows list
run local-list-json windows --json list
if [ "$(rc_of local-list windows)" -eq 0 ] && [ "$(rc_of local-list-json windows)" -eq 0 ] &&
    python3 - "$out/local-list-json.windows.out" <<'EOF'; then
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["mode"] == "local" and doc["item"]["name"] == "Hard Disks"
assert all(d["index"] == i for i, d in enumerate(doc["drives"]))
EOF
    pass "local list: ends with 0 ($(tr -d '\r' <"$out/local-list.windows.out" | tail -n +3 | wc -l) drives)"
else
    fail "local list: exit $(rc_of local-list windows)"
    cat "$out/local-list.windows.err"
fi
# Wine's PhysicalDrive0 answers a geometry but no reads: whatever kalo makes
# of it ends with 0 or with one error line, never a crash or a hang.
for command in "layout 0" "read 0"; do
    name=local-${command// /-}
    run "$name" windows $command
    rc=$(rc_of "$name" windows)
    lines=$(tr -d '\r' <"$out/$name.windows.err" | grep -c '^kalo: ')
    if [ "$rc" -eq 0 ] || { [ "$rc" -eq 1 ] && [ "$lines" -ge 1 ]; }; then
        pass "local $command: exit $rc"
    else
        fail "local $command: exit $rc"
        cat "$out/$name.windows.err"
    fi
done
run disk-option windows --disk mbr.img list
if [ "$(rc_of disk-option windows)" -eq 2 ] && grep -q -- '--disk is not available on Windows' "$out/disk-option.windows.err"; then
    pass "--disk is refused on Windows"
else
    fail "--disk: exit $(rc_of disk-option windows)"
fi
run help windows --help
if [ "$(rc_of help windows)" -eq 0 ] && grep -q -- '--disk is not available on this platform' "$out/help.windows.out" &&
    grep -q 'without NBD' "$out/help.windows.out"; then
    pass "--help says that --disk and NBD are not available"
else
    fail "--help: exit $(rc_of help windows), without the notes on --disk and NBD"
fi

# --- translations ----------------------------------------------------------
# kalo.exe reads the catalogs itself, by the rules of the Linux kalo: the
# locale from LC_ALL, then LC_MESSAGES, then LANG; LANGUAGE before it unless
# that locale is plain C; with none of them set, the user's language (Wine
# takes it from the same variables). The expected texts are the catalogs'
# own (po/kalo_comp), as the Linux kalo shows them.
echo "== translations for the user's language, and a host's own message facet"
catalog_text() { # LANG MSGID: the translation of MSGID in po/kalo_comp/LANG.po
    python3 - "$top/po/kalo_comp/$1.po" "$2" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
m = re.search(r'^msgid "' + re.escape(sys.argv[2]) + r'"\nmsgstr "(.*)"$', text, re.M)
print(m.group(1) if m else "")
EOF
}
translated() { # NAME LANG-OF-THE-EXPECTED-TEXTS ENV...
    local name=$1 lang=$2 item drive
    shift 2
    if [ "$lang" = en ]; then
        item="Hard Disks"
        drive="Physical Drive 0"
    else
        item=$(catalog_text "$lang" "Hard Disks")
        drive=$(catalog_text "$lang" "Physical Drive %u")
        drive=${drive//%u/0}
    fi
    (cd "$samples" && env -u LANG -u LANGUAGE -u LC_ALL "$@" timeout -k 5 60 "$wine" "$exe" list \
        >"$out/$name.windows.out" 2>"$out/$name.windows.err")
    local rc=$? first drive0
    first=$(tr -d '\r' <"$out/$name.windows.out" | head -1)
    # The name is the last column of drive 0's row, after its size columns and its device.
    drive0=$(tr -d '\r' <"$out/$name.windows.out" | awk 'NR == 3 {for (i = 7; i <= NF; ++i) printf "%s%s", $i, (i < NF ? " " : "")}')
    if [ "$rc" -eq 0 ] && [ -n "$item" ] && [ "$first" = "$item" ] && [ "$drive0" = "$drive" ]; then
        pass "$name: \"$first\", drive 0 \"$drive0\""
    else
        fail "$name: exit $rc, \"$first\" and \"$drive0\" (expected \"$item\" and \"$drive\")"
        cat "$out/$name.windows.out" "$out/$name.windows.err"
    fi
}
translated german-user de LC_ALL=de_DE.UTF-8
translated lang-french fr LANG=fr_FR.UTF-8
translated language-over-lang de LANG=fr_FR.UTF-8 LANGUAGE=de
translated lc-all-over-lang de LANG=fr_FR.UTF-8 LC_ALL=de_DE.UTF-8
translated lc-messages-over-lang fr LANG=de_DE.UTF-8 LC_MESSAGES=fr_FR.UTF-8
translated language-not-under-c en LANG=C LANGUAGE=de

# Numbers in the user's format and the system's reasons in the user's
# language, as the Linux kalo shows them: from the user's locale name and
# the system's message texts, not from the C runtime's "C" locale.
echo "== numbers and system messages in the user's language"
user_text() { # NAME USER-LOCALE ARGS...: kalo.exe ARGS for a user of that locale
    local name=$1 locale=$2
    shift 2
    (cd "$samples" && env -u LANG -u LANGUAGE LC_ALL="$locale" timeout -k 5 60 "$wine" "$exe" "$@" \
        >"$out/$name.windows.out" 2>"$out/$name.windows.err")
    cat "$out/$name.windows.out" "$out/$name.windows.err" | tr -d '\r'
}
numbers() { # NAME LOCALE EXPECTED
    local shown
    shown=$(user_text "$1" "$2" --remote mbr.img layout 0 | head -1)
    if [[ "$shown" == *"$3"* ]]; then
        pass "$1: \"$3\" in \"$shown\""
    else
        fail "$1: \"$shown\" does not show \"$3\""
    fi
}
numbers numbers-german de_DE.UTF-8 "8.388.608 Bytes (8,00 MiB)"
numbers numbers-french fr_FR.UTF-8 "8 388 608 octets (8,00 MiB)"
numbers numbers-english en_US.UTF-8 "8,388,608 bytes (8.00 MiB)"
reason=$(user_text missing-german de_DE.UTF-8 --remote fehlt.img list | grep '^kalo: ')
if [[ "$reason" == "kalo: fehlt.img kann nicht geöffnet werden: "* ]] && [[ "$reason" != *"No such file"* ]] &&
    [ "${reason#*werden: }" != "" ]; then
    pass "missing-german: the reason in German too: \"$reason\""
else
    fail "missing-german: \"$reason\""
fi

# A host of its own, built against the shared runtime as comp.dll is, with
# comp.dll and the runtime DLLs beside it: the facet it installs before
# load and root names the item and the fallback drive names.
host_dir=$out/facet-host
mkdir -p "$host_dir"
if "$cxx" -std=c++20 -Wall -Wextra -O1 -I"$top/include" "$here/facet_host.cpp" -o "$host_dir/facet_host.exe" \
    >"$out/facet_host.build" 2>&1; then
    cp "$dll" "$host_dir/"
    for r in $runtime_dlls; do cp "$mingw/bin/$r" "$host_dir/"; done
    (cd "$host_dir" && timeout -k 5 60 "$wine" facet_host.exe comp.dll >"$out/facet_host.out" 2>&1)
    rc=$?
    if [ "$rc" -eq 0 ] && tr -d '\r' <"$out/facet_host.out" | grep -qx 'item: Disks of the host' &&
        tr -d '\r' <"$out/facet_host.out" | grep -qx 'drive 0: Host drive 0'; then
        pass "facet host: the plug-in translates through the host's facet ($(tr -d '\r' <"$out/facet_host.out" | tail -1))"
    else
        fail "facet host: exit $rc"
        cat "$out/facet_host.out"
    fi
else
    fail "building facet_host.exe failed"
    cat "$out/facet_host.build"
fi

# The ZIP that cpack makes from the Windows build: kalo.exe, comp.dll and
# the runtime DLLs in bin/, the catalogs in share/locale. Unpacked into a
# folder whose name has spaces and characters outside ASCII, kalo.exe runs
# from there with another current folder: it names the comp.dll beside it,
# finds its DLLs and catalogs, and reads the image drives it is given.
echo "== the ZIP, unpacked into a folder with spaces and non-ASCII characters"
rm -f "$mingw"/kalo-*-win64.zip
zip_parent="$out/zip/Programme é ディスク"
if (cd "$mingw" && cpack -G ZIP >"$out/cpack.log" 2>&1) && zip=$(ls "$mingw"/kalo-*-win64.zip 2>/dev/null) &&
    rm -rf "$out/zip" && mkdir -p "$zip_parent" && (cd "$zip_parent" && cmake -E tar xf "$zip") &&
    unzipped=$(ls -d "$zip_parent"/kalo-*-win64) && [ -f "$unzipped/bin/comp.dll" ]; then
    missing=
    for f in bin/kalo.exe bin/comp.dll $(for r in $runtime_dlls; do echo "bin/$r"; done) \
        share/locale/de/LC_MESSAGES/kalo.mo share/locale/de/LC_MESSAGES/kalo_comp.mo \
        share/locale/fr/LC_MESSAGES/kalo.mo share/locale/fr/LC_MESSAGES/kalo_comp.mo; do
        [ -f "$unzipped/$f" ] || missing="$missing $f"
    done
    if [ -z "$missing" ]; then
        pass "the ZIP holds kalo.exe, comp.dll, the runtime DLLs and the catalogs"
    else
        fail "the ZIP lacks:$missing"
    fi
    zexe=$unzipped/bin/kalo.exe
    (cd "$out" && timeout -k 5 60 "$wine" "$zexe" --version >"$out/zip-version.out" 2>"$out/zip-version.err")
    if tr -d '\r' <"$out/zip-version.out" | grep -q '^kalo [0-9]' &&
        tr -d '\r' <"$out/zip-version.out" | grep -q 'Programme é ディスク.*bin[\\/]comp.dll$'; then
        pass "kalo.exe from the ZIP names the comp.dll beside it: $(tr -d '\r' <"$out/zip-version.out" | tail -1)"
    else
        fail "kalo.exe --version from the ZIP"
        cat "$out/zip-version.out" "$out/zip-version.err"
    fi
    # (LANGUAGE, not LC_ALL: Wine needs a UTF-8 locale installed here to
    # reach non-ASCII Unix paths, and de_DE.UTF-8 need not be; LC_ALL=C.UTF-8
    # lets LANGUAGE through.)
    (cd "$out" && env LANGUAGE=de LC_ALL=C.UTF-8 LANG=de_DE.UTF-8 timeout -k 5 60 "$wine" "$zexe" --json \
        --remote "$unicode_dir/ディスク.img" --remote "$unicode_dir/disque-é.img" list \
        >"$out/zip-list.out" 2>"$out/zip-list.err")
    rc=$?
    if [ "$rc" -eq 0 ] && [ ! -s "$out/zip-list.err" ] &&
        python3 - "$out/zip-list.out" "$(catalog_text de "Hard Disks")" <<'EOF'; then
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
assert doc["item"]["name"] == sys.argv[2], doc["item"]
assert [d["size"] for d in doc["drives"]] == [8388608, 8388608], doc["drives"]
EOF
        pass "kalo.exe from the ZIP lists two image drives for a German user, translated"
    else
        fail "kalo.exe list from the ZIP: exit $rc"
        cat "$out/zip-list.out" "$out/zip-list.err"
    fi
else
    fail "cpack -G ZIP in $mingw"
    tail -20 "$out/cpack.log"
fi

echo "== $failures failure(s); outputs in $out"
[ "$failures" -eq 0 ]
