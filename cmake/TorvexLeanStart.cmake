# The driver starts before every command of the product's tools, so what its
# start costs is paid on each of them. In optimised builds libstdc++ and
# libgcc are linked into it (the dynamic loader then maps two libraries fewer
# and resolves about 1,700 symbols fewer), and the linker drops the sections
# nothing references, most of them libstdc++'s (a smaller image, fewer pages
# faulted in). Debug builds keep the defaults, so the sanitizers see the usual
# layout.
#
# libstdc++'s floating-point formatting names two functions of the maths
# library (fegetround, fesetround), on paths the driver never takes. A name
# is enough for the linker to load the shared maths library before it drops
# those paths, and every run would then map it and run its relocations and
# ifunc resolvers (about 0.34 MB of resident pages). The two are taken from
# the static maths library instead, searched before anything else so that it
# gives those two alone: any other maths function the code comes to use
# still comes from the shared library.
#
# The relative relocations of the position-independent image (vtables,
# tables of pointers) are packed (DT_RELR, glibc 2.36 and later): 22 KB of
# relocation entries become 0.2 KB, fewer pages read and fewer entries
# applied at every start.
function(torvex_lean_start target)
    target_link_options(${target} PRIVATE
        "$<$<NOT:$<CONFIG:Debug>>:-static-libstdc++;-static-libgcc;LINKER:--gc-sections>"
        "$<$<NOT:$<CONFIG:Debug>>:LINKER:-z,pack-relative-relocs>"
        "$<$<NOT:$<CONFIG:Debug>>:LINKER:--undefined=fegetround,--undefined=fesetround>"
        "$<$<NOT:$<CONFIG:Debug>>:LINKER:-Bstatic;-l:libm.a;LINKER:-Bdynamic>")
endfunction()

# The code of the library and of the driver is optimised for size in
# optimised builds. A run of the driver is mostly waiting, the dynamic loader
# and TLS; its own code is a small share of the instructions, but the pages
# it spans are faulted in, each with its neighbours (the kernel maps file
# pages in 64 KB windows around each fault). At -O3 the driver's image was
# 1.2 MB of code, about 0.8 MB of it resident after a run; at -Os it is
# 0.33 MB, with no change in the run's CPU time beyond the noise.
function(torvex_lean_code target)
    target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-Os>")
endfunction()
