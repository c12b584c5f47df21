# Every dependency comes from the distribution's packages.
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(uriparser REQUIRED)
find_package(PkgConfig REQUIRED)
# The packaged cpp-httplib (the stand-in provider and the tests use it) is a
# compiled library; its pkg-config file carries the feature macros that must
# match the way it was built.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
