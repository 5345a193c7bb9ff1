# Builds the page with Vite and embeds whatever frontend/dist then holds.
# Both steps run under one lock, so builds in several build folders of one
# checkout never see each other's half-written dist.
#
# With TALLOX_BUILD_PAGE off (the sanitizer test builds) the page is not built:
# the table embeds frontend/dist as the main build left it, or nothing.
option(TALLOX_BUILD_PAGE "Build the page with Vite before embedding it" ON)
set(FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)

add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

set(TALLOX_ASSETS_CPP ${CMAKE_BINARY_DIR}/gen/assets_table.cpp)
if(TALLOX_BUILD_PAGE)
  file(GLOB_RECURSE FRONTEND_INPUTS CONFIGURE_DEPENDS
    ${FRONTEND_DIR}/src/* ${FRONTEND_DIR}/public/* ${FRONTEND_DIR}/marks/*)
  list(APPEND FRONTEND_INPUTS ${FRONTEND_DIR}/index.html ${FRONTEND_DIR}/package.json
    ${FRONTEND_DIR}/package-lock.json ${FRONTEND_DIR}/vite.config.ts ${CMAKE_SOURCE_DIR}/scripts/build-frontend)
  add_custom_command(
    OUTPUT ${TALLOX_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND flock ${FRONTEND_DIR}/.build-lock ${CMAKE_SOURCE_DIR}/scripts/build-frontend
            $<TARGET_FILE:embed_assets> ${TALLOX_ASSETS_CPP}
    DEPENDS ${FRONTEND_INPUTS} embed_assets
    WORKING_DIRECTORY ${FRONTEND_DIR}
    COMMENT "Building and embedding the page"
    USES_TERMINAL)
else()
  add_custom_command(
    OUTPUT ${TALLOX_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND flock ${FRONTEND_DIR}/.build-lock
            $<TARGET_FILE:embed_assets> --allow-empty ${FRONTEND_DIR}/dist ${TALLOX_ASSETS_CPP}
    DEPENDS embed_assets
    COMMENT "Embedding the page as it stands")
endif()
