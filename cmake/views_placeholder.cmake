# PLACEHOLDER until the views' bundling step lands: writes views/views_html.h with the two
# views' HTML as string constants. Where the bundled views already lie in the build tree
# (generated/views/pairing.html and confirm-send.html) they are embedded; otherwise a minimal
# page stands in. The header is rewritten only when its text changes.
# Usage: cmake -DVIEWS_DIR=dir -DOUT=header -P views_placeholder.cmake
set(header "#pragma once\n// Generated; do not edit.\n")
foreach(pair "pairing.html=PAIRING_VIEW_HTML" "confirm-send.html=CONFIRM_SEND_VIEW_HTML")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 file)
  list(GET parts 1 name)
  if(EXISTS "${VIEWS_DIR}/${file}")
    file(READ "${VIEWS_DIR}/${file}" html)
  else()
    set(html "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>${file}</title></head><body><p>This view is not built yet.</p></body></html>")
  endif()
  string(APPEND header "inline constexpr char ${name}[] = R\"tandrelview(${html})tandrelview\";\n")
endforeach()
file(WRITE "${OUT}.tmp" "${header}")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
