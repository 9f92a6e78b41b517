// SHA-256 through Windows' Cryptography API: Next Generation (bcrypt.dll).
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "failure.h"
#include "i18n.h"
#include "text.h"

namespace host {

namespace {

constexpr ULONG digest_bytes = 32;

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

struct sha256::state {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool failed = false;

    ~state() {
        if (hash) BCryptDestroyHash(hash);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

sha256::sha256() : state_(std::make_unique<state>()) {
    // With no object buffer given, CNG allocates the hash object itself.
    if (!succeeded(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw failure(tr("SHA-256 is not available"));
}

sha256::~sha256() = default;

void sha256::update(const std::uint8_t* data, std::size_t size) {
    // Called on the image writer's thread: a failure is kept for hex().
    while (size > 0 && !state_->failed) {
        ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        if (!succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), piece, 0))) state_->failed = true;
        data += piece;
        size -= piece;
    }
}

std::string sha256::hex() {
    UCHAR digest[digest_bytes];
    if (state_->failed || !succeeded(BCryptFinishHash(state_->hash, digest, digest_bytes, 0)))
        throw failure(tr("SHA-256 is not available"));
    return hex_bytes(digest, digest_bytes);
}

}  // namespace host
