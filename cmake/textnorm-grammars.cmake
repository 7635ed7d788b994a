# The normaliser's built-in grammars: written in OpenFst's text form by our grammar writer
# (number words from ICU's spell-out rules), compiled and input-sorted with Debian's OpenFst
# tools, gzipped and embedded into the textnorm library.
find_library(QUILLBAY_FST_LIBRARY fst REQUIRED)
find_program(QUILLBAY_FSTCOMPILE fstcompile REQUIRED)
find_program(QUILLBAY_FSTARCSORT fstarcsort REQUIRED)

add_executable(textnorm-grammar-writer ${PROJECT_SOURCE_DIR}/tools/textnorm-grammars/grammar-writer.cpp)
target_link_libraries(textnorm-grammar-writer PRIVATE PkgConfig::ICU PkgConfig::ZLIB)

set(grammar_dir ${PROJECT_BINARY_DIR}/textnorm-grammars)
set(grammar_names
  de_classify de_verbalize en_classify en_verbalize en_postprocess es_classify es_verbalize
  fr_classify fr_verbalize hi_classify hi_verbalize hi_postprocess ja_classify ja_verbalize
  zh_classify zh_verbalize)
set(grammar_texts "")
set(grammar_members "")
foreach(name ${grammar_names})
  list(APPEND grammar_texts ${grammar_dir}/${name}.txt)
  list(APPEND grammar_members ${grammar_dir}/${name}.fst.gz)
endforeach()
add_custom_command(OUTPUT ${grammar_texts}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${grammar_dir}
  COMMAND textnorm-grammar-writer text ${grammar_dir}
  DEPENDS textnorm-grammar-writer
  COMMENT "Writing the normaliser's grammars")
foreach(name ${grammar_names})
  add_custom_command(OUTPUT ${grammar_dir}/${name}.fst.gz
    COMMAND ${QUILLBAY_FSTCOMPILE} ${grammar_dir}/${name}.txt ${grammar_dir}/${name}.unsorted.fst
    COMMAND ${QUILLBAY_FSTARCSORT} --sort_type=ilabel ${grammar_dir}/${name}.unsorted.fst ${grammar_dir}/${name}.fst
    COMMAND textnorm-grammar-writer gzip ${grammar_dir}/${name}.fst ${grammar_dir}/${name}.fst.gz ${name}.fst
    DEPENDS ${grammar_dir}/${name}.txt textnorm-grammar-writer
    COMMENT "Compiling grammar ${name}" VERBATIM)
endforeach()
add_custom_command(OUTPUT ${grammar_dir}/built-in-grammars.cpp
  COMMAND textnorm-grammar-writer embed ${grammar_dir}/built-in-grammars.cpp ${grammar_members}
  DEPENDS ${grammar_members} textnorm-grammar-writer
  COMMENT "Embedding the normaliser's grammars")

target_sources(textnorm PRIVATE ${grammar_dir}/built-in-grammars.cpp)
# OpenFst 1.7's headers do not compile as C++20; the two files that include them are C++17.
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/src/textnorm/fst/loader.cpp ${PROJECT_SOURCE_DIR}/src/textnorm/fst/engine.cpp
  PROPERTIES COMPILE_OPTIONS -std=c++17 SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(textnorm PRIVATE ${QUILLBAY_FST_LIBRARY} PkgConfig::ZLIB)
