# The views shown in hosts that render MCP Apps: views/build.mjs bundles each into one
# self-contained HTML file with the npm packages of views/package-lock.json (installed by
# `npm ci` in views/, which scripts/setup.sh runs), and the pages are embedded as string
# constants in views/views_html.h for the server (target tandrel_views).
find_program(TANDREL_NODE node REQUIRED)
set(TANDREL_VIEWS_SRC ${CMAKE_SOURCE_DIR}/views)
set(TANDREL_VIEWS_OUT ${CMAKE_BINARY_DIR}/generated/views)
if(NOT EXISTS ${TANDREL_VIEWS_SRC}/node_modules/.package-lock.json)
  message(FATAL_ERROR "The views need their npm packages: run `npm ci` in views/ (scripts/setup.sh does)")
endif()
set(_view_sources
    ${TANDREL_VIEWS_SRC}/build.mjs
    ${TANDREL_VIEWS_SRC}/package-lock.json
    ${TANDREL_VIEWS_SRC}/node_modules/.package-lock.json
    ${TANDREL_VIEWS_SRC}/src/common.css
    ${TANDREL_VIEWS_SRC}/src/common.js
    ${TANDREL_VIEWS_SRC}/src/zod-jitless.js
    ${TANDREL_VIEWS_SRC}/src/zod-locales.js
    ${TANDREL_VIEWS_SRC}/src/pairing.html
    ${TANDREL_VIEWS_SRC}/src/pairing.js
    ${TANDREL_VIEWS_SRC}/src/confirm-send.html
    ${TANDREL_VIEWS_SRC}/src/confirm-send.js)
add_custom_command(
  OUTPUT ${TANDREL_VIEWS_OUT}/pairing.html ${TANDREL_VIEWS_OUT}/confirm-send.html
  COMMAND ${TANDREL_NODE} ${TANDREL_VIEWS_SRC}/build.mjs ${TANDREL_VIEWS_OUT}
  DEPENDS ${_view_sources}
  COMMENT "Bundling the views"
  VERBATIM)
# The pages hold ")tandrelsql\"" nowhere either, but their own delimiter keeps the schema's
# and the views' constants apart; build.mjs refuses a page that contains it.
add_custom_command(
  OUTPUT ${TANDREL_VIEWS_OUT}/views_html.h
  COMMAND ${CMAKE_COMMAND} "-DIN=${TANDREL_VIEWS_OUT}/pairing.html;${TANDREL_VIEWS_OUT}/confirm-send.html"
          -DOUT=${TANDREL_VIEWS_OUT}/views_html.h "-DNAME=PAIRING_VIEW_HTML;CONFIRM_SEND_VIEW_HTML"
          -DDELIM=tandrelview -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${TANDREL_VIEWS_OUT}/pairing.html ${TANDREL_VIEWS_OUT}/confirm-send.html
          ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  VERBATIM)
add_custom_target(tandrel_views_header ALL DEPENDS ${TANDREL_VIEWS_OUT}/views_html.h)
add_library(tandrel_views INTERFACE)
target_include_directories(tandrel_views INTERFACE ${CMAKE_BINARY_DIR}/generated)
add_dependencies(tandrel_views tandrel_views_header)
