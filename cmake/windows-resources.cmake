# The Windows executables' resources: the application icon, drawn at build
# time from src/ui/images/icon.svg by a tool built for the build machine; the
# version information, from the project's version (the one -version prints);
# the application manifest.
#
# vantry_windows_resources(TARGET DESCRIPTION text KIND gui|console)
# A gui program is linked for the Windows subsystem (no console window) and
# its manifest asks for per-monitor DPI awareness and common controls 6.
include_guard(GLOBAL)

if(NOT WIN32)
  function(vantry_windows_resources)
  endfunction()
  return()
endif()

# Used from every folder: the function below names it again.
set(VANTRY_WIN_ICON ${CMAKE_BINARY_DIR}/winres/vantry-desktop.ico)
set(_svg ${CMAKE_SOURCE_DIR}/src/ui/images/icon.svg)
if(CMAKE_CROSSCOMPILING)
  # The host's compiler and Qt, in a build of its own.
  include(ExternalProject)
  set(_host ${CMAKE_BINARY_DIR}/host-tools)
  ExternalProject_Add(vantry_host_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/host-tools
    BINARY_DIR ${_host}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DVANTRY_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_host}/make_ico)
  set(_make_ico ${_host}/make_ico)
  set(_make_ico_target vantry_host_tools)
else()
  find_package(Qt6 REQUIRED COMPONENTS Gui Svg)
  add_executable(make_ico ${CMAKE_SOURCE_DIR}/src/app/winres/make_ico.cpp)
  target_link_libraries(make_ico PRIVATE Qt6::Gui Qt6::Svg)
  set(_make_ico $<TARGET_FILE:make_ico>)
  set(_make_ico_target make_ico)
endif()
add_custom_command(OUTPUT ${VANTRY_WIN_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/winres
  COMMAND ${_make_ico} ${_svg} ${VANTRY_WIN_ICON}
  DEPENDS ${_make_ico_target} ${_svg}
  COMMENT "Drawing the application icon")
add_custom_target(vantry_win_icon DEPENDS ${VANTRY_WIN_ICON})

function(vantry_windows_resources target)
  cmake_parse_arguments(A "" "DESCRIPTION;KIND" "" ${ARGN})
  set(VANTRY_RES_NAME ${target})
  set(VANTRY_RES_DESCRIPTION "${A_DESCRIPTION}")
  set(VANTRY_RES_ICON ${CMAKE_BINARY_DIR}/winres/vantry-desktop.ico)
  # config/version.cpp stamps the same text.
  set(VANTRY_RES_PRODUCT_VERSION "v${PROJECT_VERSION}")
  set(VANTRY_RES_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(VANTRY_RES_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(VANTRY_RES_WINDOWS_SETTINGS "")
  set(VANTRY_RES_DEPENDENCIES "")
  if(A_KIND STREQUAL "gui")
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
    string(CONCAT VANTRY_RES_WINDOWS_SETTINGS
      "\n      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"
      "\n      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>")
    string(CONCAT VANTRY_RES_DEPENDENCIES
      "\n  <dependency>\n    <dependentAssembly>"
      "\n      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""
      " processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>"
      "\n    </dependentAssembly>\n  </dependency>")
  elseif(NOT A_KIND STREQUAL "console")
    message(FATAL_ERROR "vantry_windows_resources(${target}): KIND gui or console")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/winres)
  set(VANTRY_RES_MANIFEST ${dir}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/src/app/winres/app.manifest.in ${VANTRY_RES_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/src/app/winres/resources.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  # windres reports no dependencies: rebuild when the icon or manifest changes.
  set_source_files_properties(${dir}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${VANTRY_RES_ICON};${VANTRY_RES_MANIFEST}")
  add_dependencies(${target} vantry_win_icon)
endfunction()
