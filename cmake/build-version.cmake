# Run at build time (cmake -P) with SOURCE_DIR, VERSION and OUTPUT: writes the version and,
# in a clone, the commit `git describe` names, into OUTPUT, touching it only when they
# changed so that a build of the same commit compiles nothing again.
set(revision "")
if(EXISTS "${SOURCE_DIR}/.git")
  find_program(git_program git)
  if(git_program)
    execute_process(COMMAND "${git_program}" -C "${SOURCE_DIR}" describe --tags --always --abbrev=10
      OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(revision "")
    endif()
  endif()
endif()
# A revision is a tag name, a count and an abbreviated hash: nothing a C string needs escaped,
# but a tag could hold anything, so only its safe characters are kept.
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "" revision "${revision}")
set(content "#define QUILLBAY_VERSION \"${VERSION}\"\n#define QUILLBAY_REVISION \"${revision}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
else()
  set(previous "")
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
