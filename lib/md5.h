// MD5 message digest (RFC 1321).
#ifndef VMPILOT_LIB_MD5_H_
#define VMPILOT_LIB_MD5_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Incremental MD5 computation.
class MD5_STATE {
  public:
    MD5_STATE();
    void update(const void* data, size_t length);
    // Writes the 16-byte digest; the state must not be updated afterwards.
    void finish(uint8_t digest[16]);

  private:
    void transform(const uint8_t block[64]);
    uint32_t state_[4];
    uint64_t bit_count_;
    uint8_t block_[64];
    size_t block_len_;
};

// The digest of the bytes as 32 lower-case hexadecimal digits.
std::string md5_string(const unsigned char* data, size_t length);
std::string md5_string(const std::string& data);

#endif  // VMPILOT_LIB_MD5_H_
