# The embedded front end: library velmora_ui_assets, generated at build time from the front
# end's build output (VELMORA_UI_DIST_DIR, from ui/CMakeLists.txt) or, in a tree without ui/,
# from the minimal page in ui_assets/fallback.
add_executable(velmora-embed-assets ${CMAKE_CURRENT_LIST_DIR}/../tools/embed_assets.cpp)
target_link_libraries(velmora-embed-assets PRIVATE PkgConfig::BROTLI)

set(velmora_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/velmora_ui_assets.cpp)
if(TARGET velmora_ui_dist AND VELMORA_UI_DIST_DIR)
  add_custom_command(
    OUTPUT ${velmora_assets_cpp}
    COMMAND velmora-embed-assets ${VELMORA_UI_DIST_DIR} ${velmora_assets_cpp}
    DEPENDS velmora-embed-assets velmora_ui_dist ${VELMORA_UI_DIST_DIR}.stamp
    COMMENT "Embedding the front end from ${VELMORA_UI_DIST_DIR}"
    VERBATIM)
else()
  file(GLOB_RECURSE velmora_fallback_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fallback/*)
  add_custom_command(
    OUTPUT ${velmora_assets_cpp}
    COMMAND velmora-embed-assets ${CMAKE_CURRENT_LIST_DIR}/fallback ${velmora_assets_cpp}
    DEPENDS velmora-embed-assets ${velmora_fallback_files}
    COMMENT "Embedding the fallback front end"
    VERBATIM)
endif()
add_library(velmora_ui_assets STATIC ${velmora_assets_cpp})
target_include_directories(velmora_ui_assets PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(velmora_ui_assets PUBLIC platform_webview)
