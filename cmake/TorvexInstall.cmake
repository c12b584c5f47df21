include(CMakePackageConfigHelpers)

set(TORVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/torvexauth)

install(TARGETS torvexauth EXPORT torvexauthTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
)
install(TARGETS torvexauth_driver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/driver/torvexauth.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion looks for a command's completion in
# bash-completion/completions below every data folder (XDG_DATA_DIRS, which
# holds /usr/local/share and /usr/share by default), loading it on first use.
set(TORVEX_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    CACHE STRING "Folder for the bash completion file, relative to the install prefix")
install(FILES ${PROJECT_SOURCE_DIR}/driver/doc/torvexauth.bash
    DESTINATION ${TORVEX_BASH_COMPLETION_DIR} RENAME torvexauth)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/include/torvexauth
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/html/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/torvexauth/html
    FILES_MATCHING PATTERN "*.html")

install(EXPORT torvexauthTargets
    NAMESPACE torvexauth::
    DESTINATION ${TORVEX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/torvexauthConfig.cmake.in
    ${PROJECT_BINARY_DIR}/torvexauthConfig.cmake
    INSTALL_DESTINATION ${TORVEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/torvexauthConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/torvexauthConfig.cmake
    ${PROJECT_BINARY_DIR}/torvexauthConfigVersion.cmake
    DESTINATION ${TORVEX_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so an installed
# tree can be moved or installed with --prefix.
file(RELATIVE_PATH TORVEX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TORVEX_PC_TO_PREFIX "${TORVEX_PC_TO_PREFIX}")
# A static library's users link its dependencies themselves, so they are
# public requirements then; a shared library keeps them private.
if(BUILD_SHARED_LIBS)
    set(TORVEX_PC_REQUIRES "Requires.private")
else()
    set(TORVEX_PC_REQUIRES "Requires")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/torvexauth.pc.in
    ${PROJECT_BINARY_DIR}/torvexauth.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/torvexauth.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
