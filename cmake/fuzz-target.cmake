# quillbay_fuzz_target(<target> <binary-name> <what> SOURCES ...): a libFuzzer target built
# with clang from just the sources it needs. Each source is compiled on its own, through the
# compiler cache when there is one, so that the objects build in parallel and a clean clone
# rebuilds none of them. Sets <target>_binary to the fuzzer's path.
function(quillbay_fuzz_target target binary what)
  cmake_parse_arguments(FUZZ "" "" "SOURCES" ${ARGN})
  set(flags -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=all -DFMT_SHARED -I${PROJECT_SOURCE_DIR}/src)
  set(objects)
  foreach(source ${FUZZ_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/objects/${name}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${QUILLBAY_COMPILER_LAUNCHER} ${QUILLBAY_CLANGXX} ${flags}
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${name}.cpp for the ${what} fuzz target with clang++"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(link_flags)
  if(QUILLBAY_LINKER)
    set(link_flags -fuse-ld=${QUILLBAY_LINKER})
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${binary})
  add_custom_command(OUTPUT ${output}
    COMMAND ${QUILLBAY_CLANGXX} -fsanitize=fuzzer,address,undefined ${link_flags}
            ${objects} ${ICU_LDFLAGS} $<TARGET_FILE:fmt::fmt> -o ${output}
    DEPENDS ${objects}
    COMMENT "Linking the ${what} fuzz target with clang++"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
  set(${target}_binary ${output} PARENT_SCOPE)
endfunction()
