// The partition-table reader on hostile disks: the input is the whole disk.
//
// Each input is read as a disk of 512-byte sectors, as one of 4096-byte
// sectors, and as a 512-byte disk whose back half cannot be read. For each
// the reader must stay inside the disk and within its bounded work, the
// parsed layout must keep the conventions written down in the reader (no
// partition from a table whose slots fail validation; a failed read always
// fails the layout), the GPT view behind a hybrid MBR and the sector-size
// hint must keep to the disk too, and
// both byte images must follow the capacity protocol and agree with the
// parsed layout.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "disklayout/layout.h"

namespace {

using disklayout::partition_style;
using disklayout::status;

[[noreturn]] void fail(const char* what, std::uint32_t sector_size) {
    std::fprintf(stderr, "layout_fuzz: %s (sector size %u)\n", what, sector_size);
    std::abort();
}

#define CHECK(cond)                                   \
    do {                                              \
        if (!(cond)) fail(#cond, disk_sector_size);   \
    } while (0)

std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t get64(const std::uint8_t* p) { return get32(p) | (std::uint64_t{get32(p + 4)} << 32); }

// The reader's bounded work, with room for the GPT path's reads on top of a
// full chain of extended boot records.
constexpr std::uint64_t max_reads_per_parse = 1 + disklayout::max_extended_boot_records + 8;

struct disk_under_test {
    const std::uint8_t* data;
    std::size_t data_size;
    std::uint32_t sector_size;
    std::uint64_t readable_sectors;  // reads touching sectors at or past this fail

    std::uint64_t reads = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failed_reads = 0;

    std::uint64_t sectors() const { return data_size / sector_size; }

    disklayout::disk view() {
        return {data_size, sector_size, [this](std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
                    const std::uint32_t disk_sector_size = sector_size;
                    CHECK(count > 0);
                    CHECK(lba < sectors() && count <= sectors() - lba);
                    ++reads;
                    bytes += std::uint64_t{count} * sector_size;
                    if (lba + count > readable_sectors) {
                        ++failed_reads;
                        return false;
                    }
                    std::memcpy(out, data + lba * sector_size, std::size_t{count} * sector_size);
                    return true;
                }};
    }
};

// Memory with a guard zone after the capacity that must stay untouched.
struct guarded {
    static constexpr std::uint8_t fill = 0xA7;
    static constexpr std::size_t guard = 64;
    std::vector<std::uint8_t> bytes;
    explicit guarded(std::size_t capacity) : bytes(capacity + guard, fill) {}
    bool untouched_from(std::size_t from) const {
        for (std::size_t i = from; i < bytes.size(); ++i)
            if (bytes[i] != fill) return false;
        return true;
    }
};

// Every MBR or EBR the layout lists passes slot validation (each boot
// indicator 00h or 80h), and each entry is what its slot stores. The tables'
// sectors are found again from the layout itself: the first EBR at the
// extended partition's start, each next one at that start plus the stored
// start of the previous EBR's first link.
void check_tables(const disklayout::parsed_layout& layout, const disk_under_test& d) {
    const std::uint32_t disk_sector_size = d.sector_size;
    const auto& parts = layout.partitions;
    std::uint64_t extended = 0, lba = 0;
    for (std::size_t table = 0; table < parts.size() / 4; ++table) {
        if (table == 1) {
            lba = extended;
        } else if (table > 1) {
            bool linked = false;
            for (std::size_t s = 0; s < 4 && !linked; ++s) {
                const auto& p = parts[4 * (table - 1) + s];
                if (p.is_container()) {
                    lba = extended + p.hidden_sectors;
                    linked = true;
                }
            }
            CHECK(linked);
        }
        CHECK(lba < d.sectors());
        const std::uint8_t* sector = d.data + lba * d.sector_size;
        CHECK(sector[510] == 0x55 && sector[511] == 0xAA);
        for (std::size_t s = 0; s < 4; ++s) {
            const std::uint8_t* slot = sector + 446 + 16 * s;
            CHECK(slot[0] == 0x00 || slot[0] == 0x80);
            const auto& p = parts[4 * table + s];
            CHECK(p.table == table && p.slot == s);
            CHECK(p.mbr_type == slot[4]);
            if (!p.is_unused()) {
                CHECK(p.boot_indicator == (slot[0] == 0x80));
                CHECK(p.hidden_sectors == get32(slot + 8));
                CHECK(p.length == std::uint64_t{get32(slot + 12)} * d.sector_size);
            }
        }
        if (table == 0) {
            bool found = false;
            for (std::size_t s = 0; s < 4 && !found; ++s)
                if (parts[s].is_container()) {
                    extended = parts[s].hidden_sectors;
                    found = true;
                }
            CHECK(found || parts.size() == 4);
        }
    }
}

void check_parsed(const disklayout::parsed_layout& layout, const disk_under_test& d) {
    const std::uint32_t disk_sector_size = d.sector_size;
    CHECK(layout.code == status::ok || layout.code == status::read_error);
    if (layout.code != status::ok) return;
    const auto& parts = layout.partitions;
    switch (layout.style) {
    case partition_style::raw:
        CHECK(parts.empty());
        break;
    case partition_style::mbr: {
        if (layout.superfloppy) {
            // One partition over the whole disk, from sector 0.
            CHECK(parts.size() == 1);
            CHECK(parts[0].starting_offset == 0 && parts[0].length == d.data_size);
            CHECK(parts[0].number == 1 && parts[0].recognized && parts[0].mbr_type != 0);
            break;
        }
        CHECK(parts.size() % 4 == 0);
        CHECK(parts.size() / 4 <= 1 + disklayout::max_extended_boot_records);
        check_tables(layout, d);
        std::uint32_t number = 0;
        for (const auto& p : parts) {
            CHECK(p.starting_offset % d.sector_size == 0);
            if (p.is_unused()) {
                CHECK(p.number == 0 && p.starting_offset == 0 && p.length == 0 && !p.recognized &&
                      !p.boot_indicator && p.hidden_sectors == 0);
            } else if (p.is_container()) {
                CHECK(p.number == 0 && !p.recognized);
            } else {
                CHECK(p.recognized);
                CHECK(p.number == ++number);
            }
        }
        break;
    }
    case partition_style::gpt: {
        const std::uint64_t usable_end = layout.starting_usable_offset + layout.usable_length;
        CHECK(usable_end >= layout.starting_usable_offset);
        CHECK(usable_end <= d.data_size);
        CHECK(layout.max_partition_count * std::uint64_t{128} <= disklayout::max_gpt_entry_array_bytes);
        std::uint32_t number = 0;
        std::uint64_t previous_index = 0;
        for (const auto& p : parts) {
            CHECK(p.number == ++number);
            CHECK(!p.type_guid.is_zero());
            CHECK(p.gpt_entry_index < layout.max_partition_count);
            CHECK(number == 1 || p.gpt_entry_index > previous_index);
            previous_index = p.gpt_entry_index;
            CHECK(p.starting_offset >= layout.starting_usable_offset && p.starting_offset <= usable_end);
            CHECK(p.length <= usable_end - p.starting_offset);
            CHECK(p.starting_offset % d.sector_size == 0 && p.length % d.sector_size == 0);
        }
        break;
    }
    default:
        CHECK(!"unknown partition style");
    }
}

// The GPT behind a hybrid MBR and the sector-size hint keep to the disk and
// to bounded reads as well; the GPT view is there only for a disk whose
// layout is a hybrid MBR, and a failed read always fails it.
void check_beside_the_layout(const disklayout::parsed_layout& layout, disk_under_test& d) {
    const std::uint32_t disk_sector_size = d.sector_size;
    CHECK(!layout.hybrid_mbr || layout.style == partition_style::mbr);
    d.reads = d.failed_reads = 0;
    const disklayout::parsed_layout behind = disklayout::read_hybrid_gpt(d.view());
    CHECK(d.reads <= 5);  // sector 0, then a header and its array, twice at most
    CHECK((d.failed_reads > 0) == (behind.code == status::read_error));
    CHECK(behind.style != partition_style::mbr);
    if (behind.code == status::ok && behind.style == partition_style::gpt)
        CHECK(layout.hybrid_mbr || layout.code != status::ok);
    const std::optional<std::uint32_t> hint = disklayout::gpt_sector_size_hint(d.view());
    CHECK(!hint || *hint == (d.sector_size == 512 ? 4096u : 512u));
}

// The capacity protocol of one writer: too small a buffer is refused with
// the capacity needed and left untouched; the capacity needed is enough.
// Returns the image, or nothing when the writer refuses the disk.
template <class Writer>
std::vector<std::uint8_t> image_of(Writer write, disklayout::disk view, std::uint32_t header, std::uint32_t entry,
                                   std::uint32_t declared, std::size_t count, std::uint32_t disk_sector_size) {
    guarded none(0);
    const disklayout::result probe = write(view, none.bytes.data(), 0);
    CHECK(none.untouched_from(0));
    if (probe.code != status::insufficient_buffer) {
        CHECK(probe.code == status::read_error || probe.code == status::unsupported_style);
        return {};
    }
    const std::uint64_t size = header + std::uint64_t{entry} * count;
    CHECK(probe.bytes == (size > declared ? size : declared));

    guarded short_buffer(probe.bytes - 1);
    const disklayout::result refused = write(view, short_buffer.bytes.data(), probe.bytes - 1);
    CHECK(refused.code == status::insufficient_buffer && refused.bytes == probe.bytes);
    CHECK(short_buffer.untouched_from(0));

    guarded exact(probe.bytes);
    const disklayout::result written = write(view, exact.bytes.data(), probe.bytes);
    CHECK(written.code == status::ok && written.bytes == size);
    CHECK(exact.untouched_from(size));
    exact.bytes.resize(size);
    return exact.bytes;
}

void run(const std::uint8_t* data, std::size_t size, std::uint32_t sector_size, std::uint64_t readable_sectors) {
    const std::uint32_t disk_sector_size = sector_size;
    disk_under_test d{data, size - size % sector_size, sector_size, readable_sectors};

    const disklayout::parsed_layout layout = disklayout::read_layout(d.view());
    CHECK(d.reads <= max_reads_per_parse);
    // A failed read never passes for a (shorter) table, and nothing else fails.
    CHECK((d.failed_reads > 0) == (layout.code == status::read_error));
    CHECK(d.bytes <= 2 * disklayout::max_gpt_entry_array_bytes + max_reads_per_parse * sector_size);
    check_parsed(layout, d);
    check_beside_the_layout(layout, d);

    const std::size_t n = layout.partitions.size();
    const std::vector<std::uint8_t> ex =
        image_of(disklayout::write_drive_layout_ex, d.view(), disklayout::drive_layout_ex_header_size,
                 disklayout::partition_information_ex_size, 192, n, sector_size);
    CHECK(ex.empty() == (layout.code != status::ok));
    if (!ex.empty()) {
        CHECK(get32(ex.data()) == static_cast<std::uint32_t>(layout.style));
        CHECK(get32(ex.data() + 4) == n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* e = ex.data() + disklayout::drive_layout_ex_header_size +
                                    i * disklayout::partition_information_ex_size;
            CHECK(get32(e) == static_cast<std::uint32_t>(layout.style));
            CHECK(get64(e + 8) == layout.partitions[i].starting_offset);
            CHECK(get64(e + 16) == layout.partitions[i].length);
            CHECK(get32(e + 24) == layout.partitions[i].number);
        }
    }

    const std::vector<std::uint8_t> legacy =
        image_of(disklayout::write_drive_layout, d.view(), disklayout::drive_layout_header_size,
                 disklayout::partition_information_size, 40, n, sector_size);
    CHECK(legacy.empty() == (layout.code != status::ok || layout.style == partition_style::gpt));
    if (!legacy.empty()) {
        CHECK(get32(legacy.data()) == n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* e =
                legacy.data() + disklayout::drive_layout_header_size + i * disklayout::partition_information_size;
            CHECK(get64(e) == layout.partitions[i].starting_offset);
            CHECK(get64(e + 8) == layout.partitions[i].length);
            CHECK(e[24] == layout.partitions[i].mbr_type);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 512) {
        run(data, size, 512, UINT64_MAX);
        run(data, size, 512, size / 512 / 2);
    }
    if (size >= 4096) run(data, size, 4096, UINT64_MAX);
    return 0;
}
