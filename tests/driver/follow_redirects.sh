#!/usr/bin/env bash
# A "browser" for tests: opens the URL it is given and follows the provider's
# redirects to the local callback, as a browser would, without showing anything.
exec curl --silent --location --max-redirs 5 --cacert "$SSL_CERT_FILE" --output /dev/null "$1"
