# Use ccache when it is installed. The settings make a fresh clone in another
# folder hit the same cache: paths are rewritten relative to the source tree,
# the working directory is left out of the hash, and precompiled headers are
# accepted.
find_program(KAVRO_CCACHE ccache)
if(KAVRO_CCACHE)
  set(_launcher
    ${CMAKE_COMMAND} -E env
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
    CCACHE_NOHASHDIR=true
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${KAVRO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
endif()
