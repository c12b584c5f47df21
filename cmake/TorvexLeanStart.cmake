# The driver starts before every command of the product's tools, so what its
# start costs is paid on each of them. In optimised builds libstdc++ and
# libgcc are linked into it (the dynamic loader then maps two libraries fewer
# and resolves about 1,700 symbols fewer), and the linker drops the sections
# nothing references, most of them libstdc++'s (a smaller image, fewer pages
# faulted in). Debug builds keep the defaults, so the sanitizers see the usual
# layout.
function(torvex_lean_start target)
    target_link_options(${target} PRIVATE
        "$<$<NOT:$<CONFIG:Debug>>:-static-libstdc++;-static-libgcc;LINKER:--gc-sections>")
endfunction()
