// The pages the callback server shows the browser: read from the pages folder
// and sent with the content type sniffed from their octets.
#pragma once

#include <string>
#include <string_view>

#include "signin/callback_request.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

// The page box: named static pages read from one folder, from disk on every
// lookup (nothing is cached or packed into the program).
class PageBox {
  public:
    explicit PageBox(std::string dir) : dir_(std::move(dir)) {}
    Result<std::string> lookup(std::string_view name) const;

  private:
    std::string dir_;
};

// The pages of the library, in the compiled-in pages folder.
const PageBox& templates();

// The content type of `content`, sniffed from its first 512 octets: HTML is
// "text/html; charset=utf-8", text (empty included) "text/plain;
// charset=utf-8", anything with binary octets "application/octet-stream".
std::string detectContentType(std::string_view content);

// Answers with `content` as static content: 200 (206 for a range request),
// the sniffed type, the length; HEAD gets the headers alone.
void serveContent(CallbackAnswer& w, std::string content);

}  // namespace torvexauth::internal
