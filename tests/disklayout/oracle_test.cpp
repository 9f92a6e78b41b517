// Images partitioned by sfdisk, read by disklayout and by libblkid: every
// partition libblkid sees must be listed with the same start, length, type,
// GUIDs, name and attributes.
#include <gtest/gtest.h>

#include <cstdio>

#include "support.h"

namespace {

using namespace dltest;
using disklayout::partition_style;

class oracle_test : public testing::TestWithParam<const image_case*> {};

TEST_P(oracle_test, partitions_match_libblkid) {
    const image_case& c = *GetParam();
    const prepared_image& img = prepare(c);
    if (!img.skip.empty()) GTEST_SKIP() << "cannot partition an image here: " << img.skip;
    ASSERT_EQ(img.error, "");

    const auto oracle = probe_partitions(img.path, c.sector_size);
    ASSERT_TRUE(oracle) << "libblkid could not probe " << img.path;
    memory_disk disk(read_file(img.path), c.sector_size);
    const disklayout::parsed_layout layout = disklayout::read_layout(disk.view());
    ASSERT_EQ(layout.code, disklayout::status::ok);

    if (oracle->type == "dos") {
        ASSERT_EQ(layout.style, partition_style::mbr);
        EXPECT_EQ(lower(oracle->id), lower(c.script.substr(c.script.find("0x") + 2, 8)));
        char sig[9];
        std::snprintf(sig, sizeof sig, "%08x", layout.mbr_signature);
        EXPECT_EQ(lower(oracle->id), sig);

        // libblkid lists primaries, the extended partition and logical drives;
        // the layout also lists unused slots and each EBR's link entry.
        std::vector<const disklayout::partition*> listed;
        for (const auto& p : layout.partitions)
            if (!p.is_unused() && !(p.table > 0 && p.is_container())) listed.push_back(&p);
        ASSERT_EQ(listed.size(), oracle->partitions.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const auto& mine = *listed[i];
            const auto& theirs = oracle->partitions[i];
            SCOPED_TRACE("libblkid partition " + std::to_string(theirs.partno));
            EXPECT_EQ(mine.starting_offset, theirs.start * 512);
            EXPECT_EQ(mine.length, theirs.size * 512);
            EXPECT_EQ(mine.mbr_type, theirs.type);
            EXPECT_EQ(mine.boot_indicator, (theirs.flags & 0x80) != 0);
            EXPECT_EQ(mine.is_container(), theirs.extended);
            EXPECT_EQ(mine.table > 0, theirs.logical);
            if (mine.table == 0) {
                EXPECT_EQ(static_cast<int>(mine.slot) + 1, theirs.partno);
            }
        }
    } else if (oracle->type == "gpt") {
        ASSERT_EQ(layout.style, partition_style::gpt);
        EXPECT_FALSE(layout.gpt_backup_used);
        EXPECT_EQ(lower(layout.disk_id.to_string()), lower(oracle->id));
        ASSERT_EQ(layout.partitions.size(), oracle->partitions.size());
        for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
            const auto& mine = layout.partitions[i];
            const auto& theirs = oracle->partitions[i];
            SCOPED_TRACE("libblkid partition " + std::to_string(theirs.partno));
            EXPECT_EQ(mine.starting_offset, theirs.start * 512);
            EXPECT_EQ(mine.length, theirs.size * 512);
            EXPECT_EQ(lower(mine.type_guid.to_string()), lower(theirs.type_string));
            EXPECT_EQ(lower(mine.unique_guid.to_string()), lower(theirs.uuid));
            EXPECT_EQ(mine.name_utf8(), theirs.name);
            EXPECT_EQ(mine.attributes, theirs.flags);
            EXPECT_EQ(static_cast<int>(mine.gpt_entry_index) + 1, theirs.partno);
            EXPECT_EQ(mine.number, i + 1);  // numbered in entry order, gaps closed
        }
    } else {
        FAIL() << "libblkid found no partition table (type '" << oracle->type << "')";
    }
}

INSTANTIATE_TEST_SUITE_P(sfdisk, oracle_test,
                         testing::Values(&mbr_image(), &mbr4k_image(), &gpt_image(), &gpt4k_image()),
                         [](const testing::TestParamInfo<const image_case*>& info) {
                             std::string n = info.param->name.substr(0, info.param->name.find('.'));
                             return n;
                         });

// The images carry what the scripts asked for, so a match with libblkid is not
// a match of two empty lists.
TEST(oracle_images, hold_the_scripted_partitions) {
    if (auto why = cannot_partition(512)) GTEST_SKIP() << "cannot partition an image here: " << *why;
    for (const image_case* c : {&mbr_image(), &gpt_image(), &gpt4k_image()}) {
        const prepared_image& img = prepare(*c);
        if (!img.skip.empty()) continue;  // reported by the test of that image
        ASSERT_EQ(img.error, "");
        const auto oracle = probe_partitions(img.path, c->sector_size);
        ASSERT_TRUE(oracle);
        SCOPED_TRACE(c->name);
        if (c == &mbr_image()) {
            ASSERT_EQ(oracle->partitions.size(), 6u);
            EXPECT_EQ(oracle->partitions[0].flags, 0x80u);
            EXPECT_TRUE(oracle->partitions[3].extended);
            EXPECT_TRUE(oracle->partitions[5].logical);
        } else if (c == &gpt_image()) {
            ASSERT_EQ(oracle->partitions.size(), 3u);
            EXPECT_EQ(oracle->partitions[0].flags, 0x9000000000000005u);
            EXPECT_EQ(oracle->partitions[1].name, "Donn\xc3\xa9" "es");
            EXPECT_EQ(oracle->partitions[2].partno, 4);
        } else {
            ASSERT_EQ(oracle->partitions.size(), 2u);
            EXPECT_EQ(oracle->partitions[0].start, 256u * 8);  // 4096-byte sectors, counted in 512
        }
    }
}

}  // namespace
