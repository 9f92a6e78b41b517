#include "remote/nbd_export.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <libnbd.h>

#include "base/i18n.h"

namespace host {

std::string export_facts::difference(const export_facts& other) const {
    if (size != other.size) return trf("size %1% instead of %2%", other.size, size);
    for (int i = 0; i < 3; ++i)
        if (blocks[i] != other.blocks[i])
            return trf("block sizes %1%/%2%/%3% instead of %4%/%5%/%6%", other.blocks[0], other.blocks[1],
                       other.blocks[2], blocks[0], blocks[1], blocks[2]);
    if (flags != other.flags) return trf("flags \"%1%\" instead of \"%2%\"", other.flags, flags);
    return {};
}

export_facts facts_of(nbd_handle* h) {
    export_facts f;
    f.size = nbd_get_size(h);
    f.blocks[0] = nbd_get_block_size(h, LIBNBD_SIZE_MINIMUM);
    f.blocks[1] = nbd_get_block_size(h, LIBNBD_SIZE_PREFERRED);
    f.blocks[2] = nbd_get_block_size(h, LIBNBD_SIZE_MAXIMUM);
    // The transmission flags, as far as libnbd tells them apart.
    const struct {
        char letter;
        int (*test)(nbd_handle*);
    } flags[] = {{'r', nbd_is_read_only}, {'f', nbd_can_flush},       {'u', nbd_can_fua},
                 {'o', nbd_is_rotational}, {'t', nbd_can_trim},       {'z', nbd_can_zero},
                 {'Z', nbd_can_fast_zero}, {'d', nbd_can_df},         {'m', nbd_can_multi_conn},
                 {'c', nbd_can_cache}};
    for (const auto& flag : flags)
        if (flag.test(h) == 1) f.flags += flag.letter;
    return f;
}

// A read's buffer is not zeroed first (libnbd's default): the bytes of a
// read that failed are never used, and zeroing every buffer costs a pass
// over all the bytes read.
bool prepare_connection(nbd_handle* h) {
    return nbd_set_full_info(h, true) != -1 && nbd_set_uri_allow_local_file(h, true) != -1 &&
           nbd_set_pread_initialize(h, false) != -1;
}

std::string nbd_message() {
    const char* message = nbd_get_error();
    return message && *message ? message : std::strerror(nbd_get_errno() ? nbd_get_errno() : EIO);
}

std::string take_string(char* text) {
    std::string s = text ? text : "";
    std::free(text);
    return s;
}

}  // namespace host
