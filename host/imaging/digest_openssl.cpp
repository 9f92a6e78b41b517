// The hashes through OpenSSL's libcrypto (its EVP interface). libcrypto is
// loaded at the first hash, not with kalo: loading and relocating it costs
// every command about as much time as the rest of kalo's start-up, and
// only image and map hash anything.
#include "imaging/digest.h"

#include <openssl/evp.h>

#include <mutex>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "platform/platform.h"

namespace host {

namespace {

// The functions of libcrypto that kalo calls, found once.
struct crypto_functions {
    decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
    decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
    decltype(&EVP_get_digestbyname) by_name = nullptr;
    std::string error;  // why libcrypto cannot be used, when it cannot
};

template <typename F>
bool find(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(platform::library_symbol(library, name));
    return function != nullptr;
}

const crypto_functions& crypto() {
    static crypto_functions f;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        void* library = platform::open_library(KALO_LIBCRYPTO_SONAME, f.error);
        if (!library) return;
        // It stays loaded for the rest of the process.
        if (!find(library, "EVP_MD_CTX_new", f.ctx_new) || !find(library, "EVP_MD_CTX_free", f.ctx_free) ||
            !find(library, "EVP_DigestInit_ex", f.init) || !find(library, "EVP_DigestUpdate", f.update) ||
            !find(library, "EVP_DigestFinal_ex", f.final) || !find(library, "EVP_get_digestbyname", f.by_name)) {
            f = crypto_functions{};
            f.error = KALO_LIBCRYPTO_SONAME ": a function of its EVP interface is missing";
        }
    });
    return f;
}

}  // namespace

struct digest::state {
    EVP_MD_CTX* ctx = nullptr;
    hash_kind kind;
    bool failed = false;
    ~state() {
        if (ctx) crypto().ctx_free(ctx);
    }
};

namespace {

const EVP_MD* algorithm(hash_kind kind) {
    switch (kind) {
    case hash_kind::sha1: return crypto().by_name("SHA1");
    case hash_kind::md5: return crypto().by_name("MD5");
    default: return crypto().by_name("SHA256");
    }
}

}  // namespace

digest::digest(hash_kind kind) : state_(std::make_unique<state>()) {
    state_->kind = kind;
    const crypto_functions& c = crypto();
    if (!c.ctx_new) throw failure(trf("%1% is not available: %2%", hash_title(kind), c.error));
    state_->ctx = c.ctx_new();
    const EVP_MD* md = algorithm(kind);
    if (!state_->ctx || !md || c.init(state_->ctx, md, nullptr) != 1)
        throw failure(trf("%1% is not available", hash_title(kind)));
}

digest::~digest() = default;

void digest::update(const std::uint8_t* data, std::size_t size) {
    // Called on a hashing thread: a failure is kept for hex().
    if (!state_->failed && crypto().update(state_->ctx, data, size) != 1) state_->failed = true;
}

std::string digest::hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (state_->failed || crypto().final(state_->ctx, value, &size) != 1)
        throw failure(trf("%1% is not available", hash_title(state_->kind)));
    return hex_bytes(value, size);
}

}  // namespace host
