// Running the built kalo as a user would, in a known locale, and what the
// end-to-end tests compare its output with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace hosttest
