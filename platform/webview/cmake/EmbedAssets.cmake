# webview_embed_assets(<out var> NAME <name> DIR <web build folder>
#                      NAMESPACE <ns> FUNCTION <fn> [DEPENDS <targets>...])
#
# Compresses every file of DIR with Brotli into a generated C++ source that
# defines `const webview::AssetTable& <ns>::<fn>()`, and stores that source's
# path in <out var>. Add it to a target of the same directory and make the
# target depend on <name>_embed. The generator runs on every build (the
# folder may be produced by another target) but rewrites the source only when
# the content changed, so nothing recompiles needlessly.
function(webview_embed_assets out_var)
  cmake_parse_arguments(E "" "NAME;DIR;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_assets.cpp)
  add_custom_target(${E_NAME}_embed
    COMMAND embed_assets ${E_DIR} ${out} ${E_NAMESPACE} ${E_FUNCTION}
    BYPRODUCTS ${out}
    COMMENT "Embedding the web assets of ${E_DIR}"
    VERBATIM)
  add_dependencies(${E_NAME}_embed embed_assets)
  if(E_DEPENDS)
    add_dependencies(${E_NAME}_embed ${E_DEPENDS})
  endif()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# webview_embed_icon(<out var> NAME <name> PNG <file> NAMESPACE <ns> FUNCTION <fn>)
#
# Decodes the PNG at build time into a generated C++ source that defines
# `webview::RgbaIcon <ns>::<fn>()` (8-bit RGBA rows from the top), and stores
# that source's path in <out var>.
function(webview_embed_icon out_var)
  cmake_parse_arguments(E "" "NAME;PNG;NAMESPACE;FUNCTION" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_icon.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND embed_icon ${E_PNG} ${out} ${E_NAMESPACE} ${E_FUNCTION}
    DEPENDS embed_icon ${E_PNG}
    COMMENT "Decoding the window icon ${E_PNG}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
