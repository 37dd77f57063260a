# parcelry_embed(TARGET DIR FILE...): for each FILE under DIR, generates at build time a
# C++ source that holds its bytes (cmake/embed_file.cmake) and adds it to TARGET. The
# symbol of "dashboard.html" is parcelry::web::embedded::dashboard_html, with the size
# dashboard_html_size. A change to the file regenerates its source on the next build.
set(PARCELRY_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(parcelry_embed target dir)
  foreach(name IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "${name}" symbol)
    set(input ${dir}/${name})
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
              -P ${PARCELRY_EMBED_SCRIPT}
      DEPENDS ${input} ${PARCELRY_EMBED_SCRIPT}
      COMMENT "Embedding ${name}"
      VERBATIM)
    target_sources(${target} PRIVATE ${output})
  endforeach()
endfunction()
