#include "support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

extern char** environ;

namespace hosttest {

namespace {

// The options with the variables that would change kalo's language or
// drives taken out of the test's own environment.
run_options in_plain_environment(const run_options& options) {
    run_options plain = options;
    plain.env.clear();
    for (char** e = environ; *e; ++e) {
        const std::string name = std::string(*e).substr(0, std::string(*e).find('='));
        if (name == "LANGUAGE" || name.rfind("LC_", 0) == 0 || name == "KALO_DRIVES" || name == "KALO_LOCALEDIR")
            plain.env[name] = std::nullopt;
    }
    plain.env["LANG"] = "C.UTF-8";
    for (const auto& [name, value] : options.env) plain.env[name] = value;
    return plain;
}

}  // namespace

result run(const std::vector<std::string>& argv, const run_options& options) {
    return kalo_test::run_program(argv, in_plain_environment(options));
}

result run_in_terminal(const std::vector<std::string>& argv, const run_options& options) {
    return kalo_test::run_on_terminal(argv, in_plain_environment(options));
}

std::string disk_argument(const sample& s) {
    std::string path = (samples() / s.file).string();
    return s.sector == 512 ? path : path + "@" + std::to_string(s.sector);
}

// kalo serving the three samples as drives 0, 1 and 2, and nothing else.
std::vector<std::string> local(std::vector<std::string> args) {
    std::vector<std::string> argv{kalo()};
    for (const auto& s : sample_disks) {
        argv.push_back("--disk");
        argv.push_back(disk_argument(s));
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
// logs and kalo's warnings, and nothing on stdout (with --json: the error as
// JSON).
void expect_error(const result& r, int code, const std::string& part, bool json_out) {
    EXPECT_EQ(r.exit_code, code) << r.err;
    std::vector<std::string> lines;
    for (const auto& line : r.err_lines())
        if (line.rfind("kalo: plug-in: ", 0) != 0 && line.rfind("kalo: warning: ", 0) != 0) lines.push_back(line);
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

std::string kalo() { return KALO_BINARY; }
fs::path samples() { return KALO_SAMPLES; }

std::string sha256_hex(const std::vector<std::uint8_t>& data) { return digest_hex("sha256", data); }

std::string digest_hex(const std::string& name, const std::vector<std::uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_get_digestbyname(name.c_str()), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace hosttest
