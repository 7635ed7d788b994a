# The application's start-up and idle code laid out together at the front of its text. The
# kernel maps a program's code in runs of pages around each first touch, so code that runs at
# start scattered among code that does not keeps most of the text resident in an idle program.
# The program's own libraries put each function in a section of its own, and lld lays out the
# functions named in cmake/startup-order.txt (written by scripts/startup-order from a traced
# start) first, in the list's order, the rest after. A name the code no longer has is passed
# over, so a stale list costs only some of the packing, never the build. mold has no symbol
# order, so without lld the program is linked as the others are.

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
    target_compile_options(${library} PRIVATE -ffunction-sections)
  endforeach()
  target_link_options(quillbay-app PRIVATE -fuse-ld=lld ${QUILLBAY_STARTUP_ORDER_OPTION} LINKER:--no-warn-symbol-ordering)
  set_property(TARGET quillbay-app APPEND PROPERTY LINK_DEPENDS ${QUILLBAY_STARTUP_ORDER_FILE})
else()
  message(WARNING "lld takes no symbol order here: the program is linked without its start-up order (scripts/setup installs lld)")
endif()
