// Runs the reachability check in a process of its own, since the check ends
// its process when a domain is blocked. Without arguments: CheckDomains, then
// exit status 0. With a URL: domainIsReachable on it, then exit status 100
// when reachable, else the code it returned.
#include "http/reachability.h"
#include "torvexauth/reachability.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        const auto probe =
            torvexauth::internal::domainIsReachable(argv[1], torvexauth::internal::systemRuntime());
        return probe.reachable ? 100 : static_cast<int>(probe.code % 256);
    }
    torvexauth::CheckDomains();
    return 0;
}
