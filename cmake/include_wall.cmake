# The include wall: before anything compiles, scripts/check-includes reads
# every file each target compiles (and the headers beside them) and refuses
# an #include that gets past the target's include roots by a path of its
# own ("../shell/geometry.hpp", an absolute path, or a subfolder's header
# found beside the including file), naming file and line. Every build runs
# it (make test, CI, the program's own build), and so does the CTest
# include_wall. Included at the end of the root CMakeLists.txt, when every
# target exists.

# Every target the build defines, in every folder it adds.
set(_pelno_wall_targets)
set(_pelno_wall_dirs ${PROJECT_SOURCE_DIR})
while(_pelno_wall_dirs)
  list(POP_FRONT _pelno_wall_dirs dir)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  list(APPEND _pelno_wall_dirs ${_subdirs})
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${_targets})
    get_target_property(_type ${t} TYPE)
    if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND _pelno_wall_targets ${t})
    endif()
  endforeach()
endwhile()

set(PELNO_WALL_DIR ${PROJECT_BINARY_DIR}/include-wall)
set(_pelno_wall_manifests)
set(_pelno_wall_files)
foreach(t ${_pelno_wall_targets})
  get_target_property(_sources ${t} SOURCES)
  get_target_property(_source_dir ${t} SOURCE_DIR)
  set(_files)
  set(_folders)
  foreach(s ${_sources})
    if(s MATCHES "\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${_source_dir} NORMALIZE OUTPUT_VARIABLE _abs)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${_abs} _generated)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${_abs} _ours)
    if(_generated OR NOT _ours)
      continue()
    endif()
    list(APPEND _files ${_abs})
    cmake_path(GET _abs PARENT_PATH _folder)
    list(APPEND _folders ${_folder})
  endforeach()
  # The headers beside the sources: a .cpp may include them by their bare
  # name. Each folder is listed once for all targets.
  list(REMOVE_DUPLICATES _folders)
  foreach(_folder ${_folders})
    string(MAKE_C_IDENTIFIER "${_folder}" _key)
    if(NOT DEFINED _pelno_wall_headers_${_key})
      file(GLOB _pelno_wall_headers_${_key} CONFIGURE_DEPENDS ${_folder}/*.hpp ${_folder}/*.h)
    endif()
    list(APPEND _files ${_pelno_wall_headers_${_key}})
  endforeach()
  list(REMOVE_DUPLICATES _files)
  if(NOT _files)
    continue()
  endif()
  list(APPEND _pelno_wall_files ${_files})
  list(JOIN _files "\nfile " _file_lines)
  set(_manifest ${PELNO_WALL_DIR}/${t}.txt)
  file(GENERATE OUTPUT ${_manifest} CONTENT
    "target ${t}\nroot $<JOIN:$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>,\nroot >\nfile ${_file_lines}\n")
  list(APPEND _pelno_wall_manifests ${_manifest})
endforeach()
list(REMOVE_DUPLICATES _pelno_wall_files)

add_custom_command(OUTPUT ${PELNO_WALL_DIR}/checked.stamp
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-includes ${_pelno_wall_manifests}
  COMMAND ${CMAKE_COMMAND} -E touch ${PELNO_WALL_DIR}/checked.stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/check-includes ${_pelno_wall_manifests} ${_pelno_wall_files}
  COMMENT "Checking that every include goes through its target's include roots"
  VERBATIM)
add_custom_target(pelno_include_wall ALL DEPENDS ${PELNO_WALL_DIR}/checked.stamp)
foreach(t ${_pelno_wall_targets})
  add_dependencies(${t} pelno_include_wall)
endforeach()

if(PELNO_TESTS)
  add_test(NAME include_wall COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-includes ${_pelno_wall_manifests})
endif()
