// What kalo loads when: libcrypto only for a command that hashes, so that
// every other command starts without loading and relocating it; a command
// that hashes loads it and gets the digests libcrypto computes.
#include <gtest/gtest.h>

#include "support.h"

namespace hosttest {
namespace {

TEST(library_loading, libcrypto_is_loaded_by_the_commands_that_hash_only) {
    temp_dir dir;
    const std::string copy = (dir / "copy.img").string();
    const auto image = read_file(samples() / "mbr.img");
    struct command_case {
        std::vector<std::string> args;
        const char* digest;  // the digest printed, by OpenSSL's name; null: the command hashes nothing
    };
    const command_case cases[] = {
        {{"list"}, nullptr},
        {{"layout", "0"}, nullptr},
        {{"read", "0", "--length", "1M", "--raw"}, nullptr},
        {{"image", "0", copy, "--force", "--no-progress"}, "sha256"},
        {{"image", "0", copy, "--force", "--no-progress", "--hash", "md5"}, "md5"},
    };
    run_options traced = no_machine_disks();
    traced.env["LD_DEBUG"] = "files";  // the dynamic loader names every library it loads on stderr
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.digest ? std::string(" ") + c.digest : ""));
        std::vector<std::string> argv{kalo(), "--disk", (samples() / "mbr.img").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, traced);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const bool loaded = r.err.find("file=libcrypto.so") != std::string::npos;
        EXPECT_EQ(loaded, c.digest != nullptr);
        if (!c.digest) continue;
        const std::string printed = digest_hex(c.digest, image);
        EXPECT_NE(r.out.find(printed), std::string::npos) << r.out;
        EXPECT_EQ(read_file(copy), image);
    }
}

}  // namespace
}  // namespace hosttest
