# Turns a Debian console font (PSF, gzip-compressed) into a C++ byte array in the
# build tree at configure time. Nothing of the font is kept in the source tree.
set(TIRVANOX_FONT_PSF "/usr/share/consolefonts/Lat15-Terminus16.psf.gz"
    CACHE FILEPATH "8x16 PSF console font (gzip-compressed) the glyphs are taken from")
if(NOT EXISTS "${TIRVANOX_FONT_PSF}")
  message(FATAL_ERROR
    "Console font ${TIRVANOX_FONT_PSF} not found: install the Debian package "
    "console-setup-linux (apt-get install console-setup-linux), or point "
    "TIRVANOX_FONT_PSF at another 8x16 .psf.gz file.")
endif()
find_program(TIRVANOX_GZIP gzip REQUIRED)
set(_font_raw "${CMAKE_BINARY_DIR}/generated/console_font.psf")
set(TIRVANOX_FONT_CPP "${CMAKE_BINARY_DIR}/generated/console_font_data.cpp")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
execute_process(COMMAND "${TIRVANOX_GZIP}" -dc "${TIRVANOX_FONT_PSF}"
                OUTPUT_FILE "${_font_raw}" RESULT_VARIABLE _gz_rc)
if(NOT _gz_rc EQUAL 0)
  message(FATAL_ERROR "Could not decompress ${TIRVANOX_FONT_PSF}")
endif()
file(READ "${_font_raw}" _font_hex HEX)
string(LENGTH "${_font_hex}" _hex_len)
math(EXPR _byte_count "${_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _font_bytes "${_font_hex}")
file(WRITE "${TIRVANOX_FONT_CPP}.tmp"
  "// Generated at configure time from ${TIRVANOX_FONT_PSF}; do not edit.\n"
  "#include <cstddef>\n#include <cstdint>\n"
  "namespace tirvanox::detail {\n"
  "extern const std::uint8_t console_font_psf[] = {${_font_bytes}};\n"
  "extern const std::size_t console_font_psf_size = ${_byte_count};\n"
  "}\n")
file(COPY_FILE "${TIRVANOX_FONT_CPP}.tmp" "${TIRVANOX_FONT_CPP}" ONLY_IF_DIFFERENT)
