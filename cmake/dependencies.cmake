# Third-party libraries, all Debian packages listed in scripts/packages.txt.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(OPENSSL_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(FFMPEG REQUIRED libavformat libavcodec libavutil libswscale)
# FFmpeg is loaded when media is first used (src/platform/audio/ffmpeg-entry-points.cpp),
# so a program that never touches media does not load its hundred shared objects: only
# its headers are needed here.
add_library(quillbay-ffmpeg-headers INTERFACE)
target_include_directories(quillbay-ffmpeg-headers INTERFACE ${FFMPEG_INCLUDE_DIRS})
target_compile_options(quillbay-ffmpeg-headers INTERFACE ${FFMPEG_CFLAGS_OTHER})
target_link_libraries(quillbay-ffmpeg-headers INTERFACE ${CMAKE_DL_LIBS})
pkg_check_modules(SOXR REQUIRED soxr)
# libsoxr too is opened on first use (src/platform/audio/audio-format-converter.cpp), with
# the OpenMP runtime it brings.
add_library(quillbay-soxr-headers INTERFACE)
target_include_directories(quillbay-soxr-headers INTERFACE ${SOXR_INCLUDE_DIRS})
target_link_libraries(quillbay-soxr-headers INTERFACE ${CMAKE_DL_LIBS})
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# libyaml: only the benchmarks, as the peer of the store's YAML reader and emitter.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
# Capture: the sound server, the X display and the session bus.
pkg_check_modules(CAPTURE REQUIRED IMPORTED_TARGET libpulse x11 xext xrandr libsystemd)

# The view layer draws with Qt; it is the only library that links it.
find_package(Qt6 REQUIRED COMPONENTS Gui Widgets)

# The platform layer is the only library that sees these headers.
set(QUILLBAY_PLATFORM_DEPENDENCIES
  PkgConfig::ICU PkgConfig::OPENSSL_CRYPTO quillbay-ffmpeg-headers quillbay-soxr-headers
  PkgConfig::FFTW3F PkgConfig::CURL PkgConfig::SQLITE3 PkgConfig::CAPTURE PkgConfig::SENTENCEPIECE nlohmann_json::nlohmann_json)

find_program(QUILLBAY_CLANGXX NAMES clang++ clang++-14)
find_program(QUILLBAY_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QUILLBAY_PYTHON)
  set(QUILLBAY_PYTHON /usr/bin/python3)
endif()
