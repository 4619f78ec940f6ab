/*
 * Hashes a byte span through OpenSSL's EVP calls, one slice of up to kMd5Chunk bytes at a time so
 * that `stop` can end a long run, and returns hex text or an Error; the one-argument overload runs
 * the same loop with a flag that stays false.
 */
#include "dfu/md5.hpp"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

namespace corvane::dfu {

namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<std::string> md5_hex(std::span<const std::uint8_t> data, const std::atomic<bool>& stop) {
    // Fails where the library's policy forbids MD5 (FIPS mode).
    const Error unavailable("MD5 digest is not available");
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return unavailable;
    // An empty span skips the loop, `stop` included, and yields the digest of no bytes.
    for (std::size_t done = 0; done < data.size();) {
        if (stop.load(std::memory_order_relaxed)) return Error("MD5 calculation stopped");
        // The last slice is the remainder: 2.5 MiB goes in as 1, 1 and 0.5 MiB.
        const std::size_t n = std::min(kMd5Chunk, data.size() - done);
        if (EVP_DigestUpdate(ctx.get(), data.data() + done, n) != 1) return unavailable;
        done += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) return unavailable;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: 0x3A becomes "3a".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

Result<std::string> md5_hex(std::span<const std::uint8_t> data) {
    const std::atomic<bool> never{false};
    return md5_hex(data, never);
}

}  // namespace corvane::dfu
