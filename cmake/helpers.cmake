set(TAVRIN_DEP_INCLUDE ${CMAKE_BINARY_DIR}/dep-include)

function(tavrin_dep_include name target)
  file(MAKE_DIRECTORY ${TAVRIN_DEP_INCLUDE})
  if(EXISTS ${target} AND NOT EXISTS ${TAVRIN_DEP_INCLUDE}/${name})
    file(CREATE_LINK ${target} ${TAVRIN_DEP_INCLUDE}/${name} SYMBOLIC)
  endif()
endfunction()

# tavrin_subsystem(<folder> <deps...>): static library tavrin_<folder> from
# src/api/<folder>/*.cpp (an interface target while the folder is empty). Each
# links the third-party headers and threads, and exactly the folders it
# includes, base among them (tests/tools/include_arrows.py checks the list).
function(tavrin_subsystem name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/api/${name}/*.cpp)
  if(srcs)
    add_library(tavrin_${name} STATIC ${srcs})
    target_compile_options(tavrin_${name} PRIVATE ${TAVRIN_THREAD_SAFETY})
    target_link_libraries(tavrin_${name} PUBLIC tavrin_deps Threads::Threads ${ARGN})
    target_include_directories(tavrin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src/api)
  else()
    add_library(tavrin_${name} INTERFACE)
    target_include_directories(tavrin_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src/api)
    target_link_libraries(tavrin_${name} INTERFACE tavrin_deps Threads::Threads ${ARGN})
  endif()
endfunction()
