# tavrin_embed_dir(<dir> <output.inc>): a rule that runs embedgen on <dir>.
# Natively it runs the embedgen target; in the cross build it runs a host
# embedgen: TAVRIN_HOST_EMBEDGEN when given, else one built by ExternalProject.
set(TAVRIN_HOST_EMBEDGEN "" CACHE FILEPATH "Host embedgen for cross builds")

function(tavrin_host_embedgen out_tool out_dep)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${out_tool} $<TARGET_FILE:embedgen> PARENT_SCOPE)
    set(${out_dep} embedgen PARENT_SCOPE)
  elseif(TAVRIN_HOST_EMBEDGEN)
    set(${out_tool} ${TAVRIN_HOST_EMBEDGEN} PARENT_SCOPE)
    set(${out_dep} ${TAVRIN_HOST_EMBEDGEN} PARENT_SCOPE)
  else()
    if(NOT TARGET embedgen_host)
      include(ExternalProject)
      ExternalProject_Add(embedgen_host
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${CMAKE_BINARY_DIR}/embedgen-host
        CMAKE_ARGS -DTAVRIN_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
        BUILD_COMMAND ${CMAKE_COMMAND} --build . --target embedgen
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/embedgen-host/tools/embedgen/embedgen)
    endif()
    set(${out_tool} ${CMAKE_BINARY_DIR}/embedgen-host/tools/embedgen/embedgen PARENT_SCOPE)
    set(${out_dep} embedgen_host PARENT_SCOPE)
  endif()
endfunction()

function(tavrin_embed_dir dir output)
  tavrin_host_embedgen(tool dep)
  file(GLOB inputs CONFIGURE_DEPENDS ${dir}/*)
  get_filename_component(outdir ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${outdir})
  add_custom_command(OUTPUT ${output}
    COMMAND ${tool} ${dir} ${output}
    # embedgen keeps an unchanged file's time; touch it so the rule settles.
    COMMAND ${CMAKE_COMMAND} -E touch_nocreate ${output}
    DEPENDS ${dep} ${inputs}
    COMMENT "Embedding ${dir}"
    VERBATIM)
endfunction()
