// A drive that cannot be opened: it keeps its number wherever it stands in
// the drive list, names its file with the system's reason in the list, the
// JSON and the commands' errors, and the plug-in's log lines about it are
// one warning unless every line is asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support.h"

namespace hosttest {
namespace {

constexpr const char* name_lookup_line = "Exception in plugins/comp/win32/setupapi_wrap(96): invalid handle";

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& head) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
}

std::size_t count_holding(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

// Each case is the drive list; "" stands for the entry that cannot be opened.
struct listed_case {
    const char* what;
    std::vector<const char*> entries;
};

TEST(unreadable_drive, keeps_its_number_and_says_why_wherever_it_stands) {
    const listed_case cases[] = {
        {"first", {"", "mbr.img", "gpt.img"}},
        {"between", {"mbr.img", "", "gpt.img"}},
        {"last", {"mbr.img", "gpt.img", ""}},
        {"the last two", {"mbr.img", "", ""}},
    };
    temp_dir dir;
    const std::string missing = (dir / "gone.img").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_options o;
        std::string list;
        for (const char* e : c.entries) list += (list.empty() ? "" : ":") + (*e ? (samples() / e).string() : missing);
        o.env["KALO_DRIVES"] = list;
        auto r = run({kalo(), "list", "--json"}, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        json doc = parse(r);
        ASSERT_EQ(doc["drives"].size(), c.entries.size()) << r.out;
        auto text = run({kalo(), "list"}, o);
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            SCOPED_TRACE(i);
            const json& d = doc["drives"][i];
            EXPECT_EQ(d["index"], i);
            if (*c.entries[i]) {
                EXPECT_EQ(d["name"], c.entries[i]);
                EXPECT_EQ(d["readable"], true);
                EXPECT_TRUE(d["reason"].is_null()) << d;
                continue;
            }
            EXPECT_EQ(d["readable"], false);
            EXPECT_EQ(d["reason"]["code"], "not_found") << d;
            EXPECT_EQ(d["reason"]["file"], missing);
            EXPECT_EQ(d["reason"]["system_error"], 2);
            EXPECT_EQ(d["reason"]["text"], missing + ": not found");
            // Its row in the table: the number, "unreadable" and the reason.
            std::size_t rows = 0;
            std::istringstream table(text.out);
            for (std::string line; std::getline(table, line);)
                if (line.rfind("  " + std::to_string(i) + " ", 0) == 0) {
                    ++rows;
                    EXPECT_NE(line.find("unreadable"), std::string::npos) << line;
                    EXPECT_NE(line.find(missing + ": not found"), std::string::npos) << line;
                }
            EXPECT_EQ(rows, 1u) << text.out;
            const std::string why = "drive " + std::to_string(i) + " cannot be read: " + missing + ": not found";
            expect_error(run({kalo(), "layout", std::to_string(i)}, o), 1, why);
            expect_error(run({kalo(), "read", std::to_string(i), "--json"}, o), 1, why, true);
        }
    }
}

// The command line that runs kalo where a file of mode 000 cannot be read:
// as root only without the capabilities that pass over file modes. Empty
// when that cannot be had here.
std::vector<std::string> without_file_rights(std::vector<std::string> argv) {
    if (::geteuid() != 0) return argv;
    const std::string setpriv = find_program("setpriv");
    if (setpriv.empty()) return {};
    std::vector<std::string> full{setpriv, "--inh-caps=-dac_override,-dac_read_search",
                                  "--bounding-set=-dac_override,-dac_read_search", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

TEST(unreadable_drive, an_image_the_user_may_not_read_says_permission_denied_and_the_log_is_one_warning) {
    temp_dir dir;
    const std::string locked = dir.write("locked.img", std::vector<std::uint8_t>(1 << 20, 0x5A)).string();
    const std::string locked2 = dir.write("locked2.img", std::vector<std::uint8_t>(1 << 20, 0xA5)).string();
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(::chmod(locked2.c_str(), 0), 0);
    const std::string mbr = (samples() / "mbr.img").string();
    if (without_file_rights({"x"}).empty()) GTEST_SKIP() << "root without setpriv: every file can be read";
    // Each drive of the list: the sample, or one of the images nobody may read.
    const struct {
        const char* what;
        std::vector<std::string> disks;
    } cases[] = {{"first", {locked, mbr}}, {"last", {mbr, locked}}, {"two of them", {locked, mbr, locked2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto kalo_with = [&](std::vector<std::string> args) {
            std::vector<std::string> argv{kalo()};
            for (const auto& d : c.disks) argv.insert(argv.end(), {"--disk", d});
            argv.insert(argv.end(), args.begin(), args.end());
            return run(without_file_rights(argv), no_machine_disks());
        };
        auto r = kalo_with({"list", "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        json doc = parse(r);
        ASSERT_EQ(doc["drives"].size(), c.disks.size()) << r.out;
        std::size_t locked_count = 0;
        std::string n;  // the number of a locked drive
        for (std::size_t i = 0; i < c.disks.size(); ++i) {
            const json& d = doc["drives"][i];
            if (c.disks[i] == mbr) {
                EXPECT_EQ(d["name"], "mbr.img");
                continue;
            }
            ++locked_count;
            n = std::to_string(i);
            EXPECT_EQ(d["readable"], false);
            EXPECT_EQ(d["reason"]["code"], "permission_denied") << d;
            EXPECT_EQ(d["reason"]["system_error"], 5);
            EXPECT_EQ(d["reason"]["file"], c.disks[i]);
        }

        // By default: no exception text, one warning that says what happened.
        const auto quiet = r.err_lines();
        EXPECT_EQ(count_holding(quiet, "Exception in"), 0u) << r.err;
        EXPECT_EQ(count_starting(quiet, "kalo: warning: the plug-in could not open a drive"), 1u) << r.err;
        EXPECT_EQ(count_holding(quiet, "--verbose"), 1u) << r.err;
        ASSERT_EQ(doc["warnings"].size(), 1u) << r.out;

        // --verbose: each of the plug-in's lines, and no summary of them.
        auto loud = kalo_with({"--verbose", "list"});
        const auto lines = loud.err_lines();
        const std::size_t logged = count_starting(lines, std::string("kalo: plug-in: ") + name_lookup_line);
        EXPECT_GE(logged, locked_count) << loud.err;
        EXPECT_EQ(logged, lines.size()) << loud.err;

        // --log FILE: the same lines as they are, and the warning names the file.
        const std::string log = (dir / ("plug-in-" + std::to_string(c.disks.size()) + n + ".log")).string();
        auto to_file = kalo_with({"--log", log, "list"});
        EXPECT_EQ(to_file.out, loud.out);
        ASSERT_EQ(to_file.err_lines().size(), 1u) << to_file.err;
        EXPECT_NE(to_file.err.find(log), std::string::npos) << to_file.err;
        std::ifstream in(log);
        std::vector<std::string> kept;
        for (std::string line; std::getline(in, line);) kept.push_back(line);
        EXPECT_EQ(kept, std::vector<std::string>(logged, name_lookup_line));

        expect_error(kalo_with({"read", n}), 1,
                     "drive " + n + " cannot be read: " + c.disks[std::stoul(n)] + ": permission denied");
    }
}

// A block device: a node of a loop device of its own, of mode 000, so that
// only the kernel's check of the node's rights refuses the open.
TEST(unreadable_drive, a_block_device_the_user_may_not_open_says_permission_denied) {
    if (::geteuid() != 0) GTEST_SKIP() << "losetup and mknod need root";
    const std::string losetup = find_program("losetup");
    if (losetup.empty() || without_file_rights({"x"}).empty()) GTEST_SKIP() << "no losetup or setpriv";
    struct attached {
        std::string device;
        ~attached() {
            if (!device.empty()) run({find_program("losetup"), "-d", device});
        }
    } loop;
    auto a = run({losetup, "-r", "-f", "--show", (samples() / "mbr.img").string()});
    if (a.exit_code != 0) GTEST_SKIP() << "losetup failed: " << a.err;
    loop.device = a.out.substr(0, a.out.find('\n'));
    struct stat st {};
    ASSERT_EQ(::stat(loop.device.c_str(), &st), 0);
    temp_dir dir;
    const std::string node = (dir / "locked-disk").string();
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK, st.st_rdev), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(node.c_str(), 0), 0);
    run_options o;
    o.env["KALO_DRIVES"] = node + ":" + (samples() / "gpt.img").string();

    // With every right the node opens: the refusal below is the mode's.
    json doc = parse(run({kalo(), "list", "--json"}, o));
    ASSERT_EQ(doc["drives"].size(), 2u);
    EXPECT_EQ(doc["drives"][0]["readable"], true);

    doc = parse(run(without_file_rights({kalo(), "list", "--json"}), o));
    ASSERT_EQ(doc["drives"].size(), 2u);
    EXPECT_EQ(doc["drives"][0]["readable"], false);
    EXPECT_EQ(doc["drives"][0]["reason"]["code"], "permission_denied") << doc;
    EXPECT_EQ(doc["drives"][0]["reason"]["file"], node);
    EXPECT_EQ(doc["drives"][1]["name"], "gpt.img");
    expect_error(run(without_file_rights({kalo(), "layout", "0"}), o), 1,
                 "drive 0 cannot be read: " + node + ": permission denied");
}

}  // namespace
}  // namespace hosttest
