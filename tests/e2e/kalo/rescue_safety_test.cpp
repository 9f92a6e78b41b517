// What a rescue and its neighbours must never do, tried as a hostile user
// would: take the mapfile for the image under another name, write a picture
// over a file in use, resume into a FILE that no longer holds what its map
// says, copy for seconds before finding out that the map cannot be saved,
// leave a killed run that the same command cannot resume, leave a killed
// copy's temporary file for ever, or call a copy of zeros a success.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

#include "support.h"

namespace hosttest {
namespace {

using kalo_test::shell;
using kalo_test::shell_quote;

class rescue_safety_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(11);
        source_.resize(disk_bytes);
        for (auto& b : source_) b = static_cast<std::uint8_t>(random());
        disk_ = dir_.write("disk.img", source_);
    }

    // kalo with the random disk as drive 0, in the output folder.
    result kalo_on_disk(std::vector<std::string> args) {
        std::vector<std::string> argv{kalo(), "--disk", disk_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, no_machine_disks());
    }

    result rescue(const fs::path& file, const fs::path& map, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"image", "0", file.string(), "--map", map.string(), "--no-progress"};
        args.insert(args.end(), more.begin(), more.end());
        return kalo_on_disk(args);
    }

    std::unique_ptr<server> slow_nbdkit(const std::string& name) {
        // Requests of at most 256 KiB, each answered after half a second, one
        // at a time: a copy of the disk takes seconds.
        return kalo_test::start_nbdkit(dir_ / (name + ".sock"),
                                       {"-t", "1", "--filter=blocksize-policy", "--filter=delay", "file", disk_.string(),
                                        "blocksize-maximum=262144", "delay-read=500ms"},
                                       server::errors::hidden);
    }

    static constexpr std::uint64_t disk_bytes = 2 << 20;
    temp_dir dir_;
    std::vector<std::uint8_t> source_;
    fs::path disk_;
    temp_dir out_;
};

// FILE and MAPFILE are refused as one file however they are named, whether
// or not they exist yet, and nothing is written.
TEST_F(rescue_safety_test, file_and_mapfile_are_never_one_file) {
    const fs::path here = out_.path();
    struct naming {
        const char* what;
        std::function<void()> make;  // what exists before the run
        fs::path file, map;
    };
    const std::vector<naming> cases{
        {"the same new name", [] {}, here / "same", here / "same"},
        {"x and ./x, both new", [] {}, here / "x", here / "." / "x"},
        {"a folder's .. on the way", [&] { fs::create_directory(here / "sub"); }, here / "y", here / "sub" / ".." / "y"},
        {"a link to a file not made yet", [&] { fs::create_symlink(here / "target", here / "link"); }, here / "target",
         here / "link"},
        {"a link and its existing target",
         [&] {
             std::ofstream(here / "image") << "old";
             fs::create_symlink(here / "image", here / "alias");
         },
         here / "image", here / "alias"},
        {"two hard links of one file",
         [&] {
             std::ofstream(here / "first") << "old";
             fs::create_hard_link(here / "first", here / "second");
         },
         here / "first", here / "second"},
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(here)) fs::remove_all(entry.path());
        c.make();
        const std::set<std::string> before = files_in(here);
        auto r = rescue(c.file, c.map, {"--force"});
        expect_error(r, 2, "FILE and MAPFILE are the same file");
        EXPECT_EQ(files_in(here), before) << c.what;
        if (fs::exists(c.file)) {
            EXPECT_EQ(read_file(c.file), bytes_of("old")) << c.what;
        }
    }
}

// The image file a local drive is read from is never FILE or MAPFILE, by
// any of its names, with or without --force.
TEST_F(rescue_safety_test, the_drives_own_image_is_never_written) {
    const fs::path link = out_ / "link.img";
    fs::create_symlink(disk_, link);
    const std::vector<std::vector<std::string>> cases{
        {"image", "0", disk_.string(), "--force", "--no-progress"},
        {"image", "0", link.string(), "--force", "--no-progress"},
        {"image", "0", disk_.string(), "--map", (out_ / "m.map").string(), "--force", "--offset", "1M"},
        {"image", "0", (out_ / "copy.img").string(), "--map", disk_.string(), "--no-progress"},
        {"image", "0", (out_ / "copy.img").string(), "--force", "--map", link.string()},
    };
    for (const auto& args : cases) {
        auto r = kalo_on_disk(args);
        EXPECT_EQ(r.exit_code, 2) << args[2] << " " << r.err;
        EXPECT_NE(r.err.find("is the file drive 0 is read from"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(disk_), source_);
    }
    EXPECT_EQ(files_in(out_.path()), (std::set<std::string>{"link.img"}));
}

// kalo map --svg OUT: an existing OUT only with --force, and then replaced
// by a new file (a link is replaced, not written through); the mapfile
// itself never.
TEST_F(rescue_safety_test, the_map_picture_never_overwrites_a_file_in_use) {
    const fs::path image = out_ / "copy.img", map = out_ / "copy.map";
    ASSERT_EQ(rescue(image, map).exit_code, 0);
    const auto map_bytes = read_file(map);
    const auto image_bytes = read_file(image);
    fs::create_symlink(map, out_ / "map-link");
    fs::create_symlink(image, out_ / "image-link");

    for (const fs::path& out : {map, out_ / "map-link", out_ / "." / "copy.map"})
        for (bool force : {false, true}) {
            std::vector<std::string> args{kalo(), "map", map.string(), "--svg", out.string()};
            if (force) args.push_back("--force");
            expect_error(run(args), 2, "that is the mapfile itself");
        }
    EXPECT_EQ(read_file(map), map_bytes);

    expect_error(run({kalo(), "map", map.string(), "--svg", image.string()}), 1, "already exists");
    expect_error(run({kalo(), "map", map.string(), "--svg", (out_ / "image-link").string()}), 1, "already exists");
    EXPECT_EQ(read_file(image), image_bytes);

    auto forced = run({kalo(), "map", map.string(), "--svg", (out_ / "image-link").string(), "--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(read_file(image), image_bytes);
    EXPECT_FALSE(fs::is_symlink(out_ / "image-link"));
    const auto svg = read_file(out_ / "image-link");
    EXPECT_EQ(std::string(svg.begin(), svg.begin() + 5), "<?xml");
    // Nothing of the way there is left behind.
    EXPECT_EQ(files_in(out_.path()), (std::set<std::string>{"copy.img", "copy.map", "map-link", "image-link"}));
}

// A FILE cut short since: the bytes past its end are read again, with one
// warning line, and the hash is the drive's.
TEST_F(rescue_safety_test, a_file_cut_short_is_filled_in_again) {
    const fs::path image = out_ / "copy.img", map = out_ / "copy.map";
    ASSERT_EQ(rescue(image, map).exit_code, 0);
    fs::resize_file(image, disk_bytes / 2 + 1000);
    auto r = rescue(image, map, {"--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("read again"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(image), source_);
    EXPECT_EQ(parse(r)["sha256"], sha256_hex(source_));
    EXPECT_EQ(parse(r)["warnings"].size(), 1u);
}

// A FILE that is another file now (as long, other bytes): refused, the
// file and the map as they were.
TEST_F(rescue_safety_test, a_file_replaced_by_another_is_refused) {
    const fs::path image = out_ / "copy.img", map = out_ / "copy.map";
    ASSERT_EQ(rescue(image, map).exit_code, 0);
    for (std::uint64_t changed : {std::uint64_t{0}, disk_bytes / 3, disk_bytes - 512}) {
        auto other = source_;
        other[changed] ^= 0xFF;
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), other.size());
        const auto map_bytes = read_file(map);
        auto r = rescue(image, map);
        expect_error(r, 1, "does not hold what");
        EXPECT_EQ(read_file(image), other) << changed;
        EXPECT_EQ(read_file(map), map_bytes);
    }
}

// A mapfile that cannot be written is found out before FILE is made or a
// byte read; once it can be, the same command runs.
TEST_F(rescue_safety_test, a_mapfile_that_cannot_be_written_stops_the_rescue_before_it_starts) {
    const fs::path image = out_ / "copy.img";
    std::ofstream(out_ / "a-file") << "x";
    for (const fs::path& map : {out_ / "no-such-folder" / "copy.map", out_ / "a-file" / "copy.map"}) {
        auto r = rescue(image, map);
        expect_error(r, 1, "cannot create a file beside");
        EXPECT_FALSE(fs::exists(image)) << map;
    }
    fs::create_directory(out_ / "no-such-folder");
    auto r = rescue(image, out_ / "no-such-folder" / "copy.map");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(image), source_);
}

// A rescue killed as soon as FILE exists: the same command resumes it.
TEST_F(rescue_safety_test, a_rescue_killed_at_its_start_is_resumed_by_the_same_command) {
    if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    auto slow = slow_nbdkit("slow");
    const fs::path image = out_ / "copy.img", map = out_ / "copy.map";
    const std::vector<std::string> command{kalo(), "--remote", slow->uri(), "image", "0", image.string(),
                                           "--map", map.string(), "--no-progress"};
    {
        // Started like a server that is ready once FILE exists, then killed.
        server killed(command, image, server::errors::hidden);
        killed.kill_now();
    }
    ASSERT_TRUE(fs::exists(map));
    auto r = run(command);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(image), source_);
}

// The temporary file of a killed plain copy goes at the next copy to the
// same target; one whose copy still runs stays.
TEST_F(rescue_safety_test, a_killed_copy_leaves_no_temporary_file_for_good) {
    if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    auto slow = slow_nbdkit("slow");
    const fs::path image = out_ / "copy.img";
    auto partial = [&] {
        std::set<std::string> found;
        for (const auto& name : files_in(out_.path()))
            if (name.rfind(".copy.img.kalo-", 0) == 0) found.insert(name);
        return found;
    };
    const std::string start = shell_quote(kalo()) + " --remote " + shell_quote(slow->uri()) + " image 0 " +
                              shell_quote(image.string()) + " --no-progress >/dev/null 2>&1 & pid=$!; ";
    // Waits until a temporary file of copy.img other than `but` is there.
    auto wait_for_part = [&](const std::string& but) {
        return "for i in $(seq 400); do ls -a " + shell_quote(out_.path().string()) +
               " | grep '^\\.copy\\.img\\.kalo-' | grep -qvxF " + shell_quote(but.empty() ? "-" : but) +
               " && break; sleep 0.05; done; ";
    };
    ASSERT_EQ(shell(start + wait_for_part("") + "kill -9 $pid; wait $pid; true"), 0);
    const auto left = partial();
    ASSERT_EQ(left.size(), 1u);

    // The next copy to the same target takes the killed one's file away and
    // makes its own; a copy meanwhile leaves that one, as its copy runs.
    ASSERT_EQ(shell(start + wait_for_part(*left.begin()) + "echo $pid > " + shell_quote((dir_ / "pid").string())), 0);
    const auto running = partial();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running.count(*left.begin()), 0u) << "the killed copy's file is still there";
    auto r = kalo_on_disk({"image", "0", image.string(), "--no-progress"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(image), source_);
    EXPECT_EQ(partial(), running) << "the running copy's file";
    shell("kill -9 $(cat " + shell_quote((dir_ / "pid").string()) + ")");
}

// kalo image --force onto a symbolic link writes the file it leads to, as
// cp and dd do, and leaves the link; a link that leads nowhere is refused.
TEST_F(rescue_safety_test, a_forced_image_onto_a_link_replaces_the_file_it_leads_to) {
    const fs::path real = out_ / "real.img", link = out_ / "link.img", dangling = out_ / "dangling.img";
    std::ofstream(real) << "old";
    fs::create_symlink(real, link);
    fs::create_symlink(out_ / "nowhere.img", dangling);
    expect_error(kalo_on_disk({"image", "0", link.string(), "--no-progress"}), 1, "already exists");
    auto r = kalo_on_disk({"image", "0", link.string(), "--no-progress", "--force"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), source_);
    expect_error(kalo_on_disk({"image", "0", dangling.string(), "--no-progress", "--force"}), 2, "leads nowhere");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(out_ / "nowhere.img"));
    EXPECT_EQ(files_in(out_.path()), (std::set<std::string>{"real.img", "link.img", "dangling.img"}));
}

// --skip-errors says in its first line what was read and what is zeros.
TEST_F(rescue_safety_test, a_copy_past_errors_says_what_was_read_and_what_is_zeros) {
    if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    const fs::path bad_map = dir_ / "bad.map";
    std::ofstream(bad_map) << "0 + 1\n0 0x100000 +\n0x100000 0x1000 -\n0x101000 0xFF000 +\n";
    auto srv = kalo_test::start_nbdkit(dir_ / "bad.sock",
                                       {"--filter=ddrescue", "file", disk_.string(), "ddrescue-mapfile=" + bad_map.string()},
                                       server::errors::hidden);
    auto r = run({kalo(), "--remote", srv->uri(), "image", "0", (out_ / "copy.img").string(), "--skip-errors"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(first.find("2093056 bytes read, 4096 bytes unreadable and filled with zeros"), std::string::npos)
        << first;
}

}  // namespace
}  // namespace hosttest
