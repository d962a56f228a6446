// MD5 of the RFC 1321 interface, computed by libmd. Our context keeps the RFC's field layout, so the
// state is carried over to libmd's context and back on every call.
#include "utils/strings.h"

#include <md5.h>

#include <cstdio>
#include <cstring>

namespace vexil::utils {

namespace {

void toLib(const MD5_CTX& c, ::MD5_CTX& l)
{
    std::memcpy(l.state, c.state, sizeof(l.state));
    l.count = (static_cast<uint64_t>(c.count[1]) << 32) | c.count[0];
    std::memcpy(l.buffer, c.buffer, sizeof(l.buffer));
}

void fromLib(const ::MD5_CTX& l, MD5_CTX& c)
{
    std::memcpy(c.state, l.state, sizeof(c.state));
    c.count[0] = static_cast<uint32_t>(l.count);
    c.count[1] = static_cast<uint32_t>(l.count >> 32);
    std::memcpy(c.buffer, l.buffer, sizeof(c.buffer));
}

} // namespace

void MD5Init(MD5_CTX* ctx)
{
    ::MD5_CTX l;
    ::MD5Init(&l);
    fromLib(l, *ctx);
}

void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int len)
{
    ::MD5_CTX l;
    toLib(*ctx, l);
    ::MD5Update(&l, data, len);
    fromLib(l, *ctx);
    std::memset(&l, 0, sizeof(l));
}

void MD5Final(unsigned char digest[16], MD5_CTX* ctx)
{
    ::MD5_CTX l;
    toLib(*ctx, l);
    ::MD5Final(digest, &l);
    // Login secrets pass through here: leave nothing behind.
    std::memset(&l, 0, sizeof(l));
    std::memset(ctx, 0, sizeof(*ctx));
}

void MD5Calc(const unsigned char* data, unsigned int len, unsigned char* digest)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len);
    MD5Final(digest, &ctx);
}

void MD5Print(const unsigned char* digest, char* out, int outSize)
{
    if (!digest || !out || outSize < 33)
        return;
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

} // namespace vexil::utils
