# Warnings for our own code only; dependencies keep their own. -Werror only
# on request, so a newer compiler's new warning cannot break a user's build.
set(VC_WARNINGS -Wall -Wextra)
if(VC_WERROR)
  list(APPEND VC_WARNINGS -Werror)
endif()

# vc_layer(<target> [SOURCES files...] [EXCLUDE files...] [DEPS targets...] [PRIVATE_DEPS targets...])
# One static library per folder. Without SOURCES every .cpp of the folder is
# taken, less EXCLUDE. The folder is the target's include directory and is
# public only to targets that link it, so an include from a lower layer into
# a higher one fails to build.
function(vc_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_SOURCES)
    list(TRANSFORM L_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set(srcs ${L_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(x IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  foreach(s IN LISTS srcs)
    if(NOT EXISTS ${s})
      list(REMOVE_ITEM srcs ${s})
    endif()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${VC_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# vc_executable(<target> sources... DEPS targets...)
function(vc_executable name)
  cmake_parse_arguments(E "" "" "DEPS" ${ARGN})
  add_executable(${name} ${E_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${E_DEPS})
  target_compile_options(${name} PRIVATE ${VC_WARNINGS})
endfunction()

# vc_add_subdirectory_if_present(<dir>): lets tests/ and bench/ pick up the
# folders that exist without one shared list to edit.
function(vc_add_subdirectories_present)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${c} AND EXISTS ${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()
