// Bodies made of zero bytes, written piece by piece so that a body of any
// length (or none) costs the server almost nothing: plain, or as one gzip
// member compressed by hand. With deflate's fixed codes a run of 258 zeros
// takes 13 bits, so a few megabytes inflate to a gigabyte: a compression
// bomb, as a hostile server would send one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvexauth::standin {

class ZeroStream {
  public:
    // `bytes`: the decoded length; nullopt: the body never ends.
    ZeroStream(std::optional<std::uint64_t> bytes, bool gzip);

    // The next piece as sent, standing for at most `budget` decoded bytes
    // (at least 258 when compressed); empty once the body is complete.
    std::string next(std::uint64_t budget);
    std::uint64_t decoded() const { return decoded_; }

  private:
    void bits(std::uint32_t value, int count);   // least significant bit first
    void code(std::uint32_t value, int length);  // a Huffman code, most significant bit first
    void finish();

    std::optional<std::uint64_t> bytes_;
    bool gzip_;
    bool started_ = false;
    bool finished_ = false;
    std::uint64_t decoded_ = 0;
    std::uint32_t crc_ = 0xffffffffu;
    std::uint64_t pending_ = 0;  // bit buffer of the deflate stream
    int pendingBits_ = 0;
    std::string out_;
};

}  // namespace torvexauth::standin
