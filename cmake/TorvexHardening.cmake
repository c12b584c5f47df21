# The usual hardening of the programs and the library, for builds that are
# installed or run by users: a stack protector on functions with arrays or
# address-taken locals, glibc's checked variants of the string and memory
# functions (they need optimisation, so an unoptimised build skips them),
# position-independent executables, and a relocation table made read-only
# after every symbol was bound at start (full RELRO).
include(CheckPIESupported)

if(TORVEX_HARDENING)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(-fstack-protector-strong)
    # Undefined first: some compilers predefine another level.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
