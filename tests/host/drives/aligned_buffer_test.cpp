// Buffers for direct reads: on a 4096-byte boundary, and from 2 MiB on on
// a 2 MiB one in memory the kernel is asked to back with huge pages.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "drives/aligned_buffer.h"

namespace {

using host::make_aligned_buffer;

// The VmFlags of the mapping of /proc/self/smaps that holds address, or
// empty when none does.
std::string vm_flags_at(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

bool huge_pages_on_request() {
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(enabled, modes);
    return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
}

TEST(aligned_buffer, is_aligned_for_direct_reads_and_usable_whole) {
    struct size_case {
        std::size_t size;
        std::size_t alignment;
    };
    for (const size_case c : {size_case{1, 4096}, size_case{4096, 4096}, size_case{(2 << 20) - 512, 4096},
                              size_case{2 << 20, 2 << 20}, size_case{(8 << 20) + 1, 2 << 20}}) {
        SCOPED_TRACE(c.size);
        auto buffer = make_aligned_buffer(c.size);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % c.alignment, 0u);
        std::memset(buffer.get(), 0xA5, c.size);
        EXPECT_EQ(buffer[c.size - 1], 0xA5);
    }
}

TEST(aligned_buffer, asks_for_huge_pages_from_2_mib_on) {
    if (!huge_pages_on_request()) GTEST_SKIP() << "this kernel gives no transparent huge pages on request";
    auto large = make_aligned_buffer(8 << 20);
    auto small = make_aligned_buffer(1 << 20);
    const std::string large_flags = vm_flags_at(large.get());
    ASSERT_FALSE(large_flags.empty()) << "no mapping holds the buffer";
    EXPECT_NE(large_flags.find(" hg"), std::string::npos) << large_flags;
    EXPECT_EQ(vm_flags_at(small.get()).find(" hg"), std::string::npos);
}

}  // namespace
