// The hashes of the bytes an image is made of: SHA-256, SHA-1 and MD5, as
// forensic imagers record them. One implementation file per platform:
// digest_openssl.cpp (libcrypto), digest_bcrypt.cpp (Windows CNG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

enum class hash_kind { sha256, sha1, md5 };

class digest {
public:
    // Throws host::failure when the platform does not offer the hash.
    explicit digest(hash_kind kind);
    ~digest();
    digest(const digest&) = delete;
    digest& operator=(const digest&) = delete;

    void update(const std::uint8_t* data, std::size_t size);
    // The digest of everything given to update, as lower-case hex. Throws
    // host::failure when hashing failed on the way.
    std::string hex();

private:
    struct state;
    std::unique_ptr<state> state_;
};

// "sha256", "sha1", "md5": the name in --hash and in the JSON document.
inline const char* hash_key(hash_kind kind) {
    return kind == hash_kind::sha1 ? "sha1" : kind == hash_kind::md5 ? "md5" : "sha256";
}
// "SHA-256", "SHA-1", "MD5": the name people read.
inline const char* hash_title(hash_kind kind) {
    return kind == hash_kind::sha1 ? "SHA-1" : kind == hash_kind::md5 ? "MD5" : "SHA-256";
}

}  // namespace host
