# Turns the files of a page into one C++ source: each file's bytes as an
# array, with its name (relative to ASSET_DIR) and content type, for
# ui/page_assets.h.
#   cmake -DASSET_DIR=DIR -DOUTPUT=FILE.cpp "-DASSETS=a.html;b.css" -P embed_assets.cmake
set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_png "image/png")
set(types_json "application/json")

set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS ASSETS)
  file(READ ${ASSET_DIR}/${name} bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
         bytes "${bytes}")
  get_filename_component(extension ${name} LAST_EXT)
  string(SUBSTRING "${extension}" 1 -1 extension)
  if(NOT DEFINED types_${extension})
    message(FATAL_ERROR "no content type for ${name}")
  endif()
  string(APPEND arrays "const unsigned char asset_${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", \"${types_${extension}}\", asset_${index}, sizeof asset_${index} - 1},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.new "// Made by cmake/embed_assets.cmake from ${ASSET_DIR}; do not edit.
#include \"ui/page_assets.h\"

namespace host::ui {

namespace {

${arrays}
}  // namespace

const page_asset page_assets[] = {
${table}};
const std::size_t page_asset_count = ${index};

}  // namespace host::ui
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
