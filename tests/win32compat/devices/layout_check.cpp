#include "layout_check.h"

#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <gtest/gtest.h>

namespace devtest {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_container(BYTE type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// start, length (bytes), type, boot
using mbr_entry = std::tuple<std::uint64_t, std::uint64_t, int, bool>;

void check_gpt(HANDLE h, const DRIVE_LAYOUT_INFORMATION_EX& header, const std::vector<PARTITION_INFORMATION_EX>& entries,
               const kalo_test::oracle_table& oracle) {
    EXPECT_EQ(header.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_GPT));
    EXPECT_EQ(guid_text(header.Gpt.DiskId), lower(oracle.id));
    ASSERT_EQ(entries.size(), oracle.partitions.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("GPT entry " + std::to_string(i));
        const PARTITION_INFORMATION_EX& e = entries[i];
        const kalo_test::oracle_partition& p = oracle.partitions[i];
        EXPECT_EQ(e.PartitionStyle, PARTITION_STYLE_GPT);
        EXPECT_NE(e.PartitionNumber, 0u);
        EXPECT_EQ(static_cast<std::uint64_t>(e.StartingOffset.QuadPart), p.start * 512);
        EXPECT_EQ(static_cast<std::uint64_t>(e.PartitionLength.QuadPart), p.size * 512);
        EXPECT_EQ(guid_text(e.Gpt.PartitionType), lower(p.type_string));
        EXPECT_EQ(guid_text(e.Gpt.PartitionId), lower(p.uuid));
        EXPECT_EQ(e.Gpt.Attributes, p.flags);
        std::u16string name(e.Gpt.Name, std::find(e.Gpt.Name, e.Gpt.Name + 36, u'\0'));
        EXPECT_EQ(narrow(name), p.name);
    }
    // The old request knows no GPT.
    std::vector<BYTE> old(8 + 128 * 32);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, old.data(), static_cast<DWORD>(old.size()),
                                 &returned, nullptr));
}

void check_mbr(HANDLE h, const DRIVE_LAYOUT_INFORMATION_EX& header, const std::vector<PARTITION_INFORMATION_EX>& entries,
               const kalo_test::oracle_table& oracle) {
    EXPECT_EQ(header.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_MBR));
    EXPECT_EQ(header.Mbr.Signature, std::strtoul(oracle.id.c_str(), nullptr, 16));
    EXPECT_EQ(header.PartitionCount % 4, 0u);

    std::vector<mbr_entry> ours, theirs, our_containers, their_containers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PARTITION_INFORMATION_EX& e = entries[i];
        EXPECT_EQ(e.PartitionStyle, PARTITION_STYLE_MBR);
        BYTE type = e.Mbr.PartitionType;
        if (type == PARTITION_ENTRY_UNUSED) continue;
        mbr_entry x{static_cast<std::uint64_t>(e.StartingOffset.QuadPart),
                    static_cast<std::uint64_t>(e.PartitionLength.QuadPart), type, e.Mbr.BootIndicator != 0};
        if (is_container(type)) {
            EXPECT_EQ(e.PartitionNumber, 0u);
            if (i < 4) our_containers.push_back(x);  // the extended partition itself, in the MBR
        } else {
            EXPECT_NE(e.PartitionNumber, 0u);
            ours.push_back(x);
        }
    }
    for (const kalo_test::oracle_partition& p : oracle.partitions) {
        mbr_entry x{p.start * 512, p.size * 512, p.type, (p.flags & 0x80) != 0};
        (p.extended ? their_containers : theirs).push_back(x);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(our_containers, their_containers);

    // The old request: the same entries in its smaller structure.
    std::vector<BYTE> old(8 + entries.size() * 32);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, old.data(), static_cast<DWORD>(old.size()),
                                &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(returned, old.size());
    DRIVE_LAYOUT_INFORMATION layout;
    std::memcpy(&layout, old.data(), 8);
    EXPECT_EQ(layout.PartitionCount, entries.size());
    EXPECT_EQ(layout.Signature, header.Mbr.Signature);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PARTITION_INFORMATION p;
        std::memcpy(&p, old.data() + 8 + i * 32, 32);
        EXPECT_EQ(p.StartingOffset.QuadPart, entries[i].StartingOffset.QuadPart) << i;
        EXPECT_EQ(p.PartitionLength.QuadPart, entries[i].PartitionLength.QuadPart) << i;
        EXPECT_EQ(p.PartitionNumber, entries[i].PartitionNumber) << i;
        EXPECT_EQ(p.PartitionType, entries[i].Mbr.PartitionType) << i;
        EXPECT_EQ(p.BootIndicator, entries[i].Mbr.BootIndicator) << i;
        EXPECT_EQ(p.HiddenSectors, entries[i].Mbr.HiddenSectors) << i;
    }
}

}  // namespace

void check_layout_against(HANDLE h, const kalo_test::oracle_table& oracle) {
    std::vector<BYTE> buffer(48 + 256 * 144);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                                static_cast<DWORD>(buffer.size()), &returned, nullptr))
        << GetLastError();
    DRIVE_LAYOUT_INFORMATION_EX header;
    std::memcpy(&header, buffer.data(), 48);
    ASSERT_EQ(returned, 48 + header.PartitionCount * 144);
    std::vector<PARTITION_INFORMATION_EX> entries(header.PartitionCount);
    for (DWORD i = 0; i < header.PartitionCount; ++i) std::memcpy(&entries[i], buffer.data() + 48 + i * 144, 144);
    if (oracle.type == "gpt")
        check_gpt(h, header, entries, oracle);
    else if (oracle.type == "dos")
        check_mbr(h, header, entries, oracle);
    else
        ADD_FAILURE() << "libblkid found no partition table (" << oracle.type << ")";
}

}  // namespace devtest
