# Sanitizer build: cmake/sanitizer_options.cpp in every executable of the
# project, with the suppressions file of its kind. Included at the end of the
# top-level CMakeLists.txt, once every target exists.

# Whether the target links Qt, itself or through our own libraries.
function(vantorel_links_qt target result)
  set(found OFF)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  foreach(library ${libraries})
    if(library MATCHES "^Qt6::")
      set(found ON)
    elseif(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      if(NOT imported)
        vantorel_links_qt(${library} found)
      endif()
    endif()
    if(found)
      break()
    endif()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# The executables defined in a folder and the folders below it.
function(vantorel_executables directory result)
  set(found)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    vantorel_executables(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

foreach(kind receiver qt)
  add_library(vantorel_sanitizer_options_${kind} OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp)
endforeach()
target_compile_definitions(vantorel_sanitizer_options_receiver PRIVATE
  VANTOREL_LSAN_SUPPRESSIONS="${vantorel_SOURCE_DIR}/tests/lsan.supp")
target_compile_definitions(vantorel_sanitizer_options_qt PRIVATE
  VANTOREL_LSAN_SUPPRESSIONS="${vantorel_SOURCE_DIR}/tests/control-center-ui/lsan.supp")

vantorel_executables(${vantorel_SOURCE_DIR} programs)
foreach(program ${programs})
  vantorel_links_qt(${program} qt)
  if(qt)
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:vantorel_sanitizer_options_qt>)
  else()
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:vantorel_sanitizer_options_receiver>)
  endif()
endforeach()
