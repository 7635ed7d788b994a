# The normaliser's built-in grammars: written in OpenFst's text form by our grammar writer
# (group words from ICU's spell-out rules), compiled and input-sorted with Debian's OpenFst
# tools, gzipped and embedded into the textnorm library.
find_library(QUILLBAY_FST_LIBRARY fst REQUIRED)
find_program(QUILLBAY_FSTCOMPILE fstcompile REQUIRED)
find_program(QUILLBAY_FSTARCSORT fstarcsort REQUIRED)

file(GLOB grammar_writer_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/textnorm-grammars/*.cpp)
# Compiled together as the libraries' files are: the first build of every clone makes it.
if(QUILLBAY_UNITY_SOURCES)
  quillbay_unity_sources(grammar_writer_sources textnorm-grammar-writer ${PROJECT_SOURCE_DIR}/tools
    "source files" "" ${QUILLBAY_UNITY_SOURCE_GROUP_SIZE} ${grammar_writer_sources})
  set_source_files_properties(${grammar_writer_sources} PROPERTIES COMPILE_OPTIONS "${QUILLBAY_GROUP_COMPILE_OPTIONS}")
endif()
add_executable(textnorm-grammar-writer ${grammar_writer_sources})
# A build step of every first build whose whole run takes about a second: optimised as the
# test code is, which halves its compile and leaves its output as it was.
target_compile_options(textnorm-grammar-writer PRIVATE ${QUILLBAY_TEST_OPTIMIZATION})
# English shares the rule normaliser's word tables (a header of constants); the groups include
# their members by their paths below tools/.
target_include_directories(textnorm-grammar-writer PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(textnorm-grammar-writer PRIVATE PkgConfig::ICU PkgConfig::ZLIB)

set(grammar_dir ${PROJECT_BINARY_DIR}/textnorm-grammars)
set(grammar_languages de en es fr hi ja zh)
set(grammar_members "")
foreach(language ${grammar_languages})
  set(names ${language}_classify ${language}_verbalize)
  if(language STREQUAL "en" OR language STREQUAL "hi")
    list(APPEND names ${language}_postprocess)
  endif()
  set(texts "")
  foreach(name ${names})
    list(APPEND texts ${grammar_dir}/${name}.txt)
  endforeach()
  add_custom_command(OUTPUT ${texts}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${grammar_dir}
    COMMAND textnorm-grammar-writer text ${grammar_dir} ${language}
    DEPENDS textnorm-grammar-writer
    COMMENT "Writing the ${language} grammars")
  foreach(name ${names})
    add_custom_command(OUTPUT ${grammar_dir}/${name}.fst.gz
      COMMAND ${QUILLBAY_FSTCOMPILE} ${grammar_dir}/${name}.txt ${grammar_dir}/${name}.unsorted.fst
      COMMAND ${QUILLBAY_FSTARCSORT} --sort_type=ilabel ${grammar_dir}/${name}.unsorted.fst ${grammar_dir}/${name}.fst
      COMMAND textnorm-grammar-writer gzip ${grammar_dir}/${name}.fst ${grammar_dir}/${name}.fst.gz ${name}.fst
      DEPENDS ${grammar_dir}/${name}.txt textnorm-grammar-writer
      COMMENT "Compiling grammar ${name}" VERBATIM)
    list(APPEND grammar_members ${grammar_dir}/${name}.fst.gz)
  endforeach()
endforeach()
add_custom_command(OUTPUT ${grammar_dir}/built-in-grammars.cpp
  COMMAND textnorm-grammar-writer embed ${grammar_dir}/built-in-grammars.cpp ${grammar_members}
  DEPENDS ${grammar_members} textnorm-grammar-writer
  COMMENT "Embedding the normaliser's grammars")

target_sources(textnorm PRIVATE ${grammar_dir}/built-in-grammars.cpp)
# The grammar engine, the one file that includes OpenFst, is a module that the library opens
# when it loads its first grammar (src/textnorm/fst/transducer-engine.hpp): OpenFst's loading
# (its relocations and registrations) is then no part of a start that normalises nothing. It
# lands in lib/quillbay beside the bin folder, in the build as where it is installed, and is
# built with anything that links the library. OpenFst 1.7's headers do not compile as C++20:
# the file is C++17.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/textnorm/fst/transducer.cpp
  PROPERTIES COMPILE_OPTIONS -std=c++17 SKIP_PRECOMPILE_HEADERS ON)
# It carries the build's version stamp, which the library checks against its own before it
# calls the module; the stamp is one file of its own so that a new commit compiles no OpenFst.
add_library(textnorm-fst MODULE ${PROJECT_SOURCE_DIR}/src/textnorm/fst/transducer.cpp
  ${PROJECT_SOURCE_DIR}/src/textnorm/fst/transducer-build.cpp)
target_include_directories(textnorm-fst PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
add_dependencies(textnorm-fst build-version-values)
target_link_libraries(textnorm-fst PRIVATE ${QUILLBAY_FST_LIBRARY} PkgConfig::ZLIB)
target_link_options(textnorm-fst PRIVATE -Wl,-z,defs)
set_target_properties(textnorm-fst PROPERTIES CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib/quillbay)
target_link_libraries(textnorm PRIVATE version ${CMAKE_DL_LIBS})
add_dependencies(textnorm textnorm-fst)
# libfst and libsentencepiece both export a global FLAGS_help, of different types: in a program
# that loads both, the one loaded first serves both. Loaded after libsentencepiece, libfst
# keeps only a pointer to a flag it never reads; loaded first, it has libsentencepiece build
# and destroy a flag object over its one-byte flag, and the program crashes at exit. Linking
# libsentencepiece as if it needed libfst puts it first wherever both are linked.
set_property(TARGET PkgConfig::SENTENCEPIECE APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${QUILLBAY_FST_LIBRARY})
