// SHA-256 through OpenSSL's libcrypto.
#include "platform/sha256.h"

#include <openssl/evp.h>

#include "failure.h"
#include "i18n.h"
#include "text.h"

namespace host {

struct sha256::state {
    EVP_MD_CTX* ctx = nullptr;
    ~state() { EVP_MD_CTX_free(ctx); }
};

sha256::sha256() : state_(std::make_unique<state>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw failure(tr("SHA-256 is not available"));
}

sha256::~sha256() = default;

void sha256::update(const std::uint8_t* data, std::size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

std::string sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &size);
    return hex_bytes(digest, size);
}

}  // namespace host
