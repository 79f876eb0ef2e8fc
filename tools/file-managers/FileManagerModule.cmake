# How every file manager's module is built and installed: one call in its folder's
# CMakeLists.txt. Modules load into a file manager, which never runs under a
# sanitizer: the sanitizer builds leave them out (the host code they share is tested
# in every build).

# mirvane_folder_below_prefix(<out-var> <prefix> <folder> <default>)
# sets <out-var> to <folder> as a path below <prefix> when it lies there, else to
# <default>. pkg-config and Qt name a file manager's extension folder below the file
# manager's own prefix, and `cmake --install --prefix P` (or DESTDIR) must write
# nothing outside P: installed with the prefix /usr, a module lands where its file
# manager looks.
function(mirvane_folder_below_prefix out prefix folder default)
  set(below "${default}")
  if(prefix AND folder)
    cmake_path(IS_PREFIX prefix "${folder}" NORMALIZE inside)
    if(inside)
      cmake_path(RELATIVE_PATH folder BASE_DIRECTORY "${prefix}" OUTPUT_VARIABLE below)
    endif()
  endif()
  set(${out} "${below}" PARENT_SCOPE)
endfunction()

# mirvane_file_manager_module(<target>
#   FILE_MANAGER <name>            its file manager, as messages name it
#   SOURCES <source>...
#   [LINK <library>...]            a library named without "::" is one of this build's
#                                  own: when the build has none, the module is not built
#   COMPONENT <component>          what `cmake --install --component` installs
#   OUTPUT_DIRECTORY <folder>      below the calling folder's build folder
#   [NO_LIB_PREFIX]                the file's name is <target>.so, not lib<target>.so
#   [PKG_CONFIG <module> <variable> <default>]
#                                  the file manager's extension library: when found, the
#                                  module is built against it and installed into the
#                                  folder its <variable> names (<default>, below the
#                                  library folder, when it names none); the cache
#                                  variable <TARGET>_EXTENSION_DIR may say otherwise.
#                                  When not found, the module is not built.
#   [DESTINATION <folder>])        where it is installed, without PKG_CONFIG
# builds the module <target> (a MODULE library, nothing leaving it but its file
# manager's entry points) in the normal build.
function(mirvane_file_manager_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_LIB_PREFIX" "FILE_MANAGER;COMPONENT;OUTPUT_DIRECTORY;DESTINATION"
    "SOURCES;LINK;PKG_CONFIG")
  if(MIRVANE_SANITIZE)
    return()
  endif()
  foreach(library ${arg_LINK})
    if(NOT library MATCHES "::" AND NOT TARGET ${library})
      message(STATUS "${library} is not built: the ${arg_FILE_MANAGER} module is not built")
      return()
    endif()
  endforeach()
  set(destination "${arg_DESTINATION}")
  if(arg_PKG_CONFIG)
    list(GET arg_PKG_CONFIG 0 pkg_module)
    list(GET arg_PKG_CONFIG 1 pkg_variable)
    list(GET arg_PKG_CONFIG 2 default_subdir)
    string(MAKE_C_IDENTIFIER "${target}" id)
    string(TOUPPER "${id}" id)
    pkg_check_modules(${id}_API IMPORTED_TARGET ${pkg_module})
    if(NOT ${id}_API_FOUND)
      message(STATUS "${pkg_module} not found: the ${arg_FILE_MANAGER} module is not built")
      return()
    endif()
    include(GNUInstallDirs)
    pkg_get_variable(extension_dir ${pkg_module} ${pkg_variable})
    pkg_get_variable(extension_prefix ${pkg_module} prefix)
    mirvane_folder_below_prefix(subdir "${extension_prefix}" "${extension_dir}"
      "${CMAKE_INSTALL_LIBDIR}/${default_subdir}")
    # A build folder configured before may keep pkg-config's absolute folder in its cache.
    if(extension_dir AND "${${id}_EXTENSION_DIR}" STREQUAL "${extension_dir}")
      unset(${id}_EXTENSION_DIR CACHE)
    endif()
    set(${id}_EXTENSION_DIR "${subdir}" CACHE PATH
      "Where cmake --install puts the ${arg_FILE_MANAGER} module: below the install prefix when relative (${arg_FILE_MANAGER} looks in <its prefix>/${subdir})")
    set(destination "${${id}_EXTENSION_DIR}")
    list(APPEND arg_LINK PkgConfig::${id}_API)
  endif()
  set(prefix "lib")
  if(arg_NO_LIB_PREFIX)
    set(prefix "")
  endif()
  add_library(${target} MODULE ${arg_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${arg_LINK})
  set_target_properties(${target} PROPERTIES
    PREFIX "${prefix}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${arg_OUTPUT_DIRECTORY}")
  # Only the file manager's entry points leave the module: the host code linked in
  # stays private, whatever else the file manager loads.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  install(TARGETS ${target} LIBRARY DESTINATION "${destination}" COMPONENT ${arg_COMPONENT})
endfunction()
