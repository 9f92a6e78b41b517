// The hashes through Windows' Cryptography API: Next Generation (bcrypt.dll).
#include "imaging/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"

namespace host {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

const wchar_t* algorithm(hash_kind kind) {
    switch (kind) {
    case hash_kind::sha1: return BCRYPT_SHA1_ALGORITHM;
    case hash_kind::md5: return BCRYPT_MD5_ALGORITHM;
    default: return BCRYPT_SHA256_ALGORITHM;
    }
}

ULONG digest_bytes(hash_kind kind) { return kind == hash_kind::sha1 ? 20 : kind == hash_kind::md5 ? 16 : 32; }

}  // namespace

struct digest::state {
    hash_kind kind;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool failed = false;

    ~state() {
        if (hash) BCryptDestroyHash(hash);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

digest::digest(hash_kind kind) : state_(std::make_unique<state>()) {
    state_->kind = kind;
    // With no object buffer given, CNG allocates the hash object itself.
    if (!succeeded(BCryptOpenAlgorithmProvider(&state_->algorithm, algorithm(kind), nullptr, 0)) ||
        !succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw failure(trf("%1% is not available", hash_title(kind)));
}

digest::~digest() = default;

void digest::update(const std::uint8_t* data, std::size_t size) {
    // Called on a hashing thread: a failure is kept for hex().
    while (size > 0 && !state_->failed) {
        ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        if (!succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), piece, 0))) state_->failed = true;
        data += piece;
        size -= piece;
    }
}

std::string digest::hex() {
    UCHAR value[32];
    const ULONG size = digest_bytes(state_->kind);
    if (state_->failed || !succeeded(BCryptFinishHash(state_->hash, value, size, 0)))
        throw failure(trf("%1% is not available", hash_title(state_->kind)));
    return hex_bytes(value, size);
}

}  // namespace host
