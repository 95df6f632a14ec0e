set(HOSTWEAVE_CORE_SOURCES
)
kx2_lib_from_list(hostweave_core "${HOSTWEAVE_CORE_SOURCES}" Threads::Threads)
