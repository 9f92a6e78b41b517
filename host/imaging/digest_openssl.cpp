// The hashes through OpenSSL's libcrypto (its EVP interface).
#include "imaging/digest.h"

#include <openssl/evp.h>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"

namespace host {

struct digest::state {
    EVP_MD_CTX* ctx = nullptr;
    hash_kind kind;
    bool failed = false;
    ~state() { EVP_MD_CTX_free(ctx); }
};

namespace {

const EVP_MD* algorithm(hash_kind kind) {
    switch (kind) {
    case hash_kind::sha1: return EVP_sha1();
    case hash_kind::md5: return EVP_md5();
    default: return EVP_sha256();
    }
}

}  // namespace

digest::digest(hash_kind kind) : state_(std::make_unique<state>()) {
    state_->kind = kind;
    state_->ctx = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm(kind);
    if (!state_->ctx || !md || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1)
        throw failure(trf("%1% is not available", hash_title(kind)));
}

digest::~digest() = default;

void digest::update(const std::uint8_t* data, std::size_t size) {
    // Called on a hashing thread: a failure is kept for hex().
    if (!state_->failed && EVP_DigestUpdate(state_->ctx, data, size) != 1) state_->failed = true;
}

std::string digest::hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (state_->failed || EVP_DigestFinal_ex(state_->ctx, value, &size) != 1)
        throw failure(trf("%1% is not available", hash_title(state_->kind)));
    return hex_bytes(value, size);
}

}  // namespace host
