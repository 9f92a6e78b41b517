// End-to-end tests of the kalo command: the built binary, the built plug-in
// and the sample disks of the build, against the image files themselves,
// libblkid's reading of their tables, and real NBD servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <libintl.h>
#include <locale>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "blkid_oracle.h"
#include "support.h"

extern "C" int _nl_msg_cat_cntr;

namespace hosttest {
namespace {

using json = nlohmann::json;

struct sample {
    const char* file;
    std::uint32_t sector;
};
const sample sample_disks[] = {{"mbr.img", 512}, {"gpt.img", 512}, {"gpt4k.img", 4096}};

std::string spec(const sample& s) {
    std::string path = (samples() / s.file).string();
    return s.sector == 512 ? path : path + "@" + std::to_string(s.sector);
}

// kalo serving the three samples as drives 0, 1 and 2, and nothing else.
std::vector<std::string> local(std::vector<std::string> args) {
    std::vector<std::string> argv{kalo()};
    for (const auto& s : sample_disks) {
        argv.push_back("--disk");
        argv.push_back(spec(s));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

run_options no_machine_disks() {
    run_options o;
    o.env["KALO_DRIVES"] = "";
    return o;
}

result kalo_local(std::vector<std::string> args) { return run(local(std::move(args)), no_machine_disks()); }

json parse(const result& r) {
    try {
        return json::parse(r.out);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "not JSON (" << e.what() << "): " << r.out;
        return json();
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& data, std::uint64_t offset, std::uint64_t length) {
    return std::vector<std::uint8_t>(data.begin() + offset, data.begin() + offset + length);
}

std::string hex(const std::vector<std::uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A successful run says nothing on stderr: no plug-in log, no COM objects
// left over.
void expect_clean(const result& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// An error: one line on stderr starting "kalo: " besides what the plug-in
// logs, and nothing on stdout (with --json: the error as JSON).
void expect_error(const result& r, int code, const std::string& part, bool json_out = false) {
    EXPECT_EQ(r.exit_code, code) << r.err;
    std::vector<std::string> lines;
    for (const auto& line : r.err_lines())
        if (line.rfind("kalo: plug-in: ", 0) != 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("kalo: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
    if (!json_out) {
        EXPECT_EQ(r.out, "");
        return;
    }
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_EQ(doc["exit_code"], code) << r.out;
    EXPECT_EQ("kalo: " + doc["error"].get<std::string>(), lines[0]);
}

// ------------------------------------------------------------ libblkid

// libblkid's table of the image, read with this sector size.
kalo_test::oracle_table blkid_read(const fs::path& image, std::uint32_t sector) {
    std::optional<kalo_test::oracle_table> table = kalo_test::probe_partitions(image, sector);
    if (!table) {
        ADD_FAILURE() << "blkid cannot open " << image;
        return {};
    }
    return *table;
}

// kalo's layout against libblkid: style, disk id, and every partition by
// start, length, type and (GPT) name, GUID and attributes. MBR layouts list
// the links of the logical drives' chain too; libblkid does not.
void expect_layout_matches(const json& layout, const kalo_test::oracle_table& b) {
    ASSERT_TRUE(layout.is_object());
    if (b.type == "dos") {
        EXPECT_EQ(layout["style"], "mbr");
        EXPECT_EQ(lower(layout["signature"].get<std::string>()), "0x" + b.id);
    } else {
        ASSERT_EQ(b.type, "gpt");
        EXPECT_EQ(layout["style"], "gpt");
        EXPECT_EQ(lower(layout["disk_id"].get<std::string>()), lower(b.id));
    }
    std::vector<json> ours;
    for (const auto& p : layout["partitions"])
        if (!p.value("container", false) || p["slot"].get<int>() < 4) ours.push_back(p);
    ASSERT_EQ(ours.size(), b.partitions.size()) << layout.dump(2);
    for (const auto& want : b.partitions) {
        auto it = std::find_if(ours.begin(), ours.end(), [&](const json& p) { return p["start"] == want.start * 512; });
        ASSERT_NE(it, ours.end()) << "no partition at " << want.start * 512;
        const json& p = *it;
        // libblkid counts in 512-byte units whatever the sector size.
        EXPECT_EQ(p["length"], want.size * 512);
        if (b.type == "dos") {
            EXPECT_EQ(std::stoi(p["type"].get<std::string>(), nullptr, 16), want.type);
            EXPECT_EQ(p["boot"].get<bool>(), (want.flags & 0x80) != 0);
            EXPECT_EQ(p["container"].get<bool>(), want.extended);
            EXPECT_EQ(p["number"] == 0, want.extended);
        } else {
            EXPECT_EQ(lower(p["type"].get<std::string>()), lower(want.type_string));
            EXPECT_EQ(lower(p["id"].get<std::string>()), lower(want.uuid));
            EXPECT_EQ(p["name"], want.name);
            EXPECT_EQ(std::stoull(p["attributes"].get<std::string>(), nullptr, 16), want.flags);
        }
    }
}

// ------------------------------------------------------------ local drives

TEST(local, list_shows_the_sample_disks) {
    auto r = kalo_local({"list", "--json"});
    expect_clean(r);
    json doc = parse(r);
    EXPECT_EQ(doc["mode"], "local");
    EXPECT_EQ(doc["item"]["name"], "Hard Disks");
    EXPECT_EQ(doc["item"]["icon"], "comp.png");
    ASSERT_EQ(doc["drives"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const json& d = doc["drives"][i];
        const sample& s = sample_disks[i];
        EXPECT_EQ(d["index"], i);
        EXPECT_EQ(d["name"], s.file);
        EXPECT_EQ(d["size"], fs::file_size(samples() / s.file));
        EXPECT_EQ(d["sector_size"], s.sector);
        EXPECT_EQ(d["readable"], true);
    }
    EXPECT_EQ(doc["readable_count"], 3);
    EXPECT_FALSE(doc.contains("hint"));

    auto text = kalo_local({"list"});
    expect_clean(text);
    EXPECT_EQ(text.out.rfind("Hard Disks\n", 0), 0u) << text.out;
    for (const auto& s : sample_disks) EXPECT_NE(text.out.find(s.file), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("8388608"), std::string::npos);
}

TEST(local, drives_that_cannot_be_read_are_shown_as_unreadable) {
    temp_dir dir;
    run_options o;
    o.env["KALO_DRIVES"] = (dir / "missing.img").string() + ":" + (samples() / "mbr.img").string();
    auto r = run({kalo(), "list", "--json"}, o);
    EXPECT_EQ(r.exit_code, 0);
    json doc = parse(r);
    ASSERT_EQ(doc["drives"].size(), 2u);
    EXPECT_EQ(doc["drives"][0]["readable"], false);
    EXPECT_EQ(doc["drives"][0]["size"], 0);
    EXPECT_EQ(doc["drives"][1]["readable"], true);

    auto text = run({kalo(), "list"}, o);
    EXPECT_NE(text.out.find("unreadable"), std::string::npos) << text.out;
    expect_error(run({kalo(), "layout", "0"}, o), 1, "cannot be read");

    // What the plug-in logs goes to stderr, marked, or as it is to --log.
    std::string logged;
    for (const auto& line : text.err_lines()) {
        ASSERT_EQ(line.rfind("kalo: plug-in: ", 0), 0u) << line;
        logged += line.substr(15) + "\n";
    }
    auto to_file = run({kalo(), "--log", (dir / "comp.log").string(), "list"}, o);
    expect_clean(to_file);
    EXPECT_EQ(to_file.out, text.out);
    std::vector<std::uint8_t> log = read_file(dir / "comp.log");
    EXPECT_EQ(std::string(log.begin(), log.end()), logged);
}

TEST(local, no_readable_disk_gives_the_remedy) {
    temp_dir dir;
    run_options o;
    o.env["KALO_DRIVES"] = (dir / "missing.img").string();
    auto r = run({kalo(), "list"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("--disk IMAGE"), std::string::npos) << r.out;
    auto j = run({kalo(), "list", "--json"}, o);
    json doc = parse(j);
    EXPECT_TRUE(doc["drives"].empty());
    EXPECT_NE(doc["hint"].get<std::string>().find("--disk IMAGE"), std::string::npos);
}

TEST(local, layout_agrees_with_libblkid) {
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(sample_disks[i].file);
        auto r = kalo_local({"layout", std::to_string(i), "--json"});
        expect_clean(r);
        json doc = parse(r);
        EXPECT_EQ(doc["source"], "drive_layout_ex");
        EXPECT_EQ(doc["sector_size"], sample_disks[i].sector);
        expect_layout_matches(doc, blkid_read(samples() / sample_disks[i].file, sample_disks[i].sector));

        auto text = kalo_local({"layout", std::to_string(i)});
        expect_clean(text);
        EXPECT_NE(text.out.find(i == 0 ? "Partition style: MBR, disk signature 0x4B414C4F"
                                       : "Partition style: GPT, disk GUID 4B414C4F-"),
                  std::string::npos)
            << text.out;
    }
}

TEST(local, the_gpt_names_and_attributes_are_shown) {
    auto r = kalo_local({"layout", "1"});
    expect_clean(r);
    EXPECT_NE(r.out.find("\"Données\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("attributes 0x5000000000000000 (read-only, hidden)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("attributes 0x0000000000000005 (required, legacy-boot)"), std::string::npos) << r.out;
}

struct read_case {
    int drive;
    std::vector<std::string> args;
    std::uint64_t offset, length;
};

TEST(local, read_gives_the_image_bytes) {
    const read_case cases[] = {
        {0, {}, 0, 512},
        {0, {"--offset", "1M", "--length", "100"}, 1 << 20, 100},
        {0, {"--block", "2048", "--count", "3"}, 2048 * 512, 3 * 512},
        {1, {"--offset", "0x1FE", "--length", "2"}, 510, 2},
        {1, {"--offset", "1000", "--length", "5000", "--block-size", "4096"}, 1000, 5000},
        {2, {"--block", "256", "--count", "1"}, 1 << 20, 4096},
        {2, {"--offset", "8388000", "--length", "608"}, 8388000, 608},
    };
    for (const auto& c : cases) {
        const auto image = read_file(samples() / sample_disks[c.drive].file);
        const auto want = slice(image, c.offset, c.length);
        std::vector<std::string> args{"read", std::to_string(c.drive)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));

        auto raw_args = args;
        raw_args.push_back("--raw");
        auto raw = kalo_local(raw_args);
        expect_clean(raw);
        EXPECT_EQ(bytes_of(raw.out), want);

        auto json_args = args;
        json_args.push_back("--json");
        auto j = kalo_local(json_args);
        expect_clean(j);
        json doc = parse(j);
        EXPECT_EQ(doc["offset"], c.offset);
        EXPECT_EQ(doc["length"], c.length);
        EXPECT_EQ(doc["hex"], hex(want));
    }
}

TEST(local, read_shows_a_hex_dump) {
    auto r = kalo_local({"read", "0", "--offset", "1M", "--length", "20"});
    expect_clean(r);
    EXPECT_EQ(r.out,
              "00100000  6b 61 6c 6f 20 73 61 6d  70 6c 65 20 6d 62 72 2e  |kalo sample mbr.|\n"
              "00100010  69 6d 67 20                                       |img |\n");
}

TEST(local, image_copies_the_drive_with_its_checksum) {
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(sample_disks[i].file);
        temp_dir dir;
        const auto image = read_file(samples() / sample_disks[i].file);
        std::vector<std::string> progress;
        run_options o = no_machine_disks();
        o.on_fd3_line = [&](const std::string& line) { progress.push_back(line); };
        auto r = run(local({"image", std::to_string(i), (dir / "copy.img").string(), "--json", "--progress=3"}), o);
        expect_clean(r);
        json doc = parse(r);
        EXPECT_EQ(read_file(dir / "copy.img"), image);
        EXPECT_EQ(doc["sha256"], sha256_hex(image));
        EXPECT_EQ(doc["length"], image.size());
        EXPECT_TRUE(doc["unreadable"].empty());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"copy.img"});

        // Progress: DONE TOTAL, always forward, ending at the total.
        ASSERT_FALSE(progress.empty());
        std::uint64_t last = 0;
        for (const auto& line : progress) {
            std::uint64_t done = 0, total = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu", &done, &total), 2) << line;
            EXPECT_EQ(total, image.size());
            EXPECT_GT(done, last);
            last = done;
        }
        EXPECT_EQ(last, image.size());
    }
}

// On a terminal the copy draws a bar on stderr, ending at 100 %; the
// output files of the other tests show that there is none otherwise.
TEST(local, image_draws_a_progress_bar_on_a_terminal) {
    temp_dir dir;
    auto r = run_in_terminal(local({"image", "0", (dir / "copy.img").string()}), no_machine_disks());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\r100% ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("8.00 MiB of 8.00 MiB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SHA-256: " + sha256_hex(read_file(samples() / "mbr.img"))), std::string::npos);
    EXPECT_EQ(read_file(dir / "copy.img"), read_file(samples() / "mbr.img"));

    auto quiet = run_in_terminal(local({"image", "0", (dir / "copy.img").string(), "--force", "--no-progress"}),
                                 no_machine_disks());
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out.find('%'), std::string::npos) << quiet.out;
}

TEST(local, image_of_a_range) {
    temp_dir dir;
    const auto image = read_file(samples() / "gpt.img");
    auto r = kalo_local({"image", "1", (dir / "part.img").string(), "--offset", "2M", "--length", "2M"});
    expect_clean(r);
    auto want = slice(image, 2 << 20, 2 << 20);
    EXPECT_EQ(read_file(dir / "part.img"), want);
    EXPECT_NE(r.out.find("SHA-256: " + sha256_hex(want)), std::string::npos) << r.out;
}

TEST(local, image_refuses_to_replace_a_file_unless_forced) {
    temp_dir dir;
    const fs::path target = dir / "existing.img";
    std::ofstream(target) << "keep me";
    auto r = kalo_local({"image", "0", target.string()});
    expect_error(r, 1, "already exists");
    EXPECT_EQ(read_file(target), bytes_of("keep me"));
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"existing.img"});

    auto forced = kalo_local({"image", "0", target.string(), "--force"});
    expect_clean(forced);
    EXPECT_EQ(read_file(target), read_file(samples() / "mbr.img"));

    fs::create_directory(dir / "sub");
    expect_error(kalo_local({"image", "0", (dir / "sub").string(), "--force"}), 1, "not a regular file");
}

struct usage_case {
    std::vector<std::string> args;
    int code;
    const char* message;
    bool with_samples = true;
};

TEST(local, errors_are_one_line_with_their_exit_code) {
    temp_dir dir;
    const std::string out = (dir / "out.img").string();
    const usage_case cases[] = {
        {{"layout", "9"}, 1, "there is no drive 9: the plug-in lists drives 0 to 2"},
        {{"read", "3"}, 1, "there is no drive 3"},
        {{"read", "0", "--offset", "8M", "--length", "1"}, 1, "runs past the end of drive 0"},
        {{"read", "0", "--offset", "9M"}, 1, "beyond the end of drive 0"},
        {{"list", "--bogus"}, 2, "--bogus"},
        {{"layout", "abc"}, 2, "abc"},
        {{"layout"}, 2, "N"},
        {{"frobnicate"}, 2, "frobnicate"},
        {{"read", "0", "--offset", "1", "--block", "1"}, 2, "--block"},
        {{"read", "0", "--length", "ten"}, 2, "'ten' is not a number of bytes"},
        {{"read", "0", "--raw", "--json"}, 2, "--raw and --json cannot be combined"},
        {{"image", "0"}, 2, "FILE"},
        {{"image", "0", out, "--offset", "100"}, 2, "multiples of 512 bytes"},
        {{"image", "0", out, "--progress=99"}, 2, "--progress=99"},
        {{"--disk", (dir / "none.img").string(), "list"}, 2, "none.img"},
        {{"--remote", "gopher://x/y", "list"}, 2, "unknown kind of URI", false},
        {{"--remote", (dir / "none.img").string(), "list"}, 1, "none.img", false},
        {{"--remote", (samples() / "mbr.img").string() + "@1000", "list"}, 2, "not a power of two", false},
        {{"--remote", (samples() / "mbr.img").string(), "list"}, 2, "--disk and --remote cannot be combined"},
        {{"--plugin", (dir / "nothing.so").string(), "list"}, 1, "cannot load the plug-in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        bool json_out = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
        if (c.with_samples) {
            expect_error(kalo_local(c.args), c.code, c.message, json_out);
        } else {
            std::vector<std::string> argv{kalo()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            expect_error(run(argv), c.code, c.message, json_out);
        }
    }
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{});

    // With --json the error is also a JSON document on stdout.
    expect_error(kalo_local({"layout", "9", "--json"}), 1, "there is no drive 9", true);
}

TEST(local, help_is_not_an_error) {
    auto r = run({kalo(), "--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* command : {"list", "layout", "read", "image"}) EXPECT_NE(r.out.find(command), std::string::npos);
}

// ------------------------------------------------------------ translations

struct language_case {
    const char* language;
    const char* item;
    const char* drive_header;
    const char* missing_drive;
};

TEST(translation, item_name_and_host_texts_follow_language) {
    const language_case cases[] = {
        {"de", "Festplatten", "Laufwerk", "Laufwerk 9 gibt es nicht"},
        {"fr", "Disques durs", "Disque", "le disque 9 n'existe pas"},
        {"en", "Hard Disks", "Drive", "there is no drive 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        run_options o = no_machine_disks();
        o.env["LANGUAGE"] = c.language;
        auto r = run(local({"list"}), o);
        expect_clean(r);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.item);
        EXPECT_EQ(r.out.find(std::string("  ") + c.drive_header + " "), r.out.find('\n') + 1) << r.out;
        auto j = run(local({"list", "--json"}), o);
        EXPECT_EQ(parse(j)["item"]["name"], c.item);
        auto e = run(local({"layout", "9"}), o);
        EXPECT_EQ(e.exit_code, 1);
        EXPECT_NE(e.err.find(c.missing_drive), std::string::npos) << e.err;
    }
}

TEST(translation, an_unknown_locale_falls_back_without_failing) {
    run_options o = no_machine_disks();
    o.env["LANG"] = "xx_YY.UTF-8";
    o.env["LC_ALL"] = "zz_ZZ.UTF-8";
    auto r = run(local({"list"}), o);
    expect_clean(r);
    EXPECT_EQ(r.out.rfind("Hard Disks\n", 0), 0u);
}

// The fallback name of a drive that nothing else names comes from the
// kalo_comp catalog the build installs, looked up as the plug-in does.
TEST(translation, the_catalog_translates_the_fallback_name) {
    fs::path locale_dir = fs::path(kalo()).parent_path() / ".." / "share" / "locale";
    bindtextdomain("kalo_comp", locale_dir.c_str());
    const std::pair<const char*, const char*> cases[] = {{"de", "Physikalisches Laufwerk %u"},
                                                         {"fr", "Disque physique %u"}};
    std::locale loc("C.UTF-8");
    const auto& facet = std::use_facet<std::messages<char>>(loc);
    for (const auto& [language, want] : cases) {
        setenv("LANGUAGE", language, 1);
        ++_nl_msg_cat_cntr;  // gettext's cache of translations knows nothing of LANGUAGE
        auto catalog = facet.open("kalo_comp", loc);
        ASSERT_GE(catalog, 0);
        EXPECT_EQ(facet.get(catalog, 0, 0, "Physical Drive %u"), want);
        EXPECT_EQ(facet.get(catalog, 0, 0, "Hard Disks"), language == std::string("de") ? "Festplatten" : "Disques durs");
        facet.close(catalog);
    }
    unsetenv("LANGUAGE");
    ++_nl_msg_cat_cntr;
}

// ------------------------------------------------------------ remote drives

class remote_test : public ::testing::Test {
protected:
    void SetUp() override {
        nbdkit_ = find_program("nbdkit");
        qemu_nbd_ = find_program("qemu-nbd");
        if (nbdkit_.empty()) GTEST_SKIP() << "nbdkit is not installed";
    }

    std::unique_ptr<server> nbdkit(const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> argv{nbdkit_, "-f", "--exit-with-parent", "-U", (dir_ / (name + ".sock")).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<server>(argv, dir_ / (name + ".sock"));
    }

    std::string nbdkit_, qemu_nbd_;
    temp_dir dir_;
};

// The same three samples through the remote disk service, as NBD exports
// of nbdkit and qemu-nbd and as a plain image path: everything kalo shows
// is what it shows for the local drives.
TEST_F(remote_test, drives_match_the_local_ones) {
    if (qemu_nbd_.empty()) GTEST_SKIP() << "qemu-nbd is not installed";
    auto mbr = nbdkit("mbr", {"file", (samples() / "mbr.img").string()});
    fs::path qemu_socket = dir_ / "qemu.sock";
    server gpt({qemu_nbd_, "-t", "-r", "-f", "raw", "-k", qemu_socket.string(), "-x", "gpt", "-D", "GPT sample",
                (samples() / "gpt.img").string()},
               qemu_socket);
    auto gpt4k = nbdkit("gpt4k", {"file", (samples() / "gpt4k.img").string()});
    const std::vector<std::string> remotes[] = {
        {mbr->uri(), gpt.uri("gpt"), gpt4k->uri() + "@4096"},
        {(samples() / "mbr.img").string(), (samples() / "gpt.img").string(), spec(sample_disks[2])},
    };
    for (const auto& uris : remotes) {
        SCOPED_TRACE(uris[0]);
        auto remote = [&](std::vector<std::string> args) {
            std::vector<std::string> argv{kalo()};
            for (const auto& u : uris) {
                argv.push_back("--remote");
                argv.push_back(u);
            }
            argv.insert(argv.end(), args.begin(), args.end());
            return run(argv);
        };
        auto r = remote({"list", "--json"});
        expect_clean(r);
        json doc = parse(r);
        EXPECT_EQ(doc["mode"], "remote");
        ASSERT_EQ(doc["drives"].size(), 3u);
        json local_doc = parse(kalo_local({"list", "--json"}));
        for (std::size_t i = 0; i < 3; ++i) {
            for (const char* key : {"size", "sector_size", "readable"})
                EXPECT_EQ(doc["drives"][i][key], local_doc["drives"][i][key]) << key << " of drive " << i;
        }
        // Names: the export's description, or the image path.
        EXPECT_EQ(doc["drives"][1]["name"], uris[1] == gpt.uri("gpt") ? "GPT sample" : uris[1]);

        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            auto lr = remote({"layout", std::to_string(i), "--json"});
            expect_clean(lr);
            json ours = parse(lr), theirs = parse(kalo_local({"layout", std::to_string(i), "--json"}));
            ours.erase("name");
            theirs.erase("name");
            EXPECT_EQ(ours, theirs);

            auto rr = remote({"read", std::to_string(i), "--offset", "1M", "--length", "3M", "--raw"});
            expect_clean(rr);
            EXPECT_EQ(bytes_of(rr.out), slice(read_file(samples() / sample_disks[i].file), 1 << 20, 3 << 20));

            temp_dir out;
            auto ir = remote({"image", std::to_string(i), (out / "copy.img").string(), "--json"});
            expect_clean(ir);
            const auto image = read_file(samples() / sample_disks[i].file);
            EXPECT_EQ(parse(ir)["sha256"], sha256_hex(image));
            EXPECT_EQ(read_file(out / "copy.img"), image);
        }
        expect_error(remote({"layout", "3"}), 1, "there is no drive 3");
    }
}

// TLS with a pre-shared key: nbds+unix:// reads the export, the plain URI is
// refused by the server.
TEST_F(remote_test, tls_exports) {
    fs::path keys = dir_ / "keys.psk";
    std::ofstream(keys) << "alice:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write);
    auto srv = nbdkit("tls", {"--tls=require", "--tls-psk=" + keys.string(), "file", (samples() / "gpt.img").string()});
    const std::string uri = "nbds+unix://alice@/?socket=" + srv->socket().string() + "&tls-psk-file=" + keys.string();
    temp_dir out;
    auto r = run({kalo(), "--remote", uri, "image", "0", (out / "copy.img").string(), "--json"});
    if (r.exit_code != 0 && r.err.find("without TLS") != std::string::npos) GTEST_SKIP() << r.err;
    expect_clean(r);
    EXPECT_EQ(parse(r)["sha256"], sha256_hex(read_file(samples() / "gpt.img")));
    expect_error(run({kalo(), "--remote", srv->uri(), "list"}), 1, "TLS");
}

// nbdkit's ddrescue filter fails reads of the ranges its map marks bad.
TEST_F(remote_test, an_unreadable_range_is_reported_or_filled_with_zeros) {
    fs::path map = dir_ / "map";
    std::ofstream(map) << "# Mapfile. Created by GNU ddrescue version 1.25\n"
                          "0x00000000     +               1\n"
                          "0x00000000  0x00180000  +\n"
                          "0x00180000  0x00001000  -\n"
                          "0x00181000  0x0027F000  +\n"
                          "0x00400000  0x00000200  -\n"
                          "0x00400200  0x003FFE00  +\n";
    auto srv = nbdkit("bad", {"--filter=ddrescue", "file", (samples() / "mbr.img").string(),
                              "ddrescue-mapfile=" + map.string()});
    temp_dir out;
    const std::string target = (out / "copy.img").string();

    auto failed = run({kalo(), "--remote", srv->uri(), "image", "0", target});
    expect_error(failed, 1, "failed at byte 1572864 (sector 3072)");
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{});

    auto read_failed = run({kalo(), "--remote", srv->uri(), "read", "0", "--offset", "0x400000", "--length", "16"});
    expect_error(read_failed, 1, "failed at byte 4194304");

    auto skipped = run({kalo(), "--remote", srv->uri(), "image", "0", target, "--skip-errors", "--json"});
    expect_clean(skipped);
    json doc = parse(skipped);
    EXPECT_EQ(doc["unreadable"], json::parse(R"([{"offset":1572864,"length":4096},{"offset":4194304,"length":512}])"));
    EXPECT_EQ(doc["unreadable_bytes"], 4608);
    auto want = read_file(samples() / "mbr.img");
    std::fill(want.begin() + 1572864, want.begin() + 1572864 + 4096, 0);
    std::fill(want.begin() + 4194304, want.begin() + 4194304 + 512, 0);
    EXPECT_EQ(read_file(target), want);
    EXPECT_EQ(doc["sha256"], sha256_hex(want));
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{"copy.img"});
}

// The server dies while the image is made: the copy fails with the reason
// and leaves no file behind. One slow server thread keeps the copy going
// long after the first progress line, when the server is killed.
TEST_F(remote_test, a_server_killed_mid_image_gives_a_clean_failure) {
    auto srv = nbdkit("slow", {"-t", "1", "--filter=delay", "memory", "64M", "delay-read=10ms"});
    temp_dir out;
    run_options o;
    std::vector<std::string> progress;
    o.on_fd3_line = [&](const std::string& line) {
        progress.push_back(line);
        if (progress.size() == 1) srv->kill_now();
    };
    auto r = run({kalo(), "--remote", srv->uri(), "image", "0", (out / "copy.img").string(), "--progress=3"}, o);
    ASSERT_FALSE(progress.empty());
    expect_error(r, 1, "the connection was lost");
    EXPECT_NE(r.err.find("was not written"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{});
}

// A server that stops answering (but keeps its connection) ends the copy
// once --io-timeout has passed without any answer.
TEST_F(remote_test, a_server_that_stops_answering_times_out) {
    auto srv = nbdkit("stopped", {"-t", "1", "--filter=delay", "memory", "64M", "delay-read=10ms"});
    temp_dir out;
    run_options o;
    bool stopped = false;
    o.on_fd3_line = [&](const std::string&) {
        if (!stopped) srv->signal(SIGSTOP);
        stopped = true;
    };
    auto r = run({kalo(), "--io-timeout", "1", "--remote", srv->uri(), "image", "0", (out / "copy.img").string(),
                  "--progress=3"},
                 o);
    ASSERT_TRUE(stopped);
    expect_error(r, 1, "the server did not answer in time");
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{});
}

// libnbd comes with the NBD module, loaded at the first NBD URI from lib/
// beside kalo's bin/, never at start-up; without a module that works, an NBD
// URI is one line of error.
TEST_F(remote_test, the_nbd_module_is_loaded_for_nbd_uris_only) {
    auto srv = nbdkit("module", {"file", (samples() / "mbr.img").string()});
    run_options traced = no_machine_disks();
    traced.env["LD_DEBUG"] = "files";  // the dynamic loader names every library it loads on stderr
    auto loads_libnbd = [](const result& r) { return r.err.find("file=libnbd.so") != std::string::npos; };
    auto plain = run(local({"list"}), traced);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_FALSE(loads_libnbd(plain));
    auto nbd = run({kalo(), "--remote", srv->uri(), "list"}, traced);
    EXPECT_EQ(nbd.exit_code, 0) << nbd.err;
    EXPECT_TRUE(loads_libnbd(nbd)) << nbd.err;

    // A copy of kalo with a lib/ of its own.
    const fs::path build_lib = fs::path(kalo()).parent_path() / ".." / "lib";
    const struct {
        const char* module;  // what lib/libkalo_nbd.so is a copy of; null: none
        const char* message;
    } cases[] = {
        {nullptr, "NBD support is not installed"},
        {"garbage", "cannot load the NBD module: "},
        {"libcomp.so", "no kalo_nbd_open_backend"},
        {"libkalo_nbd.so", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module ? c.module : "no module");
        temp_dir tree;
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "lib");
        fs::copy_file(kalo(), tree / "bin" / "kalo");
        fs::copy_file(build_lib / "libcomp.so", tree / "lib" / "libcomp.so");
        if (c.module && std::string(c.module) == "garbage")
            std::ofstream(tree / "lib" / "libkalo_nbd.so") << "not a library\n";
        else if (c.module)
            fs::copy_file(build_lib / c.module, tree / "lib" / "libkalo_nbd.so");
        auto r = run({(tree / "bin" / "kalo").string(), "--remote", srv->uri(), "list"});
        if (!c.message) {
            expect_clean(r);
            continue;
        }
        expect_error(r, 1, c.message);
        EXPECT_NE(r.err.find(srv->uri()), std::string::npos) << r.err;
    }
}

// ------------------------------------------------------------ loop devices

// Block devices as the machine's disks; needs root for losetup.
TEST(loop, loop_devices_are_listed_read_and_imaged) {
    if (geteuid() != 0) GTEST_SKIP() << "losetup needs root";
    std::string losetup = find_program("losetup");
    if (losetup.empty()) GTEST_SKIP() << "no losetup";
    struct attached {
        std::string device;
        ~attached() {
            if (!device.empty()) run({find_program("losetup"), "-d", device});
        }
    } loops[2];
    auto a = run({losetup, "-r", "-f", "--show", (samples() / "mbr.img").string()});
    auto b = run({losetup, "-r", "-f", "--show", "--sector-size", "4096", "--direct-io=on",
                  (samples() / "gpt4k.img").string()});
    if (a.exit_code != 0 || b.exit_code != 0) GTEST_SKIP() << "losetup failed: " << a.err << b.err;
    loops[0].device = a.out.substr(0, a.out.find('\n'));
    loops[1].device = b.out.substr(0, b.out.find('\n'));
    run_options o;
    o.env["KALO_DRIVES"] = loops[0].device + ":" + loops[1].device;

    auto r = run({kalo(), "list", "--json"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json doc = parse(r);
    ASSERT_EQ(doc["drives"].size(), 2u);
    EXPECT_EQ(doc["drives"][0]["sector_size"], 512);
    EXPECT_EQ(doc["drives"][1]["sector_size"], 4096);
    for (int i = 0; i < 2; ++i) {
        const sample& s = sample_disks[i == 0 ? 0 : 2];
        SCOPED_TRACE(s.file);
        auto l = run({kalo(), "layout", std::to_string(i), "--json"}, o);
        EXPECT_EQ(l.exit_code, 0) << l.err;
        expect_layout_matches(parse(l), blkid_read(samples() / s.file, s.sector));
        temp_dir out;
        auto im = run({kalo(), "image", std::to_string(i), (out / "copy.img").string(), "--json"}, o);
        EXPECT_EQ(im.exit_code, 0) << im.err;
        EXPECT_EQ(parse(im)["sha256"], sha256_hex(read_file(samples() / s.file)));
    }
}

}  // namespace
}  // namespace hosttest
