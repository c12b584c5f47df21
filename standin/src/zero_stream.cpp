/*
 * Produces a body of zero bytes in pieces, as plain zeros or as one gzip member whose deflate
 * stream is written by hand with fixed Huffman codes. The bit buffer, running CRC-32 and decoded
 * count stay in the object between calls, so pieces must be sent in the order next returns them;
 * finish closes the block and adds the trailer.
 */
#include "zero_stream.h"

#include <algorithm>
#include <array>

namespace torvexauth::standin {

namespace {

// Deflate's fixed codes (RFC 1951, section 3.2.6).
constexpr std::uint32_t kLiteralZero = 0x30;  // 8 bits
constexpr std::uint32_t kLength258 = 0xc5;    // symbol 285, 8 bits
constexpr int kDistanceOneBits = 5;           // distance code 0: five zero bits
constexpr int kEndOfBlockBits = 7;            // symbol 256: seven zero bits
constexpr std::uint64_t kRun = 258;

const std::array<std::uint32_t, 256>& crcTable() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// One table step per zero byte, so the cost grows with the decoded length though the output barely
// does.
std::uint32_t crcOfZeros(std::uint32_t crc, std::uint64_t count) {
    const auto& table = crcTable();
    for (std::uint64_t i = 0; i < count; ++i) crc = table[crc & 0xff] ^ (crc >> 8);
    return crc;
}

void appendLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

ZeroStream::ZeroStream(std::optional<std::uint64_t> bytes, bool gzip)
    : bytes_(bytes), gzip_(gzip) {}

void ZeroStream::bits(std::uint32_t value, int count) {
    pending_ |= static_cast<std::uint64_t>(value) << pendingBits_;
    pendingBits_ += count;
    while (pendingBits_ >= 8) {
        out_ += static_cast<char>(pending_ & 0xff);
        pending_ >>= 8;
        pendingBits_ -= 8;
    }
}

// Deflate packs Huffman codes most significant bit first into an LSB-first stream, so 0xc5,
// 11000101, goes in as 10100011.
void ZeroStream::code(std::uint32_t value, int length) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((value >> i) & 1u) << (length - 1 - i);
    bits(reversed, length);
}

void ZeroStream::finish() {
    bits(0, kEndOfBlockBits);
    // Pads the last partial byte so the trailer, final CRC then length modulo 2^32, starts on a
    // byte boundary.
    if (pendingBits_ > 0) bits(0, 8 - pendingBits_);
    appendLittleEndian(out_, crc_ ^ 0xffffffffu);
    appendLittleEndian(out_, static_cast<std::uint32_t>(decoded_));
}

std::string ZeroStream::next(std::uint64_t budget) {
    out_.clear();
    if (finished_) return out_;
    const std::uint64_t left = bytes_ ? *bytes_ - decoded_ : UINT64_MAX;
    std::uint64_t take = std::min(left, budget);
    if (!gzip_) {
        out_.assign(take, '\0');
        decoded_ += take;
        finished_ = bytes_ && decoded_ == *bytes_;
        return out_;
    }
    if (!started_) {
        out_ = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
        // An endless body never sets the final-block bit, since no end-of-block code follows.
        bits(bytes_ ? 1 : 0, 1);  // the only block is the last one
        bits(1, 2);               // fixed codes
        started_ = true;
    }
    std::uint64_t written = 0;
    // The first zero is a literal; every run after it copies the byte before.
    if (decoded_ == 0 && take > 0) {
        code(kLiteralZero, 8);
        written = 1;
    }
    // A remainder below 258 waits for the next call unless this is the final piece: budget 1000 on
    // an endless first call writes 1 + 3×258 = 775 zeros and carries 225.
    for (; take - written >= kRun; written += kRun) {
        code(kLength258, 8);
        bits(0, kDistanceOneBits);
    }
    // A short tail ends the body.
    if (bytes_ && left == take) {
        for (; written < take; ++written) code(kLiteralZero, 8);
    }
    crc_ = crcOfZeros(crc_, written);
    decoded_ += written;
    if (bytes_ && decoded_ == *bytes_) {
        finish();
        finished_ = true;
    }
    return out_;
}

}  // namespace torvexauth::standin
