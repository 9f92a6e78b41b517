// Remote drives read over several connections: every connection beyond the
// first must describe the export the first one saw. A server (nbdkit's sh
// plugin) whose later connections announce another size, other block sizes
// or other flags, and serve other bytes, is copied with the first
// connection's export only, byte for byte, with one warning line.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <set>

#include "support.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t image_bytes = 4 << 20;

// A connection is "first" when it made the folder first.marker; the others
// are named by the process that opened them. Every read logs its
// connection. Connections other than the first report OTHER_SIZE, OTHER_BLOCKS
// and OTHER_ROTATIONAL, and read as 'X' bytes when OTHER_BYTES.
std::string plugin_script(const fs::path& dir, const fs::path& image, std::uint64_t other_size,
                          const std::string& other_blocks, bool other_rotational, bool other_bytes) {
    const std::string d = dir.string();
    std::string s = "#!/bin/sh\n"
                    "m=$1; h=$2\n"
                    "case \"$m\" in\n"
                    "open) if mkdir '" + d + "/first.marker' 2>/dev/null; then echo first; else echo other$$; fi ;;\n"
                    "get_size) if [ \"$h\" = first ]; then echo " + std::to_string(image_bytes) + "; else echo " +
                    std::to_string(other_size) + "; fi ;;\n"
                    "block_size) if [ \"$h\" = first ]; then printf '512\\n4096\\n33554432\\n'; else printf '" +
                    other_blocks + "'; fi ;;\n"
                    "is_rotational) [ \"$h\" = first ] && exit 3; " + (other_rotational ? "exit 0" : "exit 3") + " ;;\n"
                    "can_multi_conn) exit 0 ;;\n"
                    "thread_model) echo parallel ;;\n"
                    "pread) echo \"$h\" >> '" + d + "/reads.log'\n"
                    "  if [ \"$h\" = first ] || " + (other_bytes ? "false" : "true") + "; then dd if='" + image.string() +
                    "' iflag=skip_bytes,count_bytes skip=$4 count=$3 status=none\n"
                    "  else head -c $3 /dev/zero | tr '\\0' X; fi ;;\n"
                    "*) exit 2 ;;\n"
                    "esac\n";
    return s;
}

class remote_connections_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
        image_.resize(image_bytes);
        std::mt19937 random(31);
        for (auto& b : image_) b = static_cast<std::uint8_t>(random());
        std::ofstream(dir_ / "image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
    }

    std::vector<std::uint8_t> image_;
    temp_dir dir_;
};

TEST_F(remote_connections_test, connections_that_describe_another_export_are_dropped_with_a_warning) {
    struct export_case {
        const char* what;
        std::uint64_t other_size;
        const char* other_blocks;
        bool other_rotational;
        const char* difference;  // in the warning; null when every connection agrees
    };
    const export_case cases[] = {
        {"the same export", image_bytes, "512\\n4096\\n33554432\\n", false, nullptr},
        {"another size", image_bytes + 512, "512\\n4096\\n33554432\\n", false, "size 4194816 instead of 4194304"},
        {"a smaller size", image_bytes - 4096, "512\\n4096\\n33554432\\n", false, "size 4190208 instead of 4194304"},
        {"other block sizes", image_bytes, "512\\n65536\\n33554432\\n", false, "block sizes 512/65536/33554432"},
        {"other flags", image_bytes, "512\\n4096\\n33554432\\n", true, "flags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path work = dir_ / "work";
        fs::remove_all(work);
        fs::create_directories(work);
        const fs::path script = work / "export.sh";
        std::ofstream(script) << plugin_script(work, dir_ / "image.bin", c.other_size, c.other_blocks,
                                               c.other_rotational, c.difference != nullptr);
        fs::permissions(script, fs::perms::owner_all);
        auto srv = kalo_test::start_nbdkit(work / "export.sock", {"sh", script.string()});
        const fs::path copy = work / "copy.img";
        auto r = run({kalo(), "--connections", "4", "--remote", srv->uri(), "image", "0", copy.string(),
                      "--no-progress"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto copied = read_file(copy);
        EXPECT_EQ(copied.size(), image_.size());
        EXPECT_TRUE(copied == image_);
        srv.reset();

        std::set<std::string> readers;
        std::ifstream log(work / "reads.log");
        for (std::string line; std::getline(log, line);) readers.insert(line);
        std::vector<std::string> warnings;
        for (const auto& line : r.err_lines())
            if (line.rfind("kalo: warning: ", 0) == 0) warnings.push_back(line);
        if (!c.difference) {
            EXPECT_EQ(readers.size(), 4u);
            EXPECT_TRUE(warnings.empty()) << r.err;
            continue;
        }
        EXPECT_EQ(readers, std::set<std::string>{"first"});
        ASSERT_EQ(warnings.size(), 1u) << r.err;
        EXPECT_NE(warnings[0].find("3 of the 4 connections"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(c.difference), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("export.sock"), std::string::npos) << warnings[0];
    }
}

}  // namespace
}  // namespace hosttest
