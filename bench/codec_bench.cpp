// The credentials file is written and read on every sign-in and refresh, and
// read on every run: its codec must stay cheap.
#include <benchmark/benchmark.h>

#include "store/credentials_file.h"
#include "store/credentials_json.h"

namespace {

using namespace torvexauth;

// Builds one record whose token fields hold 900-character strings, so each encode and decode moves
// text of that size rather than a few bytes.
TorvexTokenFormat typicalRecord() {
    const std::string jwt(900, 'x');
    TorvexTokenFormat record;
    record.Updated = "2024-05-01T10:00:00+02:00";
    record.Alias = "First Torvex api";
    record.Email = "pat.doe@example.com";
    record.RefreshToken = "v1.MpGGa0Ikm3VYtmFvaL5Tu7W0QmU";
    record.Token_hash = jwt;
    record.Scheme = "Bearer";
    record.Token = IDToken{"pat.doe@example.com",         1714564800, "client", true, 1714478400.5,
                           "https://tenant.example.com/", "auth0|1",  "Pat Doe"};
    record.Pkce = PKCEResponse{
        jwt, 86400, jwt, "openid offline_access", "Bearer", "v1.MpGGa0Ikm3VYtmFvaL5Tu7W0QmU",
        "",  ""};
    return record;
}

// The record is built once outside the loop, so only encoding is timed; DoNotOptimize on the
// result keeps the compiler from dropping the call.
void BM_EncodeCredentials(benchmark::State& state) {
    const TorvexTokenFormat record = typicalRecord();
    for (auto _ : state) {
        auto encoded = internal::encodeCredentials(record);
        benchmark::DoNotOptimize(encoded.value);
    }
}
BENCHMARK(BM_EncodeCredentials);

void BM_DecodeCredentials(benchmark::State& state) {
    // The text is encoded once before the loop, so the loop times decoding alone, each time into a
    // freshly constructed record.
    const std::string text = internal::encodeCredentials(typicalRecord()).value;
    for (auto _ : state) {
        TorvexTokenFormat record;
        benchmark::DoNotOptimize(internal::decodeCredentials(text, record));
    }
    // Throughput is iterations times the encoded text's length, reported as bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCredentials);

}  // namespace
