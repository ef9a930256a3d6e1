# qm_library(NAME DIR [DEPS ...])
#
# One static library per subsystem folder. Its sources are the .cpp files of
# the folder (not of sub-folders); its folder is its only public include
# directory, so a header of a higher layer is simply not found from below.
function(qm_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB _hdrs CONFIGURE_DEPENDS "${dir}/*.h")
  if(NOT _srcs)
    # Header-only so far: still a target, so dependants link the same way.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${dir}")
    if(ARGN)
      target_link_libraries(${name} INTERFACE ${ARGN})
    endif()
    return()
  endif()
  add_library(${name} STATIC ${_srcs} ${_hdrs})
  target_include_directories(${name} PUBLIC "${dir}")
  if(ARGN)
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()
