# The application's start-up and idle code laid out together at the front of its text. The
# kernel maps a program's code in runs of pages around each first touch, so code that runs at
# start scattered among code that does not keeps most of the text resident in an idle program.
# The program's own libraries put each function in a section of its own, and lld lays out the
# functions named in cmake/startup-order.txt (written by scripts/startup-order from a traced
# start) first, in the list's order, the rest after. A name the code no longer has is passed
# over, so a stale list costs only some of the packing, never the build. mold has no symbol
# order, so without lld the program is linked as the others are.
#
# The read-only data of the functions that run at rest (cmake/rest-data.txt, from the same
# traces, with the functions and tables whose data their code reads) goes to a section of its
# own before the rest: the strings, constants and jump tables that -fdata-sections puts beside
# each function. lld merges all the other strings of the program into one table in the order
# of their hashes, so the few dozen an idle program reads every second were spread over every
# page of it, and each of those pages faults back its neighbours. The files' pools of
# floating-point and vector constants (.rodata.cst4 to cst32, about 16 KB in all, shared by the
# functions of a file) go there too. The kernel maps a file's pages in runs of 64 KB around the
# one read: the section starts a run (its alignment is the segment's, so the loader places the
# program at a multiple of it), and one run holds it all.

set(QUILLBAY_STARTUP_ORDER_FILE ${PROJECT_SOURCE_DIR}/cmake/startup-order.txt)
# Handed to the linker whole: the compiler would cut a -Wl, option at a comma in the path.
set(QUILLBAY_STARTUP_ORDER_OPTION "SHELL:-Xlinker \"--symbol-ordering-file=${QUILLBAY_STARTUP_ORDER_FILE}\"")
check_linker_flag(CXX "-fuse-ld=lld;${QUILLBAY_STARTUP_ORDER_OPTION}" QUILLBAY_HAVE_SYMBOL_ORDERING)

# The static libraries of the project that the target links, however deep.
function(quillbay_own_static_libraries target out)
  set(seen)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libraries ${current} ${property})
      if(NOT libraries)
        continue()
      endif()
      foreach(library IN LISTS libraries)
        # A static library's private links stand as $<LINK_ONLY:name>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
        if(NOT TARGET ${library} OR library IN_LIST seen)
          continue()
        endif()
        get_target_property(imported ${library} IMPORTED)
        get_target_property(type ${library} TYPE)
        if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
          list(APPEND seen ${library})
          list(APPEND pending ${library})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

if(QUILLBAY_HAVE_SYMBOL_ORDERING)
  quillbay_own_static_libraries(quillbay-app QUILLBAY_APP_LIBRARIES)
  foreach(library IN LISTS QUILLBAY_APP_LIBRARIES ITEMS quillbay-app)
    target_compile_options(${library} PRIVATE -ffunction-sections -fdata-sections)
  endforeach()
  target_link_options(quillbay-app PRIVATE -fuse-ld=lld ${QUILLBAY_STARTUP_ORDER_OPTION} LINKER:--no-warn-symbol-ordering)
  set_property(TARGET quillbay-app APPEND PROPERTY LINK_DEPENDS ${QUILLBAY_STARTUP_ORDER_FILE})

  # The program's relative relocations packed as a bitmap (DT_RELR): about 12,000 of them, 24
  # bytes each, were 280 KB of its file that the loader read and walked at every start; packed
  # they take 2.5 KB. Checked by running a packed program, as the C library refuses one that
  # does not ask for its GLIBC_ABI_DT_RELR version (before 2.36 it has none).
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld -Wl,--pack-dyn-relocs=relr)
  check_cxx_source_runs([[
    #include "${PROJECT_SOURCE_DIR}/src/quillbay/packed-relocations.cpp"
    static int value = 1;
    static int* volatile pointer = &value;
    int main() { return *pointer == 1 ? 0 : 1; }
  ]] QUILLBAY_HAVE_PACKED_RELOCATIONS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(QUILLBAY_HAVE_PACKED_RELOCATIONS)
    target_sources(quillbay-app PRIVATE ${PROJECT_SOURCE_DIR}/src/quillbay/packed-relocations.cpp)
    target_link_options(quillbay-app PRIVATE LINKER:--pack-dyn-relocs=relr)
  endif()

  set(QUILLBAY_REST_DATA_FILE ${PROJECT_SOURCE_DIR}/cmake/rest-data.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLBAY_REST_DATA_FILE})
  file(STRINGS ${QUILLBAY_REST_DATA_FILE} quillbay_rest_functions)
  set(quillbay_rest_patterns)
  foreach(function IN LISTS quillbay_rest_functions)
    # Its jump tables, strings and constants (.rodata.NAME, .rodata.NAME.str1.1, ...); a static
    # local it reads is listed by its own name. Each pattern adds to the link's time.
    string(APPEND quillbay_rest_patterns "      .rodata.${function}*\n")
    # A trace names a constructor or destructor by either of its names at one address (C1 and
    # C2, D1 and D2); its sections are named after the second.
    string(REGEX REPLACE "([CD])1E" "\\12E" base "${function}")
    if(NOT base STREQUAL function)
      string(APPEND quillbay_rest_patterns "      .rodata.${base}*\n")
    endif()
  endforeach()
  # Written only when it changes, so that a configure step does not link the program again.
  set(QUILLBAY_REST_DATA_SCRIPT ${PROJECT_BINARY_DIR}/rest-data.ld)
  file(CONFIGURE OUTPUT ${QUILLBAY_REST_DATA_SCRIPT} @ONLY
       CONTENT "SECTIONS {\n  .rodata.rest : ALIGN(0x10000) {\n    *(\n${quillbay_rest_patterns}      .rodata.cst*\n    )\n  }\n}\nINSERT BEFORE .rodata;\n")
  target_link_options(quillbay-app PRIVATE "SHELL:-Xlinker \"--script=${QUILLBAY_REST_DATA_SCRIPT}\"")
  set_property(TARGET quillbay-app APPEND PROPERTY LINK_DEPENDS ${QUILLBAY_REST_DATA_SCRIPT})
else()
  message(WARNING "lld takes no symbol order here: the program is linked without its start-up order (scripts/setup installs lld)")
endif()
