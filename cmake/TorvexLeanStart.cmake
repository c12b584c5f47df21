# The driver starts before every command of the product's tools, so what its
# start costs is paid on each of them. In optimised builds:
# - libstdc++ and libgcc are linked into it: the dynamic loader then maps and
#   relocates two libraries fewer (about 1,700 symbol look-ups less);
# - every function and object gets a section of its own, so the linker drops
#   what the program never references (a smaller image means fewer pages
#   faulted in at start).
# Debug builds keep the defaults, so the sanitizers see the usual layout.
set(_torvex_optimised "$<NOT:$<CONFIG:Debug>>")
add_compile_options("$<${_torvex_optimised}:-ffunction-sections;-fdata-sections>")

function(torvex_lean_start target)
    target_link_options(${target} PRIVATE
        "$<${_torvex_optimised}:-static-libstdc++;-static-libgcc;LINKER:--gc-sections>")
endfunction()
