# Build-time settings. They are compiled into one generated header and nothing
# but the build can change them: the working directory's ".env" file goes into
# the environment, so a setting read from the environment would let any folder
# send the user's refresh token to another host.

set(TORVEX_PROVIDER_BASE_URL "https://torvex-tenant.example.com" CACHE STRING
    "Scheme and host of the identity provider tenant, no trailing /")
set(TORVEX_CLIENT_ID "0123456789abcdefABCDEF0123456789" CACHE STRING
    "OAuth client id of the system: 32 letters and digits")
set(TORVEX_API_AUDIENCE "https://api.torvex.example.com" CACHE STRING
    "Audience of the product's API")
set(TORVEX_SCOPE_API_IDENTIFIER "torvex:api" CACHE STRING
    "Scope that grants access to the product's API")
set(TORVEX_PRODUCT_SITE_URL "https://www.torvex.example.org/" CACHE STRING
    "Root of the product's web site, ending in /")
set(TORVEX_CONNECTIVITY_PROBE_URL "https://connectivity.example.net/" CACHE STRING
    "Public web site probed to tell a host without internet apart")
set(TORVEX_PROVIDER_DOMAIN_NAME "torvex-tenant.example.com" CACHE STRING
    "Provider domain named in the reachability messages")
set(TORVEX_PRODUCT_DOMAIN_NAME "torvex.example.org" CACHE STRING
    "Product domain named in the reachability messages")

option(TORVEX_INSTALLED_PAGES
    "Read the callback pages from the installed data folder instead of the source tree" OFF)
if(TORVEX_INSTALLED_PAGES)
    set(_torvex_html_default "${CMAKE_INSTALL_FULL_DATADIR}/torvexauth/html")
else()
    set(_torvex_html_default "${PROJECT_SOURCE_DIR}/lib/html")
endif()
set(TORVEX_HTML_DIR "${_torvex_html_default}" CACHE PATH
    "Folder the callback pages are read from")

function(torvex_fail name value why)
    message(FATAL_ERROR "${name} is \"${value}\": ${why}")
endfunction()

# Values end up inside C++ string literals: keep them to printable ASCII
# without quotes or backslashes.
foreach(name IN ITEMS TORVEX_PROVIDER_BASE_URL TORVEX_CLIENT_ID TORVEX_API_AUDIENCE
        TORVEX_SCOPE_API_IDENTIFIER TORVEX_PRODUCT_SITE_URL TORVEX_CONNECTIVITY_PROBE_URL
        TORVEX_PROVIDER_DOMAIN_NAME TORVEX_PRODUCT_DOMAIN_NAME TORVEX_HTML_DIR)
    if("${${name}}" STREQUAL "")
        torvex_fail(${name} "" "must not be empty")
    endif()
    if("${${name}}" MATCHES "[\" \\\\\t]")
        torvex_fail(${name} "${${name}}"
            "must be printable ASCII without spaces, quotes or backslashes")
    endif()
endforeach()

set(_url_head "^https?://[^/?#]+")
if(NOT TORVEX_PROVIDER_BASE_URL MATCHES "${_url_head}$")
    torvex_fail(TORVEX_PROVIDER_BASE_URL "${TORVEX_PROVIDER_BASE_URL}"
        "must be scheme and host only (http:// or https://, no path, no trailing /)")
endif()
if(NOT TORVEX_PRODUCT_SITE_URL MATCHES "${_url_head}(/.*)?/$")
    torvex_fail(TORVEX_PRODUCT_SITE_URL "${TORVEX_PRODUCT_SITE_URL}"
        "must be an http(s) URL ending in /")
endif()
if(NOT TORVEX_CONNECTIVITY_PROBE_URL MATCHES "${_url_head}(/.*)?$")
    torvex_fail(TORVEX_CONNECTIVITY_PROBE_URL "${TORVEX_CONNECTIVITY_PROBE_URL}"
        "must be an http(s) URL")
endif()
if(NOT TORVEX_CLIENT_ID MATCHES "^[A-Za-z0-9]+$")
    torvex_fail(TORVEX_CLIENT_ID "${TORVEX_CLIENT_ID}" "must be 32 letters and digits")
endif()
string(LENGTH "${TORVEX_CLIENT_ID}" _client_id_length)
if(NOT _client_id_length EQUAL 32)
    torvex_fail(TORVEX_CLIENT_ID "${TORVEX_CLIENT_ID}" "must be 32 letters and digits")
endif()
foreach(name IN ITEMS TORVEX_PROVIDER_DOMAIN_NAME TORVEX_PRODUCT_DOMAIN_NAME)
    if(NOT "${${name}}" MATCHES "^[A-Za-z0-9.-]+$")
        torvex_fail(${name} "${${name}}" "must be a domain name")
    endif()
endforeach()
if(NOT IS_ABSOLUTE "${TORVEX_HTML_DIR}")
    torvex_fail(TORVEX_HTML_DIR "${TORVEX_HTML_DIR}" "must be an absolute path")
endif()
