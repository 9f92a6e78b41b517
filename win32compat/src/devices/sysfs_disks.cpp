/*
 * Picks the entries of sysfs's block directory that stand for whole disks and puts them in natural
 * order. Each name passes first through exclusions by name, then through checks of its attributes,
 * where a missing attribute counts as "0" or empty.
 */
#include "sysfs_disks.h"

#include <algorithm>
#include <cctype>

namespace win32compat {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// mmcblk<N>boot<M> and mmcblk<N>rpmb: areas of an eMMC beside its user area.
bool emmc_side_area(const std::string& name) {
    if (!starts_with(name, "mmcblk")) return false;
    std::size_t i = 6;
    while (i < name.size() && digit(name[i])) ++i;
    // At most, i equals the name's length, where compare sees an empty string and does not throw:
    // plain mmcblk0 matches neither word.
    return name.compare(i, 4, "boot") == 0 || name.compare(i, 4, "rpmb") == 0;
}

bool is_whole_disk(const linux_kernel& k, const std::string& name) {
    static const char* const never[] = {"ram", "zram", "dm-", "md", "sr", "fd"};
    for (const char* prefix : never)
        if (starts_with(name, prefix)) return false;
    if (emmc_side_area(name)) return false;
    std::string base = "block/" + name;
    // Catches composites whose names do not begin with one of the prefixes above.
    if (k.exists(base + "/dm") || k.exists(base + "/md")) return false;
    if (k.attribute(base + "/hidden").value_or("0") == "1") return false;

    bool removable = k.attribute(base + "/removable").value_or("0") == "1";
    bool empty = k.attribute(base + "/size").value_or("0") == "0";
    if (!k.exists(base + "/device")) {
        // Without hardware behind it, only a loop device with a file.
        return starts_with(name, "loop") && !k.attribute(base + "/loop/backing_file").value_or("").empty() && !empty;
    }
    // SCSI peripheral type 5: CD/DVD.
    if (k.attribute(base + "/device/type").value_or("") == "5") return false;
    return !empty || removable;
}

}  // namespace

// Text is compared by character and digit runs by value, so loop2 sorts before loop10. Runs of
// equal value such as 07 and 7 count as the same, and the comparison goes on after them.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && digit(a[i2])) ++i2;
            while (j2 < b.size() && digit(b[j2])) ++j2;
            std::string x = a.substr(i, i2 - i), y = b.substr(j, j2 - j);
            // A run of zeros alone finds no other digit; min then erases all of it, so zero
            // becomes the empty string, shorter than any other number.
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            // Without leading zeros the longer run is the larger number, so no conversion is
            // needed and no length can overflow.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name is used up here; the one with less left sorts first, as sda does before sda1.
    return a.size() - i < b.size() - j;
}

std::vector<std::string> whole_disks(const linux_kernel& kernel) {
    std::vector<std::string> names;
    for (const auto& name : kernel.list("block"))
        if (is_whole_disk(kernel, name)) names.push_back(name);
    // list sorts by bytes, so the order has to be set again.
    std::sort(names.begin(), names.end(), natural_less);
    return names;
}

}  // namespace win32compat
