// Any text handed to the decoder must give a record and an error value,
// never a crash, a hang or an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_decode.h"
#include "store/credentials_file.h"

using namespace torvexauth;
using namespace torvexauth::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TorvexTokenFormat credentials;
    (void)decodeCredentials(text, credentials);
    RefreshResponse refresh;
    (void)decodeJSON(text, refresh);
    DeviceCodeResponse device;
    (void)decodeJSON(text, device, JSONInput::FirstValue);
    return 0;
}
