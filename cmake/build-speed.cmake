# Compiler cache and fast linker, used whenever they are installed (scripts/setup
# installs both); without them the build is the same, only slower.

# ccache keeps its cache in its default place outside the clone. Paths under the
# source root are hashed relative to the build folder and the working folder is
# left out of the hash, so that a fresh clone in another folder hits the cache.
option(QUILLBAY_CCACHE "Compile through ccache when it is installed" ON)
find_program(QUILLBAY_CCACHE_PROGRAM ccache)
if(QUILLBAY_CCACHE AND QUILLBAY_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(QUILLBAY_COMPILER_LAUNCHER env
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
    ${QUILLBAY_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${QUILLBAY_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUILLBAY_COMPILER_LAUNCHER})
endif()

# mold, else lld: linking the large test executables with GNU ld takes far longer.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX -fuse-ld=${linker} QUILLBAY_HAVE_LINKER_${linker})
  if(QUILLBAY_HAVE_LINKER_${linker})
    set(QUILLBAY_LINKER ${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()
