# The built-in pages of ../dist, Brotli-compressed at build time and compiled into the program
# as the library dictella_assets. Run with `cmake -P` it is the step that turns the compressed
# files into a C++ source.
if(CMAKE_SCRIPT_MODE_FILE AND MODE STREQUAL "page")
  # -DIN=<page> -DOUT=<page> -DWEB_ORIGIN=<origin>: the page with the build's web origin in
  # its default address (the page in dist/ names the standard one, so it opens by itself).
  file(READ "${IN}" text)
  string(REPLACE "https://dictella.app/audionotes/" "${WEB_ORIGIN}/audionotes/" text "${text}")
  file(WRITE "${OUT}" "${text}")
  return()
elseif(CMAKE_SCRIPT_MODE_FILE)
  # -DOUT=<source> -DPAGES=<symbol>=<file>;...
  set(text "// Generated from the built-in pages; do not edit.\n#include <cstddef>\n#include <cstdint>\n\nnamespace dictella::generated {\n")
  foreach(page IN LISTS PAGES)
    string(REPLACE "=" ";" parts "${page}")
    list(GET parts 0 symbol)
    list(GET parts 1 file)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND text "extern const uint8_t ${symbol}[] = {\n    ${bytes}\n};\n")
    string(APPEND text "extern const size_t ${symbol}_size = ${size};\n")
  endforeach()
  string(APPEND text "}  // namespace dictella::generated\n")
  file(WRITE "${OUT}" "${text}")
  return()
endif()

find_program(BROTLI_EXECUTABLE brotli REQUIRED)
set(dictella_pages_dir ${PROJECT_SOURCE_DIR}/dist)
set(dictella_pages_out ${CMAKE_CURRENT_BINARY_DIR}/pages)
set(dictella_page_args)
set(dictella_page_files)
foreach(name index splash)
  set(src ${dictella_pages_dir}/${name}.html)
  set(page ${dictella_pages_out}/${name}.html)
  set(out ${page}.br)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dictella_pages_out}
    COMMAND ${CMAKE_COMMAND} -DMODE=page "-DIN=${src}" "-DOUT=${page}" "-DWEB_ORIGIN=${DICTELLA_WEB_ORIGIN}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    COMMAND ${BROTLI_EXECUTABLE} --quality=11 --force --output=${out} ${page}
    DEPENDS ${src} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Compressing ${name}.html"
    VERBATIM)
  list(APPEND dictella_page_files ${out})
  list(APPEND dictella_page_args "${name}_html_br=${out}")
endforeach()
set(dictella_pages_source ${dictella_pages_out}/builtin_pages.cpp)
add_custom_command(OUTPUT ${dictella_pages_source}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${dictella_pages_source}" "-DPAGES=${dictella_page_args}"
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${dictella_page_files} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the built-in pages"
  VERBATIM)
add_library(dictella_assets STATIC ${dictella_pages_source})
set(DICTELLA_ASSET_LIBS dictella_assets)
