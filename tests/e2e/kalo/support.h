// Running the built kalo as a user would, in a known locale, over the
// sample disks, and what the end-to-end tests compare its output with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blkid_oracle.h"
#include "files.h"
#include "process.h"

namespace hosttest {

namespace fs = std::filesystem;

using kalo_test::find_program;
using kalo_test::read_file;
using kalo_test::run_options;
using kalo_test::temp_dir;
using result = kalo_test::run_result;
using server = kalo_test::server_process;

// Runs the program with the arguments and waits for it. The environment is
// the test's with LANG=C.UTF-8 and without LANGUAGE, LC_*, KALO_DRIVES and
// KALO_LOCALEDIR, then the options' changes.
result run(const std::vector<std::string>& argv, const run_options& options = {});

// The same on a new terminal (stdin, stdout and stderr); returns everything
// the program wrote there.
result run_in_terminal(const std::vector<std::string>& argv, const run_options& options = {});

// The kalo under test, and the sample disks of the build.
std::string kalo();
fs::path samples();

std::string sha256_hex(const std::vector<std::uint8_t>& data);
// The digest OpenSSL knows by that name ("sha256", "sha1", "md5"), in hex.
std::string digest_hex(const std::string& name, const std::vector<std::uint8_t>& data);

using json = nlohmann::json;

// The sample disks of the build, served as drives 0, 1 and 2.
struct sample {
    const char* file;
    std::uint32_t sector;
};
inline constexpr sample sample_disks[] = {{"mbr.img", 512}, {"gpt.img", 512}, {"gpt4k.img", 4096}};
// The sample's --disk argument (PATH or PATH@SECTORSIZE).
std::string disk_argument(const sample& s);
// kalo's command line serving the three samples and nothing else, then args.
std::vector<std::string> local(std::vector<std::string> args);
// Options that leave the machine's own disks out of the drive map.
run_options no_machine_disks();
result kalo_local(std::vector<std::string> args);

// The JSON document kalo printed (a failure added when it is none).
json parse(const result& r);
std::string lower(std::string s);
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& data, std::uint64_t offset, std::uint64_t length);
std::string hex(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> bytes_of(const std::string& s);
std::set<std::string> files_in(const fs::path& dir);

// A successful run says nothing on stderr: no plug-in log, no COM objects
// left over.
void expect_clean(const result& r);
// An error: one line on stderr starting "kalo: " besides what the plug-in
// logs, and nothing on stdout (with --json: the error as JSON).
void expect_error(const result& r, int code, const std::string& part, bool json_out = false);

// libblkid's table of the image, read with this sector size.
kalo_test::oracle_table blkid_read(const fs::path& image, std::uint32_t sector);
// kalo's layout against libblkid: style, disk id, and every partition by
// start, length, type and (GPT) name, GUID and attributes. MBR layouts list
// the links of the logical drives' chain too; libblkid does not.
void expect_layout_matches(const json& layout, const kalo_test::oracle_table& b);

}  // namespace hosttest
