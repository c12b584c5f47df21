/*
 * Copies an httplib request into a log entry that outlives it, keeping the headers as ordered
 * pairs so lookups can ignore case.
 */
#include "request_log.h"

#include <algorithm>
#include <cctype>

#include "connections.h"
#include "http_messages.h"

namespace torvexauth::standin {

LoggedRequest logEntry(const httplib::Request& req) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.query = queryOf(req);
    for (const auto& [name, value] : req.headers) entry.headers.emplace_back(name, value);
    entry.body = req.body;
    entry.connection = ConnectionThreads::currentConnection();
    entry.remoteAddr = req.remote_addr;
    entry.remotePort = req.remote_port;
    // tls is true only when httplib attached an SSL object to the request.
    entry.tls = req.ssl != nullptr;
    return entry;
}

std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The comparison ignores case and the first matching header wins. A missing header and one
        // with an empty value both give an empty string.
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return {};
}

}  // namespace torvexauth::standin
