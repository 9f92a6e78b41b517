// The rescue phases over a disk in memory whose bad sectors are fixed,
// random or everywhere: what ends up in the copy and in the map, how often
// each sector is read, and interrupted runs resumed from their map.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "imaging/rescue.h"

namespace host {
namespace {

constexpr std::uint64_t sector = 512;

// A disk of `sectors` sectors with made-up bytes; a read fails when it
// covers a bad sector, or at random with the error rate, or when the disk
// is dead. The copy collects what the phases keep.
class memory_disk : public rescue_io {
public:
    explicit memory_disk(std::uint64_t sectors) : source(sectors * sector), copy(sectors * sector, 0) {
        std::mt19937 random(7);
        for (auto& b : source) b = static_cast<std::uint8_t>(random());
        reads_of.assign(sectors, 0);
    }

    // Reads announced and not made yet are kept until a read passes them,
    // as a drive that sends them ahead would.
    void expect(std::uint64_t pos, std::size_t size) override {
        EXPECT_EQ(pos % sector, 0u);
        EXPECT_EQ(size % sector, 0u);
        EXPECT_GT(size, 0u);
        EXPECT_LE(pos + size, source.size());
        if (announced.insert({pos, size}).second) ++expects;
    }
    bool read(std::uint64_t pos, std::uint8_t* out, std::size_t size) override {
        ++reads;
        if (announced.erase({pos, size})) ++announced_reads;
        std::erase_if(announced, [&](const auto& a) { return a.first < pos; });
        if (log.size() < 64) log.push_back({pos, size});
        all_reads.push_back({pos, size});
        for (std::uint64_t s = pos / sector; s < (pos + size) / sector; ++s) ++reads_of[s];
        if (stop_after && reads >= stop_after) stopped = true;
        if (dead) return false;
        for (std::uint64_t s = pos / sector; s < (pos + size) / sector; ++s)
            if (bad.count(s)) return false;
        if (error_rate > 0 && std::uniform_real_distribution<>(0, 1)(random_) < error_rate) return false;
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(pos), size, out);
        return true;
    }
    std::uint8_t* buffer() override {
        buffer_.resize(4 << 20);
        return buffer_.data();
    }
    void keep(std::uint64_t pos, std::size_t size) override {
        ASSERT_LE(pos + size, copy.size());
        std::copy_n(buffer_.begin(), size, copy.begin() + static_cast<std::ptrdiff_t>(pos));
        kept += size;
        buffer_.clear();
    }
    bool stopping() override { return stopped; }
    void tick(const rescue_map&) override { ++ticks; }

    std::vector<std::uint8_t> source, copy;
    std::set<std::uint64_t> bad;  // sector numbers
    bool dead = false;
    double error_rate = 0;
    std::uint64_t stop_after = 0;  // reads
    bool stopped = false;
    std::uint64_t reads = 0, kept = 0, ticks = 0;
    std::set<std::pair<std::uint64_t, std::size_t>> announced;
    std::uint64_t expects = 0, announced_reads = 0;  // reads announced, and made after they were
    std::vector<unsigned> reads_of;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> log;  // the first reads: position, size
    std::vector<std::pair<std::uint64_t, std::uint64_t>> all_reads;  // every read: position, size

    // The reads that began in [from, to).
    std::uint64_t reads_in(std::uint64_t from, std::uint64_t to) const {
        return static_cast<std::uint64_t>(std::count_if(all_reads.begin(), all_reads.end(), [&](const auto& r) {
            return r.first >= from && r.first < to;
        }));
    }

private:
    std::vector<std::uint8_t> buffer_;
    std::mt19937 random_{11};
};

std::vector<map_block> blocks_of(const rescue_map& map, block_status status) {
    std::vector<map_block> list;
    for (const auto& b : map.blocks())
        if (b.status == status) list.push_back(b);
    return list;
}

// The source with the bad sectors zeroed: what a copy of it must hold.
std::vector<std::uint8_t> expected_copy(const memory_disk& d, const std::set<std::uint64_t>& bad) {
    auto want = d.source;
    for (auto s : bad) std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(s * sector), sector, 0);
    return want;
}

// Fixed bad sectors: the copy is the source elsewhere, the bad sectors stay
// zero, the map marks exactly them bad, and no sector is read more than
// three times (in a large read, in a cluster, on its own).
TEST(rescue, fixed_bad_sectors_are_marked_exactly) {
    struct case_t {
        const char* name;
        std::uint64_t sectors;
        std::set<std::uint64_t> bad;
    };
    const std::uint64_t big = (4 << 20) / sector, cluster = (64 << 10) / sector;
    const case_t cases[] = {
        {"none", 3 * big, {}},
        {"one in the middle", 3 * big, {big + 77}},
        {"the first sector", 3 * big, {0}},
        {"the last sector", 3 * big, {3 * big - 1}},
        {"a run of eight", 3 * big, {5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007}},
        {"scattered", 3 * big, {3, 900, 901, big - 1, big, 2 * big + cluster, 3 * big - 2}},
        {"on a cluster's edges", 2 * big, {cluster - 1, cluster, 3 * cluster}},
        {"a small disk", 5, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_disk d(c.sectors);
        d.bad = c.bad;
        rescue_map map(0, c.sectors * sector);
        ASSERT_TRUE(run_rescue(map, d, rescue_settings{}));
        EXPECT_EQ(d.copy, expected_copy(d, c.bad));
        std::set<std::uint64_t> marked;
        for (const auto& b : blocks_of(map, block_status::bad))
            for (std::uint64_t p = b.pos; p < b.end(); p += sector) marked.insert(p / sector);
        EXPECT_EQ(marked, c.bad);
        EXPECT_EQ(map.bytes(block_status::finished) + map.bytes(block_status::bad), map.size());
        EXPECT_EQ(map.current_status, '+');
        // A sector more than a cluster away from every bad sector is read
        // at most twice (in a large read and in a cluster); one nearer at
        // most once more in each halving of a failed read, up to the read
        // of it alone.
        for (std::uint64_t s = 0; s < c.sectors; ++s) {
            auto nearest = c.bad.lower_bound(s > cluster ? s - cluster : 0);
            const bool near = nearest != c.bad.end() && *nearest <= s + cluster;
            ASSERT_LE(d.reads_of[s], near ? 3u + 2 * 7 : 2u) << "sector " << s;
        }
    }
}

// Bad sectors scattered over a part of the disk (10% of its 4 KiB blocks,
// the same sectors failing every time) and a dead part: the map ends as if
// every sector of the failed clusters had been read on its own (each bad
// sector marked, everything else of the scattered part finished, the dead
// part left after give_up bad bytes in a row), but the good sectors
// between bad ones take a few reads each, not one read per sector. give_up
// is 32 KiB here, eight bad 4 KiB blocks: an area of the scattered part that
// holds several of them apart is still scraped to its end.
TEST(rescue, scattered_bad_sectors_are_found_in_few_reads) {
    constexpr std::uint64_t M = 1 << 20, block = 4096 / sector;
    const std::uint64_t sectors = 16 * M / sector;
    const std::uint64_t scattered_from = 4 * M / sector, scattered_to = 8 * M / sector;
    const std::uint64_t dead_from = 10 * M / sector, dead_to = 12 * M / sector;
    memory_disk d(sectors);
    std::set<std::uint64_t> scattered;
    std::mt19937 random(35);
    for (std::uint64_t b = scattered_from; b < scattered_to; b += block)
        if (random() % 10 == 0)
            for (std::uint64_t s = b; s < b + block; ++s) scattered.insert(s);
    d.bad = scattered;
    for (std::uint64_t s = dead_from; s < dead_to; ++s) d.bad.insert(s);
    rescue_map map(0, sectors * sector);
    rescue_settings settings;
    settings.give_up = 32768;
    ASSERT_TRUE(run_rescue(map, d, settings));

    EXPECT_EQ(d.copy, expected_copy(d, d.bad));
    // The dead part: its two edges trimmed, then give_up bytes of it
    // scraped.
    const std::uint64_t give_up = settings.give_up / sector;
    std::set<std::uint64_t> want_bad = scattered;
    for (std::uint64_t s = dead_from; s <= dead_from + give_up; ++s) want_bad.insert(s);
    want_bad.insert(dead_to - 1);
    std::set<std::uint64_t> marked;
    for (const auto& b : blocks_of(map, block_status::bad))
        for (std::uint64_t p = b.pos; p < b.end(); p += sector) marked.insert(p / sector);
    EXPECT_EQ(marked, want_bad);
    EXPECT_EQ(blocks_of(map, block_status::non_scraped),
              (std::vector<map_block>{{(dead_from + give_up + 1) * sector, (dead_to - 1 - dead_from - give_up - 1) * sector,
                                       block_status::non_scraped}}));
    EXPECT_EQ(map.bytes(block_status::finished) + map.bytes(block_status::bad) +
                  map.bytes(block_status::non_scraped),
              map.size());

    const std::uint64_t in_scattered = d.reads_in(scattered_from * sector, scattered_to * sector);
    // Sector by sector, the failed clusters of the scattered part took 7.8
    // reads per bad sector here.
    EXPECT_LE(in_scattered, 3 * scattered.size());
    // Most reads were announced before they were made, so that they could
    // travel together; few announced reads were not made.
    EXPECT_GE(d.announced_reads, d.reads * 8 / 10) << d.reads << " reads";
    EXPECT_LE(d.expects - d.announced_reads, d.reads * 4 / 10) << d.expects << " announced";
}

// A dead disk: nothing is finished, nothing is left non-tried, and the
// number of reads stays near one per cluster, however large the disk.
TEST(rescue, a_dead_disk_ends_after_a_bounded_number_of_reads) {
    for (std::uint64_t mib : {8u, 64u}) {
        SCOPED_TRACE(mib);
        const std::uint64_t sectors = mib * 2048;
        memory_disk d(sectors);
        d.dead = true;
        rescue_map map(0, sectors * sector);
        ASSERT_TRUE(run_rescue(map, d, rescue_settings{}));
        EXPECT_EQ(map.bytes(block_status::finished), 0u);
        EXPECT_EQ(map.bytes(block_status::non_tried), 0u);
        EXPECT_GT(map.bytes(block_status::bad), 0u);
        const std::uint64_t clusters = sectors * sector / (64 << 10);
        const std::uint64_t give_up = (1 << 20) / sector;
        EXPECT_LE(d.reads, 2 * clusters + give_up + 64) << "reads on a dead disk";
        EXPECT_EQ(d.kept, 0u);
        // The sweep over the clusters and the bad sectors one after the
        // other were announced before they were read.
        EXPECT_GE(d.announced_reads, d.reads * 9 / 10) << d.reads << " reads";
    }
}

// The first pass: a failed large read is read again in clusters, and after
// each failed cluster the pass skips ahead by a step that doubles (up to 1%
// of the disk) and starts again at 64 KiB once a read succeeds.
TEST(rescue, the_first_pass_skips_ahead_by_a_growing_step) {
    constexpr std::uint64_t K = 1024, M = 1024 * K, cluster = 64 * K;
    memory_disk d(64 * M / sector);
    for (std::uint64_t s = 0; s < 2 * M / sector; ++s) d.bad.insert(s);          // [0, 2M) bad
    for (std::uint64_t s = 0; s < 64 * K / sector; ++s) d.bad.insert(s + 4 * M / sector);  // [4M, 4M + 64K) bad
    rescue_map map(0, 64 * M);
    ASSERT_TRUE(run_rescue(map, d, rescue_settings{}));
    const std::uint64_t max_skip = 671232;  // 1% of 64 MiB, in whole sectors
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want{
        {0, 4 * M},                                             // large read, fails
        {0, cluster},                                           // its first cluster fails: skip 64K
        {2 * cluster, cluster},                                 // skip 128K
        {5 * cluster, cluster},                                 // skip 256K
        {10 * cluster, cluster},                                // skip 512K
        {19 * cluster, cluster},                                // skip 1% of the disk
        {20 * cluster + max_skip, cluster},                     // fails, skip 1%
        {21 * cluster + 2 * max_skip, cluster},                 // 2.66 MiB: good at last
        {21 * cluster + 2 * max_skip + cluster, cluster},       // good
    };
    ASSERT_GE(d.log.size(), want.size());
    EXPECT_EQ(std::vector(d.log.begin(), d.log.begin() + want.size()), want);
    // Reads go on in clusters to the end of the failed large read; the
    // cluster that meets the error at 4 MiB skips 64 KiB again.
    auto hit = std::find_if(d.log.begin() + want.size(), d.log.end(),
                            [&](const auto& r) { return r.first <= 4 * M && 4 * M < r.first + r.second; });
    ASSERT_LT(hit + 1, d.log.end());
    EXPECT_EQ(hit->second, cluster);
    EXPECT_EQ((hit + 1)->first, hit->first + cluster + cluster);
    EXPECT_EQ(d.copy, expected_copy(d, d.bad));
}

// Transient errors: running again over the same map (bad sectors retried)
// reaches a complete copy within a few runs, each run reading only what is
// not finished.
TEST(rescue, transient_errors_heal_over_a_few_runs) {
    const std::uint64_t sectors = 4096;
    memory_disk d(sectors);
    d.error_rate = 0.2;
    rescue_map map(0, sectors * sector);
    rescue_settings s;
    int runs = 0;
    while (!map.finished() && runs < 12) {
        const auto finished = blocks_of(map, block_status::finished);
        s.retries = map.bytes(block_status::bad) ? 1 : 0;
        std::fill(d.reads_of.begin(), d.reads_of.end(), 0);
        ASSERT_TRUE(run_rescue(map, d, s));
        for (const auto& b : finished)
            for (std::uint64_t p = b.pos; p < b.end(); p += sector) ASSERT_EQ(d.reads_of[p / sector], 0u) << p;
        ++runs;
    }
    EXPECT_TRUE(map.finished());
    EXPECT_GT(runs, 1);
    EXPECT_EQ(d.copy, d.source);
}

// Stopped after some reads, the map says what was kept; a new run from that
// map completes the copy without reading the finished part again.
TEST(rescue, an_interrupted_run_resumes_from_its_map) {
    const std::uint64_t sectors = 6 * 8192;
    const std::set<std::uint64_t> bad{100, 9000, 9001, 30000};
    // The reads of the whole run, so that the stops below fall inside it:
    // in the copying passes, in trimming, in scraping, at the last read.
    memory_disk whole(sectors);
    whole.bad = bad;
    rescue_map whole_map(0, sectors * sector);
    ASSERT_TRUE(run_rescue(whole_map, whole, rescue_settings{}));
    ASSERT_GT(whole.reads, 40u);
    for (std::uint64_t stop : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5}, std::uint64_t{40},
                               whole.reads * 3 / 4, whole.reads - 1}) {
        SCOPED_TRACE(stop);
        memory_disk d(sectors);
        d.bad = bad;
        d.stop_after = stop;
        rescue_map map(0, sectors * sector);
        ASSERT_FALSE(run_rescue(map, d, rescue_settings{}));
        EXPECT_NE(map.current_status, '+');
        // Every finished byte is in the copy already.
        for (const auto& b : blocks_of(map, block_status::finished))
            ASSERT_TRUE(std::equal(d.copy.begin() + static_cast<std::ptrdiff_t>(b.pos),
                                   d.copy.begin() + static_cast<std::ptrdiff_t>(b.end()),
                                   d.source.begin() + static_cast<std::ptrdiff_t>(b.pos)));
        const auto finished = blocks_of(map, block_status::finished);
        d.stopped = false;
        d.stop_after = 0;
        std::fill(d.reads_of.begin(), d.reads_of.end(), 0);
        ASSERT_TRUE(run_rescue(map, d, rescue_settings{}));
        EXPECT_EQ(d.copy, expected_copy(d, d.bad));
        for (const auto& b : finished)
            for (std::uint64_t p = b.pos; p < b.end(); p += sector) ASSERT_EQ(d.reads_of[p / sector], 0u) << p;
    }
}

// Retry passes read the bad sectors again: one that has healed becomes
// finished, one that has not stays bad.
TEST(rescue, retry_passes_read_the_bad_sectors_again) {
    memory_disk d(4096);
    d.bad = {10, 11, 2000};
    rescue_map map(0, 4096 * sector);
    ASSERT_TRUE(run_rescue(map, d, rescue_settings{}));
    EXPECT_EQ(map.bytes(block_status::bad), 3 * sector);
    d.bad = {11};
    rescue_settings s;
    s.retries = 2;
    ASSERT_TRUE(run_rescue(map, d, s));
    EXPECT_EQ(blocks_of(map, block_status::bad), (std::vector<map_block>{{11 * sector, sector, block_status::bad}}));
    EXPECT_EQ(d.copy, expected_copy(d, {11}));
    EXPECT_EQ(map.current_status, '+');
}

}  // namespace
}  // namespace host
