// SHA-256 of the bytes an image is made of. One implementation file per
// platform: sha256_openssl.cpp (libcrypto), sha256_bcrypt.cpp (Windows CNG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

class sha256 {
public:
    // Throws host::failure when the platform offers no SHA-256.
    sha256();
    ~sha256();
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;

    void update(const std::uint8_t* data, std::size_t size);
    // The digest of everything given to update, as lower-case hex. Throws
    // host::failure when hashing failed on the way.
    std::string hex();

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace host
