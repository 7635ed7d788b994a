# Third-party libraries, all Debian packages listed in scripts/packages.txt.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# Libraries opened on first use (src/platform/host/shared-libraries.hpp) instead of linked:
# a program that never needs one does not load it, nor all it brings (FFmpeg and libcurl
# bring dozens of shared objects each). Only their headers are needed here.
function(quillbay_opened_on_first_use name)
  pkg_check_modules(${name} REQUIRED ${ARGN})
  add_library(quillbay-${name}-headers INTERFACE)
  target_include_directories(quillbay-${name}-headers INTERFACE ${${name}_INCLUDE_DIRS})
  target_compile_options(quillbay-${name}-headers INTERFACE ${${name}_CFLAGS_OTHER})
  target_link_libraries(quillbay-${name}-headers INTERFACE ${CMAKE_DL_LIBS})
endfunction()

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# ICU, whose C++ interface cannot be opened on first use, costs a program that links it
# shared more at every start than all the rest of its loading (its libraries bind thousands
# of symbols to each other and to the C++ library). A program whose property
# QUILLBAY_STATIC_ICU is on takes ICU's static archives (libicu-dev ships them) instead.
find_library(QUILLBAY_ICU_I18N_ARCHIVE NAMES libicui18n.a)
find_library(QUILLBAY_ICU_UC_ARCHIVE NAMES libicuuc.a)
find_library(QUILLBAY_ICU_DATA_ARCHIVE NAMES libicudata.a)
add_library(quillbay-icu INTERFACE)
target_include_directories(quillbay-icu INTERFACE ${ICU_INCLUDE_DIRS})
target_compile_options(quillbay-icu INTERFACE ${ICU_CFLAGS_OTHER})
if(QUILLBAY_ICU_I18N_ARCHIVE AND QUILLBAY_ICU_UC_ARCHIVE AND QUILLBAY_ICU_DATA_ARCHIVE)
  target_link_libraries(quillbay-icu INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:QUILLBAY_STATIC_ICU>>,${QUILLBAY_ICU_I18N_ARCHIVE};${QUILLBAY_ICU_UC_ARCHIVE};${QUILLBAY_ICU_DATA_ARCHIVE};${CMAKE_DL_LIBS},PkgConfig::ICU>")
else()
  target_link_libraries(quillbay-icu INTERFACE PkgConfig::ICU)
endif()
quillbay_opened_on_first_use(OPENSSL_CRYPTO libcrypto)
quillbay_opened_on_first_use(FFMPEG libavformat libavcodec libavutil libswscale)
quillbay_opened_on_first_use(SOXR soxr)
quillbay_opened_on_first_use(FFTW fftw3f)
# FFTW linked: the benchmarks' peer of the transforms.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# zlib: the text normaliser's gzipped grammars and the raw DEFLATE of src/platform/compression.
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# libyaml: only the benchmarks, as the peer of the store's YAML reader and emitter.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
quillbay_opened_on_first_use(CURL libcurl)
quillbay_opened_on_first_use(SQLITE3 sqlite3)
# libarchive: the update engine's .tar.gz archives.
quillbay_opened_on_first_use(ARCHIVE libarchive)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
# Capture: the sound server, opened on first use (libpulse brings a dozen sound-file
# libraries with it), the X display (xcb for the start's check of it) and the session bus.
quillbay_opened_on_first_use(PULSE libpulse)
pkg_check_modules(CAPTURE REQUIRED IMPORTED_TARGET x11 xcb xext xrandr libsystemd)

# Dictation's input: global keys, synthetic keys, the keyboard layout and the focused field,
# whose AT-SPI (with GObject) is opened when dictation first joins the accessibility bus.
pkg_check_modules(INPUT REQUIRED IMPORTED_TARGET x11 xi xtst xcb xkbcommon xkbcommon-x11)
quillbay_opened_on_first_use(ATSPI atspi-2)

# The view layer draws with Qt; it is the only library that links it. It reads the
# desktop's animation setting from the display's settings manager, else through GIO's
# settings, opened on first use.
find_package(Qt6 REQUIRED COMPONENTS Gui Widgets)
# Its windows show their frames through memory shared with the X server.
pkg_check_modules(WINDOW_PIXELS REQUIRED IMPORTED_TARGET xcb xcb-shm x11 xext)
quillbay_opened_on_first_use(GIO gio-2.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)

# The platform layer is the only library that sees these headers.
set(QUILLBAY_PLATFORM_DEPENDENCIES
  quillbay-icu quillbay-OPENSSL_CRYPTO-headers quillbay-FFMPEG-headers quillbay-SOXR-headers
  quillbay-FFTW-headers quillbay-SQLITE3-headers quillbay-ARCHIVE-headers quillbay-PULSE-headers PkgConfig::CAPTURE PkgConfig::SENTENCEPIECE PkgConfig::ZLIB nlohmann_json::nlohmann_json
  Eigen3::Eigen)

find_program(QUILLBAY_CLANGXX NAMES clang++ clang++-14)
find_program(QUILLBAY_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QUILLBAY_PYTHON)
  set(QUILLBAY_PYTHON /usr/bin/python3)
endif()
