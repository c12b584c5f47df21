#include "signin/callback_pages.h"

#include "core/runtime.h"
#include "core/whole_file.h"

namespace torvexauth::internal {

namespace {

// The subset of the WHATWG MIME sniffing rules that static pages need.
constexpr std::size_t kSniffLength = 512;

bool isWhitespaceOctet(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Octets that never occur in text (WHATWG "binary data byte").
bool isBinaryOctet(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// `data` begins with `tag`, letters compared without case, followed by a
// tag-terminating octet (a space or ">").
bool startsWithHTMLTag(std::string_view data, std::string_view tag) {
    if (data.size() <= tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        const auto upper = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
        if (upper != static_cast<unsigned char>(tag[i])) return false;
    }
    const char end = data[tag.size()];
    return end == ' ' || end == '>';
}

bool looksLikeHTML(std::string_view data) {
    static constexpr std::string_view kTags[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
        "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
        "<!--",
    };
    std::size_t start = 0;
    while (start < data.size() && isWhitespaceOctet(static_cast<unsigned char>(data[start]))) {
        ++start;
    }
    data.remove_prefix(start);
    for (std::string_view tag : kTags) {
        if (startsWithHTMLTag(data, tag)) return true;
    }
    return false;
}

}  // namespace

// Joined by hand: the file system library would bring the locale machinery
// into every program that links the library, for one join.
Result<std::string> PageBox::lookup(std::string_view name) const {
    std::string path = dir_;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    return readWholeFile(path.append(name));
}

const PageBox& templates() {
    static const PageBox box{systemRuntime().settings.pagesDir};
    return box;
}

std::string detectContentType(std::string_view content) {
    const std::string_view head = content.substr(0, kSniffLength);
    if (looksLikeHTML(head)) return "text/html; charset=utf-8";
    if (head.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    if (head.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (head.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
    for (char c : head) {
        if (isBinaryOctet(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// The status stays as it is: the server then answers 200, or 206 with the
// requested part when the request carries a Range header, and leaves out the
// body for HEAD.
void serveContent(CallbackAnswer& w, std::string content) {
    w.contentType = detectContentType(content);
    w.body = std::move(content);
}

}  // namespace torvexauth::internal
