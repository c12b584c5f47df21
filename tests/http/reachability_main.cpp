// Runs the reachability check in a process of its own, since the check ends
// its process when a domain is blocked. Without arguments: CheckDomains, then
// exit status 0. With a URL: domainIsReachable on it, ending the process as
// the public check would when the host has no internet, then exit status 100
// when reachable, else the code it returned.
#include "core/process_end.h"
#include "http/reachability.h"
#include "torvexauth/reachability.h"

int main(int argc, char** argv) {
    using namespace torvexauth::internal;
    if (argc > 1) {
        const Reachability probe = domainIsReachable(argv[1], systemRuntime());
        (void)orEndProcess(probe.end);
        return probe.reachable ? 100 : static_cast<int>(probe.code % 256);
    }
    torvexauth::CheckDomains();
    return 0;
}
