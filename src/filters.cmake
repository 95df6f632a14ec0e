set(HOSTWEAVE_FILTERS_SOURCES
)
kx2_lib_from_list(hostweave_filters "${HOSTWEAVE_FILTERS_SOURCES}" hostweave_core)
