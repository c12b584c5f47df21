// The reachability check that opens every refresh: a user behind a filtering
// network is told which domain is blocked and what to ask the IT
// administrator for, instead of meeting a failed sign-in.
#pragma once

namespace torvexauth {

// Probes the provider's tenant and (unless TORVEX_VPN is set and not empty)
// the product's web site with the default HTTP client. Returns only when
// neither answered with a status that shows it blocked; otherwise, and when
// the host has no internet connection at all, it writes why on standard
// error and ends the process with status 1.
void CheckDomains();

}  // namespace torvexauth
