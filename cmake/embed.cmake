# Build-time tools (picture drawer, page embedder, update key maker) and the
# page store's generated source, compiled into pelno_context. Included from
# desktop/CMakeLists.txt after the units exist.
find_package(ZLIB REQUIRED)

set(PELNO_DIST_DIR "${PROJECT_SOURCE_DIR}/dist" CACHE PATH "The page build folder embedded into the program")
set(PELNO_UPDATE_ENDPOINT "https://updates.pelno.example/latest.json" CACHE STRING
  "HTTPS address of the update manifest (its path ends in /latest.json)")
set(PELNO_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDIzQjdGRENCQjhBNjg0OQpSV1JKYUlxNzNIODdBdXhuanIxQkFiU2U5UmpmS1VQbHQzOGJpOWdQSmRIQkI4eU56QUpLMGVGdwo="
  CACHE STRING "Base64 of the minisign public key file that update packages must verify against (make one with pelno-keygen)")
if(NOT PELNO_UPDATE_ENDPOINT MATCHES "^https://[^/]+/(.*/)?latest\\.json$")
  message(FATAL_ERROR "PELNO_UPDATE_ENDPOINT must be an https:// address whose path ends in /latest.json")
endif()
string(LENGTH "${PELNO_UPDATE_PUBKEY}" _pelno_pubkey_len)
if(NOT _pelno_pubkey_len EQUAL 152)
  message(FATAL_ERROR "PELNO_UPDATE_PUBKEY must be the 152-character Base64 of a minisign public key file")
endif()

add_library(pelno_tools STATIC
  tools/png.cpp tools/canvas.cpp tools/pictures.cpp tools/embed.cpp tools/minisign_key.cpp)
pelno_include_root(pelno_tools tools tools)
# The framework's Base64 is header-only: the tools share it without linking
# the framework.
file(MAKE_DIRECTORY ${PELNO_INCLUDE_ROOTS}/pelno_tools/fw)
foreach(h base64.hpp result.hpp)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/fw/${h} ${PELNO_INCLUDE_ROOTS}/pelno_tools/fw/${h} SYMBOLIC)
endforeach()
target_include_directories(pelno_tools PUBLIC ${PELNO_INCLUDE_ROOTS}/pelno_tools)
target_compile_options(pelno_tools PRIVATE ${PELNO_WARNINGS})
# The Base64 header in the tools' root calls libsodium; the pictures
# (zlib) and the page store (Brotli) are the tools' own business.
target_link_libraries(pelno_tools PUBLIC PkgConfig::SODIUM PRIVATE ZLIB::ZLIB PkgConfig::BROTLIDEC PkgConfig::BROTLIENC)

foreach(tool draw embed keygen)
  add_executable(pelno-${tool} tools/${tool}_main.cpp)
  target_compile_options(pelno-${tool} PRIVATE ${PELNO_WARNINGS})
  target_link_libraries(pelno-${tool} PRIVATE pelno_tools)
endforeach()
# The key maker is for deployments; the sanitizer trees build it only when asked.
if(PELNO_SANITIZED_TREE)
  set_target_properties(pelno-keygen PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

# The drawn pictures: page pictures under www/, bundle icons under icons/,
# the raw window icon beside them.
set(PELNO_PICTURES_DIR ${PROJECT_BINARY_DIR}/pictures)
set(PELNO_PICTURES
  ${PELNO_PICTURES_DIR}/www/bell.png
  ${PELNO_PICTURES_DIR}/www/skins/cat.png
  ${PELNO_PICTURES_DIR}/www/skins/dog.png
  ${PELNO_PICTURES_DIR}/www/skins/frog.png
  ${PELNO_PICTURES_DIR}/icons/32x32.png
  ${PELNO_PICTURES_DIR}/icons/128x128.png
  ${PELNO_PICTURES_DIR}/icons/128x128@2x.png
  ${PELNO_PICTURES_DIR}/icon-32x32.rgba)
add_custom_command(OUTPUT ${PELNO_PICTURES}
  COMMAND pelno-draw ${PELNO_PICTURES_DIR}
  DEPENDS pelno-draw
  COMMENT "Drawing the pictures")

# The page build, when there is one; re-globbed at every build so a new
# page build (new hashed names) is picked up.
file(GLOB_RECURSE PELNO_DIST_FILES CONFIGURE_DEPENDS ${PELNO_DIST_DIR}/*)
set(_pelno_dist_args)
if(IS_DIRECTORY ${PELNO_DIST_DIR})
  set(_pelno_dist_args --dist ${PELNO_DIST_DIR})
else()
  message(STATUS "No page build in ${PELNO_DIST_DIR} (run `make pages`): the page store holds the drawn pictures only")
endif()

set(PELNO_EMBEDDED_SOURCE ${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(OUTPUT ${PELNO_EMBEDDED_SOURCE}
  COMMAND pelno-embed --out ${PELNO_EMBEDDED_SOURCE} --pictures ${PELNO_PICTURES_DIR}/www
          --icon ${PELNO_PICTURES_DIR}/icon-32x32.rgba ${_pelno_dist_args}
  DEPENDS pelno-embed ${PELNO_PICTURES} ${PELNO_DIST_FILES}
  COMMENT "Embedding the pages and pictures")
target_sources(pelno_context PRIVATE ${PELNO_EMBEDDED_SOURCE})
target_compile_definitions(pelno_context PRIVATE
  PELNO_UPDATE_ENDPOINT="${PELNO_UPDATE_ENDPOINT}" PELNO_UPDATE_PUBKEY="${PELNO_UPDATE_PUBKEY}")
