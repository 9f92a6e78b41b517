#!/usr/bin/env python3
"""Drive identification on emulated hardware.

Boots a small Linux guest under qemu-system-x86_64 (software emulation) with
one disk on each of AHCI, virtio-scsi, USB mass storage, NVMe and virtio-blk,
runs `kalo list --json`, `kalo layout N --json` and the guest probe inside it,
and checks from outside that every disk was named, sized, laid out and put on
its bus as the attachment says.

Steps: the kernel (Debian's kernel package, downloaded into a cache and
unpacked, never installed), the initramfs (busybox, /init, the programs with
their libraries and loader, the modules), the disk images (sfdisk), the boot
(bounded by a time-out), the checks.

Exit codes: 0 all checks passed, 1 a check failed or the guest did not finish,
77 skipped (no qemu-system-x86_64, busybox or kernel package).
"""

import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
MAKE_DISK_IMAGE = HERE.parents[2] / "tools" / "make-disk-image"
SKIP = 77

# STORAGE_BUS_TYPE values
BUS_SCSI, BUS_USB, BUS_SATA, BUS_NVME = 1, 7, 11, 17
BUS_NAMES = {0: "Unknown", 1: "Scsi", 2: "Atapi", 3: "Ata", 7: "Usb", 8: "RAID", 10: "Sas",
             11: "Sata", 14: "Virtual", 15: "FileBackedVirtual", 17: "Nvme"}

# identify_result codes and the probe that gives each
PROBES = {0: "none", 1: "smart_identify", 2: "sat_identify", 3: "sat_ata_information",
          4: "scsi_inquiry"}

MIB = 1 << 20
GPT_LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
GPT_ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
GPT_MSDATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
MBR_CONTAINERS = {0x05, 0x0F, 0x85}


class Skip(Exception):
    pass


class Failure(Exception):
    pass


@dataclass
class Disk:
    """One emulated disk: its attachment, identity, image and what the guest
    must report about it."""
    key: str
    attachment: str
    size: int                      # bytes; every disk has its own, which tells them apart
    sector: int
    table: str                     # sfdisk script, or "" for no partition table
    bus: int                       # expected STORAGE_BUS_TYPE
    probes: tuple                  # identify_result codes allowed
    model: str = ""                # ide-hd model= (IDENTIFY model number)
    vendor: str = ""               # scsi-hd vendor= (INQUIRY vendor identification)
    product: str = ""              # scsi-hd product= (INQUIRY product identification)
    serial: str = ""
    image: Path = field(default=None)

    def qemu_args(self, n):
        drive = f"if=none,id=disk{n},file={self.image},format=raw,cache=unsafe"
        blocks = (f",logical_block_size={self.sector},physical_block_size={self.sector}"
                  if self.sector != 512 else "")
        if self.attachment == "ahci":
            dev = [f"ide-hd,bus=ahci.0,drive=disk{n},model={self.model},serial={self.serial}{blocks}"]
        elif self.attachment == "virtio-scsi":
            dev = [f"scsi-hd,bus=vs.0,drive=disk{n},vendor={self.vendor},product={self.product}"
                   f",serial={self.serial}{blocks}"]
        elif self.attachment == "usb":
            dev = [f"usb-bot,bus=xhci.0,id=bot{n}",
                   f"scsi-hd,bus=bot{n}.0,drive=disk{n},vendor={self.vendor},product={self.product}"
                   f",serial={self.serial}{blocks}"]
        elif self.attachment == "nvme":
            dev = [f"nvme,drive=disk{n},serial={self.serial}{blocks}"]
        elif self.attachment == "virtio-blk":
            dev = [f"virtio-blk-pci,drive=disk{n},serial={self.serial}{blocks}"]
        else:
            raise ValueError(self.attachment)
        args = ["-drive", drive]
        for d in dev:
            args += ["-device", d]
        return args


DISKS = [
    Disk("sata", "ahci", 40 * MIB, 512,
         "label: dos\nlabel-id: 0x4b414c4f\n"
         "start=2048, size=16384, type=83\n"
         "start=18432, size=20480, type=07\n"
         "start=38912, type=05\n"
         "start=40960, size=20480, type=83\n",
         BUS_SATA, (1,), model="KALO SATA-7 Test Drive", serial="KS7-0001"),
    Disk("virtio-scsi", "virtio-scsi", 48 * MIB, 4096,
         "label: gpt\n"
         "start=256, size=2048, type=" + GPT_ESP + ", name=\"boot\"\n"
         "start=2304, size=4096, type=" + GPT_MSDATA + ", name=\"data\"\n"
         "start=6400, size=4096, type=" + GPT_LINUX + ", name=\"linux\"\n",
         BUS_SCSI, (4,), vendor="KALOVS", product="Array 2000", serial="KVS-0002"),
    Disk("usb", "usb", 24 * MIB, 512,
         "label: dos\nlabel-id: 0x55534230\n"
         "start=2048, size=45056, type=0c, bootable\n",
         BUS_USB, (4,), vendor="KALOUSB", product="Flash Stick", serial="KUSB0003"),
    Disk("nvme", "nvme", 56 * MIB, 512,
         "label: gpt\n"
         "start=2048, size=40960, type=" + GPT_LINUX + ", name=\"nvme-data\"\n"
         "start=43008, size=20480, type=" + GPT_MSDATA + "\n",
         BUS_NVME, (0,), serial="KNVME0004"),
    Disk("virtio-blk", "virtio-blk", 32 * MIB, 512, "",
         BUS_SCSI, (0, 4), serial="KVBLK0005"),
]


def log(*args):
    print(*args, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


# ---------------------------------------------------------------- the kernel

def kernel_version_from_apt():
    """The versioned kernel package that linux-image-amd64 stands for."""
    try:
        out = run(["apt-cache", "depends", "linux-image-amd64"]).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise Skip(f"cannot ask apt for the kernel package: {e}")
    m = re.search(r"Depends:\s*linux-image-(\S+-amd64)", out)
    if not m:
        raise Skip("apt knows no linux-image-amd64 package")
    return m.group(1)


def fetch_kernel(cache):
    """Downloads and unpacks the kernel package (once per cache); returns the
    version, the unpacked tree and the kernel image to boot."""
    cache.mkdir(parents=True, exist_ok=True)
    deb = os.environ.get("KALO_QEMU_KERNEL_DEB")
    if deb:
        deb = Path(deb)
        m = re.match(r"linux-image-(.+?)_", deb.name)
        if not deb.is_file() or not m:
            raise Skip(f"KALO_QEMU_KERNEL_DEB={deb} is no kernel package")
        version = m.group(1)
    else:
        version = kernel_version_from_apt()
        debs = sorted(cache.glob(f"linux-image-{version}_*.deb"))
        if not debs:
            log(f"downloading linux-image-{version}")
            r = subprocess.run(["apt-get", "download", f"linux-image-{version}"], cwd=cache,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            debs = sorted(cache.glob(f"linux-image-{version}_*.deb"))
            if r.returncode != 0 or not debs:
                raise Skip(f"cannot download linux-image-{version}: {r.stdout.strip()[-400:]}")
        deb = debs[-1]
    root = cache / f"kernel-{version}"
    done = root / ".unpacked"
    if not done.exists() or done.read_text() != deb.name:
        shutil.rmtree(root, ignore_errors=True)
        run(["dpkg-deb", "-x", str(deb), str(root)])
        run(["depmod", "-b", str(root), version])
        done.write_text(deb.name)
    vmlinuz = root / "boot" / f"vmlinuz-{version}"
    if not vmlinuz.is_file():
        raise Skip(f"{deb.name} holds no boot/vmlinuz-{version}")
    return version, root, boot_image(vmlinuz, cache / f"vmlinux-{version}")


def boot_image(vmlinuz, vmlinux):
    """The uncompressed kernel ELF inside vmlinuz, which QEMU boots faster
    (no decompression under emulation); vmlinuz itself when it cannot be
    had."""
    if vmlinux.is_file() and vmlinux.stat().st_mtime >= vmlinuz.stat().st_mtime:
        return vmlinux
    data = vmlinuz.read_bytes()
    at = data.find(b"\xfd7zXZ\x00")
    if at < 0:
        return vmlinuz
    r = subprocess.run(["xz", "-dc", "--single-stream"], input=data[at:], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    if not r.stdout.startswith(b"\x7fELF"):
        return vmlinuz
    vmlinux.write_bytes(r.stdout)
    return vmlinux


def module_plan(root, version):
    """(module file, parameters) in load order, from modules.txt and the
    kernel's dependency lists."""
    wanted, skipped = [], set()
    for line in (HERE / "modules.txt").read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] == "skip":
            skipped.update(w.replace("-", "_") for w in words[1:])
        else:
            wanted.append((words[0], " ".join(words[1:])))
    order, seen = [], set()
    for name, params in wanted:
        r = subprocess.run(["modprobe", "-d", str(root), "-S", version, "--show-depends", name],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise Failure(f"modprobe --show-depends {name}: {r.stderr.strip()}")
        lines = [ln.split() for ln in r.stdout.splitlines() if ln.startswith("insmod ")]
        for i, words in enumerate(lines):
            path = Path(words[1])
            base = path.name.split(".ko")[0].replace("-", "_")
            if base in skipped or path in seen:
                continue
            seen.add(path)
            own = params if i == len(lines) - 1 else ""
            order.append((path, own))
    return order


# ---------------------------------------------------------------- the initramfs

class Cpio:
    """An uncompressed newc archive, built in memory; every entry owned by
    root."""

    def __init__(self):
        self.parts, self.ino, self.names = [], 1, set()

    def _entry(self, name, mode, data=b""):
        if name in self.names:
            return
        self.names.add(name)
        raw = name.encode() + b"\0"
        head = "070701" + "".join(f"{v:08x}" for v in (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(raw), 0))
        self.ino += 1
        blob = head.encode() + raw
        blob += b"\0" * (-len(blob) % 4) + data
        blob += b"\0" * (-len(blob) % 4)
        self.parts.append(blob)

    def dirs(self, path):
        parts = Path(path).parts
        for i in range(1, len(parts)):
            self._entry("/".join(parts[:i]), stat.S_IFDIR | 0o755)

    def dir(self, path):
        self.dirs(path + "/x")

    def file(self, path, data, mode=0o644):
        self.dirs(path)
        self._entry(path, stat.S_IFREG | mode, data)

    def symlink(self, path, target):
        self.dirs(path)
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def bytes(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def shared_libraries(binary):
    """The libraries a program or library loads, and its loader, as ldd
    resolves them on this machine: (path as named, real file)."""
    out = run(["ldd", str(binary)]).stdout
    found = []
    for line in out.splitlines():
        m = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if m:
            found.append(Path(m.group(1)))
        elif "not found" in line:
            raise Failure(f"{binary}: {line.strip()}")
    return found


def without_debug_info(path):
    """The file's bytes without its debugging sections (a debug build of
    kalo is several times its code), or as they are when objcopy fails."""
    if not shutil.which("objcopy"):
        return path.read_bytes()
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / path.name
        r = subprocess.run(["objcopy", "--strip-debug", str(path), str(out)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return out.read_bytes() if r.returncode == 0 and out.is_file() else path.read_bytes()


def add_with_links(archive, path, strip_under):
    """Adds a file at its own absolute path; a symbolic link is added as one,
    together with the file it leads to. Files under strip_under lose their
    debugging sections."""
    path = Path(path)
    rel = str(path).lstrip("/")
    if path.is_symlink():
        target = os.readlink(path)
        archive.symlink(rel, target)
        add_with_links(archive, Path(target) if os.path.isabs(target) else path.parent / target, strip_under)
        return
    mode = stat.S_IMODE(path.stat().st_mode)
    ours = path.resolve().is_relative_to(strip_under)
    archive.file(rel, without_debug_info(path) if ours else path.read_bytes(), mode)


def build_initramfs(out, programs, libraries, modules, disk_count, build):
    busybox = shutil.which("busybox")
    if not busybox:
        raise Skip("busybox is not installed (busybox-static)")
    a = Cpio()
    for d in ("dev", "proc", "sys", "tmp", "etc", "lib/modules"):
        a.dir(d)
    a.file("bin/busybox", Path(busybox).read_bytes(), 0o755)
    for applet in run([busybox, "--list-full"]).stdout.split():
        if applet != "bin/busybox":
            a.symlink(applet, "/bin/busybox")
    a.file("init", (HERE / "init.sh").read_bytes(), 0o755)

    # Programs and libraries keep their absolute paths, so that run paths
    # and the host's search for its plug-in beside itself hold in the guest.
    needed = []
    for p in list(programs.values()) + libraries:
        if p:
            needed.append(Path(p))
            needed += shared_libraries(p)
    for p in needed:
        add_with_links(a, p, build)

    order = []
    for path, params in modules:
        name = path.name
        data = path.read_bytes()
        if name.endswith(".xz"):
            data = subprocess.run(["xz", "-dc"], input=data, stdout=subprocess.PIPE, check=True).stdout
            name = name[:-3]
        elif name.endswith(".zst"):
            data = subprocess.run(["zstd", "-dc"], input=data, stdout=subprocess.PIPE, check=True).stdout
            name = name[:-4]
        a.file(f"lib/modules/{name}", data)
        order.append(f"{name} {params}".rstrip())
    a.file("etc/modules.order", ("\n".join(order) + "\n").encode())
    conf = (f"DISKS={disk_count}\n"
            f"KALO='{programs.get('kalo') or ''}'\n"
            f"PROBE='{programs.get('probe') or ''}'\n")
    a.file("etc/guest.conf", conf.encode())
    out.write_bytes(a.bytes())


# ---------------------------------------------------------------- the disks

def fdisk(image, sector, commands):
    """Runs fdisk's command dialogue on an image file; fdisk (unlike sfdisk
    of util-linux 2.38) takes the sector size of a file as an option."""
    r = subprocess.run(["fdisk", "-b", str(sector), str(image)], input=commands,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise Failure(f"fdisk {image.name}: {r.stdout.strip()[-400:]}")


def make_disks(directory):
    """Zeroed images of each disk's size, partitioned by tools/make-disk-image
    with the disk's sfdisk script where it has one."""
    directory.mkdir(parents=True, exist_ok=True)
    for d in DISKS:
        d.image = directory / f"{d.key}.img"
        if d.image.exists():
            d.image.unlink()
        if not d.table:
            with open(d.image, "wb") as f:
                f.truncate(d.size)
            continue
        r = subprocess.run([str(MAKE_DISK_IMAGE), str(d.image), str(d.size), str(d.sector)], input=d.table,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise Failure(r.stdout.strip())


def expected_layout(disk):
    """The image's layout as fdisk reads it back: style and the data
    partitions (offset, length, type) in bytes, extended-partition
    containers left out."""
    if not disk.table:
        return "raw", []
    dump = disk.image.with_suffix(".layout")
    dump.unlink(missing_ok=True)
    fdisk(disk.image, disk.sector, f"O\n{dump}\nq\n")
    if not dump.exists():
        return "raw", []
    text = dump.read_text()
    label = re.search(r"^label:\s*(\S+)", text, re.M).group(1)
    parts = []
    for m in re.finditer(r"^\S+ : start=\s*(\d+), size=\s*(\d+), type=([0-9A-Fa-f-]+)", text, re.M):
        start, size, ptype = int(m.group(1)), int(m.group(2)), m.group(3)
        if label == "dos":
            ptype = int(ptype, 16)
            if ptype in MBR_CONTAINERS:
                continue
        else:
            ptype = ptype.upper()
        parts.append((start * disk.sector, size * disk.sector, ptype))
    return {"dos": "mbr", "gpt": "gpt"}[label], sorted(parts)


# ---------------------------------------------------------------- the boot

def boot(kernel, initramfs, logfile, timeout):
    qemu = shutil.which("qemu-system-x86_64")
    cmd = [qemu, "-accel", "tcg", "-m", "512", "-nographic", "-no-reboot", "-net", "none",
           "-kernel", str(kernel), "-initrd", str(initramfs),
           "-append", "console=ttyS0 panic=-1 quiet loglevel=4 mitigations=off",
           "-device", "ahci,id=ahci", "-device", "virtio-scsi-pci,id=vs", "-device", "qemu-xhci,id=xhci"]
    for n, d in enumerate(DISKS):
        cmd += d.qemu_args(n)
    log("boot:", " ".join(cmd))
    start = time.monotonic()
    with open(logfile, "wb") as out:
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise Failure(f"the guest did not power off within {timeout} s; console in {logfile}")
    log(f"guest finished in {time.monotonic() - start:.1f} s, qemu exit {rc}")
    text = logfile.read_text(errors="replace").replace("\r", "")
    if rc != 0:
        raise Failure(f"qemu exited with {rc}; console in {logfile}:\n{text[-2000:]}")
    return text


def sections(console):
    """The text between ===KALO-X-BEGIN=== and ===KALO-X-END=== by X."""
    found = {}
    for m in re.finditer(r"===KALO-(\S+?)-BEGIN===\n(.*?)^===KALO-\1-END===$", console, re.S | re.M):
        found[m.group(1)] = m.group(2)
    return found


# ---------------------------------------------------------------- the rules

def clean_ascii(text):
    cut = next((i for i, c in enumerate(text) if c == "\0" or ord(c) >= 0x80), len(text))
    return text[:cut].rstrip(" ")


def inquiry_text(vendor, product):
    """What INQUIRY's padded vendor (8) and product (16) fields make."""
    v = clean_ascii(vendor.ljust(8)[:8])
    p = product.ljust(16)[:16]
    sep = " " if p[:1].isascii() and p[:1].isalpha() else ""
    return clean_ascii(v + sep + p)


def names_overlap(a, b):
    a, b = a.replace(" ", ""), b.replace(" ", "")
    return a in b or b in a


def expected_name(result, text, friendly, index):
    """The drive's name from the probe's result and text (the model text for
    results 1 and 2) and the friendly name (None when there is none)."""
    name = ""
    if result == 1 and text:
        return text
    if result in (2, 3, 4):
        if friendly is None:
            name = text
        else:
            name = friendly
            if text and name and not names_overlap(name, text):
                name += f" ({text})"
    elif friendly is not None:
        name = friendly
    return name or f"Physical Drive {index}"


# ---------------------------------------------------------------- the checks

def find_list(doc):
    """The list of drive objects in kalo's JSON, wherever it stands."""
    if isinstance(doc, list) and all(isinstance(x, dict) for x in doc):
        if any("size" in x for x in doc):
            return doc
    if isinstance(doc, dict):
        for v in doc.values():
            r = find_list(v)
            if r is not None:
                return r
    if isinstance(doc, list):
        for v in doc:
            r = find_list(v)
            if r is not None:
                return r
    return None


def pick(d, *keys):
    for k in keys:
        if k in d:
            return d[k]
    return None


class Checker:
    def __init__(self):
        self.failures, self.passed = [], 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failures.append(what)
            log("FAIL:", what)


def layout_of(doc):
    """(style, [(offset, length, type)]) from a layout in JSON, as the probe
    or kalo prints it."""
    if doc is None:
        return None
    style = str(pick(doc, "style", "partition_style", "PartitionStyle") or "").lower()
    entries = pick(doc, "partitions", "entries", "PartitionEntry") or []
    parts = []
    for e in entries:
        ptype = pick(e, "type", "partition_type", "PartitionType")
        offset = pick(e, "offset", "start", "starting_offset", "StartingOffset")
        length = pick(e, "length", "size", "partition_length", "PartitionLength")
        if isinstance(ptype, str) and re.fullmatch(r"(0x)?[0-9a-fA-F]{1,2}", ptype):
            ptype = int(ptype, 16)
        if isinstance(ptype, int) and ptype in MBR_CONTAINERS | {0}:
            continue
        if isinstance(ptype, str):
            ptype = ptype.strip("{}").upper()
        parts.append((offset, length, ptype))
    return style, sorted(parts, key=lambda p: (p[0] or 0, p[1] or 0))


def check_results(found, checker, with_kalo=True):
    """Checks every disk against the guest's reports; returns the summary
    rows."""
    probe_doc = json.loads(found["PROBE"]) if "PROBE" in found else None
    probe_drives = probe_doc["drives"] if probe_doc else []
    kalo_drives = None
    if "LIST" in found:
        try:
            kalo_drives = find_list(json.loads(found["LIST"]))
        except json.JSONDecodeError as e:
            checker.check(False, f"kalo list --json printed no JSON ({e}): {found['LIST'][:300]!r}")
    checker.check(probe_doc is not None, "the guest probe printed its report")
    if with_kalo:
        checker.check(kalo_drives is not None, "kalo list --json printed a list of drives")

    rows = []
    for disk in DISKS:
        want_style, want_parts = expected_layout(disk)
        p = next((x for x in probe_drives if x.get("size") == disk.size), None)
        k = next((x for x in (kalo_drives or []) if pick(x, "size", "bytes") == disk.size), None)
        checker.check(p is not None, f"{disk.key}: the probe reports a drive of {disk.size} bytes")
        checker.check(kalo_drives is None or k is not None,
                      f"{disk.key}: kalo lists a drive of {disk.size} bytes")
        index = p["index"] if p else (pick(k, "index", "number") if k else None)
        if p is not None and k is not None:
            checker.check(pick(k, "index", "number") == index,
                          f"{disk.key}: kalo lists it as drive {pick(k, 'index', 'number')}, the probe as {index}")
        row = {"disk": disk.key, "attachment": disk.attachment, "index": index}
        rows.append(row)
        if p is None:
            continue

        # Bus type and the probe that answered.
        bus = p.get("bus_type")
        result = p.get("identify_result")
        row.update(bus=bus, result=result, probe=PROBES.get(result, str(result)))
        checker.check(bus == disk.bus, f"{disk.key}: bus type {bus} ({BUS_NAMES.get(bus, '?')}),"
                      f" expected {disk.bus} ({BUS_NAMES[disk.bus]})")
        checker.check(result in disk.probes, f"{disk.key}: identified by {PROBES.get(result, result)},"
                      f" expected {' or '.join(PROBES[r] for r in disk.probes)}")

        # What the probe obtained, against what the emulated device was given.
        # The expected name is built from what the device was given, not
        # from what the probe read.
        if disk.model:
            checker.check(p.get("model") == disk.model,
                          f"{disk.key}: IDENTIFY model {p.get('model')!r}, expected {disk.model!r}")
            text = disk.model
        elif disk.vendor:
            text = inquiry_text(disk.vendor, disk.product)
            checker.check(p.get("text") == text,
                          f"{disk.key}: INQUIRY text {p.get('text')!r}, expected {text!r}")
        else:
            text = p.get("text", "")
        friendly = p.get("friendly_name")
        row["friendly"] = friendly
        want_name = expected_name(result, text, friendly, index)
        if disk.attachment in ("nvme", "virtio-blk"):
            checker.check(friendly is not None, f"{disk.key}: the layer has a friendly name for it")
        if disk.vendor:
            checker.check(disk.vendor in want_name and disk.product in want_name,
                          f"{disk.key}: name {want_name!r} holds vendor and product")

        # The names, sizes, sector sizes and layouts, from the probe and from kalo.
        naming = p.get("naming", p.get("naming_error"))
        row["naming"] = naming
        checker.check(naming == want_name, f"{disk.key}: the naming procedure gives {naming!r}, expected {want_name!r}")
        for source, d in (("probe", p), ("kalo", k)):
            if d is None:
                continue
            name = pick(d, "name")
            row[f"{source}_name"] = name
            checker.check(name == want_name, f"{disk.key}: {source} names it {name!r}, expected {want_name!r}")
            sector = pick(d, "sector_size", "sectorSize", "bytes_per_sector")
            checker.check(sector == disk.sector, f"{disk.key}: {source} sector size {sector}, expected {disk.sector}")
            if source == "kalo":
                for key in ("bus_type", "bus"):
                    if key in d:
                        checker.check(d[key] in (disk.bus, BUS_NAMES[disk.bus], "BusType" + BUS_NAMES[disk.bus]),
                                      f"{disk.key}: kalo's {key} {d[key]!r}, expected {disk.bus}")
        layouts = [("probe", p.get("layout"))]
        if index is not None and f"LAYOUT-{index}" in found:
            try:
                layouts.append(("kalo layout", json.loads(found[f"LAYOUT-{index}"])))
            except json.JSONDecodeError:
                checker.check(False, f"{disk.key}: kalo layout {index} --json printed no JSON")
        elif with_kalo:
            checker.check(False, f"{disk.key}: no output of kalo layout {index}")
        for source, doc in layouts:
            got = layout_of(doc if source == "probe" else (pick(doc, "layout") or doc))
            want = (want_style, want_parts)
            checker.check(got == want, f"{disk.key}: {source}: layout {got}, expected {want}")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, required=True, help="the CMake build tree")
    ap.add_argument("--kalo", type=Path, help="the kalo command (default: BUILD/bin/kalo)")
    ap.add_argument("--probe", type=Path, help="the guest probe (default: BUILD/bin/qemu_guest_probe)")
    ap.add_argument("--work-dir", type=Path, help="images, initramfs, console log (default: BUILD/qemu)")
    ap.add_argument("--cache-dir", type=Path, help="kernel package cache (default: WORK/cache)")
    ap.add_argument("--timeout", type=int, default=180, help="seconds the guest may run")
    ap.add_argument("--probe-only", action="store_true", help="run the probe without kalo")
    args = ap.parse_args()

    # fdisk, depmod and modprobe live in sbin, which users' paths may lack.
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    build = args.build_dir.resolve()
    work = (args.work_dir or build / "qemu").resolve()
    cache = (args.cache_dir or work / "cache").resolve()
    kalo = (args.kalo or build / "bin" / "kalo").resolve()
    probe = (args.probe or build / "bin" / "qemu_guest_probe").resolve()
    plugin = build / "lib" / "libcomp.so"
    try:
        if not shutil.which("qemu-system-x86_64"):
            raise Skip("qemu-system-x86_64 is not installed (package qemu-system-x86)")
        for tool in ("modprobe", "depmod", "dpkg-deb", "sfdisk", "fdisk", "xz", "ldd"):
            if not shutil.which(tool):
                raise Skip(f"{tool} is not installed")
        missing = [str(p) for p in ([probe, plugin] + ([] if args.probe_only else [kalo])) if not p.is_file()]
        if missing:
            raise Failure("not built: " + ", ".join(missing))

        version, root, kernel = fetch_kernel(cache)
        log(f"kernel {version}: {kernel}")
        modules = module_plan(root, version)
        log(f"{len(modules)} modules:", " ".join(p.name for p, _ in modules))
        make_disks(work / "disks")
        initramfs = work / "initramfs.cpio"
        programs = {"probe": probe, "kalo": None if args.probe_only else kalo}
        build_initramfs(initramfs, programs, [plugin], modules, len(DISKS), build)
        log(f"initramfs {initramfs.stat().st_size // 1024} KiB")
        console = boot(kernel, initramfs, work / "console.log", args.timeout)
    except Skip as e:
        log(f"SKIPPED: {e}")
        return SKIP
    except Failure as e:
        log(f"FAILED: {e}")
        return 1

    found = sections(console)
    for line in console.splitlines():
        if line.startswith("guest:"):
            log(line)
    if "DONE" not in console:
        log(f"FAILED: the guest did not finish its run; console in {work / 'console.log'}")
        return 1
    log("sysfs in the guest:")
    log(found.get("SYSFS", "").rstrip())

    checker = Checker()
    rows = check_results(found, checker, with_kalo=not args.probe_only)
    log("\nWhat each emulated disk was named, and which probe named it:")
    for r in rows:
        bus = r.get("bus")
        log(f"  {r['disk']:<12} PhysicalDrive{r['index']}: {r.get('kalo_name', r.get('probe_name'))!r}"
            f" by {r.get('probe', '?')} (identify_result {r.get('result')}),"
            f" bus {bus} ({BUS_NAMES.get(bus, '?')}), friendly name {r.get('friendly')!r}")
    log(f"\n{checker.passed} checks passed, {len(checker.failures)} failed")
    return 0 if not checker.failures else 1


if __name__ == "__main__":
    sys.exit(main())
