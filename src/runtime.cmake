set(HOSTWEAVE_RUNTIME_SOURCES
)
kx2_lib_from_list(hostweave_runtime "${HOSTWEAVE_RUNTIME_SOURCES}" hostweave_core ${CMAKE_DL_LIBS})
