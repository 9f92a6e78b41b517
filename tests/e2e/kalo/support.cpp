#include "support.h"

#include <openssl/evp.h>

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

std::string kalo() { return KALO_BINARY; }
fs::path samples() { return KALO_SAMPLES; }

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace hosttest
